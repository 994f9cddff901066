#pragma once
// The file-system interface every file access goes through: a POSIX implementation
// for real use and a fault-injecting one for tests. Descriptors are plain ints,
// always opened O_CLOEXEC.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace ruzorira {

class BackgroundCloser;

// Which file a descriptor reaches and when it last changed: equal identities taken at
// two moments mean the file was not replaced or written in between.
struct FileIdentity {
  uint64_t dev = 0, ino = 0, size = 0;
  int64_t mtime_ns = 0, ctime_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // O_CLOEXEC is always added.
  virtual IoResult<int> open(const std::string& path, int flags, mode_t mode = 0644) = 0;
  virtual IoResult<void> close(int fd) = 0;
  // Reads until `len` bytes or end of file; returns the count read.
  virtual IoResult<size_t> pread(int fd, void* buf, size_t len, uint64_t offset) = 0;
  // Writes everything, completing short writes.
  virtual IoResult<void> pwrite(int fd, const void* buf, size_t len, uint64_t offset) = 0;
  virtual IoResult<void> write(int fd, const void* buf, size_t len) = 0;
  // Both retry while interrupted (EINTR).
  virtual IoResult<void> fsync(int fd) = 0;
  virtual IoResult<void> fdatasync(int fd) = 0;
  virtual IoResult<void> ftruncate(int fd, uint64_t size) = 0;
  virtual IoResult<uint64_t> file_size(int fd) = 0;
  virtual IoResult<void> rename(const std::string& from, const std::string& to) = 0;
  // rename(), except that the file `to` named before is let go on a background thread.
  // Freeing a large file's blocks takes seconds on some file systems (ext4 with online
  // discard: about half a second a gigabyte), and nothing needs to wait for it. This
  // default is rename().
  virtual IoResult<void> rename_releasing_later(const std::string& from, const std::string& to) {
    return rename(from, to);
  }
  virtual IoResult<void> remove(const std::string& path) = 0;
  virtual IoResult<bool> exists(const std::string& path) = 0;
  // The text of the symbolic link at `path`; nothing when `path` is no symbolic link
  // or does not exist.
  virtual IoResult<std::optional<std::string>> read_link(const std::string& path) = 0;
  virtual IoResult<void> mkdir_all(const std::string& path) = 0;
  // Exclusive, non-blocking flock.
  virtual IoResult<void> lock_exclusive(int fd) = 0;
  // Private copy-on-write mapping of the first `len` bytes (len > 0).
  virtual IoResult<void*> map_private(int fd, size_t len) = 0;
  virtual void unmap(void* addr, size_t len) = 0;
  // unmap(), except that the mapping may be removed later, on a background thread: a
  // mapping of a file that was renamed over holds the file's last reference, and its
  // removal then frees the file's blocks (see rename_releasing_later). The range must
  // not be used after the call. This default is unmap().
  virtual void unmap_releasing_later(void* addr, size_t len) { unmap(addr, len); }
  // Asks the kernel to start writing back a range just written, so a large file's
  // fsync overlaps the writing. A hint only: it guarantees nothing and never fails.
  virtual void start_writeback(int /*fd*/, uint64_t /*offset*/, uint64_t /*len*/) {}
  // Asks the kernel to start reading a range that is about to be read, so a copy that
  // finds the file out of the page cache waits less. A hint only, like the above.
  virtual void start_readahead(int /*fd*/, uint64_t /*offset*/, uint64_t /*len*/) {}
  // Lets the page cache drop the clean pages holding [offset, offset + len), read for a
  // few bytes ahead of a sequential pass that would otherwise meet them as a gap in its
  // readahead. A hint only, like the above.
  virtual void drop_cached(int /*fd*/, uint64_t /*offset*/, uint64_t /*len*/) {}

  // Opens `dir` read-only, fsyncs it (retrying EINTR) and closes it.
  IoResult<void> sync_dir(const std::string& dir);
  // The identity of the file at `path` (fstat of a read-only descriptor).
  IoResult<FileIdentity> identity(const std::string& path);
};

class PosixFileSystem final : public FileSystem {
 public:
  IoResult<int> open(const std::string& path, int flags, mode_t mode = 0644) override;
  IoResult<void> close(int fd) override;
  IoResult<size_t> pread(int fd, void* buf, size_t len, uint64_t offset) override;
  IoResult<void> pwrite(int fd, const void* buf, size_t len, uint64_t offset) override;
  IoResult<void> write(int fd, const void* buf, size_t len) override;
  IoResult<void> fsync(int fd) override;
  IoResult<void> fdatasync(int fd) override;
  IoResult<void> ftruncate(int fd, uint64_t size) override;
  IoResult<uint64_t> file_size(int fd) override;
  IoResult<void> rename(const std::string& from, const std::string& to) override;
  // Holds the old file open across the rename; the last close happens on a background
  // thread (one for the process, started on first use).
  IoResult<void> rename_releasing_later(const std::string& from, const std::string& to) override;
  IoResult<void> remove(const std::string& path) override;
  IoResult<bool> exists(const std::string& path) override;
  IoResult<std::optional<std::string>> read_link(const std::string& path) override;
  IoResult<void> mkdir_all(const std::string& path) override;
  IoResult<void> lock_exclusive(int fd) override;
  IoResult<void*> map_private(int fd, size_t len) override;
  void unmap(void* addr, size_t len) override;
  // Removes the mapping on the thread that closes the files let go by
  // rename_releasing_later.
  void unmap_releasing_later(void* addr, size_t len) override;
  void start_writeback(int fd, uint64_t offset, uint64_t len) override;
  void start_readahead(int fd, uint64_t offset, uint64_t len) override;
  void drop_cached(int fd, uint64_t offset, uint64_t len) override;
};

// The process's real file system.
FileSystem& default_fs();

// Waits until every file let go by PosixFileSystem::rename_releasing_later and every
// mapping let go by unmap_releasing_later so far is released (for measurements that
// need a quiet disk).
void wait_for_released_files();

// Removes a mapping of this process's own memory (not a file's) on the thread that
// releases the files and mappings above.
void unmap_memory_releasing_later(void* addr, size_t len);

// While a hold is alive, the files and mappings let go by rename_releasing_later and
// unmap_releasing_later stay open; they are released once the last hold ends. A save
// holds them to its end: the release of a large file frees its blocks (reading block
// bitmaps, and with online discard discarding them at the next journal commit), and
// the save's own fsyncs of its directory and small files would otherwise wait for
// that. Never call wait_for_released_files() while the same thread holds one.
class ReleaseHold {
 public:
  ReleaseHold();
  ~ReleaseHold();
  ReleaseHold(const ReleaseHold&) = delete;
  ReleaseHold& operator=(const ReleaseHold&) = delete;

 private:
  BackgroundCloser* closer_;  // the closer it counts in (a forked child gets another)
};

// Closes a descriptor on scope exit (errors on close are ignored).
class FdCloser {
 public:
  FdCloser(FileSystem& fs, int fd) : fs_(&fs), fd_(fd) {}
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;
  ~FdCloser() {
    if (fd_ >= 0) (void)fs_->close(fd_);
  }
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  FileSystem* fs_;
  int fd_;
};

// The directory to synchronise after replacing `path`: the path before the last
// component; "." for a bare file name; empty when there is none (the root).
std::string parent_dir_for_sync(std::string_view path);

// Renames `from` over `to`, then fsyncs the directory that holds `to`. Reports the
// first failing call (rename, directory open, fsync); the rename is never retried
// or undone and no file is removed.
IoResult<void> robust_rename_and_sync(const std::string& from, const std::string& to,
                                      FileSystem& fs);
// The same through rename_releasing_later: for a large file that replaces another.
IoResult<void> robust_replace_and_sync(const std::string& from, const std::string& to,
                                       FileSystem& fs);

// Whole-file helpers: read everything; write `tmp`, fsync it and rename it over `path`.
IoResult<std::string> read_whole_file(const std::string& path, FileSystem& fs);
IoResult<void> replace_file(const std::string& path, const std::string& tmp_path,
                            std::string_view bytes, FileSystem& fs);

}  // namespace ruzorira
