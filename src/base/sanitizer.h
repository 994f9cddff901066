#pragma once
// Whether this build runs under the address sanitizer: memory that would be mapped on
// its own is then taken from the sanitizer's heap instead, so that it stays checked.

namespace ruzorira {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif
#else
inline constexpr bool kAddressSanitizer = false;
#endif

}  // namespace ruzorira
