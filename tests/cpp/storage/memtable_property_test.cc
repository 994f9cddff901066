/*
 * Pins how MemTable indexes a payload field: a JSON value becomes a string key, and each key lists
 * the ids of the nodes holding it. The key format is checked directly through value_to_index_key,
 * the rest through small one-dimensional tables whose vectors play no part. Creating the index
 * before or after the inserts covers both incremental upkeep and building from existing nodes. A
 * lookup gives an optional list: no value means no index or a key never seen, while an empty list
 * means the key's ids have all left.
 */
#include <gtest/gtest.h>

#include "storage/memtable.h"
#include "storage/memtable_test_util.h"

namespace ruzorira {
namespace {
namespace memtable_property_test {

using testing::js;
using Ids = std::vector<uint64_t>;

struct KeyCase {
  const char* json;
  const char* key;
};
class IndexKey : public ::testing::TestWithParam<KeyCase> {};
TEST_P(IndexKey, KindPrefixAndCompactText) {
  EXPECT_EQ(memtable::value_to_index_key(js(GetParam().json)), GetParam().key);
}
// The prefix keeps kinds apart: the number 1 gives n:1 and the string "1" gives s:1. String text
// goes in raw, without quotes or escapes, while arrays and objects are written compactly with
// members sorted. Integers and floats differ too, 1 against 1.0.
INSTANTIATE_TEST_SUITE_P(Values, IndexKey,
                         ::testing::Values(KeyCase{"null", "null"}, KeyCase{"true", "b:true"},
                                           KeyCase{"false", "b:false"}, KeyCase{"1", "n:1"},
                                           KeyCase{"-7", "n:-7"}, KeyCase{"1.0", "n:1.0"},
                                           KeyCase{"1e16", "n:1e16"}, KeyCase{"0.000001", "n:1e-6"},
                                           KeyCase{R"("1")", "s:1"}, KeyCase{R"("a\"b")", "s:a\"b"},
                                           KeyCase{"[1, \"x\"]", R"(j:[1,"x"])"},
                                           KeyCase{R"({"b": 1, "a": 2})", R"(j:{"a":2,"b":1})"},
                                           // equal values, one key
                                           KeyCase{"-0.0", "n:0.0"}, KeyCase{"0.0", "n:0.0"},
                                           KeyCase{"[-0.0, [1, -0.0]]", "j:[0.0,[1,0.0]]"},
                                           KeyCase{R"({"a": -0.0})", R"(j:{"a":0.0})"}));

class PropertyIndex : public ::testing::Test {
 protected:
  // A failed ASSERT here returns from this helper only, so the calling test carries on.
  void insert(uint64_t id, const char* payload) {
    ASSERT_TRUE(t.insert_with_id(id, std::vector<float>{1}, js(payload)).ok());
  }
  MemTable<float> t{1};
};

TEST_F(PropertyIndex, NothingWithoutAnIndexedField) {
  insert(1, R"({"age":30})");
  EXPECT_FALSE(t.find_by_property_index("age", js("30")).has_value());
  // Update and remove must also work when there is no index to maintain.
  ASSERT_TRUE(t.update_payload(1, js(R"({"age":31})")).ok());
  ASSERT_TRUE(t.remove(1).ok());
  EXPECT_TRUE(t.indexed_fields().empty());
}

TEST_F(PropertyIndex, KindsStayApart) {
  insert(1, R"({"age":30})");
  insert(2, R"({"age":30})");
  insert(3, R"({"age":"30"})");
  insert(4, R"([30])");
  insert(5, R"(30)");
  // Built from nodes already stored. Ids 4 and 5 hold an array and a bare number, which have no
  // members, so they are passed over.
  t.create_index("age");
  auto n = *t.find_by_property_index("age", js("30"));
  std::sort(n.begin(), n.end());
  EXPECT_EQ(n, (Ids{1, 2}));
  EXPECT_EQ(*t.find_by_property_index("age", js(R"("30")")), Ids{3});
  // The index exists, but 30.0 makes the key n:30.0 while the stored integers sit under n:30.
  EXPECT_FALSE(t.find_by_property_index("age", js("30.0")).has_value());
  t.check_invariants();
}

TEST_F(PropertyIndex, CreateTwiceDoesNotRebuild) {
  insert(1, R"({"k":1})");
  t.create_index("k");
  insert(2, R"({"k":1})");
  // A second build that appended would list both ids twice.
  t.create_index("k");
  EXPECT_EQ(*t.find_by_property_index("k", js("1")), (Ids{1, 2}));
}

TEST_F(PropertyIndex, UpdateMovesTheIdAndKeepsTheEmptiedKey) {
  t.create_index("k");
  insert(1, R"({"k":1})");
  insert(2, R"({"k":1})");
  // Even an unchanged value is taken out and added again, so {1, 2} becomes {2, 1}.
  ASSERT_TRUE(t.update_payload(1, js(R"({"k":1})")).ok());
  EXPECT_EQ(*t.find_by_property_index("k", js("1")), (Ids{2, 1}));  // re-added at the end
  ASSERT_TRUE(t.update_payload(1, js(R"({"k":2})")).ok());
  ASSERT_TRUE(t.remove(2).ok());
  // Both ids have left n:1, yet the key stays with an empty list, so the optional still holds a
  // value.
  EXPECT_EQ(*t.find_by_property_index("k", js("1")), Ids{});
  EXPECT_EQ(*t.find_by_property_index("k", js("2")), Ids{1});
  t.check_invariants();
}

TEST_F(PropertyIndex, ObjectsShareOneKeyWhateverTheMemberOrder) {
  t.create_index("x");
  insert(1, R"({"x":{"a":2,"b":1}})");
  insert(2, R"({"x":{"b":1,"a":2}})");
  EXPECT_EQ(*t.find_by_property_index("x", js(R"({"a":2,"b":1})")), (Ids{1, 2}));
}

TEST_F(PropertyIndex, DottedNamesAreNotPathsAndDropForgets) {
  // The field is matched as one literal member name, so the nested value of id 1 is not found.
  t.create_index("a.b");
  insert(1, R"({"a":{"b":1}})");
  insert(2, R"({"a.b":1})");
  EXPECT_EQ(*t.find_by_property_index("a.b", js("1")), Ids{2});
  t.drop_index("a.b");
  EXPECT_FALSE(t.find_by_property_index("a.b", js("1")).has_value());
  // Dropping an index that was never created does nothing.
  t.drop_index("never");
  t.check_invariants();
}

TEST_F(PropertyIndex, UnparsableLoadedPayloadIsNeverListed) {
  // A loaded text that fails the nesting limit reads as null.
  std::string deep(200, '[');
  deep += std::string(200, ']');
  auto e = PayloadEntry::from_raw(deep);
  ASSERT_TRUE(e.ok());
  ASSERT_TRUE(t.insert_loaded(1, std::vector<float>{1}, std::move(e).value()).ok());
  insert(2, R"({"k":null})");
  t.create_index("k");
  // Id 2 has a member k that is null and is listed under that key. Id 1 reads as null as a whole,
  // so it has no member k at all.
  EXPECT_EQ(*t.find_by_property_index("k", js("null")), Ids{2});
  t.check_invariants();
}

TEST(PropertyIndexScale, RemovalFromAValueMostNodesShare) {
  MemTable<float> t(1);
  t.create_index("tag");
  for (uint64_t id = 1; id <= 200; ++id)
    ASSERT_TRUE(t.insert_with_id(id, std::vector<float>{1}, js(R"({"tag":"common"})")).ok());
  // Takes out ids 1, 4, ... 199, which is 67 of the 200. The survivors must keep their ascending
  // order, so filling a gap with the last id would fail the comparison.
  for (uint64_t id = 1; id <= 200; id += 3) ASSERT_TRUE(t.remove(id).ok());
  Ids want;
  for (uint64_t id = 1; id <= 200; ++id)
    if ((id - 1) % 3 != 0) want.push_back(id);
  EXPECT_EQ(*t.find_by_property_index("tag", js(R"("common")")), want);
  t.check_invariants();
}

}  // namespace memtable_property_test
}  // namespace
}  // namespace ruzorira
