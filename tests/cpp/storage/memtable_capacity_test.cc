/*
 * Pins the byte figures a MemTable reports: what a reservation for more nodes would cost, and what
 * the stored data is estimated to use. Reservation tests cover fresh tables, room already reserved
 * and sizes that overflow. Usage tests change a table step by step, through nodes, edges, index
 * entries, kept field columns and lazily parsed payloads, and compare the running figure with
 * exact sums or with the full estimate. The expected numbers are exact, so a change to the
 * accounting constants has to be matched here.
 */
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "storage/memtable.h"
#include "storage/memtable_test_util.h"

namespace ruzorira {
namespace {
namespace memtable_capacity_test {

using testing::js;

// Cost of reserving ten nodes of dimension 4 in an empty table, so that just the element type
// varies between calls.
template <class T>
uint64_t reserve10() {
  MemTable<T> t(4);
  return t.estimate_reserve_bytes(10).value();
}

// Each node costs 272 bytes besides its vector. For float that is 10 × (272 + 4 × 4) = 2880; f16
// halves the vector part to 80 in total, and uint64_t doubles it to 320.
TEST(Capacity, FreshTableFigures) {
  EXPECT_EQ(reserve10<float>(), 2880u);
  EXPECT_EQ(reserve10<f16>(), 2800u);
  EXPECT_EQ(reserve10<uint64_t>(), 3040u);
  MemTable<float> t(4);
  EXPECT_EQ(t.estimate_reserve_bytes(0).value(), 0u);
  EXPECT_TRUE(t.try_reserve_for_insert(0).ok());
  EXPECT_EQ(t.estimated_memory_bytes(), 0u);
}

// An estimate covers just the additional room needed. Once ten places are reserved, asking for ten
// again costs nothing until inserts use them up.
TEST(Capacity, ReservedRoomIsNotCountedAgain) {
  MemTable<float> t(4);
  ASSERT_TRUE(t.try_reserve_for_insert(10).ok());
  EXPECT_EQ(t.estimate_reserve_bytes(10).value(), 0u);
  const std::vector<float> v{1, 2, 3, 4};
  for (uint64_t id = 1; id <= 10; ++id) ASSERT_TRUE(t.insert_with_id(id, v, js("{}")).ok());
  // The ten reserved places are used up: the slot table has no room left.
  const uint64_t after = t.estimate_reserve_bytes(1).value();
  EXPECT_GE(after, 16u);
  // Usage counts the ten stored nodes at 74 bytes each, not the capacity reserved for them.
  EXPECT_EQ(t.estimated_memory_bytes(), 10 * 74u);
  t.check_invariants();
}

TEST(Capacity, OverflowTexts) {
  MemTable<float> t(4);
  // This is 2^63 - 1, so multiplying by the dimension 4 already exceeds 64 bits. The estimate and
  // the reservation report that with different texts.
  const uint64_t huge = std::numeric_limits<uint64_t>::max() / 2;
  EXPECT_EQ(t.estimate_reserve_bytes(huge).error(),
            OrvaneError::capacity_allocation_failed("向量增量层容量计算溢出"));
  EXPECT_EQ(t.try_reserve_for_insert(huge).error(),
            OrvaneError::capacity_allocation_failed("向量容量计算溢出"));
  MemTable<float> one(1);
  // Vectors fit (n × 4 bytes), the payload map's 96 × n does not.
  EXPECT_EQ(one.estimate_reserve_bytes(uint64_t{1} << 60).error(),
            OrvaneError::capacity_allocation_failed("Payload 映射容量计算溢出"));
  // At dimension 1 the element count 2^62 still fits in 64 bits, so the multiplication passes and
  // the reservation itself fails: that many floats would need 2^64 bytes.
  EXPECT_EQ(one.try_reserve_for_insert(uint64_t{1} << 62).error(),
            OrvaneError::capacity_allocation_failed(
                "向量增量层预留失败: memory allocation failed because the computed capacity "
                "exceeded the collection's maximum"));
  EXPECT_EQ(one.estimate_reserve_bytes(1).value(), 4u + 192 + 64 + 16);
  // Failed reservations must leave the usage figure untouched.
  EXPECT_EQ(t.estimated_memory_bytes(), 0u);
}

TEST(Capacity, OneNodeWithEmptyObjectIs74Bytes) {
  MemTable<float> t(4);
  ASSERT_TRUE(t.insert_with_id(1, std::vector<float>{1, 2, 3, 4}, js("{}")).ok());
  EXPECT_EQ(t.estimated_memory_bytes(), 74u);
  EXPECT_EQ(t.estimated_memory_bytes_full(), 74u);
}

TEST(Capacity, EdgesLabelsAndTextCount) {
  MemTable<float> t(1);
  for (uint64_t id = 1; id <= 3; ++id)
    ASSERT_TRUE(t.insert_with_id(id, std::vector<float>{1}, js("{}")).ok());
  const uint64_t base = t.estimated_memory_bytes();
  ASSERT_TRUE(t.link(1, 2, "a", 1).ok());
  ASSERT_TRUE(t.link(1, 3, "a", 1).ok());
  // Each edge adds 40 + 16 bytes, and the shared label "a" is charged for both.
  EXPECT_EQ(t.estimated_memory_bytes(), base + 2 * (40 + 16));
  t.add_keyword(1, "Hello");
  EXPECT_EQ(t.estimated_memory_bytes(), base + 2 * (40 + 16) + 5 + 8);
  // Case is folded, so this joins the existing term: its 5 letters are not charged again, just
  // another 8 bytes for the second node.
  t.add_keyword(2, "hello");
  EXPECT_EQ(t.estimated_memory_bytes(), base + 2 * (40 + 16) + 5 + 16);
  t.add_text(2, "alpha beta alpha");
  t.add_text(3, "beta gamma 東京タワー");
  EXPECT_EQ(t.estimated_memory_bytes(), t.estimated_memory_bytes_full());
  t.add_text(2, "delta");  // re-indexed: recounted
  EXPECT_EQ(t.estimated_memory_bytes(), t.estimated_memory_bytes_full());
  // Replacing the whole index drops keywords and text together, so the figure must fall back to
  // nodes and edges without any removal call.
  t.text_index_mut() = TextIndex();
  EXPECT_EQ(t.estimated_memory_bytes(), base + 2 * (40 + 16));
  t.add_text(1, "after reset");
  EXPECT_EQ(t.estimated_memory_bytes(), t.estimated_memory_bytes_full());
  ASSERT_TRUE(t.remove(1).ok());
  t.check_invariants();
}

// Nodes 1..n at dim 1 with {"name":"n<id>","age":<id>}.
MemTable<float> named_nodes(uint64_t n) {
  MemTable<float> t(1);
  for (uint64_t id = 1; id <= n; ++id) {
    const std::string p =
        R"({"name":"n)" + std::to_string(id) + R"(","age":)" + std::to_string(id) + "}";
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value.
    EXPECT_TRUE(t.insert_with_id(id, std::vector<float>{1}, js(p.c_str())).ok());
  }
  return t;
}

TEST(Capacity, KeptFieldColumnsCountUntilAPayloadChanges) {
  MemTable<float> t = named_nodes(10);
  const uint64_t base = t.estimated_memory_bytes();
  // The field name and 16 bytes a slot, once per kept column.
  (void)t.field_column("name");
  EXPECT_EQ(t.estimated_memory_bytes(), base + 4 + 16 * 10);
  (void)t.field_column("age");
  (void)t.field_column("name");
  EXPECT_EQ(t.estimated_memory_bytes(), base + 4 + 3 + 2 * 16 * 10);
  t.check_invariants();
  // Filled up to the cap, then one more: the cache starts again and only what it
  // keeps counts.
  for (size_t i = 2; i < MemTableBase::kMaxFieldColumns; ++i)
    (void)t.field_column("f" + std::to_string(i));
  // The cap is 8: "name" and "age" plus f2 to f7, whose six names are 2 bytes each. Each column
  // adds 16 × 10 bytes for the slots.
  EXPECT_EQ(t.estimated_memory_bytes(), base + 4 + 3 + 6 * 2 + 8 * 16 * 10);
  (void)t.field_column("last");
  EXPECT_EQ(t.estimated_memory_bytes(), base + 4 + 16 * 10);
  t.check_invariants();
  // A payload change lets the columns go: the figure is a scan-free table's again.
  ASSERT_TRUE(t.update_payload(3, js(R"({"name":"n3","age":3})")).ok());
  // The new payload equals the old one, yet the columns are still dropped: any update clears them,
  // without comparing content.
  EXPECT_EQ(t.estimated_memory_bytes(), base);
  (void)t.field_column("name");
  ASSERT_TRUE(t.remove(4).ok());
  // A table that never kept a column gives the reference figure after the same removal.
  MemTable<float> same = named_nodes(10);
  ASSERT_TRUE(same.remove(4).ok());
  EXPECT_EQ(t.estimated_memory_bytes(), same.estimated_memory_bytes());
  t.check_invariants();
}

struct JsonCase {
  const char* json;
  uint64_t bytes;
};
class JsonEstimate : public ::testing::TestWithParam<JsonCase> {};
TEST_P(JsonEstimate, Table) {
  EXPECT_EQ(memtable::estimate_json_memory(js(GetParam().json)), GetParam().bytes);
}
// Strings add their length to 32, and object keys add theirs: {"ab":"x"} is 32 for the object, 2
// for the key and 33 for the value, 67 in all. Each number in [1,2] adds 64 to the empty array's
// 32, giving 160.
INSTANTIATE_TEST_SUITE_P(Values, JsonEstimate,
                         ::testing::Values(JsonCase{"null", 32}, JsonCase{"true", 32},
                                           JsonCase{"1.5", 32}, JsonCase{R"("abc")", 35},
                                           JsonCase{"[]", 32}, JsonCase{"[1,2]", 32 * 2 + 32 + 64},
                                           JsonCase{"{}", 32},
                                           JsonCase{R"({"ab":"x"})", 32 + 2 + 33}));

// Payloads loaded as raw text are parsed on first read, which raises the usage figure. Four
// threads race to read the same 64 nodes, and each parse must be charged once, however many
// readers reach it.
TEST(Capacity, ConcurrentLazyParsesReachTheTotal) {
  MemTable<float> t(1);
  for (uint64_t id = 1; id <= 64; ++id) {
    auto e = PayloadEntry::from_raw(R"({"name":"node","tags":[1,2,3]})");
    ASSERT_TRUE(t.insert_loaded(id, std::vector<float>{1}, std::move(e).value()).ok());
  }
  const uint64_t unparsed = t.estimated_memory_bytes();
  EXPECT_EQ(unparsed, t.estimated_memory_bytes_full());
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r)
    readers.emplace_back([&] {
      for (uint64_t id = 1; id <= 64; ++id) (void)t.get_payload(id);
    });
  // Joining first ensures that every reader's update is visible to the check below.
  for (auto& th : readers) th.join();
  const uint64_t per = memtable::estimate_json_memory(js(R"({"name":"node","tags":[1,2,3]})"));
  EXPECT_EQ(t.estimated_memory_bytes(), unparsed + 64 * per);
  t.check_invariants();
  // Removing half of the nodes checks that the parsed size is given back along with the rest.
  for (uint64_t id = 1; id <= 64; id += 2) ASSERT_TRUE(t.remove(id).ok());
  t.check_invariants();
}

}  // namespace memtable_capacity_test
}  // namespace
}  // namespace ruzorira
