/*
 * Wraps another file system so tests can see and break its calls. Apart from unmap, an operation
 * first goes through note(), which logs it, advances the counters and decides whether it fails;
 * only if it passes does the inner file system do the work. Descriptor calls carry no path, so
 * open() remembers one per descriptor and close() forgets it. One non-recursive mutex guards the
 * log, counters and faults, and it is released before the inner call.
 */
#include "testing/fault_fs.h"

#include <algorithm>
#include <cerrno>

namespace ruzorira::testing {

void FaultFs::fail_nth(FsOp op, int nth, int err) {
  std::lock_guard lk(mu_);
  // Stored as an absolute count: after 3 calls of op, nth = 2 gives 5, which note() compares with
  // the running count. A second fault for the same op replaces the first.
  faults_[op] = Fault{counts_[op] + nth, err};
}

void FaultFs::fail_nth_on(FsOp op, const std::string& path, int nth, int err) {
  std::lock_guard lk(mu_);
  // Kept as a countdown, because counts_ is per operation and not per path.
  path_faults_[{op, path}] = Fault{nth, err};
}

void FaultFs::fail_nth_write_after(int nth, size_t bytes, int err) {
  std::lock_guard lk(mu_);
  faults_[FsOp::Write] = Fault{counts_[FsOp::Write] + nth, err, bytes};
}

void FaultFs::clear_faults() {
  std::lock_guard lk(mu_);
  // A crash point set by crash_after() stays armed.
  faults_.clear();
  path_faults_.clear();
}

void FaultFs::crash_after(int n) {
  std::lock_guard lk(mu_);
  // With 10 calls made, n = 2 lets indexes 10 and 11 through and fails index 12 onwards.
  crash_at_ = n < 0 ? -1 : total_ + n;
}

int FaultFs::total_calls() const {
  std::lock_guard lk(mu_);
  return total_;
}

std::vector<FsCall> FaultFs::calls() const {
  std::lock_guard lk(mu_);
  return calls_;
}

void FaultFs::clear_calls() {
  std::lock_guard lk(mu_);
  // The counters stay, so armed faults and the crash point keep their position.
  calls_.clear();
}

std::vector<std::string> FaultFs::paths_of(FsOp op) const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& c : calls_)
    if (c.op == op) out.push_back(c.path);
  return out;
}

int FaultFs::note(FsOp op, const std::string& path, size_t* partial) {
  std::lock_guard lk(mu_);
  calls_.push_back({op, path});
  const int index = total_++;
  // Tested before the counters and faults, so a crashed call uses up no armed fault and leaves
  // partial untouched.
  if (crash_at_ >= 0 && index >= crash_at_) return EIO;
  int n = ++counts_[op];
  if (auto p = path_faults_.find({op, path}); p != path_faults_.end() && --p->second.at == 0) {
    const int e = p->second.err;
    path_faults_.erase(p);
    return e;
  }
  auto it = faults_.find(op);
  if (it != faults_.end() && it->second.at == n) {
    int e = it->second.err;
    if (partial) *partial = it->second.partial;
    faults_.erase(it);
    return e;
  }
  return 0;
}

std::string FaultFs::path_of(int fd) {
  std::lock_guard lk(mu_);
  auto it = fd_paths_.find(fd);
  return it == fd_paths_.end() ? std::string() : it->second;
}

#define RZ_FAULT(op, path, ctx)                                       \
  do {                                                                \
    if (int e_ = note(op, path)) return IoError::from_errno(e_, ctx); \
  } while (0)

IoResult<int> FaultFs::open(const std::string& path, int flags, mode_t mode) {
  RZ_FAULT(FsOp::Open, path, path);
  auto r = inner_.open(path, flags, mode);
  if (r.ok()) {
    std::lock_guard lk(mu_);
    fd_paths_[*r] = path;
  }
  return r;
}

IoResult<void> FaultFs::close(int fd) {
  // Looked up before the entry is erased, so the log still names the file. Erasing comes before
  // the inner close, after which the system may reuse the number for another open.
  std::string p = path_of(fd);
  {
    std::lock_guard lk(mu_);
    fd_paths_.erase(fd);
  }
  if (int e = note(FsOp::Close, p)) {
    (void)inner_.close(fd);
    return IoError::from_errno(e, "close");
  }
  return inner_.close(fd);
}

IoResult<size_t> FaultFs::pread(int fd, void* buf, size_t len, uint64_t offset) {
  RZ_FAULT(FsOp::Read, path_of(fd), "read");
  return inner_.pread(fd, buf, len, offset);
}
IoResult<void> FaultFs::pwrite(int fd, const void* buf, size_t len, uint64_t offset) {
  // Stays 0 for a crash or a path fault, so those write nothing.
  size_t partial = 0;
  if (int e = note(FsOp::Write, path_of(fd), &partial)) {
    if (partial > 0) (void)inner_.pwrite(fd, buf, std::min(partial, len), offset);
    return IoError::from_errno(e, "write");
  }
  return inner_.pwrite(fd, buf, len, offset);
}
IoResult<void> FaultFs::write(int fd, const void* buf, size_t len) {
  size_t partial = 0;
  if (int e = note(FsOp::Write, path_of(fd), &partial)) {
    if (partial > 0) (void)inner_.write(fd, buf, std::min(partial, len));
    return IoError::from_errno(e, "write");
  }
  return inner_.write(fd, buf, len);
}
IoResult<void> FaultFs::fsync(int fd) {
  RZ_FAULT(FsOp::Fsync, path_of(fd), "fsync");
  if (skip_syncs_) return {};
  return inner_.fsync(fd);
}
IoResult<void> FaultFs::fdatasync(int fd) {
  RZ_FAULT(FsOp::Fdatasync, path_of(fd), "fdatasync");
  if (skip_syncs_) return {};
  return inner_.fdatasync(fd);
}
IoResult<void> FaultFs::ftruncate(int fd, uint64_t size) {
  RZ_FAULT(FsOp::Truncate, path_of(fd), "ftruncate");
  return inner_.ftruncate(fd, size);
}
IoResult<uint64_t> FaultFs::file_size(int fd) {
  RZ_FAULT(FsOp::Stat, path_of(fd), "fstat");
  return inner_.file_size(fd);
}
IoResult<void> FaultFs::rename(const std::string& from, const std::string& to) {
  // Logged under the destination, so a path fault must name the new path.
  RZ_FAULT(FsOp::Rename, to, "rename");
  return inner_.rename(from, to);
}
IoResult<void> FaultFs::remove(const std::string& path) {
  RZ_FAULT(FsOp::Remove, path, path);
  return inner_.remove(path);
}
IoResult<bool> FaultFs::exists(const std::string& path) {
  RZ_FAULT(FsOp::Exists, path, path);
  return inner_.exists(path);
}
IoResult<std::optional<std::string>> FaultFs::read_link(const std::string& path) {
  // Shares the Stat count with file_size().
  RZ_FAULT(FsOp::Stat, path, path);
  return inner_.read_link(path);
}
IoResult<void> FaultFs::mkdir_all(const std::string& path) {
  RZ_FAULT(FsOp::Mkdir, path, path);
  return inner_.mkdir_all(path);
}
IoResult<void> FaultFs::lock_exclusive(int fd) {
  RZ_FAULT(FsOp::Lock, path_of(fd), "flock");
  return inner_.lock_exclusive(fd);
}
IoResult<void*> FaultFs::map_private(int fd, size_t len) {
  RZ_FAULT(FsOp::Map, path_of(fd), "mmap");
  return inner_.map_private(fd, len);
}
// Neither logged nor failable, so mappings are released even after a simulated crash.
void FaultFs::unmap(void* addr, size_t len) { inner_.unmap(addr, len); }

}  // namespace ruzorira::testing
