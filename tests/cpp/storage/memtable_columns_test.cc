// Field columns: one cell per slot with the member's type and scalar, and a fresh
// column after every payload change.

#include <gtest/gtest.h>

#include "storage/memtable.h"
#include "storage/memtable_test_util.h"

namespace ruzorira {
namespace {
namespace memtable_columns_test {

using testing::js;

// The cell as text: type and value.
std::string cell_text(const FieldColumn::Cell& c) {
  switch (c.type) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return c.b ? "bool:true" : "bool:false";
    case Json::value_t::number_integer:
      return "int:" + std::to_string(c.i);
    case Json::value_t::number_unsigned:
      return "uint:" + std::to_string(c.u);
    case Json::value_t::number_float:
      return "float:" + std::to_string(c.f);
    case Json::value_t::string:
      return "str:" + *c.s;
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    default:
      return "other";
  }
}

std::string column_text(const MemTable<float>& t, const char* field) {
  const auto col = t.field_column(field);
  std::string out;
  for (uint64_t s = 0; s < t.slot_count() + 1; ++s) out += (s ? "|" : "") + cell_text(col->at(s));
  return out;
}

TEST(FieldColumn, CellsBySlotAndEveryKindOfMember) {
  MemTable<float> t(1);
  const char* payloads[] = {R"({"x":-3})",   R"({"x":18446744073709551615})",
                            R"({"x":0.5})",  R"({"x":"a.b"})",
                            R"({"x":true})", R"({"x":[1]})",
                            R"({"y":1})",    R"([1,2])",
                            R"({"x":null})"};
  uint64_t id = 1;
  for (const char* p : payloads)
    ASSERT_TRUE(t.insert_with_id(id++, std::vector<float>{1}, js(p)).ok());
  // The slot past the end reads as null too.
  EXPECT_EQ(column_text(t, "x"),
            "int:-3|uint:18446744073709551615|float:0.500000|str:a.b|bool:true|array|null|null|"
            "null|null");
  EXPECT_EQ(t.field_column("x"), t.field_column("x"));  // kept while nothing changes
}

TEST(FieldColumn, RebuiltAfterEveryPayloadChange) {
  MemTable<float> t(1);
  for (uint64_t id = 1; id <= 3; ++id)
    ASSERT_TRUE(t.insert_with_id(id, std::vector<float>{1}, js(R"({"x":1})")).ok());
  EXPECT_EQ(column_text(t, "x"), "uint:1|uint:1|uint:1|null");
  ASSERT_TRUE(t.update_payload(2, js(R"({"x":"two"})")).ok());
  EXPECT_EQ(column_text(t, "x"), "uint:1|str:two|uint:1|null");
  ASSERT_TRUE(t.remove(1).ok());  // a free slot reads as null
  EXPECT_EQ(column_text(t, "x"), "null|str:two|uint:1|null");
  ASSERT_TRUE(t.insert_with_id(9, std::vector<float>{1}, js(R"({"x":false})")).ok());
  EXPECT_EQ(column_text(t, "x"), "bool:false|str:two|uint:1|null");
  // More fields than the cache keeps: every column is still right.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(t.field_column("f" + std::to_string(i))->cells.size(), 3u);
  EXPECT_EQ(column_text(t, "x"), "bool:false|str:two|uint:1|null");
}

}  // namespace memtable_columns_test
}  // namespace
}  // namespace ruzorira
