#pragma once
// Read hints that stay in the program. GCC treats a prefetch (__builtin_prefetch,
// _mm_prefetch) as code without effect and, depending on what surrounds it, deletes it
// together with the loads that compute its address: a loop that only prefetches, or a
// prefetch under a bounds check, vanished from the searches that way. The empty asm
// statement uses the address, which keeps the request and costs nothing else.

#include <cstddef>
#include <cstdint>

namespace ruzorira {

// Locality 3 asks for the line in the first-level cache, 2 in the second.
template <int Locality = 3>
inline void prefetch_read(const void* p) {
  __builtin_prefetch(p, 0, Locality);
  asm volatile("" : : "r"(p));
}

// Every cache line of [p, p + bytes), at the given locality.
template <int Locality = 3>
inline void prefetch_lines(const void* p, size_t bytes) {
  const uintptr_t end = reinterpret_cast<uintptr_t>(p) + bytes;
  for (uintptr_t a = reinterpret_cast<uintptr_t>(p) & ~uintptr_t{63}; a < end; a += 64) {
    prefetch_read<Locality>(reinterpret_cast<const void*>(a));
  }
}

}  // namespace ruzorira
