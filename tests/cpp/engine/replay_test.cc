// Log replay onto a store being opened: the records' conditions, the counter, slot
// reuse and what replay leaves alone.

#include "engine/replay.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "storage/memtable_test_util.h"
#include "testing/log_capture.h"

namespace ruzorira {
namespace {
namespace replay_test {

using testing::js;
using testing::vec;

// Applies log records one at a time to an in-memory table and checks the state they leave. The
// typed tests repeat each case for the three element types, with ins building the insert records.
// Records act on what earlier ones left, so their order within a test matters. A record that does
// not fit the table is passed over, and check_invariants then confirms that the table is still
// consistent.
template <class T>
class ReplayTest : public ::testing::Test {};
using ElementTypes = ::testing::Types<float, f16, uint64_t>;
TYPED_TEST_SUITE(ReplayTest, ElementTypes);

// The payload is raw text, as in the log, and is parsed only at replay, which lets a test pass
// broken JSON.
template <class T>
WalEntry<T> ins(uint64_t id, std::vector<T> v, std::string payload = "{}") {
  return wal::Insert<T>{id, std::move(v), std::move(payload)};
}

TYPED_TEST(ReplayTest, InsertDeleteInsertKeepsTheSecondVector) {
  using T = TypeParam;
  MemTable<T> t(3);
  transaction::replay_entry(t, ins<T>(7, vec<T>({1, 2, 3}), R"({"a":1})"));
  transaction::replay_entry(t, WalEntry<T>(wal::Delete{7}));
  transaction::replay_entry(t, ins<T>(7, vec<T>({4, 5, 6}), R"({"a":2})"));
  ASSERT_TRUE(t.contains(7));
  EXPECT_EQ(t.node_count(), 1u);
  auto v = t.get_vector(7);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(std::vector<T>(v->begin(), v->end()), vec<T>({4, 5, 6}));
  EXPECT_EQ(*t.get_payload(7), js(R"({"a":2})"));
  // The deletion does not wind the counter back: id 7 has been used, so the next id is at least 8.
  EXPECT_GE(t.next_id(), 8u);
  // The deletion freed slot 0 and the second insert reused it.
  EXPECT_EQ(t.slot_count(), 1u);
  t.check_invariants();
}

TYPED_TEST(ReplayTest, ExistingIdIsLeftAloneWithADebugLine) {
  using T = TypeParam;
  MemTable<T> t(2);
  ASSERT_TRUE(t.insert_with_id(5, vec<T>({1, 1}), js(R"({"k":"old"})")).ok());
  // The capture must exist before the replay and let debug lines through, or the message is
  // missed.
  testing::LogCapture cap("ruzorira=debug");
  transaction::replay_entry(t, ins<T>(5, vec<T>({2, 2}), R"({"k":"new"})"));
  EXPECT_EQ(*t.get_payload(5), js(R"({"k":"old"})"));
  EXPECT_NE(cap.text().find("WAL 回放跳过已存在的节点 (WAL replay skipped existing node) 5"),
            std::string::npos);
}

TYPED_TEST(ReplayTest, RecordsForMissingNodesArePassedOver) {
  using T = TypeParam;
  MemTable<T> t(2);
  transaction::replay_entry(t, ins<T>(1, vec<T>({1, 0})));
  // Node 1 exists but node 2 does not, so adding this edge would leave it pointing at nothing.
  transaction::replay_entry(t, WalEntry<T>(wal::Link{1, 2, "x", 1.0f}));   // dst never inserted
  transaction::replay_entry(t, WalEntry<T>(wal::Unlink{9, 1}));            // src missing
  transaction::replay_entry(t, WalEntry<T>(wal::UnlinkLabel{9, 1, "x"}));  // src missing
  transaction::replay_entry(t, WalEntry<T>(wal::Delete{4}));
  transaction::replay_entry(t, WalEntry<T>(wal::UpdatePayload{4, "{}"}));
  transaction::replay_entry(t, WalEntry<T>(wal::UpdateVector<T>{4, vec<T>({1, 1})}));
  EXPECT_EQ(t.node_count(), 1u);
  EXPECT_TRUE(t.get_edges(1).empty());
  t.check_invariants();
}

TYPED_TEST(ReplayTest, WrongLengthAndReservedIdAddNothingButAdvanceTheCounter) {
  using T = TypeParam;
  MemTable<T> t(3);
  // Two values do not fit a table of dimension 3, so no node is added. The id still counts as used
  // and moves the counter to 42, so it is not handed out again.
  transaction::replay_entry(t, ins<T>(41, vec<T>({1, 2})));
  EXPECT_FALSE(t.contains(41));
  EXPECT_EQ(t.next_id(), 42u);
  // The length is right here, so it is the reserved id 0 that causes the refusal.
  transaction::replay_entry(t, ins<T>(0, vec<T>({1, 2, 3})));
  EXPECT_FALSE(t.contains(0));
  transaction::replay_entry(t, ins<T>(std::numeric_limits<uint64_t>::max(), vec<T>({1, 2})));
  EXPECT_EQ(t.next_id(), 42u);  // the top id never wraps the counter
}

TYPED_TEST(ReplayTest, UnparsablePayloadBecomesNull) {
  using T = TypeParam;
  MemTable<T> t(1);
  transaction::replay_entry(t, ins<T>(3, vec<T>({1}), "{not json"));
  ASSERT_TRUE(t.contains(3));
  EXPECT_TRUE(t.get_payload(3)->is_null());
  transaction::replay_entry(t, WalEntry<T>(wal::UpdatePayload{3, "[1,"}));
  EXPECT_TRUE(t.get_payload(3)->is_null());
  // A node whose payload could not be parsed stays usable: a later valid update replaces the null.
  transaction::replay_entry(t, WalEntry<T>(wal::UpdatePayload{3, R"({"z":true})"}));
  EXPECT_EQ(*t.get_payload(3), js(R"({"z":true})"));
}

TYPED_TEST(ReplayTest, EdgesReplayWithTheirLabels) {
  using T = TypeParam;
  MemTable<T> t(1);
  for (uint64_t id : {1, 2, 3}) transaction::replay_entry(t, ins<T>(id, vec<T>({1})));
  transaction::replay_entry(t, WalEntry<T>(wal::Link{1, 2, "a", 0.5f}));
  transaction::replay_entry(t, WalEntry<T>(wal::Link{1, 2, "b", 0.25f}));
  transaction::replay_entry(t, WalEntry<T>(wal::Link{1, 3, "a", 1.0f}));
  transaction::replay_entry(t, WalEntry<T>(wal::Link{1, 2, "a", 2.0f}));  // re-weight in place
  // An edge is identified by its target and label together. Four link records therefore leave
  // three edges, and the repeated 1 to 2 "a" keeps first place with its weight changed from 0.5 to
  // 2.0.
  auto e = t.get_edges(1);
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0].label, "a");
  EXPECT_EQ(e[0].weight, 2.0f);
  transaction::replay_entry(t, WalEntry<T>(wal::UnlinkLabel{1, 2, "b"}));
  EXPECT_EQ(t.get_edges(1).size(), 2u);
  // Without a label, unlink removes the edges to node 2 whatever their label, leaving only the one
  // to node 3.
  transaction::replay_entry(t, WalEntry<T>(wal::Unlink{1, 2}));
  ASSERT_EQ(t.get_edges(1).size(), 1u);
  EXPECT_EQ(t.get_edges(1)[0].target_id, 3u);
  t.check_invariants();
}

TEST(ReplayF32, NanVectorIsStoredAsLogged) {
  // Replay does not filter values: a NaN in the log comes back as a NaN.
  MemTable<float> t(2);
  transaction::replay_entry(t, ins<float>(1, {std::nanf(""), 1.0f}));
  ASSERT_TRUE(t.contains(1));
  EXPECT_TRUE(std::isnan((*t.get_vector(1))[0]));
}

// A replayed insert that reuses a freed slot must not keep the old node's signature.
TEST(ReplayF32, SlotReuseMarksSignaturesStale) {
  MemTable<float> t(2);
  ASSERT_TRUE(t.insert_with_id(1, std::vector<float>{1, 1}, Json()).ok());
  ASSERT_TRUE(t.remove(1).ok());
  // Rebuilding and then clearing the dirty flag makes the signatures look current while slot 0 is
  // free. Node 2 then takes that slot with opposite signs.
  t.rebuild_bq_signatures(t.signature_slot_count());
  t.set_bq_dirty(false);
  transaction::replay_entry(t, ins<float>(2, {-1.0f, -1.0f}));
  EXPECT_EQ(*t.slot_of(2), 0u);
  // Either sign of staleness will do, signatures not fresh or the dirty flag set; only the two
  // together claiming current signatures fails.
  EXPECT_FALSE(t.bq_signatures_fresh() && !t.bq_dirty());
}

}  // namespace replay_test
}  // namespace
}  // namespace ruzorira
