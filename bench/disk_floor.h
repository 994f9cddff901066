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

// Lets the disk settle before a timed region: the files a save let go are closed,
// then the file system holding `path` commits its journal. With online discard the
// blocks a removed file frees are discarded at the next commit, and whichever fsync
// starts that commit waits for them: without this the freeing of one timed region's
// files lands in the next one's time (a save's or a floor's alike).
inline void settle(const std::string& path) {
  wait_for_released_files();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ::syncfs(fd);
  ::close(fd);
}

// A plain sequential write of `bytes` bytes in 64 MiB pieces, then fsync; seconds.
// The disk is settled before and after (the floor file's own freeing included).
inline double write_floor(const std::string& path, uint64_t bytes) {
  static std::vector<char> buf(size_t{64} << 20, 'x');
  const std::string dir = std::filesystem::path(path).parent_path().string();
  settle(dir.empty() ? "." : dir);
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
  settle(dir.empty() ? "." : dir);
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
