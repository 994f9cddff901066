#include "base/heap.h"

#include <cstddef>  // defines __GLIBC__ on the GNU C library
#include <cstdlib>
#include <mutex>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace ruzorira {

void release_free_heap() noexcept {
#if defined(__GLIBC__)
  // One trim at a time. Where malloc is not the C library's own (a sanitizer, a
  // preloaded allocator), the library's heaps are first set up by this call, and two
  // first calls at once can walk an arena list not yet linked.
  static std::mutex trimming;
  std::lock_guard<std::mutex> hold(trimming);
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
