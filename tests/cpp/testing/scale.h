#pragma once
// Sizes for the slowest tests. A sanitizer build is many times slower per step, so it
// runs a smaller size that takes the same paths; the plain build, which CI runs too,
// keeps the full size.

#include <cstddef>
#include <cstdlib>

namespace ruzorira::testing {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

// `full` in a plain build, `sanitized` under AddressSanitizer or ThreadSanitizer.
constexpr size_t scaled(size_t full, size_t sanitized) { return kSanitized ? sanitized : full; }

// Kills per mode for the crash tests: RZ_CRASH_ROUNDS when set (the asan test preset
// sets it), else `full`.
inline int crash_rounds(int full) {
  const char* env = std::getenv("RZ_CRASH_ROUNDS");
  return env ? std::atoi(env) : full;
}

}  // namespace ruzorira::testing
