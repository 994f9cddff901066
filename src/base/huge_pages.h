#pragma once
// Storage for large arrays that searches read at random (index rows, signatures,
// stored vectors).
// Blocks of 2 MiB and more are mapped on a 2 MiB boundary and offered to the kernel
// for huge pages: a search touching a few lines each in thousands of places then
// misses the TLB far less. Smaller blocks are cache-line aligned heap memory. Under
// the address sanitizer every block is heap memory, so that it stays checked.
#include <cstddef>
#include <new>
#include <vector>

namespace ruzorira {

inline constexpr size_t kHugePageBytes = size_t{2} << 20;

// Throws std::bad_alloc when the memory cannot be had. `bytes` 0 gives a valid
// pointer that must be released with 0 too.
void* allocate_large_block(size_t bytes);
// `bytes` must be what the block was allocated with.
void free_large_block(void* p, size_t bytes) noexcept;
// Gives the memory of the whole huge pages inside the first `prefix` bytes of a block
// of `bytes` bytes back to the kernel, for a caller that has read them for the last
// time (copying the block elsewhere piece by piece); they read as zero afterwards.
// Heap blocks keep their memory.
void discard_large_block_prefix(void* p, size_t bytes, size_t prefix) noexcept;

template <class T>
struct HugePageAllocator {
  using value_type = T;
  static_assert(alignof(T) <= 64, "blocks are aligned to 64 bytes at least");
  HugePageAllocator() = default;
  template <class U>
  HugePageAllocator(const HugePageAllocator<U>&) noexcept {}
  T* allocate(size_t n) {
    if (n > static_cast<size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(allocate_large_block(n * sizeof(T)));
  }
  void deallocate(T* p, size_t n) noexcept { free_large_block(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const HugePageAllocator<U>&) const noexcept {
    return true;
  }
};

// A vector whose storage searches read at random (per-node tables indexed by node or
// slot): past 2 MiB it sits in huge pages, so a search's scattered lookups in it
// cost no page-table walks.
template <class T>
using HugePageVector = std::vector<T, HugePageAllocator<T>>;

}  // namespace ruzorira
