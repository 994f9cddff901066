#pragma once
// Handing freed heap memory back to the system.
//
// The C library keeps freed blocks for reuse; only free space at the very top of its
// heap goes back by itself. Blocks freed in the middle, such as a large batch's copies
// that were allocated among data that stays, keep the process's resident size up
// until something reuses them.

namespace ruzorira {

// Returns every whole free page of the C library's heaps to the system (glibc's
// malloc_trim); does nothing where the library offers no such call. Costs a walk over
// the free blocks: call it after freeing a large amount, not routinely.
void release_free_heap() noexcept;

}  // namespace ruzorira
