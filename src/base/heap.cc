#include "base/heap.h"

#include <sys/mman.h>

#include <cstddef>  // defines __GLIBC__ on the GNU C library
#include <cstdlib>
#include <mutex>
#include <new>

#include "base/fs.h"
#include "base/sanitizer.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace ruzorira {

namespace {

constexpr bool kMapScratch = !kAddressSanitizer;

// Below this a block is heap memory: its release costs little wherever it runs.
constexpr size_t kMapScratchFrom = size_t{1} << 20;

}  // namespace

ScratchBlock::ScratchBlock(size_t bytes) : bytes_(bytes) {
  if (bytes == 0) return;
  if (kMapScratch && bytes >= kMapScratchFrom) {
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    data_ = p;
    mapped_ = true;
    return;
  }
  data_ = ::operator new (bytes, std::align_val_t{16});
}

void ScratchBlock::release() noexcept {
  if (data_ != nullptr) {
    if (mapped_) {
      ::munmap(data_, bytes_);
    } else {
      ::operator delete (data_, std::align_val_t{16});
    }
  }
  data_ = nullptr;
  bytes_ = 0;
  mapped_ = false;
}

void ScratchBlock::release_later() noexcept {
  if (data_ != nullptr && mapped_) {
    unmap_memory_releasing_later(data_, bytes_);
    data_ = nullptr;
  }
  release();
}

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
