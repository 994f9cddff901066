#pragma once
// A file system for tests: delegates to the real one, records every call with the
// path it concerns, and fails the Nth call of a chosen kind with a chosen errno.

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/fs.h"

namespace ruzorira::testing {

enum class FsOp {
  Open,
  Close,
  Read,
  Write,
  Fsync,
  Fdatasync,
  Truncate,
  Stat,
  Rename,
  Remove,
  Exists,
  Mkdir,
  Lock,
  Map
};

struct FsCall {
  FsOp op;
  std::string path;  // for descriptor calls, the path the descriptor was opened with
};

class FaultFs final : public FileSystem {
 public:
  explicit FaultFs(FileSystem& inner = default_fs()) : inner_(inner) {}

  // The `nth` (1-based) call of `op` from now on fails with `err`.
  void fail_nth(FsOp op, int nth, int err);
  // The `nth` (1-based) call of `op` on `path` from now on fails with `err` (for a file
  // a save writes while it writes another).
  void fail_nth_on(FsOp op, const std::string& path, int nth, int err);
  // The `nth` write call from now on writes only its first `bytes` bytes (at most
  // the length asked for), then fails with `err`, as a disk that fills up would.
  void fail_nth_write_after(int nth, size_t bytes, int err);
  void clear_faults();
  // Simulates the process dying after `n` more calls: every call from then on fails
  // with EIO and reaches nothing (descriptors are still closed). -1 turns it off.
  void crash_after(int n);
  // fsync and fdatasync succeed without reaching the disk (still recorded, counted and
  // failable): for tests that simulate crashes by stopping calls, not by power loss.
  void skip_syncs(bool v) { skip_syncs_ = v; }
  // Calls made since construction (any kind).
  int total_calls() const;
  std::vector<FsCall> calls() const;
  void clear_calls();
  // Paths on which a call of `op` happened, in order.
  std::vector<std::string> paths_of(FsOp op) const;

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
  IoResult<void> remove(const std::string& path) override;
  IoResult<bool> exists(const std::string& path) override;
  IoResult<std::optional<std::string>> read_link(const std::string& path) override;
  IoResult<void> mkdir_all(const std::string& path) override;
  IoResult<void> lock_exclusive(int fd) override;
  IoResult<void*> map_private(int fd, size_t len) override;
  void unmap(void* addr, size_t len) override;

 private:
  // Records the call; returns the errno to fail with, or 0. `partial` (when given)
  // receives the byte count a failing write still writes.
  int note(FsOp op, const std::string& path, size_t* partial = nullptr);
  std::string path_of(int fd);

  FileSystem& inner_;
  mutable std::mutex mu_;
  std::vector<FsCall> calls_;
  std::map<FsOp, int> counts_;
  struct Fault {
    int at;
    int err;
    size_t partial = 0;
  };
  std::map<FsOp, Fault> faults_;
  // Faults on one path: the calls of the op on that path still to let through.
  std::map<std::pair<FsOp, std::string>, Fault> path_faults_;
  std::map<int, std::string> fd_paths_;
  int total_ = 0;
  int crash_at_ = -1;
  std::atomic<bool> skip_syncs_{false};
};

}  // namespace ruzorira::testing
