/*
 * Checks the node storage of MemTable: ids and slots, payloads, edges, versions and the errors for
 * refused input. Each test builds its own table, so no state passes between them. An id maps to a
 * slot, and vectors, label masks and signatures are read by slot, which is why slot reuse and
 * zeroing after a removal get close attention. Refused operations are followed by checks that the
 * earlier contents are still there, and many tests finish with check_invariants to compare the
 * table's internal structures.
 */
#include "storage/memtable.h"

#include <limits>

#include <gtest/gtest.h>

#include "index/exact.h"
#include "storage/memtable_test_util.h"

namespace ruzorira {
namespace {
namespace memtable_test {

using testing::js;
using testing::vec;

// Tests on this fixture run once for each element type: float, f16 and uint64_t.
template <class T>
class MemTableTyped : public ::testing::Test {};
using ElementTypes = ::testing::Types<float, f16, uint64_t>;
TYPED_TEST_SUITE(MemTableTyped, ElementTypes);

TYPED_TEST(MemTableTyped, NewTableIsEmpty) {
  MemTable<TypeParam> t(4);
  // Ids start at 1 because 0 marks a free slot.
  EXPECT_EQ(t.next_id(), 1u);
  EXPECT_EQ(t.node_count(), 0u);
  EXPECT_TRUE(t.slot_to_id().empty());
  EXPECT_EQ(t.zevuza(), nullptr);
  EXPECT_TRUE(t.zevuza_auto());
  EXPECT_FALSE(t.zevuza_suspended());
  EXPECT_FALSE(t.bq_dirty());
  EXPECT_EQ(t.mutation_version(), 0u);
  EXPECT_EQ(t.vector_version(), 0u);
  t.check_invariants();
}

// Ids 11, 12 and 13 take slots 0, 1 and 2. Removing 12 and then 11 frees slot 1 and then slot 0,
// so 21 gets slot 0, 22 gets slot 1, and 23 opens slot 3 because 13 still holds slot 2.
TYPED_TEST(MemTableTyped, SlotReuseIsLastFreedFirst) {
  MemTable<TypeParam> t(2);
  const auto v = vec<TypeParam>({1, 2});
  for (uint64_t id : {11, 12, 13}) ASSERT_TRUE(t.insert_with_id(id, v, js("{}")).ok());
  ASSERT_TRUE(t.remove(12).ok());
  ASSERT_TRUE(t.remove(11).ok());
  EXPECT_EQ(t.node_count(), 1u);
  EXPECT_EQ(t.slot_to_id()[0], 0u);
  // A freed slot stays readable but its vector is zeroed, so code that walks slots must look at
  // slot_to_id to tell whether a node lives there.
  const auto zeroed = t.vectors().get(0);
  ASSERT_TRUE(zeroed.has_value());
  for (auto x : *zeroed) EXPECT_EQ(x, VectorType<TypeParam>::zero());
  // Read before the new inserts: the largest id so far is 13, and the two removals do not lower
  // the counter.
  const uint64_t next = t.next_id();
  for (uint64_t id : {21, 22, 23}) ASSERT_TRUE(t.insert_with_id(id, v, js("{}")).ok());
  EXPECT_EQ(*t.slot_of(21), 0u);
  EXPECT_EQ(*t.slot_of(22), 1u);
  EXPECT_EQ(*t.slot_of(23), 3u);
  EXPECT_EQ(next, 14u);
  t.check_invariants();
}

TEST(MemTable, NextIdFollowsTheLargestIdAndSaturates) {
  MemTable<float> t(1);
  const std::vector<float> v{1.0f};
  ASSERT_TRUE(t.insert_with_id(5, v, js("{}")).ok());
  EXPECT_EQ(t.next_id(), 6u);
  // An id below the largest one leaves the counter where it is.
  ASSERT_TRUE(t.insert_with_id(3, v, js("{}")).ok());
  EXPECT_EQ(t.next_id(), 6u);
  const uint64_t top = std::numeric_limits<uint64_t>::max();
  ASSERT_TRUE(t.insert_with_id(top, v, js("{}")).ok());
  EXPECT_EQ(t.next_id(), top);  // never wraps to the reserved 0
  ASSERT_TRUE(t.remove(5).ok());
  EXPECT_EQ(t.next_id(), top);
}

// Validation order: the first failing check wins.
struct InsertCase {
  uint64_t id;
  size_t len;
  bool nan;
  ErrorKind kind;
};
// The table already holds id 7 with three elements, which gives the duplicate and the dimension
// cases something to clash with.
class InsertValidation : public ::testing::TestWithParam<InsertCase> {};
TEST_P(InsertValidation, FirstFailingCheckIsReported) {
  const InsertCase c = GetParam();
  MemTable<float> t(3);
  ASSERT_TRUE(t.insert_with_id(7, std::vector<float>{1, 2, 3}, js("{}")).ok());
  std::vector<float> v(c.len, 1.0f);
  if (c.nan && !v.empty()) v[0] = std::numeric_limits<float>::quiet_NaN();
  // Taken after the setup insert, so the refused one must leave it unchanged.
  const uint64_t mv = t.mutation_version();
  auto r = t.insert_with_id(c.id, v, js(R"({"a":1})"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), c.kind);
  EXPECT_EQ(t.node_count(), 1u);
  EXPECT_EQ(t.mutation_version(), mv);
  t.check_invariants();
}
// Each case clears one more fault than the one before. Id 0 fails first despite the short vector
// and the NaN, then the duplicate id 7, then length 2 against 3, and only with id and length right
// is the NaN reported.
INSTANTIATE_TEST_SUITE_P(Order, InsertValidation,
                         ::testing::Values(InsertCase{0, 2, true, ErrorKind::InvalidInput},
                                           InsertCase{7, 2, true, ErrorKind::NodeAlreadyExists},
                                           InsertCase{8, 2, true, ErrorKind::DimensionMismatch},
                                           InsertCase{8, 3, true, ErrorKind::InvalidVector}));

TEST(MemTable, ValidationTexts) {
  MemTable<float> t(2);
  EXPECT_EQ(t.insert_with_id(0, std::vector<float>{1}, js("{}")).error().message(),
            OrvaneError::invalid_input("节点 ID 0 为内部保留值").message());
  EXPECT_EQ(
      t.insert_with_id(1, std::vector<float>{1, INFINITY}, js("{}")).error().text(),
      "向量包含 NaN 或 Infinity，已拒绝插入以防止搜索污染 (Vector contains NaN or Infinity; insert "
      "rejected)");
  // Compares whole errors: the first argument is the table's dimension, the second the length that
  // was passed.
  EXPECT_EQ(t.insert_with_id(1, std::vector<float>{1}, js("{}")).error(),
            OrvaneError::dimension_mismatch(2, 1));
}

struct UpdateCase {
  uint64_t id;
  size_t len;
  bool nan;
  ErrorKind kind;
};
// Updates check in another order than inserts: length and element values come before the id
// lookup, so the unknown id 99 is reported only when the vector itself is acceptable.
class UpdateValidation : public ::testing::TestWithParam<UpdateCase> {};
TEST_P(UpdateValidation, FirstFailingCheckIsReported) {
  const UpdateCase c = GetParam();
  MemTable<float> t(3);
  ASSERT_TRUE(t.insert_with_id(7, std::vector<float>{1, 2, 3}, js("{}")).ok());
  std::vector<float> v(c.len, 1.0f);
  // The flag puts in negative infinity here, which is refused with the same error kind as NaN.
  if (c.nan) v[0] = -std::numeric_limits<float>::infinity();
  auto r = t.update_vector(c.id, v);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), c.kind);
  EXPECT_EQ((*t.get_vector(7))[0], 1.0f);
}
INSTANTIATE_TEST_SUITE_P(Order, UpdateValidation,
                         ::testing::Values(UpdateCase{99, 2, true, ErrorKind::DimensionMismatch},
                                           UpdateCase{99, 3, true, ErrorKind::InvalidVector},
                                           UpdateCase{99, 3, false, ErrorKind::NodeNotFound}));

TEST(MemTable, ElementTypeChecks) {
  MemTable<uint64_t> u(2);
  // Integers have no NaN or infinity, so even the value with all bits set is accepted.
  EXPECT_TRUE(u.insert_with_id(1, std::vector<uint64_t>{~0ull, 0}, js("{}")).ok());
  MemTable<f16> h(1);
  // The largest finite half-precision value is 65504, so 1e6 overflows in the conversion and must
  // be caught after it.
  const f16 inf = f32_to_f16(1e6f);  // widens to +inf
  EXPECT_EQ(h.insert_with_id(1, std::vector<f16>{inf}, js("{}")).error().kind(),
            ErrorKind::InvalidVector);
}

TEST(MemTable, RefusedPayloadChangesNothing) {
  MemTable<float> t(1);
  Json deep = Json::array();
  // Wraps the array 200 times, past the nesting limit for payloads.
  for (int i = 0; i < 200; ++i) deep = Json::array({deep});
  EXPECT_EQ(t.insert_with_id(1, std::vector<float>{1}, deep).error().kind(),
            ErrorKind::InvalidInput);
  EXPECT_EQ(t.node_count(), 0u);
  // The refusal has to come before a slot is taken, otherwise an empty slot would be left behind.
  EXPECT_TRUE(t.slot_to_id().empty());
  ASSERT_TRUE(t.insert_with_id(1, std::vector<float>{1}, js(R"({"a":1})")).ok());
  EXPECT_FALSE(t.update_payload(1, deep).ok());
  EXPECT_EQ(*t.get_payload(1), js(R"({"a":1})"));
  t.check_invariants();
}

// mutation_version rises with every change made here, vector_version only when a vector is added,
// replaced or removed. The payload update therefore moves the pair from 1 and 1 to 2 and 1, and
// the vector update then to 3 and 2.
TEST(MemTable, VersionsFollowTheKindOfChange) {
  MemTable<float> t(1);
  ASSERT_TRUE(t.insert_with_id(1, std::vector<float>{1}, js("{}")).ok());
  EXPECT_EQ(t.mutation_version(), 1u);
  EXPECT_EQ(t.vector_version(), 1u);
  ASSERT_TRUE(t.update_payload(1, js(R"({"x":2})")).ok());
  EXPECT_EQ(t.mutation_version(), 2u);
  EXPECT_EQ(t.vector_version(), 1u);
  ASSERT_TRUE(t.update_vector(1, std::vector<float>{2}).ok());
  EXPECT_EQ(t.mutation_version(), 3u);
  EXPECT_EQ(t.vector_version(), 2u);
  ASSERT_TRUE(t.remove(1).ok());
  EXPECT_EQ(t.mutation_version(), 4u);
  EXPECT_EQ(t.vector_version(), 3u);
  EXPECT_EQ(t.remove(1).error(), OrvaneError::node_not_found(1));
  EXPECT_EQ(t.update_payload(1, js("{}")).error(), OrvaneError::node_not_found(1));
}

TEST(MemTable, PayloadUpdateRewritesTheMask) {
  MemTable<float> t(1);
  ASSERT_TRUE(t.insert_with_id(1, std::vector<float>{1}, js(R"({"a":"x"})")).ok());
  EXPECT_EQ(t.fast_labels()[0], fast_label_mask(js(R"({"a":"x"})")));
  ASSERT_TRUE(t.update_payload(1, js(R"({"a":"y"})")).ok());
  EXPECT_EQ(t.fast_labels()[0], fast_label_mask(js(R"({"a":"y"})")));
  // A loaded node gets every bit until its payload is rewritten.
  auto raw = PayloadEntry::from_raw(R"({"b":1})");
  ASSERT_TRUE(t.insert_loaded(2, std::vector<float>{1}, std::move(raw).value()).ok());
  // With all bits set, a test for required label bits cannot rule the node out while its payload
  // is still unparsed text.
  EXPECT_EQ(t.fast_labels()[1], ~0ull);
  // Looked at before get_payload asks for the parsed value.
  EXPECT_FALSE(t.payload_entry(2)->is_parsed());
  EXPECT_EQ(*t.get_payload(2), js(R"({"b":1})"));
  t.check_invariants();
}

// Node 1 has edges out to 2 and 3, a self edge, one edge in from 2 and two parallel edges in from
// 4. Only 4 to 3 and 2 to 3 may remain, and the out edges, in edges and label lists must all agree
// on that.
TEST(MemTable, DeleteRemovesEveryEdgeOfTheNode) {
  MemTable<float> t(1);
  const std::vector<float> v{1};
  for (uint64_t id = 1; id <= 4; ++id) ASSERT_TRUE(t.insert_with_id(id, v, js("{}")).ok());
  ASSERT_TRUE(t.link(1, 2, "a", 1).ok());
  ASSERT_TRUE(t.link(1, 3, "a", 1).ok());
  ASSERT_TRUE(t.link(1, 1, "self", 1).ok());
  ASSERT_TRUE(t.link(2, 1, "b", 1).ok());
  ASSERT_TRUE(t.link(4, 1, "a", 1).ok());
  ASSERT_TRUE(t.link(4, 1, "c", 1).ok());
  ASSERT_TRUE(t.link(4, 3, "a", 1).ok());
  ASSERT_TRUE(t.link(2, 3, "a", 1).ok());
  ASSERT_TRUE(t.remove(1).ok());
  // A removed id reads as having no edges rather than as an error.
  EXPECT_TRUE(t.get_edges(1).empty());
  EXPECT_TRUE(t.in_neighbors(1).empty());
  EXPECT_EQ(t.in_degree(1), 0u);
  EXPECT_TRUE(t.get_edges(2).size() == 1 && t.get_edges(2)[0].target_id == 3);
  ASSERT_EQ(t.get_edges(4).size(), 1u);
  EXPECT_EQ(t.get_edges(4)[0].target_id, 3u);
  EXPECT_EQ(t.in_degree(2), 0u);
  EXPECT_EQ(t.in_degree(3), 2u);
  // The remaining pairs keep the order in which they were linked, 4 to 3 before 2 to 3, and so do
  // the in neighbors below.
  EXPECT_EQ(t.label_pairs("a"), (std::vector<EdgePair>{{4, 3}, {2, 3}}));
  EXPECT_TRUE(t.label_pairs("self").empty());
  EXPECT_TRUE(t.label_pairs("c").empty());
  EXPECT_EQ(t.in_neighbors(3), (std::vector<uint64_t>{4, 2}));
  t.check_invariants();
}

TEST(MemTable, ReusedSlotMarksSignaturesStale) {
  MemTable<float> t(2);
  ASSERT_TRUE(t.insert_with_id(1, std::vector<float>{1, -1}, js("{}")).ok());
  ASSERT_TRUE(t.insert_with_id(2, std::vector<float>{-1, 1}, js("{}")).ok());
  ASSERT_TRUE(t.remove(1).ok());
  t.rebuild_bq_signatures(t.signature_slot_count());
  t.set_bq_dirty(false);
  EXPECT_TRUE(t.bq_signatures_fresh());
  // Id 3 goes into freed slot 0, whose signature was computed from zeros. The slot count stays at
  // 2, so comparing sizes would not reveal the change and the dirty flag has to.
  ASSERT_TRUE(t.insert_with_id(3, std::vector<float>{1, 1}, js("{}")).ok());
  EXPECT_TRUE(t.bq_dirty());
  EXPECT_FALSE(t.bq_signatures_fresh());
  t.check_invariants();
}

// Fails at compile time if the table stops offering what exact search needs from it.
static_assert(exact::ExactTable<MemTable<float>, float>);

TEST(MemTable, ExactSearchReadsTheTable) {
  MemTable<float> t(2);
  ASSERT_TRUE(t.insert_with_id(1, std::vector<float>{1, 0}, js(R"({"a":1})")).ok());
  ASSERT_TRUE(t.insert_with_id(2, std::vector<float>{0, 1}, js("{}")).ok());
  ASSERT_TRUE(t.insert_with_id(3, std::vector<float>{1, 1}, js("{}")).ok());
  // Leaves a zeroed slot behind that the search must skip: five hits are asked for and two come
  // back.
  ASSERT_TRUE(t.remove(3).ok());
  const auto hits = exact::search<float>(t, std::vector<float>{1, 0.1f}, 5).value();
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].id, 1u);
  EXPECT_EQ(hits[0].payload, js(R"({"a":1})"));
}

// A constructor has no result to return an error in, so a zero dimension throws.
TEST(MemTable, ZeroDimensionIsRefused) { EXPECT_THROW(MemTable<float>(0), InvariantViolation); }

}  // namespace memtable_test
}  // namespace
}  // namespace ruzorira
