/*
 * Pins down how errors read and travel. A table checks the exact bilingual message and the numeric
 * kind of each error, and two smaller tests look at comma spacing and at what an operating system
 * error keeps once wrapped. The last test runs small helper functions through the early-return
 * macros, covering success, an error passed up unchanged and an I/O error converted on the way.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include "base/result.h"

namespace ruzorira {
namespace {
namespace error_test {

struct Case {
  OrvaneError err;
  const char* text;
};

TEST(OrvaneErrorTest, DisplayTextOfEveryKind) {
  // Row order matters: a row's index is compared with the numeric value of its kind, so the first
  // 19 rows must follow the enum from 0 (Io) to 18 (database).
  const Case cases[] = {
      {OrvaneError(IoError::other("disk on fire")), "I/O 错误 (I/O error): disk on fire"},
      {OrvaneError(SerialError{"bad tag"}), "序列化错误 (Serialization error): bad tag"},
      {OrvaneError::dimension_mismatch(128, 3),
       "向量维度不匹配 (Vector dimension mismatch): 期望 128，实际 3"},
      {OrvaneError::node_not_found(42), "节点不存在 (Node not found): 42"},
      {OrvaneError::invalid_vector("NaN"), "非法向量 (Invalid vector): NaN"},
      {OrvaneError::payload_too_large(9000000, 8388608),
       "Payload 过大 (Payload too large): 9000000 字节，上限 8388608 字节"},
      {OrvaneError::node_already_exists(7), "节点已存在 (Node already exists): 7"},
      {OrvaneError::database_locked("held"), "数据库已锁定 (Database locked): held"},
      {OrvaneError::corrupted_file("short"), "文件损坏 (Corrupted file): short"},
      {OrvaneError::query_parse("x"), "查询解析错误 (Query parse error): x"},
      {OrvaneError::query_execution("y"), "查询执行错误 (Query execution error): y"},
      {OrvaneError::hook_load("z"), "Hook 加载失败 (Hook load error): z"},
      {OrvaneError::wal_closed(), "WAL 写入器已关闭，无法执行写操作 (WAL writer is closed)"},
      {OrvaneError::capacity_rejected(1, 2, 3, 4),
       "容量预留被拒绝 (Capacity reservation rejected): 请求新增 1 个节点，预计新增 2 "
       "字节，当前估算 3 字节，内存上限 4 字节"},
      {OrvaneError::capacity_allocation_failed("oom"),
       "容量预留失败 (Capacity allocation failed): oom"},
      {OrvaneError::database_closed(), "数据库已关闭 (Database closed)"},
      {OrvaneError::unsupported_wal_version(3, 2),
       "不支持的 WAL 版本 (Unsupported WAL version): 发现 3，当前支持 2"},
      {OrvaneError::invalid_input(""), "无效输入 (Invalid input): "},
      {OrvaneError::database("boom"), "数据库错误 (Database error): boom"},
      {OrvaneError::node_not_found(UINT64_MAX),
       "节点不存在 (Node not found): 18446744073709551615"},
  };
  int tag = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.message(), c.text);
    // The twentieth row repeats node_not_found, kind 3, at index 19 to show that the largest
    // 64-bit id prints in full, so its index cannot match its kind.
    if (tag < 19) {
      EXPECT_EQ(static_cast<int>(c.err.kind()), tag);
    }
    ++tag;
  }
}

TEST(OrvaneErrorTest, FullWidthCommaHasNoSpaceAfterIt) {
  std::string m = OrvaneError::dimension_mismatch(1, 2).message();
  // The three escaped bytes are the UTF-8 form of U+FF0C; a space after them would make the search
  // fail.
  EXPECT_NE(m.find("1\xEF\xBC\x8C实际"), std::string::npos);
}

TEST(OrvaneErrorTest, IoErrorKeepsOsCodeAndPassesThroughUnchanged) {
  IoError e = IoError::from_errno(ENOENT, "/nope");
  EXPECT_EQ(e.code, ENOENT);
  EXPECT_EQ(e.description, "/nope: No such file or directory (os error 2)");
  OrvaneError o = e;
  EXPECT_EQ(o.kind(), ErrorKind::Io);
  EXPECT_EQ(o.message(), "I/O 错误 (I/O error): " + e.description);
}

Result<int> half(int x) {
  if (x % 2) return OrvaneError::invalid_input("odd");
  return x / 2;
}
IoResult<void> io_fail() { return IoError::other("eof"); }
Result<int> quarter(int x) {
  RZ_ASSIGN_OR_RETURN(int h, half(x));
  RZ_ASSIGN_OR_RETURN(int q, half(h));
  return q;
}
Result<void> converts_io() {
  // The failure is an IoError but the function returns Result<void>, so the macro's early return
  // has to convert it to OrvaneError.
  RZ_TRY(io_fail());
  return {};
}

TEST(ResultTest, ReturnEarlyMacrosPropagateAndConvert) {
  EXPECT_EQ(*quarter(8), 2);
  // half(6) gives 3 and half(3) fails, so the error leaves through the second macro in quarter.
  auto r = quarter(6);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "无效输入 (Invalid input): odd");
  auto c = converts_io();
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().kind(), ErrorKind::Io);
  // Asking a failed result for its value, or a successful one for its error, throws.
  EXPECT_THROW((void)quarter(6).value(), InvariantViolation);
  EXPECT_THROW((void)half(2).error(), InvariantViolation);
}

}  // namespace error_test
}  // namespace
}  // namespace ruzorira
