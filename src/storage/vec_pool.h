#pragma once
// The vectors of one node store, one fixed-length vector per slot.
//
// Slots present at the last load or flush live in a private copy-on-write map of the
// vector file (the base: writes change this process's pages only, never the file);
// slots added since live in an in-memory list (the delta). An optional merged cache
// lays every slot out contiguously for full scans and inline saves. The pool has no
// lock of its own: the node store's reader-writer lock guards it (readers: `get` and
// `merged`; everything else needs the write lock).
//
// Caller bugs (a slot out of range, a vector of the wrong length) throw
// InvariantViolation; a map too short for the slots it must serve is reported when it
// is attached, as CorruptedFile.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/huge_pages.h"
#include "base/result.h"
#include "vector/vector.h"

namespace ruzorira {

// A private copy-on-write mapping made through a FileSystem, unmapped through it on
// destruction. The FileSystem must outlive the map.
class PrivateMap {
 public:
  PrivateMap() = default;
  PrivateMap(FileSystem& fs, void* addr, size_t len) : fs_(&fs), addr_(addr), len_(len) {}
  PrivateMap(PrivateMap&& o) noexcept { swap(o); }
  PrivateMap& operator=(PrivateMap&& o) noexcept {
    PrivateMap tmp(std::move(o));
    swap(tmp);
    return *this;
  }
  PrivateMap(const PrivateMap&) = delete;
  PrivateMap& operator=(const PrivateMap&) = delete;
  ~PrivateMap() { reset(); }

  // Opens `path` read-only and maps its first `len` bytes privately; `len` 0 gives an
  // empty map (a zero-length range is never mapped). The descriptor is closed again.
  static IoResult<PrivateMap> map_file(FileSystem& fs, const std::string& path, uint64_t len);

  void* data() const { return addr_; }
  size_t size() const { return len_; }
  bool empty() const { return addr_ == nullptr; }
  void reset();
  // reset(), the unmapping left to the file system's background thread.
  void reset_releasing_later();
  // Access-pattern advice; a failure is ignored.
  void advise_sequential() const;
  void advise_random() const;
  // Asks for huge pages: the page cache then reads the file in 2 MiB folios and maps
  // each with one TLB entry. Searches read the vectors at random, one or a few lines
  // each, all over the file; in 4 KiB pages nearly every read missed the TLB.
  void advise_huge_pages() const;
  // Whether every page holding [offset, offset + len) of the mapped file is in memory
  // (the range inside the map); true when the kernel cannot tell.
  bool resident(uint64_t offset, uint64_t len) const;

 private:
  void swap(PrivateMap& o) noexcept {
    std::swap(fs_, o.fs_);
    std::swap(addr_, o.addr_);
    std::swap(len_, o.len_);
  }
  FileSystem* fs_ = nullptr;
  void* addr_ = nullptr;
  size_t len_ = 0;
};

template <VectorElement T>
class VecPool {
 public:
  // An empty pool: no map, empty delta and merged cache, no path, both flags false.
  explicit VecPool(uint64_t dim) : dim_(dim) {}
  VecPool(VecPool&&) noexcept = default;
  VecPool& operator=(VecPool&&) noexcept = default;
  VecPool(const VecPool&) = delete;
  VecPool& operator=(const VecPool&) = delete;

  uint64_t dim() const { return dim_; }
  uint64_t base_count() const { return base_count_; }
  // base_count + delta length / dim.
  uint64_t slot_count() const;
  bool has_map() const { return !base_.empty(); }
  bool merged_valid() const { return merged_valid_; }
  bool base_dirty() const { return base_dirty_; }
  const std::optional<std::string>& path() const { return path_; }

  // The slot's dim elements: from the delta at or past base_count (nothing when past
  // its end), from the map below it (nothing without a map). Inline: searches call it
  // for every vector they score.
  std::optional<std::span<const T>> get(uint64_t slot) const {
    if (slot >= base_count_) {
      const uint64_t rel = slot - base_count_;
      uint64_t start = 0, end = 0;
      if (__builtin_mul_overflow(rel, dim_, &start) || __builtin_add_overflow(start, dim_, &end) ||
          end > delta_.size()) {
        return std::nullopt;
      }
      return std::span<const T>(delta_.data() + start, static_cast<size_t>(dim_));
    }
    if (base_.empty()) return std::nullopt;
    if (reinterpret_cast<uintptr_t>(base_.data()) % sizeof(T) != 0) throw_misaligned();
    // attach() checked that base_count * dim elements are mapped.
    return std::span<const T>(base_ptr() + slot * dim_, static_cast<size_t>(dim_));
  }

  // Overwrites a slot (v must hold exactly dim elements). Below base_count it writes
  // the private pages and marks the base dirty; the file is never touched.
  void update(uint64_t slot, std::span<const T> v);
  // All dim elements become the zero bit pattern.
  void zero_slot(uint64_t slot);
  // Appends one vector of dim elements to the delta; returns its slot.
  uint64_t append(std::span<const T> v);

  // Slots that fit into the delta's allocated capacity without growing it.
  uint64_t spare_room() const;
  // Grows the delta so that n more slots fit (CapacityAllocationFailed on overflow or
  // a refused allocation).
  Result<void> try_reserve_nodes(uint64_t n);

  // Rebuilds the contiguous cache: the mapped slots, then the delta.
  void rebuild_merged_cache();
  // Only while merged_valid(); otherwise InvariantViolation.
  std::span<const T> merged() const;

  // The first base_count * dim mapped elements (empty without a map; a map not aligned
  // for T throws like get()), their bytes (any alignment), and the delta.
  std::span<const T> mapped() const;
  std::span<const unsigned char> mapped_bytes() const;
  std::span<const T> delta() const { return {delta_.data(), delta_.size()}; }
  // Elements held by the merged cache, stale or not.
  uint64_t merged_len() const { return merged_.size(); }

  // Attaches `map` as the base serving `base_count` slots from `path`. The delta is
  // emptied and its memory released, the merged cache dropped, both flags cleared.
  // A map shorter than base_count * dim elements is refused with CorruptedFile and the
  // pool stays as it was.
  Result<void> attach(PrivateMap map, uint64_t base_count, std::string path);
  // Opens `path`, checks its size, maps exactly base_count * dim elements and attaches
  // them, advising sequential access. A zero-length range maps nothing. Errors: Io
  // (open, size, map); CorruptedFile (file shorter than the slots need, or a size
  // that overflows).
  Result<void> attach_file(FileSystem& fs, const std::string& path, uint64_t base_count);
  // Drops the map and every vector: base_count 0, empty delta and cache, flags false.
  void detach();
  // Moves every vector into the delta and drops the map and the path: the pool is
  // then purely in memory (base_count 0, cache empty, flags false).
  void make_in_memory();

  // Makes the next save rewrite the whole vector file instead of appending to it
  // (the loader does this when it maps a file it cannot fully trust).
  void mark_base_dirty() { base_dirty_ = true; }

  // The two ways a save writes the vector file at `path`; both end by attaching a
  // fresh private map of the file as written (base_count = every slot, empty delta).
  // The old map stays attached until the new one is, so on any error the pool is as
  // it was (the file may be newer; a later save still writes the right bytes).
  // Rewrite: every slot (the private pages, so in-place updates count) to
  // "<path>.tmp", fsync, durable rename over `path`. Mapped slots never written in
  // this process still hold the file's bytes: they are copied from the file inside the
  // kernel (no page of the map is touched, so the rewrite adds nothing to the resident
  // size), in up to four parts side by side; written slots and the delta are written
  // from memory in large pieces. The old map is let go through the file system's
  // unmap_releasing_later.
  Result<void> flush_rewrite(FileSystem& fs, const std::string& path);
  // Append: the delta written at base_count * dim elements into the existing file,
  // which is first cut to that length so a failed earlier append leaves no gap.
  Result<void> flush_append(FileSystem& fs, const std::string& path);

  void advise_sequential() const { base_.advise_sequential(); }
  void advise_random() const { base_.advise_random(); }

  // Heap bytes held by the delta and the merged cache (capacity).
  uint64_t memory_bytes() const;

 private:
  const T* base_ptr() const { return static_cast<const T*>(base_.data()); }
  [[noreturn]] static void throw_misaligned();
  void write_slot(uint64_t slot, const T* src);
  bool slot_written(uint64_t slot) const {
    return slot / 64 < written_.size() && (written_[slot / 64] >> (slot % 64) & 1) != 0;
  }
  // The mapped slots into `fd` from offset 0: unwritten runs copied from the file the
  // map came from, written ones from the map. Without the file (or when it is shorter
  // than the map) everything comes from the map.
  IoResult<void> write_base(FileSystem& fs, int fd) const;

  PrivateMap base_;
  // Searches read these at random, a vector at a time: held where huge pages can
  // back them.
  using Elements = std::vector<T, HugePageAllocator<T>>;
  Elements delta_;
  Elements merged_;
  // One bit per mapped slot written in this process (its page is then a private copy);
  // empty until the first such write.
  std::vector<uint64_t> written_;
  std::optional<std::string> path_;
  uint64_t dim_ = 0;
  uint64_t base_count_ = 0;
  bool merged_valid_ = false;
  bool base_dirty_ = false;
};

// Sets the stretch (bytes) a rewrite copies the vector file in, for tests that compare
// the bytes of different splits; returns the one before.
uint64_t TEST_set_vector_copy_stretch(uint64_t bytes);

#define RZ_INSTANCE(T) extern template class VecPool<T>;
RZ_FOR_EACH_ELEMENT(RZ_INSTANCE)
#undef RZ_INSTANCE

}  // namespace ruzorira
