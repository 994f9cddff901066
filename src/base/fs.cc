#include "base/fs.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace ruzorira {

namespace {
IoError err(const std::string& ctx) { return IoError::from_errno(errno, ctx); }
}  // namespace

// Closes descriptors and removes mappings on its own thread, in the order given. The
// thread is started on first use and never stopped: the object is never destroyed, so a
// release in flight at exit races nothing. A forked child gets a new object (see
// background_closer()).
class BackgroundCloser {
 public:
  void close(int fd) { push({fd, nullptr, 0}); }
  void unmap(void* addr, size_t len) { push({-1, addr, len}); }
  void wait_idle() {
    std::unique_lock lock(mu_);
    if (!started_) return;
    idle_.wait(lock, [this] { return queue_.empty() && !busy_; });
  }
  void hold() {
    std::unique_lock lock(mu_);
    // The first hold lets what earlier holds kept go first: saves back to back would
    // otherwise leave the closer no moment to run, and the replaced files (descriptors
    // and disk blocks) would pile up until opens fail. No hold is alive while it waits,
    // so the closer is free to run.
    if (holds_ == 0 && started_) idle_.wait(lock, [this] { return queue_.empty() && !busy_; });
    ++holds_;
  }
  void unhold() {
    std::lock_guard lock(mu_);
    if (--holds_ == 0) wake_.notify_one();
  }

 private:
  // A descriptor to close, or (fd -1) a mapping to remove.
  struct Item {
    int fd;
    void* addr;
    size_t len;
  };
  static void release(const Item& it) {
    if (it.fd >= 0) {
      ::close(it.fd);
    } else {
      ::munmap(it.addr, it.len);
    }
  }
  void push(Item it) {
    std::unique_lock lock(mu_);
    if (!started_) {
      try {
        std::thread([this] { run(); }).detach();
      } catch (const std::system_error&) {
        lock.unlock();
        release(it);
        return;
      }
      started_ = true;
    }
    queue_.push_back(it);
    wake_.notify_one();
  }
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      wake_.wait(lock, [this] { return !queue_.empty() && holds_ == 0; });
      const Item it = queue_.front();
      queue_.pop_front();
      busy_ = true;
      lock.unlock();
      release(it);
      lock.lock();
      busy_ = false;
      if (queue_.empty()) idle_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_, idle_;
  std::deque<Item> queue_;
  bool busy_ = false;
  bool started_ = false;  // whether run() has a thread (a forked child gets a new object)
  uint64_t holds_ = 0;    // ReleaseHolds alive: nothing is released meanwhile
};

namespace {

std::atomic<BackgroundCloser*> g_closer{nullptr};

BackgroundCloser& background_closer() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_closer.store(new BackgroundCloser());
    // A child forked while the closer's thread held its lock would inherit a lock
    // nobody releases: the child starts from a fresh closer. The old one is left
    // alone (its queued descriptors and mappings stay in the child until it exits).
    (void)::pthread_atfork(nullptr, nullptr, [] { g_closer.store(new BackgroundCloser()); });
  });
  return *g_closer.load();
}
}  // namespace

IoResult<void> FileSystem::sync_dir(const std::string& dir) {
  RZ_ASSIGN_OR_RETURN(int fd, open(dir, O_RDONLY | O_DIRECTORY));
  auto r = fsync(fd);
  (void)close(fd);  // a failure to close is ignored
  return r;
}

IoResult<FileIdentity> FileSystem::identity(const std::string& path) {
  RZ_ASSIGN_OR_RETURN(int fd, open(path, O_RDONLY));
  struct stat st;
  const int r = ::fstat(fd, &st);
  const int e = errno;
  (void)close(fd);
  if (r != 0) return IoError::from_errno(e, "fstat");
  FileIdentity id;
  id.dev = static_cast<uint64_t>(st.st_dev);
  id.ino = static_cast<uint64_t>(st.st_ino);
  id.size = static_cast<uint64_t>(st.st_size);
  id.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  id.ctime_ns = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return id;
}

IoResult<int> PosixFileSystem::open(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return err(path);
  return fd;
}

IoResult<void> PosixFileSystem::close(int fd) {
  if (::close(fd) != 0 && errno != EINTR) return err("close");
  return {};
}

IoResult<size_t> PosixFileSystem::pread(int fd, void* buf, size_t len, uint64_t offset) {
  size_t done = 0;
  auto* p = static_cast<char*>(buf);
  while (done < len) {
    ssize_t n = ::pread(fd, p + done, len - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return err("read");
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

IoResult<void> PosixFileSystem::pwrite(int fd, const void* buf, size_t len, uint64_t offset) {
  size_t done = 0;
  const auto* p = static_cast<const char*>(buf);
  while (done < len) {
    ssize_t n = ::pwrite(fd, p + done, len - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return err("write");
    }
    if (n == 0) return IoError::other("failed to write whole buffer");
    done += static_cast<size_t>(n);
  }
  return {};
}

IoResult<void> PosixFileSystem::write(int fd, const void* buf, size_t len) {
  size_t done = 0;
  const auto* p = static_cast<const char*>(buf);
  while (done < len) {
    ssize_t n = ::write(fd, p + done, len - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err("write");
    }
    if (n == 0) return IoError::other("failed to write whole buffer");
    done += static_cast<size_t>(n);
  }
  return {};
}

IoResult<void> PosixFileSystem::fsync(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return err("fsync");
  }
  return {};
}

IoResult<void> PosixFileSystem::fdatasync(int fd) {
  while (::fdatasync(fd) != 0) {
    if (errno != EINTR) return err("fdatasync");
  }
  return {};
}

void PosixFileSystem::start_writeback(int fd, uint64_t offset, uint64_t len) {
  (void)::sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(len),
                          SYNC_FILE_RANGE_WRITE);
}

void PosixFileSystem::start_readahead(int fd, uint64_t offset, uint64_t len) {
  (void)::posix_fadvise(fd, static_cast<off_t>(offset), static_cast<off_t>(len),
                        POSIX_FADV_WILLNEED);
}

void PosixFileSystem::drop_cached(int fd, uint64_t offset, uint64_t len) {
  // The advice drops whole pages inside the range only: widened to the pages it touches.
  const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  const uint64_t first = offset / page * page;
  const uint64_t end = (offset + len + page - 1) / page * page;
  (void)::posix_fadvise(fd, static_cast<off_t>(first), static_cast<off_t>(end - first),
                        POSIX_FADV_DONTNEED);
}

IoResult<void> PosixFileSystem::ftruncate(int fd, uint64_t size) {
  while (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    if (errno != EINTR) return err("ftruncate");
  }
  return {};
}

IoResult<uint64_t> PosixFileSystem::file_size(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return err("fstat");
  return static_cast<uint64_t>(st.st_size);
}

IoResult<void> PosixFileSystem::rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return err("rename " + from + " -> " + to);
  return {};
}

IoResult<void> PosixFileSystem::rename_releasing_later(const std::string& from,
                                                       const std::string& to) {
  // Held open, the old file outlives the rename; its blocks are freed at the last close.
  // (O_NONBLOCK: a FIFO in its place must not hang the open.)
  const int old = ::open(to.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (::rename(from.c_str(), to.c_str()) != 0) {
    const int e = errno;
    if (old >= 0) ::close(old);
    return IoError::from_errno(e, "rename " + from + " -> " + to);
  }
  if (old >= 0) background_closer().close(old);
  return {};
}

IoResult<void> PosixFileSystem::remove(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return err(path);
  return {};
}

IoResult<bool> PosixFileSystem::exists(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return err(path);
}

IoResult<std::optional<std::string>> PosixFileSystem::read_link(const std::string& path) {
  std::string buf(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINVAL || errno == ENOENT || errno == ENOTDIR) return std::nullopt;
      return err(path);
    }
    // A full buffer may hold a cut text: try again with a larger one.
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return std::optional<std::string>(std::move(buf));
    }
    buf.resize(buf.size() * 2);
  }
}

IoResult<void> PosixFileSystem::mkdir_all(const std::string& path) {
  if (path.empty()) return {};
  std::string cur;
  size_t i = 0;
  while (i <= path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string::npos) slash = path.size();
    cur = path.substr(0, slash);
    i = slash + 1;
    if (cur.empty()) continue;
    if (::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) return err(cur);
  }
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return err(path);
  if (!S_ISDIR(st.st_mode)) return IoError::from_errno(ENOTDIR, path);
  return {};
}

IoResult<void> PosixFileSystem::lock_exclusive(int fd) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) return err("flock");
  }
  return {};
}

IoResult<void*> PosixFileSystem::map_private(int fd, size_t len) {
  if (len == 0) return IoError::from_errno(EINVAL, "mmap of an empty range");
  void* p = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
  if (p == MAP_FAILED) return err("mmap");
  return p;
}

void PosixFileSystem::unmap(void* addr, size_t len) {
  if (addr && len) ::munmap(addr, len);
}

void PosixFileSystem::unmap_releasing_later(void* addr, size_t len) {
  if (addr && len) background_closer().unmap(addr, len);
}

FileSystem& default_fs() {
  static PosixFileSystem* fs = new PosixFileSystem();
  return *fs;
}

void wait_for_released_files() { background_closer().wait_idle(); }

void unmap_memory_releasing_later(void* addr, size_t len) {
  if (addr && len) background_closer().unmap(addr, len);
}

ReleaseHold::ReleaseHold() : closer_(&background_closer()) { closer_->hold(); }

ReleaseHold::~ReleaseHold() { closer_->unhold(); }

std::string parent_dir_for_sync(std::string_view path) {
  // Trailing separators do not make a component of their own.
  size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  if (end == 0) return "";  // empty, or the root directory itself
  size_t slash = path.substr(0, end).rfind('/');
  if (slash == std::string_view::npos) return ".";  // bare name: the current directory
  size_t pend = slash;
  while (pend > 0 && path[pend - 1] == '/') --pend;
  if (pend == 0) return "/";
  return std::string(path.substr(0, pend));
}

namespace {
// Makes a rename onto `to` durable.
IoResult<void> sync_parent_of(const std::string& to, FileSystem& fs) {
  std::string parent = parent_dir_for_sync(to);
  if (parent.empty()) return {};
  return fs.sync_dir(parent);
}
}  // namespace

IoResult<void> robust_rename_and_sync(const std::string& from, const std::string& to,
                                      FileSystem& fs) {
  RZ_TRY(fs.rename(from, to));
  return sync_parent_of(to, fs);
}

IoResult<void> robust_replace_and_sync(const std::string& from, const std::string& to,
                                       FileSystem& fs) {
  RZ_TRY(fs.rename_releasing_later(from, to));
  return sync_parent_of(to, fs);
}

IoResult<std::string> read_whole_file(const std::string& path, FileSystem& fs) {
  RZ_ASSIGN_OR_RETURN(int fd, fs.open(path, O_RDONLY));
  FdCloser closer(fs, fd);
  RZ_ASSIGN_OR_RETURN(uint64_t size, fs.file_size(fd));
  std::string out(size, '\0');
  RZ_ASSIGN_OR_RETURN(size_t n, fs.pread(fd, out.data(), out.size(), 0));
  out.resize(n);
  return out;
}

IoResult<void> replace_file(const std::string& path, const std::string& tmp_path,
                            std::string_view bytes, FileSystem& fs) {
  {
    RZ_ASSIGN_OR_RETURN(int fd, fs.open(tmp_path, O_WRONLY | O_CREAT | O_TRUNC));
    FdCloser closer(fs, fd);
    RZ_TRY(fs.write(fd, bytes.data(), bytes.size()));
    RZ_TRY(fs.fsync(fd));
  }
  return robust_rename_and_sync(tmp_path, path, fs);
}

}  // namespace ruzorira
