/*
 * Serves big blocks either as private anonymous mappings that start on a huge page boundary or as
 * aligned heap memory. The byte count alone decides which, through mapped(), and no block records
 * the choice. Freeing and discarding work it out again, so a different count could hand a mapping
 * to operator delete or heap memory to munmap.
 */
#include "base/huge_pages.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>

#include "base/sanitizer.h"

namespace ruzorira {

namespace {

constexpr bool kMapLargeBlocks = !kAddressSanitizer;

constexpr std::align_val_t kLineAlign{64};

bool mapped(size_t bytes) { return kMapLargeBlocks && bytes >= kHugePageBytes; }

size_t round_up(size_t bytes, size_t to) { return (bytes + to - 1) / to * to; }

}  // namespace

void* allocate_large_block(size_t bytes) {
  if (!mapped(bytes)) return ::operator new(bytes, kLineAlign);
  // Leaves room for the rounding up and for the extra huge page, so neither sum can wrap around.
  if (bytes > SIZE_MAX - 2 * kHugePageBytes) throw std::bad_alloc();
  const size_t len = round_up(bytes, kHugePageBytes);
  // Over-map by one huge page and trim both ends, leaving a 2 MiB-aligned range.
  void* raw = mmap(nullptr, len + kHugePageBytes, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const uintptr_t start = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = round_up(start, kHugePageBytes);
  if (aligned != start) munmap(raw, aligned - start);
  // With start at 3 MiB and len 2 MiB, aligned is 4 MiB, the head cut is 1 MiB and the tail 3 + 2
  // - 4 = 1 MiB.
  const size_t tail = start + kHugePageBytes - aligned;
  if (tail != 0) munmap(reinterpret_cast<void*>(aligned + len), tail);
  void* p = reinterpret_cast<void*>(aligned);
  // Only advice: without huge pages the block works the same.
  madvise(p, len, MADV_HUGEPAGE);
  return p;
}

void free_large_block(void* p, size_t bytes) noexcept {
  if (p == nullptr) return;
  if (!mapped(bytes)) {
    ::operator delete(p, kLineAlign);
    return;
  }
  munmap(p, round_up(bytes, kHugePageBytes));
}

void discard_large_block_prefix(void* p, size_t bytes, size_t prefix) noexcept {
  if (p == nullptr || !mapped(bytes)) return;
  const size_t whole = std::min(prefix, bytes) / kHugePageBytes * kHugePageBytes;
  if (whole != 0) madvise(p, whole, MADV_DONTNEED);
}

}  // namespace ruzorira
