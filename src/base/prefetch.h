#pragma once
// Read hints that stay in the program. GCC treats a prefetch (__builtin_prefetch,
// _mm_prefetch) as code without effect and, depending on what surrounds it, deletes it
// together with the loads that compute its address: a loop that only prefetches, or a
// prefetch under a bounds check, vanished from the searches that way. The empty asm
// statement uses the address, which keeps the request and costs nothing else.

namespace ruzorira {

// Locality 3 asks for the line in the first-level cache, 2 in the second.
template <int Locality = 3>
inline void prefetch_read(const void* p) {
  __builtin_prefetch(p, 0, Locality);
  asm volatile("" : : "r"(p));
}

}  // namespace ruzorira
