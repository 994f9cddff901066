#include "durability/wal.h"

#include <fcntl.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "base/log.h"
#include "base/process.h"
#include "base/serial.h"
#include "durability/wal_codec.h"
#include "durability/wal_format.h"
#include "vector/vector.h"

namespace ruzorira {

namespace fmtw = wal_format;

namespace {
constexpr size_t kKeepScratch = size_t{1} << 20;

OrvaneError forked_copy_error(pid_t owner) {
  return OrvaneError::invalid_input(
      fmt::format("数据库由 fork 之前的进程 {} 打开，子进程中不可写入 (database was opened "
                  "before fork: a child process cannot write to it)",
                  owner));
}
}  // namespace

std::optional<SyncMode> parse_sync_mode(std::string_view text) {
  if (text == "full") return SyncMode::Full;
  if (text == "normal") return SyncMode::Normal;
  if (text == "off") return SyncMode::Off;
  return std::nullopt;
}

const char* sync_mode_name(SyncMode mode) {
  switch (mode) {
    case SyncMode::Full:
      return "full";
    case SyncMode::Normal:
      return "normal";
    case SyncMode::Off:
      return "off";
  }
  return "normal";
}

std::string Wal::path_for(const std::string& db_path) { return db_path + fmtw::kSuffix; }

Wal::Wal(FileSystem& fs, std::string path, int fd, uint64_t size, SyncMode mode)
    : fs_(&fs),
      path_(std::move(path)),
      fd_(fd),
      owner_(this_process_id()),
      sync_mode_(mode),
      file_len_(size),
      committed_end_(size) {
  buf_.reserve(fmtw::kBufferSize);
}

Wal::Wal(Wal&& o) noexcept
    : fs_(o.fs_),
      path_(std::move(o.path_)),
      fd_(o.fd_),
      owner_(o.owner_),
      sync_mode_(o.sync_mode_),
      buf_(std::move(o.buf_)),
      file_len_(o.file_len_),
      committed_end_(o.committed_end_),
      scratch_(std::move(o.scratch_)) {
  o.fd_ = -1;
  o.buf_.clear();
}

Wal& Wal::operator=(Wal&& o) noexcept {
  if (this != &o) {
    close_writer(true);
    fs_ = o.fs_;
    path_ = std::move(o.path_);
    fd_ = o.fd_;
    owner_ = o.owner_;
    sync_mode_ = o.sync_mode_;
    buf_ = std::move(o.buf_);
    file_len_ = o.file_len_;
    committed_end_ = o.committed_end_;
    scratch_ = std::move(o.scratch_);
    o.fd_ = -1;
    o.buf_.clear();
  }
  return *this;
}

Wal::~Wal() { close_writer(true); }

bool Wal::is_forked_copy() const { return this_process_id() != owner_; }

void Wal::close_writer(bool write_buffer) {
  if (fd_ < 0) return;
  // The owner writes its own buffer; this copy of it would be a second one.
  if (write_buffer && !is_forked_copy()) (void)flush_buffer();
  (void)fs_->close(fd_);
  fd_ = -1;
  buf_.clear();
}

Result<Wal> Wal::open_with_sync(const std::string& db_path, SyncMode mode, FileSystem& fs) {
  std::string path = path_for(db_path);
  RZ_ASSIGN_OR_RETURN(int fd, fs.open(path, O_RDWR | O_APPEND | O_CREAT, 0666));
  FdCloser closer(fs, fd);
  RZ_ASSIGN_OR_RETURN(uint64_t size, fs.file_size(fd));
  bool header_due = size == 0;
  if (size > 0 && size < fmtw::kHeaderSize) {
    // A header cut short by a crash holds no record: write it again whole.
    char head[fmtw::kHeaderSize] = {};
    RZ_ASSIGN_OR_RETURN(size_t n, fs.pread(fd, head, static_cast<size_t>(size), 0));
    if (n == size && std::memcmp(head, fmtw::kHeader, n) == 0) {
      RZ_TRY(fs.ftruncate(fd, 0));
      header_due = true;
    }
  }
  if (header_due) {
    // One write, so a crash leaves either no header or a prefix of it.
    RZ_TRY(fs.write(fd, fmtw::kHeader, fmtw::kHeaderSize));
    size = fmtw::kHeaderSize;
    // The file may be new: its directory entry must survive a power loss as well,
    // or records synced into it later could vanish with it.
    std::string dir = parent_dir_for_sync(path);
    if (!dir.empty()) RZ_TRY(fs.sync_dir(dir));
  }
  return Wal(fs, std::move(path), closer.release(), size, mode);
}

IoResult<void> Wal::flush_buffer() {
  if (buf_.empty()) return {};
  RZ_TRY(fs_->write(fd_, buf_.data(), buf_.size()));
  file_len_ += buf_.size();
  buf_.clear();
  return {};
}

IoResult<void> Wal::write_piece(const char* data, size_t n) {
  if (buf_.size() + n > fmtw::kBufferSize) RZ_TRY(flush_buffer());
  if (n >= fmtw::kBufferSize) {
    RZ_TRY(fs_->write(fd_, data, n));
    file_len_ += n;
    return {};
  }
  buf_.append(data, n);
  return {};
}

template <class T>
IoResult<void> Wal::write_record(const WalEntry<T>& entry) {
  SerialWriter w(std::move(scratch_));
  encode_wal_body(entry, w);
  scratch_ = w.take();
  char len[4], crc[4];
  const uint32_t n = static_cast<uint32_t>(scratch_.size());
  const uint32_t c = wal_crc32(scratch_);
  for (int i = 0; i < 4; ++i) {
    len[i] = static_cast<char>(n >> (8 * i));
    crc[i] = static_cast<char>(c >> (8 * i));
  }
  auto r = write_piece(len, sizeof len);
  if (r.ok()) r = write_piece(scratch_.data(), scratch_.size());
  if (r.ok()) r = write_piece(crc, sizeof crc);
  // Keep the encoding space for ordinary records only.
  if (scratch_.capacity() > kKeepScratch) scratch_ = std::string();
  return r;
}

IoResult<void> Wal::apply_sync() {
  switch (sync_mode_) {
    case SyncMode::Full:
      RZ_TRY(flush_buffer());
      return fs_->fdatasync(fd_);
    case SyncMode::Normal:
      return flush_buffer();
    case SyncMode::Off:
      return {};
  }
  return {};
}

OrvaneError Wal::contain_failure(IoError e) {
  // The buffer starts at file_len_; its first bytes up to committed_end_ are
  // acknowledged (mode Off) and stay. Whatever the failed append put in the file
  // (perhaps only part of a write) is cut off.
  const uint64_t target = std::min(committed_end_, file_len_);
  buf_.resize(static_cast<size_t>(committed_end_ - target));
  file_len_ = target;
  auto cut = fs_->ftruncate(fd_, target);
  if (cut.ok()) cut = fs_->fdatasync(fd_);
  if (!cut.ok()) {
    RZ_LOG_ERROR(fmtw::kLogTarget,
                 "WAL 写入失败后无法截断日志 (cannot cut the log back after a failed write): "
                 "{}。写入器已关闭 (writer closed)",
                 cut.error().description);
    close_writer(false);
  }
  return OrvaneError(std::move(e));
}

template <class T>
Result<void> Wal::append(const WalEntry<T>& entry) {
  if (is_forked_copy()) return forked_copy_error(owner_);
  if (fd_ < 0) return OrvaneError::wal_closed();
  const uint64_t n = wal_body_size(entry);
  if (n > fmtw::kMaxBody) return OrvaneError(wal_body_too_large(n));
  auto r = write_record(entry);
  if (r.ok()) r = apply_sync();
  if (!r.ok()) return contain_failure(std::move(r).error());
  committed_end_ = logical_end();
  return {};
}

template <class T>
Result<void> Wal::append_batch(uint64_t tx_id, const std::vector<WalEntry<T>>& entries,
                               std::span<const std::span<const T>> vectors) {
  if (is_forked_copy()) return forked_copy_error(owner_);
  if (fd_ < 0) return OrvaneError::wal_closed();
  RZ_CHECK(vectors.empty() || vectors.size() == entries.size(),
           "apart vectors must match the entries");
  const auto apart = [&](size_t i) -> const wal::Insert<T>* {
    if (vectors.empty() || vectors[i].empty()) return nullptr;
    const auto* ins = std::get_if<wal::Insert<T>>(&entries[i]);
    RZ_CHECK(ins != nullptr && ins->vector.empty(), "a vector apart belongs to an empty insert");
    return ins;
  };
  for (size_t i = 0; i < entries.size(); ++i) {
    uint64_t n = wal_body_size(entries[i]);
    // The record's empty vector is counted already; its elements are not.
    if (apart(i) != nullptr) n += uint64_t{vectors[i].size()} * wal_element_size<T>();
    if (n > fmtw::kMaxBody) return OrvaneError(wal_body_too_large(n));
  }
  // An insert with its vector apart is written from one reused record.
  WalEntry<T> joined{wal::Insert<T>{}};
  auto r = write_record(WalEntry<T>{wal::TxBegin{tx_id}});
  for (size_t i = 0; r.ok() && i < entries.size(); ++i) {
    if (const wal::Insert<T>* ins = apart(i)) {
      auto& j = std::get<wal::Insert<T>>(joined);
      j.id = ins->id;
      j.vector.assign(vectors[i].begin(), vectors[i].end());
      j.payload.assign(ins->payload);
      r = write_record(joined);
    } else {
      r = write_record(entries[i]);
    }
  }
  if (r.ok()) r = write_record(WalEntry<T>{wal::TxCommit{tx_id}});
  if (r.ok()) r = apply_sync();
  if (!r.ok()) return contain_failure(std::move(r).error());
  committed_end_ = logical_end();
  return {};
}

Result<void> Wal::clear() {
  if (is_forked_copy()) return forked_copy_error(owner_);
  // Nothing logged since the log was opened or last cleared: it already holds its
  // header alone, and cutting it back would be a write and an fsync for nothing (as
  // long as the file is still there: a removed log fails below, as it always has).
  if (fd_ >= 0 && buf_.empty() && file_len_ == fmtw::kHeaderSize) {
    auto there = fs_->exists(path_);
    if (there.ok() && *there) return {};
  }
  // From here on the handle has no writer until the log is rewritten.
  close_writer(true);
  RZ_ASSIGN_OR_RETURN(int fd, fs_->open(path_, O_WRONLY | O_TRUNC | O_APPEND));
  FdCloser closer(*fs_, fd);
  RZ_TRY(fs_->write(fd, fmtw::kHeader, fmtw::kHeaderSize));
  RZ_TRY(fs_->fsync(fd));
  fd_ = closer.release();
  file_len_ = fmtw::kHeaderSize;
  committed_end_ = fmtw::kHeaderSize;
  return {};
}

void Wal::flush_writer() {
  if (fd_ < 0 || is_forked_copy()) return;
  auto r = flush_buffer();
  if (!r.ok()) {
    (void)contain_failure(std::move(r).error());
    return;
  }
  (void)fs_->fsync(fd_);
}

Result<void> Wal::sync_for_save() {
  // Every save syncs the log first: a child's save is refused here, before any file
  // of the owner's is replaced.
  if (is_forked_copy()) return forked_copy_error(owner_);
  if (fd_ < 0) return {};
  auto r = flush_buffer();
  if (r.ok()) r = fs_->fdatasync(fd_);
  if (!r.ok()) return contain_failure(std::move(r).error());
  return {};
}

Result<void> Wal::truncate_to(const std::string& db_path, uint64_t offset, FileSystem& fs) {
  RZ_ASSIGN_OR_RETURN(int fd, fs.open(path_for(db_path), O_WRONLY));
  FdCloser closer(fs, fd);
  RZ_TRY(fs.ftruncate(fd, offset));
  RZ_TRY(fs.fsync(fd));
  return {};
}

#define RZ_WAL_WRITER_INSTANTIATE(T)                                                    \
  template Result<void> Wal::append<T>(const WalEntry<T>&);                             \
  template Result<void> Wal::append_batch<T>(uint64_t, const std::vector<WalEntry<T>>&, \
                                             std::span<const std::span<const T>>);

RZ_FOR_EACH_ELEMENT(RZ_WAL_WRITER_INSTANTIATE)

}  // namespace ruzorira
