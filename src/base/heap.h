#pragma once
// Handing freed heap memory back to the system, and growing a thread's heap ahead of
// many small allocations.
//
// The C library keeps freed blocks for reuse; only free space at the very top of its
// heap goes back by itself. Blocks freed in the middle, such as a large batch's copies
// that were allocated among data that stays, keep the process's resident size up
// until something reuses them.

#include <cstddef>

namespace ruzorira {

// Returns every whole free page of the C library's heaps to the system (glibc's
// malloc_trim); does nothing where the library offers no such call. Costs a walk over
// the free blocks: call it after freeing a large amount, not routinely.
void release_free_heap() noexcept;

// For a worker about to make many small allocations (a list or a text each). The C
// library's heap of a thread other than the first grows by the page as they come, each
// growth a system call that takes the process's memory-map lock for writing and so
// stalls every other thread's page faults. Told what comes, this grows it once for
// each stretch of them: one block the size of the stretch allocated and freed at once,
// which leaves that much room at the top of the heap. Does nothing elsewhere.
class HeapRunway {
 public:
  // About to allocate about `bytes` more in small blocks.
  void expect(size_t bytes) noexcept {
    if (bytes > left_) {
      make_room();
      left_ = kStretch;
    }
    left_ -= bytes < left_ ? bytes : left_;
  }

 private:
  // Below the size the library maps on its own and the size whose release trims the
  // heap, so that the block comes from the heap's top and goes back to it.
  static constexpr size_t kStretch = size_t{60} << 10;
  static void make_room() noexcept;
  size_t left_ = 0;
};

}  // namespace ruzorira
