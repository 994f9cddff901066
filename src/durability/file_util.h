#pragma once
// Small helpers shared by the data-file writers and readers.

#include <fcntl.h>
#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs.h"
#include "base/result.h"

namespace ruzorira::file_format {

static_assert(std::endian::native == std::endian::little);

// An unaligned little-endian read; the caller has checked the bounds.
template <class T>
T load_le(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <class T>
void store_le(std::string& out, T v) {
  char b[sizeof v];
  std::memcpy(b, &v, sizeof v);
  out.append(b, sizeof v);
}

// Sequential writes through a fixed buffer to the range of a file starting at `start`
// (pwrite at known offsets, so writers of separate ranges of one file can run side by
// side); pieces of a quarter of the buffer or more bypass it, so they are not copied
// twice. Writers of one file that share a `turn` write one at a time: the file system
// copies one write of a file at a time anyway, and a writer waiting for its turn on
// the mutex sleeps, where one waiting on the file's lock spins on a core the others
// serialise on. On request the writer keeps the CRC-32 of its range as it goes, so
// nobody has to read the file back for it.
class BufferedWriter {
 public:
  BufferedWriter(FileSystem& fs, int fd, size_t cap, uint64_t start = 0, std::mutex* turn = nullptr)
      : start_(start), fs_(fs), fd_(fd), cap_(cap), turn_(turn) {
    buf_.reserve(cap);
  }
  // Starts keeping the CRC-32 (zlib's value) of the bytes handed over from now on.
  void keep_crc() { crc_ = crc32_z(0L, Z_NULL, 0); }
  // That CRC, when kept.
  std::optional<uint32_t> crc() const {
    if (!crc_) return std::nullopt;
    return static_cast<uint32_t>(*crc_);
  }
  IoResult<void> bytes(const void* p, size_t len) {
    // (Never handed a null pointer: zlib takes that for a request of the initial value.)
    if (crc_ && len > 0) *crc_ = crc32_z(*crc_, static_cast<const Bytef*>(p), len);
    return put(p, len);
  }
  // The same for bytes whose CRC-32 (of these bytes alone) the caller computed, on
  // another thread perhaps: it is joined to the writer's.
  IoResult<void> bytes(const void* p, size_t len, uint32_t crc) {
    if (crc_ && len > 0) *crc_ = crc32_combine(*crc_, crc, static_cast<z_off_t>(len));
    return put(p, len);
  }
  template <class T>
  IoResult<void> le(T v) {
    return bytes(&v, sizeof v);
  }
  // The file offset the next byte goes to.
  uint64_t offset() const { return start_ + written_ + buf_.size(); }
  IoResult<void> flush() {
    if (!buf_.empty()) {
      RZ_TRY(pwrite(buf_.data(), buf_.size()));
      wrote(buf_.size());
    }
    buf_.clear();
    return {};
  }

 private:
  IoResult<void> put(const void* p, size_t len) {
    const auto* c = static_cast<const char*>(p);
    if (buf_.size() + len > cap_ || len >= cap_ / 4) {
      RZ_TRY(flush());
      if (len >= cap_ / 4) {
        // In pieces, so the disk starts on each while the next is handed over.
        constexpr size_t kPiece = size_t{64} << 20;
        while (len > 0) {
          const size_t k = std::min(len, kPiece);
          RZ_TRY(pwrite(c, k));
          wrote(k);
          c += k;
          len -= k;
        }
        return {};
      }
    }
    buf_.insert(buf_.end(), c, c + len);
    return {};
  }
  // Writes len bytes at the next offset.
  IoResult<void> pwrite(const char* p, size_t len) {
    if (turn_ == nullptr) return fs_.pwrite(fd_, p, len, start_ + written_);
    std::lock_guard<std::mutex> g(*turn_);
    return fs_.pwrite(fd_, p, len, start_ + written_);
  }
  // Starts writeback of every full stretch written, so the closing fsync waits less.
  // Short stretches: a main file of tens of megabytes (a small store's, or an append's)
  // is otherwise serialised with the disk idle and written out only by the fsync.
  void wrote(uint64_t n) {
    constexpr uint64_t kStretch = uint64_t{4} << 20;
    written_ += n;
    if (written_ - kicked_ >= kStretch) {
      fs_.start_writeback(fd_, start_ + kicked_, written_ - kicked_);
      kicked_ = written_;
    }
  }

  uint64_t start_;        // where the range starts
  uint64_t written_ = 0;  // bytes written through this writer (from start_)
  uint64_t kicked_ = 0;   // bytes whose writeback was started
  FileSystem& fs_;
  int fd_;
  size_t cap_;
  std::mutex* turn_;
  std::vector<char> buf_;
  std::optional<uLong> crc_;  // of the bytes handed over, when kept
};

// The size of the file at `path` (opened read-only for it).
inline IoResult<uint64_t> file_size_at(FileSystem& fs, const std::string& path) {
  RZ_ASSIGN_OR_RETURN(int fd, fs.open(path, O_RDONLY));
  FdCloser closer(fs, fd);
  return fs.file_size(fd);
}

// Whether anything is at `path`. A file that exists but cannot be opened (no read
// permission) counts, so that it is checked and set aside rather than taken for absent
// and replaced; so does a path whose existence cannot be told.
inline bool present_at(FileSystem& fs, const std::string& path) {
  auto there = fs.exists(path);
  return !there.ok() || *there;
}

// The size, or `fallback` when it cannot be read.
inline uint64_t file_size_or(FileSystem& fs, const std::string& path, uint64_t fallback) {
  auto r = file_size_at(fs, path);
  return r.ok() ? *r : fallback;
}

// Removes the file when it exists; every failure is ignored.
inline void remove_quietly(FileSystem& fs, const std::string& path) {
  auto e = fs.exists(path);
  if (e.ok() && *e) (void)fs.remove(path);
}

// Writes `bytes` to `tmp` (created or truncated, 0666 before the umask), fsyncs it,
// closes it and renames it durably over `path`.
inline IoResult<void> write_replace(FileSystem& fs, const std::string& path, const std::string& tmp,
                                    std::string_view bytes) {
  {
    RZ_ASSIGN_OR_RETURN(int fd, fs.open(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0666));
    FdCloser closer(fs, fd);
    RZ_TRY(fs.write(fd, bytes.data(), bytes.size()));
    RZ_TRY(fs.fsync(fd));
    RZ_TRY(fs.close(closer.release()));
  }
  return robust_rename_and_sync(tmp, path, fs);
}

}  // namespace ruzorira::file_format
