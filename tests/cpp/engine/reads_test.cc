// Node reads, graph analytics and index maintenance through the database.

#include <gtest/gtest.h>

#include "engine/database.h"
#include "engine/engine_test_util.h"
#include "storage/memtable_test_util.h"
#include "testing/temp_dir.h"

namespace ruzorira {
namespace {
namespace reads_test {

using testing::js;
using testing::msg;
using testing::TempDir;

// Runs a small on-disk database through its public calls and checks what reads, graph walks and
// index upkeep give back. Tests on ReadsDb get their own two-dimensional store in a temporary
// directory, fill it with add and link, then compare whole results, so order counts as much as
// content. Checks on index internals go through store()->read(), a lock guard that is let go
// before the next write. Several tests close the database midway to pin which calls still answer
// afterwards. kV serves wherever the vector's values do not matter.
const std::vector<float> kV{1, 0};

class ReadsDb : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = testing::open_test_db(dir_.file("db"), testing::db_config(2));
    ASSERT_NE(db_, nullptr);
  }
  // A failed ASSERT in this helper or in link leaves only the helper: the failure is recorded, but
  // the calling test runs on.
  void add(uint64_t id, const char* payload = "{}") {
    ASSERT_TRUE(db_->insert_with_id(id, kV, js(payload)).ok());
  }
  void link(uint64_t a, uint64_t b, const std::string& label = "", float w = 1.0f) {
    ASSERT_TRUE(db_->link(a, b, label, w).ok());
  }
  // Declared before db_, so it is destroyed after it: the database lets go of its files while the
  // directory still exists.
  TempDir dir_;
  std::unique_ptr<Database<float>> db_;
};

// ---- node reads ------------------------------------------------------------------

TEST_F(ReadsDb, MissingAndDeletedIds) {
  add(1, "{\"x\":1}");
  add(2, "null");
  ASSERT_TRUE(db_->remove(1).ok());
  // Id 0 and id 5 were never inserted and id 1 was removed; the four reads must treat them alike,
  // as absent and not as an error.
  for (uint64_t id : {0ull, 1ull, 5ull}) {
    EXPECT_FALSE(db_->get(id).has_value()) << id;
    EXPECT_FALSE(db_->get_payload(id).has_value()) << id;
    EXPECT_TRUE(db_->get_edges(id).empty()) << id;
    EXPECT_TRUE(db_->get_incoming_edges(id, std::nullopt).empty()) << id;
  }
  // A null payload is a present value.
  ASSERT_TRUE(db_->get_payload(2).has_value());
  EXPECT_TRUE(db_->get_payload(2)->is_null());
  EXPECT_EQ(db_->all_node_ids(), std::vector<uint64_t>{2});
}

TEST_F(ReadsDb, GetCopiesVectorPayloadAndEdgesInLinkOrder) {
  add(1, "{\"n\":\"a\"}");
  add(7);
  add(3);
  link(1, 7, "x", 0.5f);
  link(1, 3, "y", 2.0f);
  link(1, 7, "x", 4.0f);  // re-link: new weight, same place
  auto node = db_->get(1);
  ASSERT_TRUE(node.has_value());
  EXPECT_EQ(node->id, 1u);
  EXPECT_EQ(node->vector, kV);
  EXPECT_EQ(node->payload, js("{\"n\":\"a\"}"));
  // Edges keep the order of their first link, so 7 stays ahead of 3 although its id is higher. The
  // re-link overwrites 0.5 with 4.0 and adds no third edge.
  const std::vector<Edge> want{{7, "x", 4.0f}, {3, "y", 2.0f}};
  EXPECT_EQ(node->edges, want);
  EXPECT_EQ(db_->get_edges(1), want);
}

TEST_F(ReadsDb, IncomingEdgesSortedBySourceThenLabel) {
  for (uint64_t id : {1, 2, 9}) add(id);
  link(9, 1, "b", 1.0f);
  link(2, 1, "x", 2.0f);
  link(9, 1, "a", 3.0f);
  // The links were made in the order 9 "b", 2 "x", 9 "a", so this order can come only from
  // sorting: source 2 first, then source 9 by label.
  const std::vector<IncomingEdge> all{{2, 1, "x", 2.0f}, {9, 1, "a", 3.0f}, {9, 1, "b", 1.0f}};
  EXPECT_EQ(db_->get_incoming_edges(1, std::nullopt), all);
  EXPECT_EQ(db_->get_incoming_edges(1, "a"), (std::vector<IncomingEdge>{all[1]}));
  // A label filter matches exactly: case counts, and an empty string asks for edges with an empty
  // label. Only nullopt means no filter.
  EXPECT_TRUE(db_->get_incoming_edges(1, "A").empty());
  EXPECT_TRUE(db_->get_incoming_edges(1, "").empty());
}

TEST_F(ReadsDb, ReadsAnswerAfterClose) {
  add(1);
  add(2);
  link(1, 2);
  ASSERT_TRUE(db_->close().ok());
  EXPECT_TRUE(db_->get(1).has_value());
  EXPECT_TRUE(db_->get_payload(1).has_value());
  EXPECT_EQ(db_->get_edges(1).size(), 1u);
  EXPECT_EQ(db_->get_incoming_edges(2, std::nullopt).size(), 1u);
  auto ids = db_->all_node_ids();
  // Sorted here so that the test does not depend on the order in which ids are listed.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(db_->neighbors(1, 1, std::nullopt), std::vector<uint64_t>{2});
}

TEST_F(ReadsDb, CountAndMembershipFollowWritesAndSurviveClose) {
  EXPECT_EQ(db_->node_count(), 0u);
  add(1);
  add(5);
  ASSERT_TRUE(db_->remove(1).ok());
  EXPECT_EQ(db_->node_count(), 1u);
  EXPECT_FALSE(db_->contains(1));
  EXPECT_TRUE(db_->contains(5));
  EXPECT_FALSE(db_->contains(0));
  EXPECT_EQ(db_->dim(), 2u);
  ASSERT_TRUE(db_->close().ok());
  EXPECT_EQ(db_->node_count(), 1u);
  EXPECT_TRUE(db_->contains(5));
}

// ---- graph analytics -------------------------------------------------------------

TEST_F(ReadsDb, NeighborsByHopsThenId) {
  for (uint64_t id : {1, 2, 3, 4, 5, 6}) add(id);
  link(1, 2);
  link(2, 3);
  link(3, 1);  // cycle back to the start
  link(1, 5, "far");
  link(5, 4);
  link(2, 4);  // 4 at two hops by two roads
  link(4, 6);
  using Ids = std::vector<uint64_t>;
  // An absent label list follows every edge, while an empty list follows none. From 1 the first
  // hop gives 2 and 5, the second 3 and 4, the third 6. Node 4 is listed once, and the start is
  // left out although 3 links back to it. With only "far" allowed the walk stops at 5, whose own
  // edge has an empty label.
  struct Case {
    uint64_t id, depth;
    std::optional<std::vector<std::string>> labels;
    Ids want;
  } cases[] = {
      {1, 5, std::nullopt, Ids{2, 5, 3, 4, 6}},
      {1, 1, std::nullopt, Ids{2, 5}},
      {1, 0, std::nullopt, Ids{}},
      {99, 3, std::nullopt, Ids{}},
      {1, 3, std::vector<std::string>{}, Ids{}},
      {1, 3, std::vector<std::string>{"far"}, Ids{5}},
      {6, 3, std::nullopt, Ids{}},  // outgoing edges only
  };
  for (const Case& c : cases) {
    EXPECT_EQ(db_->neighbors(c.id, c.depth, c.labels), c.want) << c.id << " " << c.depth;
  }
}

TEST_F(ReadsDb, ReachableErrorsAndPaths) {
  for (uint64_t id : {1, 2, 3}) add(id);
  link(1, 2, "e");
  link(2, 3, "e");
  ReachabilityConfig cfg;
  // This config is wrong twice, in its depths and in its zero budget, so the message shows that
  // the depths are checked first. Used again with the unknown node 42, it shows that the start
  // node is checked before the config.
  cfg.min_depth = 2;
  cfg.max_depth = 1;
  cfg.max_visited_nodes = 0;
  EXPECT_EQ(msg(db_->reachable(1, cfg)),
            "无效输入 (Invalid input): Reachability min_depth 不能大于 max_depth");
  EXPECT_EQ(msg(db_->reachable(42, cfg)), "节点不存在 (Node not found): 42");
  cfg = ReachabilityConfig{};
  cfg.max_depth = 2;
  auto r = db_->reachable(1, cfg);
  ASSERT_TRUE(r.ok()) << msg(r);
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[1].path, (std::vector<uint64_t>{1, 2, 3}));
  // The walk touches nodes 1, 2 and 3, so a budget of 2 fails the whole call instead of returning
  // a shortened list.
  cfg.max_visited_nodes = 2;
  EXPECT_EQ(msg(db_->reachable(1, cfg)),
            "查询执行错误 (Query execution error): Reachability 超过最大访问节点预算 2");
  ASSERT_TRUE(db_->close().ok());
  // Unlike neighbors, reachable is refused once the database is closed.
  EXPECT_EQ(msg(db_->reachable(1, ReachabilityConfig{})), "数据库已关闭 (Database closed)");
}

TEST_F(ReadsDb, LeidenOnEmptyAndSingletons) {
  auto empty = db_->leiden_cluster(3, 15, true);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->communities.empty());
  EXPECT_TRUE(empty->centroids.empty());
  EXPECT_EQ(empty->num_clusters, 0u);
  for (uint64_t id : {1, 2, 3}) add(id);
  link(1, 2);
  link(2, 3);
  // With 0 as the second argument the linked nodes stay in groups of one, and a minimum size of 3
  // drops them all.
  auto none = db_->leiden_cluster(3, 0, true);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->num_clusters, 0u);
  // A minimum of 0 behaves like 1: both keep the three single-node groups and make no empty ones.
  for (uint64_t min : {0, 1}) {
    auto singles = db_->leiden_cluster(min, 0, false);
    ASSERT_TRUE(singles.ok());
    EXPECT_EQ(singles->num_clusters, 3u);
    EXPECT_TRUE(singles->centroids.empty());
    for (const auto& c : singles->communities) EXPECT_EQ(c.size(), 1u);
  }
}

TEST_F(ReadsDb, LeidenCommunitiesWithCentroids) {
  ASSERT_TRUE(db_->insert_with_id(1, std::vector<float>{1, 0}, js("{}")).ok());
  ASSERT_TRUE(db_->insert_with_id(2, std::vector<float>{3, 0}, js("{}")).ok());
  ASSERT_TRUE(db_->insert_with_id(3, std::vector<float>{0, 2}, js("{}")).ok());
  ASSERT_TRUE(db_->insert_with_id(4, std::vector<float>{0, 4}, js("{}")).ok());
  // Two pairs joined in both directions, with no edge between the pairs, leave a single sensible
  // split: {1, 2} and {3, 4}.
  link(1, 2, "", 5.0f);
  link(2, 1, "", 5.0f);
  link(3, 4, "", 5.0f);
  link(4, 3, "", 5.0f);
  auto r = db_->leiden_cluster(2, 15, true);
  ASSERT_TRUE(r.ok()) << msg(r);
  ASSERT_EQ(r->num_clusters, 2u);
  ASSERT_EQ(r->centroids.size(), 2u);
  EXPECT_EQ(r->centroids.begin()->first, 1u);
  // Centroids are keyed by cluster number from 1, while communities is indexed from 0, hence n -
  // 1.
  for (uint32_t n = 1; n <= 2; ++n) {
    const auto& members = r->communities[n - 1];
    ASSERT_EQ(members.size(), 2u);
    // Either pair may come first, so the expected mean is picked by the first member. The centroid
    // is the plain average, not normalised: (1 + 3) / 2 = 2 for nodes 1 and 2, and (2 + 4) / 2 = 3
    // for nodes 3 and 4.
    const std::vector<float> want =
        members[0] == 1 ? std::vector<float>{2, 0} : std::vector<float>{0, 3};
    EXPECT_EQ(r->centroids.at(n), want);
  }
}

// ---- index maintenance -------------------------------------------------------------

TEST_F(ReadsDb, PropertyIndexKeys) {
  add(1, "{\"name\":\"Alice\"}");
  // An explicit null is indexed under the key null. Node 3 lacks the field and node 4 is not an
  // object, so neither may turn up in the null lookup.
  add(2, "{\"name\":null}");
  add(3, "{\"other\":1}");
  add(4, "[1,2]");
  db_->create_index("name");
  auto store = db_->store()->read();
  EXPECT_TRUE(store->is_indexed("name"));
  EXPECT_EQ(store->find_by_property_index("name", js("\"Alice\"")), std::vector<uint64_t>{1});
  EXPECT_EQ(store->find_by_property_index("name", js("null")), std::vector<uint64_t>{2});
}

TEST_F(ReadsDb, CreateIndexTwiceKeepsMapAndDropUnknown) {
  add(1, "{\"k\":1}");
  db_->create_index("k");
  // Creating the index again must not list node 1 twice, and dropping an unknown field must leave
  // this index alone.
  db_->create_index("k");
  db_->drop_index("never");
  {
    auto store = db_->store()->read();
    EXPECT_EQ(store->find_by_property_index("k", js("1")), std::vector<uint64_t>{1});
  }
  db_->drop_index("k");
  EXPECT_FALSE(db_->store()->read()->is_indexed("k"));
}

TEST(IndexRestart, PropertyIndexIsEmptyAfterReopen) {
  TempDir dir;
  {
    auto db = testing::open_test_db(dir.file("db"), testing::db_config(2));
    ASSERT_TRUE(db->insert_with_id(1, kV, js("{\"k\":1}")).ok());
    db->create_index("k");
    ASSERT_TRUE(db->close().ok());
  }
  auto db = testing::open_test_db(dir.file("db"), testing::db_config(2));
  // A property index lives only in memory: the node is saved, but the index has to be created
  // again after each open.
  EXPECT_TRUE(db->store()->read()->indexed_fields().empty());
}

TEST_F(ReadsDb, TextIndexWrites) {
  add(1);
  // Indexing text for an unknown node reports success yet stores nothing, as the single document
  // length and the missing keyword show below.
  EXPECT_TRUE(db_->index_text(9, "ignored words").ok());
  EXPECT_TRUE(db_->index_keyword(9, "ignored").ok());
  ASSERT_TRUE(db_->index_text(1, "hello world").ok());
  ASSERT_TRUE(db_->index_keyword(1, "Rust").ok());
  {
    auto store = db_->store()->read();
    EXPECT_EQ(store->text_index().doc_lengths().size(), 1u);
    // Keywords are stored in lower case, so "Rust" is found as "rust".
    EXPECT_TRUE(store->text_index().keywords().contains("rust"));
    EXPECT_FALSE(store->text_index().keywords().contains("ignored"));
    // Keyword recall sees it only after the build.
    EXPECT_TRUE(store->text_index().ac_patterns().empty());
  }
  ASSERT_TRUE(db_->build_text_index().ok());
  EXPECT_EQ(db_->store()->read()->text_index().ac_patterns(), std::vector<std::string>{"rust"});
  ASSERT_TRUE(db_->close().ok());
  EXPECT_EQ(msg(db_->index_keyword(1, "x")), "数据库已关闭 (Database closed)");
  EXPECT_EQ(msg(db_->build_text_index()), "数据库已关闭 (Database closed)");
  // index_text still succeeds after close, where the keyword and build calls are refused.
  EXPECT_TRUE(db_->index_text(1, "after close").ok());
}

// Text written to a store opened without its text index lands on the saved one.
TEST(IndexRestart, TextAddedWithoutLoadedIndexKeepsSavedIndex) {
  TempDir dir;
  {
    auto db = testing::open_test_db(dir.file("db"), testing::db_config(2));
    ASSERT_TRUE(db->insert_with_id(1, kV, js("{}")).ok());
    ASSERT_TRUE(db->insert_with_id(2, kV, js("{}")).ok());
    ASSERT_TRUE(db->index_keyword(1, "first").ok());
    ASSERT_TRUE(db->close().ok());
  }
  {
    auto db = testing::open_test_db(dir.file("db"), testing::db_config(2));
    ASSERT_TRUE(db->index_keyword(2, "second").ok());
    ASSERT_TRUE(db->close().ok());
  }
  // Only this third open loads the saved text index, so both keywords must come from disk. Finding
  // "first" shows that the second close added to the saved index and did not replace it.
  OpenConfig c = testing::db_config(2);
  c.load_text_index = true;
  auto db = testing::open_test_db(dir.file("db"), c);
  auto store = db->store()->read();
  EXPECT_TRUE(store->text_index().keywords().contains("first"));
  EXPECT_TRUE(store->text_index().keywords().contains("second"));
}

// Tries the three text index writes from inside a search and keeps their messages, since a hook
// has no return value through which to report them.
class WriteFromHook : public SearchHook {
 public:
  explicit WriteFromHook(Database<float>& db) : db_(db) {}
  void on_post_search(std::vector<SearchHit>&, HookContext&) override {
    errors.push_back(msg(db_.index_text(1, "x")));
    errors.push_back(msg(db_.index_keyword(1, "x")));
    errors.push_back(msg(db_.build_text_index()));
  }
  std::vector<std::string> errors;

 private:
  Database<float>& db_;
};

TEST_F(ReadsDb, TextIndexWritesRefusedInsideHook) {
  add(1);
  // The test keeps its own shared pointer so that it can read the messages after the search.
  auto hook = std::make_shared<WriteFromHook>(*db_);
  db_->set_hook(hook);
  ASSERT_TRUE(db_->search_hybrid(std::nullopt, kV, SearchConfig::simple(1)).ok());
  const std::string refused =
      "无效输入 (Invalid input): Hook 在检索读锁内禁止重入同一线程的数据库写操作";
  // The search holds the read lock on this thread, so a write waiting for the lock would wait for
  // itself; each call is refused instead. Exactly three entries also show that the hook ran once.
  EXPECT_EQ(hook->errors, (std::vector<std::string>{refused, refused, refused}));
}

}  // namespace reads_test
}  // namespace
}  // namespace ruzorira
