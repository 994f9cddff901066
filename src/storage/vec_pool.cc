#include "storage/vec_pool.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "base/log.h"

namespace ruzorira {

// ---- PrivateMap -----------------------------------------------------------------------

IoResult<PrivateMap> PrivateMap::map_file(FileSystem& fs, const std::string& path, uint64_t len) {
  if (len > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return unexpected(IoError::other("mapping length does not fit a signed 64-bit size"));
  }
  RZ_ASSIGN_OR_RETURN(int fd, fs.open(path, O_RDONLY));
  FdCloser closer(fs, fd);
  if (len == 0) return PrivateMap();
  RZ_ASSIGN_OR_RETURN(void* addr, fs.map_private(fd, static_cast<size_t>(len)));
  return PrivateMap(fs, addr, static_cast<size_t>(len));
}

void PrivateMap::reset() {
  if (addr_ != nullptr) fs_->unmap(addr_, len_);
  fs_ = nullptr;
  addr_ = nullptr;
  len_ = 0;
}

void PrivateMap::reset_releasing_later() {
  if (addr_ != nullptr) fs_->unmap_releasing_later(addr_, len_);
  fs_ = nullptr;
  addr_ = nullptr;
  len_ = 0;
}

void PrivateMap::advise_sequential() const {
  if (addr_ != nullptr) (void)::madvise(addr_, len_, MADV_SEQUENTIAL);
}

void PrivateMap::advise_random() const {
  if (addr_ != nullptr) (void)::madvise(addr_, len_, MADV_RANDOM);
}

void PrivateMap::advise_huge_pages() const {
  if (addr_ != nullptr) (void)::madvise(addr_, len_, MADV_HUGEPAGE);
}

bool PrivateMap::resident(uint64_t offset, uint64_t len) const {
  if (addr_ == nullptr || len == 0) return true;
  const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  const uint64_t first = offset / page * page;
  const uint64_t end = std::min<uint64_t>(len_, offset + len);
  std::vector<unsigned char> in((end - first + page - 1) / page);
  if (::mincore(static_cast<char*>(addr_) + first, end - first, in.data()) != 0) return true;
  return std::all_of(in.begin(), in.end(), [](unsigned char c) { return (c & 1) != 0; });
}

// ---- VecPool ------------------------------------------------------------------------------

namespace {

constexpr const char* kMisaligned = "mmap 对齐异常，这不应该发生在正常的 OS 页映射中";

// base_count * dim * size in bytes, or the loader's corruption text on overflow.
Result<uint64_t> map_length(uint64_t base_count, uint64_t dim, uint64_t size) {
  uint64_t elements = 0, bytes = 0;
  if (__builtin_mul_overflow(base_count, dim, &elements)) {
    return OrvaneError::corrupted_file("向量元素数量溢出 (Vector element count overflow)");
  }
  if (__builtin_mul_overflow(elements, size, &bytes)) {
    return OrvaneError::corrupted_file("向量块长度溢出 (Vector block size overflow)");
  }
  return bytes;
}

OrvaneError size_mismatch(uint64_t have, uint64_t need) {
  return OrvaneError::corrupted_file(fmt::format(
      "向量文件大小不匹配 (Vec file size mismatch): 文件 {} 字节, 预期最少 {} 字节", have, need));
}

}  // namespace

template <VectorElement T>
uint64_t VecPool<T>::slot_count() const {
  return dim_ == 0 ? base_count_ : base_count_ + delta_.size() / dim_;
}

template <VectorElement T>
void VecPool<T>::throw_misaligned() {
  throw InvariantViolation(kMisaligned);
}

template <VectorElement T>
void VecPool<T>::write_slot(uint64_t slot, const T* src) {
  // src == nullptr writes zeros: the zero of every element type is all-zero bytes.
  const size_t bytes = static_cast<size_t>(dim_) * sizeof(T);
  unsigned char* dst = nullptr;
  if (slot < base_count_) {
    // Byte access works whatever the map's alignment.
    if (!base_.empty()) dst = static_cast<unsigned char*>(base_.data()) + slot * bytes;
    base_dirty_ = true;
    if (written_.empty()) written_.assign(static_cast<size_t>((base_count_ + 63) / 64), 0);
    written_[slot / 64] |= uint64_t{1} << (slot % 64);
  } else {
    RZ_CHECK(slot < slot_count(), "vector slot out of range");
    dst = reinterpret_cast<unsigned char*>(delta_.data() + (slot - base_count_) * dim_);
  }
  if (dst != nullptr && bytes != 0) {
    if (src != nullptr) {
      std::memcpy(dst, src, bytes);
    } else {
      std::memset(dst, 0, bytes);
    }
  }
  merged_valid_ = false;
}

template <VectorElement T>
void VecPool<T>::update(uint64_t slot, std::span<const T> v) {
  RZ_CHECK(v.size() == dim_, "vector length differs from the pool's dimension");
  RZ_CHECK(slot < slot_count(), "vector slot out of range");
  write_slot(slot, v.data());
}

template <VectorElement T>
void VecPool<T>::zero_slot(uint64_t slot) {
  RZ_CHECK(slot < slot_count(), "vector slot out of range");
  write_slot(slot, nullptr);
}

template <VectorElement T>
uint64_t VecPool<T>::append(std::span<const T> v) {
  RZ_CHECK(v.size() == dim_, "vector length differs from the pool's dimension");
  const uint64_t slot = slot_count();
  delta_.insert(delta_.end(), v.begin(), v.end());
  merged_valid_ = false;
  return slot;
}

template <VectorElement T>
uint64_t VecPool<T>::spare_room() const {
  if (dim_ == 0) return 0;
  return (delta_.capacity() - delta_.size()) / dim_;
}

template <VectorElement T>
Result<void> VecPool<T>::try_reserve_nodes(uint64_t n) {
  uint64_t need = 0;
  if (__builtin_mul_overflow(n, dim_, &need)) {
    return OrvaneError::capacity_allocation_failed("向量容量计算溢出");
  }
  const uint64_t spare = delta_.capacity() - delta_.size();
  if (spare >= need) return {};
  const std::string prefix = "向量增量层预留失败: ";
  uint64_t required = 0;
  if (__builtin_add_overflow(static_cast<uint64_t>(delta_.size()), need, &required) ||
      required > delta_.max_size()) {
    return OrvaneError::capacity_allocation_failed(
        prefix +
        "memory allocation failed because the computed capacity exceeded the "
        "collection's maximum");
  }
  // Ordinary amortised growth: at least twice the old capacity, at least 4 elements.
  uint64_t cap = std::max<uint64_t>(required, 4);
  const uint64_t doubled = static_cast<uint64_t>(delta_.capacity()) * 2;
  if (doubled <= delta_.max_size()) cap = std::max(cap, doubled);
  try {
    delta_.reserve(static_cast<size_t>(cap));
  } catch (const std::length_error&) {
    return OrvaneError::capacity_allocation_failed(
        prefix +
        "memory allocation failed because the computed capacity exceeded the "
        "collection's maximum");
  } catch (const std::bad_alloc&) {
    return OrvaneError::capacity_allocation_failed(
        prefix + "memory allocation failed because the memory allocator returned an error");
  }
  return {};
}

template <VectorElement T>
void VecPool<T>::rebuild_merged_cache() {
  merged_.clear();
  merged_valid_ = false;
  const std::span<const unsigned char> base = mapped_bytes();
  const size_t base_elements = base.size() / sizeof(T);
  merged_.reserve(base_elements + delta_.size());
  // Byte copy: correct whether or not the map is aligned for T.
  merged_.resize(base_elements);
  if (!base.empty()) std::memcpy(merged_.data(), base.data(), base.size());
  merged_.insert(merged_.end(), delta_.begin(), delta_.end());
  merged_valid_ = true;
}

template <VectorElement T>
std::span<const T> VecPool<T>::merged() const {
  RZ_CHECK(merged_valid_, "merged vector cache read while stale");
  return {merged_.data(), merged_.size()};
}

template <VectorElement T>
std::span<const T> VecPool<T>::mapped() const {
  if (base_.empty()) return {};
  if (reinterpret_cast<uintptr_t>(base_.data()) % sizeof(T) != 0) {
    throw InvariantViolation(kMisaligned);
  }
  return {base_ptr(), static_cast<size_t>(base_count_ * dim_)};
}

template <VectorElement T>
std::span<const unsigned char> VecPool<T>::mapped_bytes() const {
  if (base_.empty()) return {};
  return {static_cast<const unsigned char*>(base_.data()),
          static_cast<size_t>(base_count_ * dim_ * sizeof(T))};
}

template <VectorElement T>
Result<void> VecPool<T>::attach(PrivateMap map, uint64_t base_count, std::string path) {
  RZ_ASSIGN_OR_RETURN(uint64_t need, map_length(base_count, dim_, sizeof(T)));
  if (map.size() < need) return size_mismatch(map.size(), need);
  // The old map may be a file's last reference (a rewrite renamed over it): removing
  // it frees the file's blocks, which nothing needs to wait for.
  base_.reset_releasing_later();
  base_ = std::move(map);
  base_.advise_huge_pages();
  base_count_ = base_count;
  path_ = std::move(path);
  Elements().swap(delta_);
  Elements().swap(merged_);
  std::vector<uint64_t>().swap(written_);
  merged_valid_ = false;
  base_dirty_ = false;
  return {};
}

template <VectorElement T>
Result<void> VecPool<T>::attach_file(FileSystem& fs, const std::string& path, uint64_t base_count) {
  RZ_ASSIGN_OR_RETURN(uint64_t need, map_length(base_count, dim_, sizeof(T)));
  uint64_t have = 0;
  {
    RZ_ASSIGN_OR_RETURN(int fd, fs.open(path, O_RDONLY));
    FdCloser closer(fs, fd);
    RZ_ASSIGN_OR_RETURN(have, fs.file_size(fd));
  }
  if (have < need) return size_mismatch(have, need);
  RZ_ASSIGN_OR_RETURN(PrivateMap map, PrivateMap::map_file(fs, path, need));
  RZ_TRY(attach(std::move(map), base_count, path));
  advise_sequential();
  return {};
}

template <VectorElement T>
void VecPool<T>::detach() {
  base_.reset();
  base_count_ = 0;
  Elements().swap(delta_);
  Elements().swap(merged_);
  std::vector<uint64_t>().swap(written_);
  merged_valid_ = false;
  base_dirty_ = false;
}

template <VectorElement T>
void VecPool<T>::make_in_memory() {
  if (!merged_valid_) rebuild_merged_cache();
  delta_ = std::move(merged_);
  merged_ = Elements();
  base_.reset();
  path_.reset();
  std::vector<uint64_t>().swap(written_);
  base_count_ = 0;
  merged_valid_ = false;
  base_dirty_ = false;
}

template <VectorElement T>
uint64_t VecPool<T>::memory_bytes() const {
  return (static_cast<uint64_t>(delta_.capacity()) + merged_.capacity()) * sizeof(T);
}

namespace {

constexpr const char* kPoolTarget = "ruzorira::storage::vec_pool";

// A rewrite copies the file in stretches of this many bytes (a test may set fewer),
// asking for the source's pages this many stretches ahead of the copy.
std::atomic<uint64_t> g_copy_stretch{uint64_t{64} << 20};
constexpr uint64_t kReadAheadStretches = 2;
// The rewrite's buffer: a multiple of 2 MiB, so pieces start at huge-page boundaries.
constexpr uint64_t kCopyPiece = uint64_t{8} << 20;

// Bytes of `slots` vectors, or an I/O error when they cannot be mapped.
IoResult<uint64_t> file_bytes(uint64_t slots, uint64_t dim, uint64_t size) {
  uint64_t n = 0;
  if (__builtin_mul_overflow(slots, dim, &n) || __builtin_mul_overflow(n, size, &n) ||
      n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return IoError::other("mapping length does not fit a signed 64-bit size");
  }
  return n;
}

// Writes in pieces so a huge pool never hands the kernel one giant request.
IoResult<void> write_all(FileSystem& fs, int fd, const unsigned char* p, uint64_t n,
                         uint64_t offset) {
  constexpr uint64_t kPiece = uint64_t{64} << 20;
  while (n > 0) {
    const uint64_t k = std::min(n, kPiece);
    RZ_TRY(fs.pwrite(fd, p, static_cast<size_t>(k), offset));
    // The disk starts on this piece while the next is copied; the fsync that follows
    // then waits for less.
    fs.start_writeback(fd, offset, k);
    p += k;
    n -= k;
    offset += k;
  }
  return {};
}

}  // namespace

template <VectorElement T>
IoResult<void> VecPool<T>::write_base(FileSystem& fs, int fd) const {
  const std::span<const unsigned char> base = mapped_bytes();
  if (base.empty()) return {};
  int src = -1;
  if (path_) {
    if (auto in = fs.open(*path_, O_RDONLY); in.ok()) {
      auto size = fs.file_size(*in);
      if (size.ok() && *size >= base.size()) {
        src = *in;
      } else {
        (void)fs.close(*in);
      }
    }
  }
  if (src < 0) return write_all(fs, fd, base.data(), base.size(), 0);
  FdCloser src_closer(fs, src);
  const uint64_t slot_bytes = dim_ * sizeof(T);
  const uint64_t total = base.size();
  // Stretch by stretch, in pieces: the file's bytes read into a buffer, the pages
  // holding written slots patched from the map (such a page is this process's own
  // copy, resident already), the piece written, then the stretch's writeback started.
  // Large writes at aligned offsets leave the new file cached in large folios, which a
  // later open maps with 2 MiB pages (a kernel-side copy caches it in 4 KiB pages, and
  // the searches of every later open pay for that in TLB misses until the cache is
  // dropped).
  const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  const uint64_t stretch = std::max<uint64_t>(1, g_copy_stretch.load());
  const uint64_t piece = std::min(stretch, kCopyPiece);
  std::unique_ptr<unsigned char[]> buf(
      new unsigned char[static_cast<size_t>(std::min(total, piece))]);
  // The next written slot at or after s (base_count_ when none).
  const auto next_written = [&](uint64_t s) {
    while (s < base_count_) {
      if (s % 64 == 0 && (s / 64 >= written_.size() || written_[s / 64] == 0)) {
        s += 64;
        continue;
      }
      if (slot_written(s)) return s;
      ++s;
    }
    return base_count_;
  };
  // One stream: the file system copies one write of a file at a time (the file's lock),
  // so streams side by side only spin on it. When the old file has left the page
  // cache, the reads are asked for ahead of the copy instead, so they stay in flight
  // while it runs.
  const auto read_ahead = [&](uint64_t x) {
    if (x < total) fs.start_readahead(src, x, std::min(total - x, stretch));
  };
  for (uint64_t k = 0; k < kReadAheadStretches; ++k) read_ahead(k * stretch);
  for (uint64_t x = 0; x < total;) {
    const uint64_t y = std::min(total, x + stretch);
    read_ahead(x + kReadAheadStretches * stretch);
    for (uint64_t px = x; px < y;) {
      const uint64_t py = std::min(y, px + piece);
      const size_t len = static_cast<size_t>(py - px);
      RZ_ASSIGN_OR_RETURN(size_t got, fs.pread(src, buf.get(), len, px));
      if (got != len) return IoError::other("copy source ended early");
      const uint64_t last = std::min(base_count_, (py + slot_bytes - 1) / slot_bytes);
      for (uint64_t w = next_written(px / slot_bytes); w < last;) {
        uint64_t e = w + 1;
        while (e < last && slot_written(e)) ++e;
        const uint64_t a = std::max(px, w * slot_bytes / page * page);
        const uint64_t b = std::min(py, (e * slot_bytes + page - 1) / page * page);
        if (a < b) std::memcpy(buf.get() + (a - px), base.data() + a, static_cast<size_t>(b - a));
        w = next_written(e);
      }
      RZ_TRY(fs.pwrite(fd, buf.get(), len, px));
      px = py;
    }
    fs.start_writeback(fd, x, y - x);
    x = y;
  }
  return {};
}

template <VectorElement T>
Result<void> VecPool<T>::flush_rewrite(FileSystem& fs, const std::string& path) {
  const uint64_t total = slot_count();
  RZ_ASSIGN_OR_RETURN(uint64_t bytes, file_bytes(total, dim_, sizeof(T)));
  const std::string tmp = path + ".tmp";
  {
    RZ_ASSIGN_OR_RETURN(int fd, fs.open(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0666));
    FdCloser closer(fs, fd);
    const std::span<const unsigned char> base = mapped_bytes();
    RZ_TRY(write_base(fs, fd));
    RZ_TRY(write_all(fs, fd, reinterpret_cast<const unsigned char*>(delta_.data()),
                     delta_.size() * sizeof(T), base.size()));
    RZ_TRY(fs.fsync(fd));
    RZ_TRY(fs.close(closer.release()));
  }
  RZ_TRY(robust_replace_and_sync(tmp, path, fs));
  RZ_ASSIGN_OR_RETURN(PrivateMap map, PrivateMap::map_file(fs, path, bytes));
  RZ_TRY(attach(std::move(map), total, path));
  advise_sequential();
  RZ_LOG_DEBUG(kPoolTarget, "[VecPool] 全量重写 (full rewrite): {} 向量", total);
  return {};
}

template <VectorElement T>
Result<void> VecPool<T>::flush_append(FileSystem& fs, const std::string& path) {
  const uint64_t added = dim_ == 0 ? 0 : delta_.size() / dim_;
  const uint64_t total = base_count_ + added;
  RZ_ASSIGN_OR_RETURN(uint64_t start, file_bytes(base_count_, dim_, sizeof(T)));
  RZ_ASSIGN_OR_RETURN(uint64_t bytes, file_bytes(total, dim_, sizeof(T)));
  {
    RZ_ASSIGN_OR_RETURN(int fd, fs.open(path, O_WRONLY));
    FdCloser closer(fs, fd);
    RZ_TRY(fs.ftruncate(fd, start));
    RZ_TRY(write_all(fs, fd, reinterpret_cast<const unsigned char*>(delta_.data()),
                     delta_.size() * sizeof(T), start));
    RZ_TRY(fs.fsync(fd));
    RZ_TRY(fs.close(closer.release()));
  }
  RZ_ASSIGN_OR_RETURN(PrivateMap map, PrivateMap::map_file(fs, path, bytes));
  RZ_TRY(attach(std::move(map), total, path));
  advise_sequential();
  RZ_LOG_DEBUG(kPoolTarget, "[VecPool] 追加写入 (appended): +{} 向量, 累计 {} 向量", added, total);
  return {};
}

uint64_t TEST_set_vector_copy_stretch(uint64_t bytes) { return g_copy_stretch.exchange(bytes); }

#define RZ_INSTANCE(T) template class VecPool<T>;
RZ_FOR_EACH_ELEMENT(RZ_INSTANCE)
#undef RZ_INSTANCE

}  // namespace ruzorira
