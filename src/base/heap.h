#pragma once
// Handing freed heap memory back to the system, growing a thread's heap ahead of
// many small allocations, and blocks for large temporaries released off the path.
//
// The C library keeps freed blocks for reuse; only free space at the very top of its
// heap goes back by itself. Blocks freed in the middle, such as a large batch's copies
// that were allocated among data that stays, keep the process's resident size up
// until something reuses them.

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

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

// A block for a large temporary array: past 1 MiB mapped on its own, so that it can be
// released off the caller's path (unmapping hundreds of MB of touched pages takes
// tens of milliseconds). Under the address sanitizer it is heap memory, kept checked.
class ScratchBlock {
 public:
  ScratchBlock() = default;
  // Throws std::bad_alloc when the memory cannot be had.
  explicit ScratchBlock(size_t bytes);
  ScratchBlock(ScratchBlock&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)),
        bytes_(std::exchange(o.bytes_, 0)),
        mapped_(std::exchange(o.mapped_, false)) {}
  ScratchBlock& operator=(ScratchBlock&& o) noexcept {
    if (this != &o) {
      release();
      data_ = std::exchange(o.data_, nullptr);
      bytes_ = std::exchange(o.bytes_, 0);
      mapped_ = std::exchange(o.mapped_, false);
    }
    return *this;
  }
  ScratchBlock(const ScratchBlock&) = delete;
  ScratchBlock& operator=(const ScratchBlock&) = delete;
  ~ScratchBlock() { release(); }

  void* data() const { return data_; }
  size_t size() const { return bytes_; }
  // Empties the block; a mapped one is unmapped on the thread that releases files
  // (base/fs.h), a heap one freed at once.
  void release_later() noexcept;

 private:
  void release() noexcept;
  void* data_ = nullptr;
  size_t bytes_ = 0;
  bool mapped_ = false;
};

// A fixed-size array of trivially destructible elements left unset, in a ScratchBlock,
// for a temporary its users write element by element (on several threads) before
// reading: zeroing it first would be a pass over all of it on one thread.
template <class T>
class UnsetArray {
 public:
  static_assert(std::is_trivially_destructible_v<T>, "elements are never destroyed");
  static_assert(alignof(T) <= 16, "blocks are aligned to 16 bytes");
  UnsetArray() = default;
  explicit UnsetArray(size_t n) : block_(bytes_for(n)), size_(n) {}
  UnsetArray(UnsetArray&& o) noexcept
      : block_(std::move(o.block_)), size_(std::exchange(o.size_, 0)) {}
  UnsetArray& operator=(UnsetArray&& o) noexcept {
    block_ = std::move(o.block_);
    size_ = std::exchange(o.size_, 0);
    return *this;
  }

  T* data() const { return static_cast<T*>(block_.data()); }
  size_t size() const { return size_; }
  T& operator[](size_t i) const { return data()[i]; }
  // Empties the array, its block released off the caller's path (ScratchBlock).
  void release_later() noexcept {
    block_.release_later();
    size_ = 0;
  }

 private:
  static size_t bytes_for(size_t n) {
    if (n > static_cast<size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    return n * sizeof(T);
  }
  ScratchBlock block_;
  size_t size_ = 0;
};

}  // namespace ruzorira
