/*
 * Turns failures into text: an errno value becomes an IoError whose description is complete when
 * it is built, while an OrvaneError keeps only its kind and data and is formatted on each call to
 * message(). That call picks the case by kind and reads the matching alternative of the variant,
 * so the two must agree. The private constructor and the named factories keep them paired. Broken
 * invariants take another path and are thrown, not returned.
 */
#include "base/error.h"

#include <cstring>

#include <fmt/format.h>

namespace ruzorira {

void throw_invariant(const char* file, int line, const std::string& what) {
  throw InvariantViolation(fmt::format("invariant violated at {}:{}: {}", file, line, what));
}

namespace {
// Takes the code as a value, so later library calls that change errno cannot alter the text. On
// Linux, 2 gives "No such file or directory (os error 2)".
std::string os_text(int err) {
  char buf[256];
  // GNU strerror_r returns the text, possibly not in buf.
  const char* s = strerror_r(err, buf, sizeof buf);
  return fmt::format("{} (os error {})", s, err);
}
}  // namespace

IoError IoError::from_errno(int err) { return IoError{err, os_text(err)}; }

IoError IoError::from_errno(int err, const std::string& context) {
  // Without this an empty context would leave a leading ": " in the text.
  if (context.empty()) return from_errno(err);
  return IoError{err, context + ": " + os_text(err)};
}

IoError IoError::other(std::string description) { return IoError{0, std::move(description)}; }
IoError IoError::invalid_data(std::string description) {
  return IoError{0, std::move(description)};
}
IoError IoError::unexpected_eof() { return IoError{0, "failed to fill whole buffer"}; }

// Returns a reference, so the fallback must be static to outlive the call. Kinds that carry a
// number, a struct or nothing get the empty string instead of an exception.
const std::string& OrvaneError::text() const {
  static const std::string kEmpty;
  if (auto* s = std::get_if<std::string>(&data_)) return *s;
  return kEmpty;
}

std::string OrvaneError::message() const {
  // std::get throws std::bad_variant_access on any other alternative, so call this only in cases
  // whose factory stores a Two.
  auto two = [&] { return std::get<Two>(data_); };
  switch (kind_) {
    case ErrorKind::Io:
      return "I/O 错误 (I/O error): " + std::get<IoError>(data_).description;
    case ErrorKind::Serialization:
      return "序列化错误 (Serialization error): " + std::get<SerialError>(data_).description;
    case ErrorKind::DimensionMismatch:
      return fmt::format("向量维度不匹配 (Vector dimension mismatch): 期望 {}，实际 {}", two().a,
                         two().b);
    case ErrorKind::NodeNotFound:
      return fmt::format("节点不存在 (Node not found): {}", std::get<uint64_t>(data_));
    case ErrorKind::InvalidVector:
      return "非法向量 (Invalid vector): " + text();
    case ErrorKind::PayloadTooLarge:
      return fmt::format("Payload 过大 (Payload too large): {} 字节，上限 {} 字节", two().a,
                         two().b);
    case ErrorKind::NodeAlreadyExists:
      return fmt::format("节点已存在 (Node already exists): {}", std::get<uint64_t>(data_));
    case ErrorKind::DatabaseLocked:
      return "数据库已锁定 (Database locked): " + text();
    case ErrorKind::CorruptedFile:
      return "文件损坏 (Corrupted file): " + text();
    case ErrorKind::QueryParse:
      return "查询解析错误 (Query parse error): " + text();
    case ErrorKind::QueryExecution:
      return "查询执行错误 (Query execution error): " + text();
    case ErrorKind::HookLoad:
      return "Hook 加载失败 (Hook load error): " + text();
    case ErrorKind::WalClosed:
      return "WAL 写入器已关闭，无法执行写操作 (WAL writer is closed)";
    case ErrorKind::CapacityRejected: {
      const auto& c = std::get<Capacity>(data_);
      return fmt::format(
          "容量预留被拒绝 (Capacity reservation rejected): 请求新增 {} 个节点，预计新增 {} "
          "字节，当前估算 {} 字节，内存上限 {} 字节",
          c.requested_nodes, c.added_bytes, c.current_bytes, c.limit_bytes);
    }
    case ErrorKind::CapacityAllocationFailed:
      return "容量预留失败 (Capacity allocation failed): " + text();
    case ErrorKind::DatabaseClosed:
      return "数据库已关闭 (Database closed)";
    case ErrorKind::UnsupportedWalVersion:
      return fmt::format("不支持的 WAL 版本 (Unsupported WAL version): 发现 {}，当前支持 {}",
                         two().a, two().b);
    case ErrorKind::InvalidInput:
      return "无效输入 (Invalid input): " + text();
    // A default-constructed error also lands here; it holds no text, so the message ends after the
    // colon and space.
    case ErrorKind::Database:
      return "数据库错误 (Database error): " + text();
  }
  // Reached only by a kind outside the enumerators, since each of them returns above.
  return "数据库错误 (Database error): " + text();
}

}  // namespace ruzorira
