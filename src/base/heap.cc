#include "base/heap.h"

#include <cstddef>  // defines __GLIBC__ on the GNU C library
#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace ruzorira {

void release_free_heap() noexcept {
#if defined(__GLIBC__)
  (void)malloc_trim(0);
#endif
}

void HeapRunway::make_room() noexcept {
#if defined(__GLIBC__)
  void* p = std::malloc(kStretch);
  // The block escapes, so the pair is not optimised away.
  asm volatile("" : : "r"(p) : "memory");
  std::free(p);
#endif
}

}  // namespace ruzorira
