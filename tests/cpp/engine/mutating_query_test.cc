// OQL write statements through the engine: one transaction per statement, nothing
// changed on failure, the row limit refused as a whole.

#include <filesystem>

#include <gtest/gtest.h>

#include "engine/database.h"
#include "storage/memtable_test_util.h"
#include "testing/temp_dir.h"

namespace ruzorira {
namespace {
namespace mutating_query_test {

using testing::js;

class MutatingQuery : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("db");
    OpenConfig cfg;
    cfg.dim = 2;
    db_ = std::move(Database<float>::open_with_config(path_, cfg, default_fs())).value();
  }
  MutationResult mut(const std::string& text) {
    auto r = db_->oql_mut(text);
    EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error().message());
    return r.ok() ? *r : MutationResult{};
  }
  std::string payload(uint64_t id) {
    auto store = read_or_recover(*db_->store());
    const Json* p = store->get_payload(id);
    return p ? to_compact_json(*p).value() : "<none>";
  }
  uint64_t wal_size() const { return std::filesystem::file_size(path_ + ".wal"); }
  uint64_t nodes() { return read_or_recover(*db_->store())->node_count(); }
  uint64_t edges() { return read_or_recover(*db_->store())->edge_count(); }

  testing::TempDir dir_;
  std::string path_;
  std::unique_ptr<Database<float>> db_;
};

TEST_F(MutatingQuery, CreateNodesAndEdges) {
  MutationResult r = mut("CREATE (a {name: \"Alice\", age: 30})");
  EXPECT_EQ(r.affected, 1u);
  EXPECT_EQ(r.created_ids, std::vector<uint64_t>{1});
  {
    auto store = read_or_recover(*db_->store());
    const auto v = *store->get_vector(1);
    EXPECT_EQ(std::vector<float>(v.begin(), v.end()), (std::vector<float>{0, 0}));
  }
  EXPECT_EQ(payload(1), R"({"age":30,"name":"Alice"})");
  r = mut("CREATE (x {n: 1})-[:knows]->(y {n: 2})");
  EXPECT_EQ(r.affected, 3u);
  EXPECT_EQ(r.created_ids, (std::vector<uint64_t>{2, 3}));
  {
    auto store = read_or_recover(*db_->store());
    ASSERT_EQ(store->get_edges(2).size(), 1u);
    EXPECT_EQ(store->get_edges(2)[0].target_id, 3u);
    EXPECT_EQ(store->get_edges(2)[0].label, "knows");
    EXPECT_EQ(store->get_edges(2)[0].weight, 1.0f);
  }
  // A matched variable links the matched node; only the first row binds.
  r = mut("MATCH (a {name: \"Alice\"}) CREATE (a)-[:likes]->(b {n: 9})");
  EXPECT_EQ(r.affected, 2u);
  EXPECT_EQ(r.created_ids, std::vector<uint64_t>{4});
  EXPECT_EQ(read_or_recover(*db_->store())->get_edges(1)[0].target_id, 4u);
  // No matching row: the variable is created as well.
  r = mut("MATCH (a {name: \"Nobody\"}) CREATE (a)-[:likes]->(b)");
  EXPECT_EQ(r.affected, 3u);
  EXPECT_EQ(r.created_ids, (std::vector<uint64_t>{5, 6}));
  EXPECT_EQ(payload(5), "{}");
}

TEST_F(MutatingQuery, SetBuildsOnEarlierAssignments) {
  mut("CREATE (a {name: \"Alice\", age: 30})");
  MutationResult r = mut("MATCH (a {name: \"Alice\"}) SET a.age == 31, a.city == \"Oslo\"");
  EXPECT_EQ(r.affected, 2u);
  EXPECT_TRUE(r.created_ids.empty());
  EXPECT_EQ(payload(1), R"({"age":31,"city":"Oslo","name":"Alice"})");
  // A payload that is not an object stays as it is and still counts.
  ASSERT_TRUE(db_->insert_with_id(7, std::vector<float>{1, 0}, js("[1]")).ok());
  r = mut("MATCH (a {id: 7}) SET a.x == 1");
  EXPECT_EQ(r.affected, 1u);
  EXPECT_EQ(payload(7), "[1]");
  // Nothing matched: nothing logged.
  const uint64_t before = wal_size();
  r = mut("MATCH (a {name: \"Nobody\"}) SET a.x == 1");
  EXPECT_EQ(r.affected, 0u);
  EXPECT_EQ(wal_size(), before);
}

TEST_F(MutatingQuery, DeleteAndDetachDelete) {
  mut("CREATE (a {k: 1})-[:x]->(b {k: 1})");
  mut("CREATE (c {k: 2})-[:x]->(d {k: 2})");
  MutationResult r = mut("MATCH (a)-[:x]->(b) WHERE a.k == 1 DETACH DELETE b, a");
  EXPECT_EQ(r.affected, 2u);
  EXPECT_EQ(nodes(), 2u);
  EXPECT_EQ(edges(), 1u);
  r = mut("MATCH (a)-[:x]->(b) DELETE a, b");
  EXPECT_EQ(r.affected, 2u);
  EXPECT_EQ(nodes(), 0u);
  EXPECT_EQ(edges(), 0u);
  // A node reached through several rows is deleted once.
  mut("CREATE (h {k: 3})-[:x]->(l1 {k: 4})");
  mut("MATCH (h {k: 3}) CREATE (h)-[:x]->(l2 {k: 5})");
  r = mut("MATCH (h {k: 3})-[:x]->(l) DELETE h");
  EXPECT_EQ(r.affected, 1u);
  EXPECT_EQ(nodes(), 2u);
}

TEST_F(MutatingQuery, FailuresChangeNothing) {
  mut("CREATE (a {k: 1})");
  const uint64_t before = wal_size();
  struct C {
    std::string text;
    const char* message;
  };
  const std::vector<C> cases = {
      {"SET a.x == 1",
       "查询解析错误 (Query parse error): SET/DELETE requires a preceding MATCH clause"},
      {"MATCH (a) SET", nullptr},
      // The nodes pass, the edge's label is too long: the commit refuses all of it.
      {"CREATE (a {k: 2})-[:" + std::string(70000, 'x') + "]->(b)", nullptr},
  };
  for (const C& c : cases) {
    auto r = db_->oql_mut(c.text);
    ASSERT_FALSE(r.ok()) << c.text.substr(0, 40);
    if (c.message) {
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
  EXPECT_EQ(nodes(), 1u);
  EXPECT_EQ(wal_size(), before);
  // A read query is not run.
  MutationResult r = mut("MATCH (a) RETURN a");
  EXPECT_EQ(r.affected, 0u);
  EXPECT_TRUE(r.created_ids.empty());
}

TEST_F(MutatingQuery, MatchBeyondTheRowLimitIsRefused) {
  std::vector<TxOp<float>> ops;
  for (int i = 0; i < 5001; ++i) ops.push_back(tx::Insert<float>{{1, 0}, js(R"({"k":1})")});
  ASSERT_TRUE(db_->commit_ops(std::move(ops)).ok());
  const uint64_t before = wal_size();
  for (const char* text : {"MATCH (a {k: 1}) SET a.k == 2", "MATCH (a {k: 1}) DELETE a"}) {
    auto r = db_->oql_mut(text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(),
              "查询执行错误 (Query execution error): 写语句匹配的行数超过 5000，未做任何修改 "
              "(Statement matched more than 5000 rows; nothing was changed)");
  }
  EXPECT_EQ(wal_size(), before);
  EXPECT_EQ(nodes(), 5001u);
  // Exactly 5000 rows are fine.
  ASSERT_TRUE(db_->remove(1).ok());
  EXPECT_EQ(mut("MATCH (a {k: 1}) SET a.k == 2").affected, 5000u);
}

TEST_F(MutatingQuery, ClosedDatabase) {
  ASSERT_TRUE(db_->close().ok());
  auto r = db_->oql_mut("not even a statement");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), OrvaneError::database_closed());
  auto q = db_->oql("not even a query");
  ASSERT_FALSE(q.ok());
  EXPECT_EQ(q.error(), OrvaneError::database_closed());
}

// The read path sees what a statement committed; a write statement is a parse error
// there, and an execution error keeps its kind.
TEST_F(MutatingQuery, ReadQueries) {
  mut(R"(CREATE (a {name: "A"})-[:r]->(b {name: "B"}))");
  auto rows = db_->oql("MATCH (x)-[:r]->(y) RETURN x, y");
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().at("x").id, 1u);
  EXPECT_EQ(rows->front().at("x").edges.size(), 1u);
  EXPECT_EQ(to_compact_json(rows->front().at("y").payload).value(), R"({"name":"B"})");

  auto w = db_->oql("MATCH (x) DELETE x");
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().kind(), ErrorKind::QueryParse);
  EXPECT_EQ(nodes(), 2u);

  // A complete graph on ten more nodes runs a long path pattern out of its step budget.
  std::vector<TxOp<float>> ops;
  for (int i = 0; i < 10; ++i) ops.push_back(tx::Insert<float>{{1, 0}, js("{}")});
  for (uint64_t a = 3; a <= 12; ++a)
    for (uint64_t b = 3; b <= 12; ++b)
      if (a != b) ops.push_back(tx::Link{a, b, "r", 1.0f});
  ASSERT_TRUE(db_->commit_ops(std::move(ops)).ok());
  auto e = db_->oql("MATCH (x)-[*1..10]->(y) WHERE y.none == 1 RETURN y");
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().kind(), ErrorKind::QueryExecution);
}

}  // namespace mutating_query_test
}  // namespace
}  // namespace ruzorira
