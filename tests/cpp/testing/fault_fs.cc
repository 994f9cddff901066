#include "testing/fault_fs.h"

namespace ruzorira::testing {

void FaultFs::fail_nth(FsOp op, int nth, int err) {
  std::lock_guard lk(mu_);
  faults_[op] = Fault{counts_[op] + nth, err};
}

void FaultFs::clear_faults() {
  std::lock_guard lk(mu_);
  faults_.clear();
}

std::vector<FsCall> FaultFs::calls() const {
  std::lock_guard lk(mu_);
  return calls_;
}

void FaultFs::clear_calls() {
  std::lock_guard lk(mu_);
  calls_.clear();
}

std::vector<std::string> FaultFs::paths_of(FsOp op) const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& c : calls_)
    if (c.op == op) out.push_back(c.path);
  return out;
}

int FaultFs::note(FsOp op, const std::string& path) {
  std::lock_guard lk(mu_);
  calls_.push_back({op, path});
  int n = ++counts_[op];
  auto it = faults_.find(op);
  if (it != faults_.end() && it->second.at == n) {
    int e = it->second.err;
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

#define RZ_FAULT(op, path, ctx)                               \
  do {                                                        \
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
  RZ_FAULT(FsOp::Write, path_of(fd), "write");
  return inner_.pwrite(fd, buf, len, offset);
}
IoResult<void> FaultFs::write(int fd, const void* buf, size_t len) {
  RZ_FAULT(FsOp::Write, path_of(fd), "write");
  return inner_.write(fd, buf, len);
}
IoResult<void> FaultFs::fsync(int fd) {
  RZ_FAULT(FsOp::Fsync, path_of(fd), "fsync");
  return inner_.fsync(fd);
}
IoResult<void> FaultFs::fdatasync(int fd) {
  RZ_FAULT(FsOp::Fdatasync, path_of(fd), "fdatasync");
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
void FaultFs::unmap(void* addr, size_t len) { inner_.unmap(addr, len); }

}  // namespace ruzorira::testing
