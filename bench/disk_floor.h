#pragma once
// Shared by the file benchmarks: the disk floors a save or an open is measured
// against, in the same directory and run.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "base/fs.h"

namespace ruzorira::bench {

inline uint64_t file_bytes(const std::string& p) {
  std::error_code ec;
  const auto n = std::filesystem::file_size(p, ec);
  return ec ? 0 : n;
}

// Drops the file's pages from the page cache (they are clean after an fsync).
inline void evict(const std::string& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ::fdatasync(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

// A plain sequential write of `bytes` bytes in 64 MiB pieces, then fsync; seconds.
// Files a save replaced are let go first, so their freeing does not slow the floor.
inline double write_floor(const std::string& path, uint64_t bytes) {
  static std::vector<char> buf(size_t{64} << 20, 'x');
  wait_for_released_files();
  const auto a = std::chrono::steady_clock::now();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  for (uint64_t off = 0; off < bytes;) {
    const size_t k = static_cast<size_t>(std::min<uint64_t>(bytes - off, buf.size()));
    if (::write(fd, buf.data(), k) != static_cast<ssize_t>(k)) std::abort();
    off += k;
  }
  ::fsync(fd);
  ::close(fd);
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count();
  std::filesystem::remove(path);
  return s;
}

// One plain sequential read of the file from a cold cache; seconds.
inline double read_floor(const std::string& path) {
  static std::vector<char> buf(size_t{64} << 20);
  wait_for_released_files();
  evict(path);
  const auto a = std::chrono::steady_clock::now();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  while (::read(fd, buf.data(), buf.size()) > 0) {
  }
  ::close(fd);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count();
}

}  // namespace ruzorira::bench
