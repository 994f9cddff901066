// Reading the log back at open: the header check, the record scan that stops at the
// first missing, torn or damaged record, and the filter that drops transactions
// which never committed.

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/log.h"
#include "durability/wal.h"
#include "durability/wal_codec.h"
#include "durability/wal_format.h"
#include "vector/vector.h"

namespace ruzorira {

namespace fmtw = wal_format;

WalFileReader::WalFileReader(FileSystem& fs, int fd, uint64_t offset, uint64_t file_size)
    : fs_(&fs), fd_(fd), file_pos_(offset), file_size_(file_size) {}

WalFileReader::WalFileReader(WalFileReader&& o) noexcept
    : fs_(o.fs_),
      fd_(o.fd_),
      file_pos_(o.file_pos_),
      file_size_(o.file_size_),
      buf_(std::move(o.buf_)),
      buf_pos_(o.buf_pos_) {
  o.fd_ = -1;
}

WalFileReader::~WalFileReader() {
  if (fd_ >= 0) (void)fs_->close(fd_);
}

uint64_t WalFileReader::remaining() const {
  const uint64_t pos = file_pos_ - (buf_.size() - buf_pos_);
  return file_size_ > pos ? file_size_ - pos : 0;
}

IoResult<size_t> WalFileReader::read_exact(void* out, size_t n) {
  auto* dst = static_cast<char*>(out);
  size_t done = 0;
  while (done < n) {
    if (buf_pos_ < buf_.size()) {
      const size_t k = std::min(n - done, buf_.size() - buf_pos_);
      std::memcpy(dst + done, buf_.data() + buf_pos_, k);
      buf_pos_ += k;
      done += k;
      continue;
    }
    if (n - done >= fmtw::kBufferSize) {
      // Large reads bypass the buffer.
      RZ_ASSIGN_OR_RETURN(size_t got, fs_->pread(fd_, dst + done, n - done, file_pos_));
      file_pos_ += got;
      done += got;
      break;  // pread stops short only at the end of the file
    }
    buf_.resize(fmtw::kBufferSize);
    RZ_ASSIGN_OR_RETURN(size_t got, fs_->pread(fd_, buf_.data(), buf_.size(), file_pos_));
    buf_.resize(got);
    buf_pos_ = 0;
    file_pos_ += got;
    if (got == 0) break;
  }
  return done;
}

namespace {

uint32_t le32(const unsigned char* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Whether the `n` bytes are a strict prefix of the header (a header whose write was
// cut short by a crash).
bool is_header_prefix(const char* bytes, size_t n) {
  return n > 0 && n < fmtw::kHeaderSize && std::memcmp(bytes, fmtw::kHeader, n) == 0;
}

uint64_t le64(const unsigned char* p) { return uint64_t{le32(p)} | uint64_t{le32(p + 4)} << 32; }

// Whether `body` is exactly an Insert or UpdateVector whose vector holds elements of
// `each` bytes. The element size is not recorded, but these two bodies' lengths
// determine it: a body read with a wrong one decodes to garbage or not at all.
bool vector_body_fits(std::string_view body, uint64_t each) {
  const auto* b = reinterpret_cast<const unsigned char*>(body.data());
  const uint64_t len = body.size();
  const uint32_t index = le32(b);
  const uint64_t n = le64(b + 12);
  if (n == 0 || n > len / each) return false;
  const uint64_t vec_end = 20 + n * each;
  if (index == static_cast<uint32_t>(WalTag::UpdateVector)) return vec_end == len;
  if (vec_end + 8 > len) return false;
  const uint64_t payload = le64(b + vec_end);
  return payload == len - vec_end - 8;
}

// The element size that a sound vector record was written with when it is not `own`,
// else 0 (also for other records and records that fit no size).
uint64_t foreign_element_size(std::string_view body, uint64_t own) {
  if (body.size() < 20) return 0;
  const uint32_t index = le32(reinterpret_cast<const unsigned char*>(body.data()));
  if (index != static_cast<uint32_t>(WalTag::Insert) &&
      index != static_cast<uint32_t>(WalTag::UpdateVector)) {
    return 0;
  }
  if (vector_body_fits(body, own)) return 0;
  for (uint64_t each : {uint64_t{2}, uint64_t{4}, uint64_t{8}}) {
    if (each != own && vector_body_fits(body, each)) return each;
  }
  return 0;
}

}  // namespace

bool Wal::needs_recovery(const std::string& db_path, FileSystem& fs) {
  const std::string path = path_for(db_path);
  auto fd = fs.open(path, O_RDONLY);
  // Only a log that is not there holds nothing. One that is there but cannot be
  // reached is read, so that its error fails the open: passed over, its records would
  // be missing from the store and gone with the next save's clear.
  if (!fd.ok()) return fd.error().code != ENOENT && fd.error().code != ENOTDIR;
  FdCloser closer(fs, *fd);
  auto size = fs.file_size(*fd);
  if (!size.ok()) return true;
  if (*size == 0) return false;
  if (*size != fmtw::kHeaderSize) return true;
  char head[fmtw::kHeaderSize];
  auto n = fs.pread(*fd, head, sizeof head, 0);
  if (!n.ok() || *n != sizeof head) return true;
  return std::memcmp(head, fmtw::kHeader, sizeof head) != 0;
}

template <class T>
Result<WalRecovery<T>> Wal::read_entries(const std::string& db_path, FileSystem& fs) {
  const std::string path = path_for(db_path);
  auto present = fs.exists(path);
  // An empty result would have the log cut to nothing: a failed check is an error.
  if (!present.ok()) return OrvaneError(std::move(present).error());
  if (!*present) return WalRecovery<T>{};
  RZ_ASSIGN_OR_RETURN(int fd, fs.open(path, O_RDONLY));
  FdCloser closer(fs, fd);
  RZ_ASSIGN_OR_RETURN(uint64_t size, fs.file_size(fd));
  char head[fmtw::kHeaderSize] = {};
  RZ_ASSIGN_OR_RETURN(size_t n, fs.pread(fd, head, sizeof head, 0));
  if (n < fmtw::kHeaderSize && is_header_prefix(head, n)) {
    // Nothing can follow a header that was never completed.
    RZ_LOG_WARN(fmtw::kLogTarget,
                "WAL 文件头不完整 ({} 字节)，按空日志处理 (WAL header incomplete, treated as an "
                "empty log)",
                n);
    return WalRecovery<T>{};
  }
  if (n < 4 || std::memcmp(head, fmtw::kMagic, 4) != 0) {
    // Headerless log of the earlier format: records from offset 0.
    return read_entries_from_reader<T>(WalFileReader(fs, closer.release(), 0, size));
  }
  if (n < fmtw::kHeaderSize) {
    return OrvaneError::corrupted_file("WAL 版本头被截断 (WAL header truncated)");
  }
  const uint16_t version =
      static_cast<uint16_t>(static_cast<unsigned char>(head[fmtw::kOffVersion]) |
                            static_cast<unsigned char>(head[fmtw::kOffVersion + 1]) << 8);
  if (version != fmtw::kVersion) {
    return OrvaneError::unsupported_wal_version(version, fmtw::kVersion);
  }
  RZ_ASSIGN_OR_RETURN(WalRecovery<T> out, read_entries_from_reader<T>(WalFileReader(
                                              fs, closer.release(), fmtw::kHeaderSize, size)));
  out.safe_offset += fmtw::kHeaderSize;
  return out;
}

template <class T>
Result<WalRecovery<T>> Wal::read_entries_from_reader(WalFileReader reader) {
  struct Scanned {
    WalEntry<T> entry;
    uint64_t end;
  };
  std::vector<Scanned> scan;
  uint64_t offset = 0;
  uint64_t foreign = 0;
  for (uint64_t i = 0;; ++i) {
    unsigned char word[4];
    RZ_ASSIGN_OR_RETURN(size_t got, reader.read_exact(word, 4));
    if (got < 4) break;  // the data ends here (or inside a length field)
    const uint32_t len = le32(word);
    // An oversized length, or one the rest of the file cannot hold, ends the log;
    // nothing is allocated for it.
    if (len > fmtw::kMaxBody || len > reader.remaining()) break;
    std::string body(len, '\0');
    auto b = reader.read_exact(body.data(), len);
    if (!b.ok() || *b < len) break;
    auto c = reader.read_exact(word, 4);
    if (!c.ok() || *c < 4) break;
    const uint32_t stored = le32(word);
    const uint32_t computed = wal_crc32(body);
    if (stored != computed) {
      RZ_LOG_ERROR(fmtw::kLogTarget,
                   "WAL CRC 校验不匹配 (CRC mismatch)，第 {} 条记录: 存储={:#010x}, "
                   "计算={:#010x}。停止恢复 (Stopping recovery)",
                   i, stored, computed);
      break;
    }
    if (foreign == 0) foreign = foreign_element_size(body, wal_element_size<T>());
    auto decoded = decode_wal_body<T>(body);
    if (!decoded.ok()) {
      RZ_LOG_ERROR(fmtw::kLogTarget,
                   "WAL 反序列化错误 (Deserialize error)，第 {} 条记录: {}。停止恢复 (Stopping "
                   "recovery)",
                   i, decoded.error().description);
      break;
    }
    offset += uint64_t{len} + fmtw::kRecordOverhead;
    scan.push_back(Scanned{std::move(decoded).value(), offset});
  }

  WalRecovery<T> out;
  out.foreign_element_size = foreign;
  bool tx_open = false;
  uint64_t open_tx = 0;
  std::vector<WalEntry<T>> pending;
  for (auto& s : scan) {
    if (const auto* b = std::get_if<wal::TxBegin>(&s.entry)) {
      // A transaction that never committed loses its entries.
      pending.clear();
      tx_open = true;
      open_tx = b->tx_id;
    } else if (const auto* c = std::get_if<wal::TxCommit>(&s.entry)) {
      if (tx_open && open_tx == c->tx_id) {
        for (auto& e : pending) out.entries.push_back(std::move(e));
        pending.clear();
        tx_open = false;
        out.safe_offset = s.end;
      }
    } else if (tx_open) {
      pending.push_back(std::move(s.entry));
    } else {
      out.entries.push_back(std::move(s.entry));
      out.safe_offset = s.end;
    }
  }
  if (tx_open && !pending.empty()) {
    RZ_LOG_WARN(fmtw::kLogTarget,
                "丢弃了一个不完整事务 ({} 个操作)，缺少 TxCommit (Discarded partial transaction, "
                "{} ops, missing TxCommit)。WAL 截断至偏移 {}",
                pending.size(), pending.size(), out.safe_offset);
  }
  return out;
}

#define RZ_WAL_READER_INSTANTIATE(T)                                                     \
  template Result<WalRecovery<T>> Wal::read_entries<T>(const std::string&, FileSystem&); \
  template Result<WalRecovery<T>> Wal::read_entries_from_reader<T>(WalFileReader);

RZ_FOR_EACH_ELEMENT(RZ_WAL_READER_INSTANTIATE)

}  // namespace ruzorira
