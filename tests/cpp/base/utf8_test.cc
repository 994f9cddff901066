#include "base/utf8.h"

#include <gtest/gtest.h>

namespace ruzorira {
namespace {
namespace utf8_test {

TEST(Utf8Test, Table) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"abc", true},
      {"数据库", true},
      {"\xF0\x9F\x98\x80", true},
      {"\xC0\x80", false},          // overlong NUL
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xE6\x95", false},          // truncated
      {"\x80", false},
      {"\xFF", false},
      {std::string("a\0b", 3), true},
  };
  for (const auto& [s, ok] : cases) EXPECT_EQ(is_valid_utf8(s), ok);
}

}  // namespace utf8_test
}  // namespace
}  // namespace ruzorira
