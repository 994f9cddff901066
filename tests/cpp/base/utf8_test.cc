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

// Plain ASCII is skipped eight bytes at a time: a sequence at any place of a word is
// still checked.
TEST(Utf8Test, SequencesAtEveryPlace) {
  const std::pair<std::string, bool> inserts[] = {
      {"\xC3\xA9", true}, {"\xF0\x9F\x98\x80", true}, {"\xFF", false},
      {"\x80", false},    {"\xED\xA0\x80", false},    {"\xE6\x95", false},
  };
  for (const auto& [insert, ok] : inserts) {
    for (size_t at = 0; at <= 20; ++at) {
      EXPECT_EQ(is_valid_utf8(std::string(at, 'a') + insert + std::string(20 - at, 'b')), ok) << at;
      // At the very end: a truncated sequence runs out of bytes.
      EXPECT_EQ(is_valid_utf8(std::string(at, 'a') + insert), ok) << at;
    }
  }
}

}  // namespace utf8_test
}  // namespace
}  // namespace ruzorira
