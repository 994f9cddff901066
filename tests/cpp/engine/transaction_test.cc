// commit_ops: the dry-run table (every failure leaves the store and the log
// untouched), id assignment, capacity, atomicity for readers and after a reopen.

#include <bit>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "engine/database.h"
#include "storage/memtable_test_util.h"
#include "testing/temp_dir.h"

namespace ruzorira {
namespace {
namespace transaction_test {

using testing::js;
using V = std::vector<float>;
// Two finite elements, matching the dimension open_at sets, so an op built with the default vector
// can only fail on its ids, links or payload.
const V kV{1.0f, 2.0f};

// Binary mode keeps each byte as stored, which the log comparison needs. A file that cannot be
// opened comes back as an empty vector.
std::vector<char> read_file(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// The dimension is fixed at 2 here, so a test can close a store and open the same path again with
// a matching config.
std::unique_ptr<Database<float>> open_at(const std::string& p) {
  OpenConfig cfg;
  cfg.dim = 2;
  return std::move(Database<float>::open_with_config(p, cfg, default_fs())).value();
}

// The store picks the id for this one, while ins_id names its own. Lists mix the two to show how
// they affect each other.
TxOp<float> ins(V v = kV) { return tx::Insert<float>{std::move(v), Json()}; }
TxOp<float> ins_id(uint64_t id, V v = kV) {
  return tx::InsertWithId<float>{std::move(v), Json(), id};
}
// Every link made here carries the label "l"; a test that needs another label builds tx::Link
// itself.
TxOp<float> lnk(uint64_t a, uint64_t b, float w = 1.0f) { return tx::Link{a, b, "l", w}; }
TxOp<float> del(uint64_t id) { return tx::Delete{id}; }

// Each test starts with nodes 3 and 9, so the first id the store assigns is 10. The literal ids in
// the tests rest on that.
class Transactions : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("db");
    db_ = open_at(path_);
    ASSERT_TRUE(db_->insert_with_id(3, kV, Json()).ok());
    ASSERT_TRUE(db_->insert_with_id(9, kV, Json()).ok());  // next id 10
    // Measured after both inserts, so their records are part of the baseline and any later growth
    // comes from the test's own commits.
    wal_size_ = std::filesystem::file_size(path_ + ".wal");
  }
  uint64_t wal_size() const { return std::filesystem::file_size(path_ + ".wal"); }

  // Declared before db_, and members are destroyed in reverse order, so the store is closed before
  // its directory goes away.
  testing::TempDir dir_;
  std::string path_;
  std::unique_ptr<Database<float>> db_;
  uint64_t wal_size_ = 0;
};

TEST_F(Transactions, IdAssignment) {
  EXPECT_EQ(*db_->commit_ops({ins(), ins()}), (std::vector<uint64_t>{10, 11}));
  // A named id at or above the counter moves it: 50 is taken, so the next assigned id is 51.
  EXPECT_EQ(*db_->commit_ops({ins_id(50), ins()}), (std::vector<uint64_t>{50, 51}));
  // A named id below the counter leaves it alone: after 5 the next assigned id is 52, not 6.
  EXPECT_EQ(*db_->commit_ops({ins_id(5), ins()}), (std::vector<uint64_t>{5, 52}));
  // Only inserts contribute to the returned ids, so a list of links and updates succeeds with an
  // empty result.
  EXPECT_EQ(*db_->commit_ops({lnk(3, 9), tx::UpdatePayload{3, js("1")}}), std::vector<uint64_t>{});
  // Empty: nothing is logged.
  const uint64_t before = wal_size();
  EXPECT_TRUE(db_->commit_ops({})->empty());
  EXPECT_EQ(wal_size(), before);
}

// Several ops break more than one rule at once. The expected message then also fixes which check
// runs first, so reordering the checks breaks this table.
TEST_F(Transactions, DryRunFailuresChangeNothing) {
  const float nan = std::nanf("");
  struct Case {
    std::vector<TxOp<float>> ops;
    std::string error;
  };
  std::vector<Case> cases;
  auto add = [&](std::vector<TxOp<float>> ops, std::string e) {
    cases.push_back({std::move(ops), e});
  };
  // Id 0, a wrong dimension and a NaN together: the id is reported.
  add({ins_id(0, V{nan})}, "无效输入 (Invalid input): 节点 ID 0 为内部保留值");
  add({ins_id(3)}, "节点已存在 (Node already exists): 3");
  // The store holds no 70, so the clash is only found if the dry run remembers ids inserted
  // earlier in the same list.
  add({ins_id(70), ins_id(70)}, "节点已存在 (Node already exists): 70");
  // The unnamed insert takes 10, the next free id, and the named 10 then collides with it.
  add({ins(), ins_id(10)}, "节点已存在 (Node already exists): 10");
  // Deleted then inserted twice: the second insert would be dropped at apply time.
  add({del(3), ins_id(3), ins_id(3)}, "节点已存在 (Node already exists): 3");
  add({ins(V{1.0f})}, "向量维度不匹配 (Vector dimension mismatch): 期望 2，实际 1");
  add({ins(V{nan, 1.0f})},
      "非法向量 (Invalid vector): 向量包含 NaN 或 Infinity (Vector contains NaN or Infinity)");
  // Both ends are missing and the weight is NaN: the source is reported first. The next case has a
  // valid source and reports the target, and the one after that reaches the weight.
  add({lnk(77, 78, nan)}, "节点不存在 (Node not found): 77");
  add({lnk(3, 78, nan)}, "节点不存在 (Node not found): 78");
  add({lnk(3, 9, nan)},
      "无效输入 (Invalid input): 边权重必须是有限浮点数 (Edge weight must be finite)");
  // 65536 characters is one more than the longest label that can be stored.
  add({tx::Link{3, 9, std::string(65536, 'x'), 1.0f}},
      "无效输入 (Invalid input): 边标签超过 65535 字节，无法存储 (Edge label longer than 65535 "
      "bytes cannot be stored)");
  // Inserting a deleted id again is accepted, but a later link in the same list still treats that
  // id as missing.
  add({del(3), ins_id(3), lnk(9, 3)}, "节点不存在 (Node not found): 3");
  add({del(9), del(9)}, "节点不存在 (Node not found): 9");
  add({tx::Unlink{77, 3}}, "节点不存在 (Node not found): 77");
  add({tx::UpdatePayload{77, Json()}}, "节点不存在 (Node not found): 77");
  add({tx::UpdateVector<float>{3, V{1.0f}}},
      "向量维度不匹配 (Vector dimension mismatch): 期望 2，实际 1");
  // The string's two quotes count: 8388607 + 2 = 8388609 bytes, one over the limit. The valid
  // insert in front must leave no trace when the op after it fails.
  add({ins(), tx::UpdatePayload{3, Json(std::string(8388607, 'p'))}},
      "Payload 过大 (Payload too large): 8388609 字节，上限 8388608 字节");
  for (auto& c : cases) {
    auto r = db_->commit_ops(std::move(c.ops));
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.error().message(), c.error);
  }
  // Checked once after the whole table, so a single case that logged, stored or used up an id
  // shows here. The next id is still 10 although some failed lists held unnamed inserts.
  EXPECT_EQ(wal_size(), wal_size_);
  auto s = db_->store()->read();
  EXPECT_EQ(s->node_count(), 2u);
  EXPECT_EQ(s->next_id(), 10u);
}

// The later ops name id 10, which exists only because the first insert of this list gets it.
// Unlinking the absent target 999 is no error, unlike the absent source 77 in the table above.
TEST_F(Transactions, InsertedNodesCanBeUsedLaterInTheList) {
  auto r = db_->commit_ops({ins(), lnk(10, 3), lnk(3, 10), tx::UpdatePayload{10, js(R"({"k":1})")},
                            tx::Unlink{3, 999}, del(9), ins_id(9, V{5.0f, 5.0f})});
  ASSERT_TRUE(r.ok()) << r.error().message();
  auto s = db_->store()->read();
  EXPECT_EQ(s->get_edges(10).size(), 1u);
  EXPECT_TRUE(json_equal(*s->get_payload(10), js(R"({"k":1})")));
  // Node 9 was deleted and inserted again in the same list, so it must carry the new vector and
  // not kV.
  EXPECT_EQ((*s->get_vector(9))[0], 5.0f);
  EXPECT_TRUE(s->get_edges(9).empty());
  s->check_invariants();
}

// The counter cannot move past 2^64 - 1, so once that id is used an unnamed insert gets it again
// and fails as a duplicate. The first list fails as a whole, which is why naming the id on its own
// still succeeds afterwards.
TEST_F(Transactions, TopIdSaturates) {
  const uint64_t top = std::numeric_limits<uint64_t>::max();
  auto r = db_->commit_ops({ins_id(top), ins()});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::NodeAlreadyExists);
  ASSERT_TRUE(db_->commit_ops({ins_id(top)}).ok());
  EXPECT_EQ(db_->commit_ops({ins()}).error().kind(), ErrorKind::NodeAlreadyExists);
  EXPECT_EQ(db_->insert(kV, Json()).error().kind(), ErrorKind::NodeAlreadyExists);
}

// A link adds 0 nodes and 0 bytes, yet it is refused because the current estimate alone exceeds 1
// byte. The expected text reads the estimate after the failed commit.
TEST_F(Transactions, MemoryLimitRejectsEvenWithoutInserts) {
  db_->set_memory_limit(1);
  auto r = db_->commit_ops({lnk(3, 9)});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "容量预留被拒绝 (Capacity reservation rejected): 请求新增 0 个节点，预计新增 0 "
            "字节，当前估算 " +
                std::to_string(db_->estimated_memory()) + " 字节，内存上限 1 字节");
}

TEST_F(Transactions, ReadersSeeWholeTransactionsAndReopenKeepsThem) {
  std::atomic<bool> stop{false};
  // Counted in the reader thread and checked after the join, so the gtest assertion runs on the
  // main thread.
  std::atomic<uint64_t> torn{0};
  std::thread reader([&] {
    while (!stop) {
      auto s = db_->store()->read();
      // Every transaction inserts two nodes: the count stays even.
      if (s->node_count() % 2 != 0) ++torn;
    }
  });
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(db_->commit_ops({ins(), ins()}).ok());
  stop = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0u);
  // The first store is closed before the same path is opened again, so the count below comes from
  // what was persisted: 2 + 200 * 2 = 402.
  db_.reset();
  auto db = open_at(path_);
  EXPECT_EQ(db->store()->read()->node_count(), 402u);
}

// Inserts whose vectors stay in the caller's rows (the batch inserts' buffers) are
// checked, logged and stored as copied ones are: the same ids, errors, log bytes but
// for the batch ids, and nodes, also after a reopen replays the log.
TEST_F(Transactions, InsertsWithVectorsApartMatchCopiedOnes) {
  const float nan = std::nanf("");
  // Four rows of two elements. The -0.0f and 1e-30f entries would expose a path that normalizes or
  // rounds values.
  const std::vector<float> rows{0.5f, -1.0f, 2.0f, 3.5f, -0.0f, 7.25f, 1e-30f, 4.0f};
  // The span points into rows, which therefore has to outlive the commit. Row 1 is {2.0f, 3.5f}.
  auto row = [&](size_t i) { return std::span<const float>(rows).subspan(2 * i, 2); };
  auto payload = [](size_t i) { return js((R"({"row":)" + std::to_string(i) + "}").c_str()); };
  auto apart = [&] {
    std::vector<TxOp<float>> ops;
    for (size_t i = 0; i < 3; ++i) ops.push_back(tx::InsertApart<float>{row(i), payload(i), {}});
    ops.push_back(tx::InsertApart<float>{row(3), payload(3), 40});
    ops.push_back(lnk(10, 40));
    return ops;
  };
  auto copied = [&] {
    std::vector<TxOp<float>> ops;
    for (size_t i = 0; i < 3; ++i) {
      ops.push_back(tx::Insert<float>{V(row(i).begin(), row(i).end()), payload(i)});
    }
    ops.push_back(tx::InsertWithId<float>{V(row(3).begin(), row(3).end()), payload(3), 40});
    ops.push_back(lnk(10, 40));
    return ops;
  };
  // The second store gets the same two starting nodes, so both logs hold the same operations from
  // their first record on.
  testing::TempDir other_dir;
  const std::string other = other_dir.file("db");
  auto db2 = open_at(other);
  ASSERT_TRUE(db2->insert_with_id(3, kV, Json()).ok());
  ASSERT_TRUE(db2->insert_with_id(9, kV, Json()).ok());

  const std::vector<uint64_t> want{10, 11, 12, 40};
  EXPECT_EQ(*db_->commit_ops(apart()), want);
  EXPECT_EQ(*db2->commit_ops(copied()), want);
  const float bad_row[2] = {1.0f, nan};
  // The two failing commits go to db_ alone. If either wrote to the log, the size comparison below
  // would fail.
  auto r = db_->commit_ops({tx::InsertApart<float>{bad_row, Json(), {}}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(
      r.error().message(),
      "非法向量 (Invalid vector): 向量包含 NaN 或 Infinity (Vector contains NaN or Infinity)");
  const float short_row[1] = {1.0f};
  EXPECT_EQ(db_->commit_ops({tx::InsertApart<float>{short_row, Json(), 41}}).error().message(),
            "向量维度不匹配 (Vector dimension mismatch): 期望 2，实际 1");

  // The logs differ only in the two batch ids of the transaction's markers.
  const auto log_a = read_file(path_ + ".wal");
  const auto log_b = read_file(other + ".wal");
  ASSERT_EQ(log_a.size(), log_b.size());
  size_t differing = 0;
  for (size_t i = 0; i < log_a.size(); ++i) differing += log_a[i] != log_b[i];
  // An upper bound of 2 * 12 = 24 bytes rather than an exact count, since some of the bytes may
  // happen to agree.
  EXPECT_LE(differing, 2u * (8 + 4));

  auto same_nodes = [&](Database<float>& a, Database<float>& b) {
    auto sa = a.store()->read();
    auto sb = b.store()->read();
    ASSERT_EQ(sa->node_count(), sb->node_count());
    for (uint64_t id : {3, 9, 10, 11, 12, 40}) {
      ASSERT_TRUE(sa->get_vector(id).has_value()) << id;
      const auto va = *sa->get_vector(id), vb = *sb->get_vector(id);
      // Comparing bits tells -0.0f from 0.0f, which a float comparison would call equal.
      EXPECT_TRUE(std::equal(va.begin(), va.end(), vb.begin(), vb.end(), [](float x, float y) {
        return std::bit_cast<uint32_t>(x) == std::bit_cast<uint32_t>(y);
      })) << id;
      EXPECT_TRUE(json_equal(*sa->get_payload(id), *sb->get_payload(id))) << id;
    }
    EXPECT_EQ(sa->get_edges(10).size(), 1u);
    EXPECT_EQ(sa->next_id(), sb->next_id());
  };
  same_nodes(*db_, *db2);
  EXPECT_EQ((*db_->store()->read()->get_vector(11))[1], 3.5f);
  // Both stores are closed first, so the second comparison sees what a reopen restores and not
  // what was in memory.
  db_.reset();
  db2.reset();
  auto a = open_at(path_);
  auto b = open_at(other);
  same_nodes(*a, *b);
}

}  // namespace transaction_test
}  // namespace
}  // namespace ruzorira
