// Pipeline searches and the search state, exact and graph-first search through the
// database.

#include <atomic>
#include <cmath>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/batch_pool.h"
#include "engine/database.h"
#include "engine/engine_test_util.h"
#include "graph/constrained.h"
#include "storage/memtable_test_util.h"
#include "testing/temp_dir.h"

namespace ruzorira {
namespace {
namespace search_test {

using testing::hit_ids;
using testing::js;
using testing::msg;
using testing::TempDir;

constexpr const char* kClosed = "数据库已关闭 (Database closed)";
constexpr const char* kReentry =
    "无效输入 (Invalid input): 检索状态已被当前线程持有，禁止在 Hook 内重入 refractory 检索或 "
    "clear_search_state (Search state already held by this thread)";

SearchConfig refractory(uint64_t k) {
  SearchConfig c = SearchConfig::simple(k);
  c.enable_refractory_fatigue = true;
  return c;
}

class SearchDb : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = testing::open_test_db(dir_.file("db"), testing::db_config(3));
    ASSERT_NE(db_, nullptr);
    for (const auto& v : vecs_) ASSERT_TRUE(db_->insert(v, js("{}")).ok());
  }
  TempDir dir_;
  std::unique_ptr<Database<float>> db_;
  const std::vector<std::vector<float>> vecs_{{1, 0, 0}, {0, 1, 0}, {1, 1, 0}, {0, 0, 1}};
  const std::vector<float> q_{1, 0, 0};
};

// A hook that runs a callback once in on_pre_search.
class CallbackHook : public SearchHook {
 public:
  explicit CallbackHook(std::function<void()> f) : f_(std::move(f)) {}
  void on_pre_search(std::vector<float>&, SearchConfig&, HookContext&) override {
    if (!done_.exchange(true)) f_();
  }

 private:
  std::function<void()> f_;
  std::atomic<bool> done_{false};
};

TEST_F(SearchDb, HybridSearchAndContext) {
  auto hits = db_->search_hybrid(std::nullopt, q_, SearchConfig::simple(2));
  ASSERT_TRUE(hits.ok()) << msg(hits);
  ASSERT_FALSE(hits->empty());
  EXPECT_EQ(hits->front().id, 1u);
  HookContext ctx;
  auto with = db_->search_with_context(std::nullopt, q_, SearchConfig::simple(2), ctx);
  ASSERT_TRUE(with.ok());
  EXPECT_EQ(hit_ids(*with), hit_ids(*hits));
  EXPECT_FALSE(ctx.timings().empty());
}

TEST_F(SearchDb, ClosedDatabase) {
  ASSERT_TRUE(db_->close().ok());
  EXPECT_EQ(msg(db_->search_hybrid(std::nullopt, q_, SearchConfig::simple(2))), kClosed);
  EXPECT_EQ(msg(db_->search_exact(q_, 2)), kClosed);
  const uint64_t anchors[] = {1};
  EXPECT_EQ(msg(db_->search_graph_first(q_, anchors, 1, 1)), kClosed);
  // Clearing the state needs no open database.
  EXPECT_TRUE(db_->clear_search_state().ok());
}

TEST_F(SearchDb, ClearSearchStateEmptiesFatigueSet) {
  EXPECT_TRUE(db_->clear_search_state().ok());  // empty set
  {
    auto store = db_->store()->read();
    auto set = store->search_state().write();
    set->emplace(1, 1);
    set->emplace(2, 1);
  }
  EXPECT_TRUE(db_->clear_search_state().ok());
  auto store = db_->store()->read();
  EXPECT_TRUE(store->search_state().read()->empty());
}

// A hook inside a refractory search may not take the search state again on its own
// thread (the mutex is not re-entrant); other searches from the hook still work.
TEST_F(SearchDb, ReentryFromHookIsRefused) {
  std::string nested_refractory, nested_clear, nested_plain;
  db_->set_hook(std::make_shared<CallbackHook>([&] {
    nested_refractory = msg(db_->search_hybrid(std::nullopt, q_, refractory(1)));
    nested_clear = msg(db_->clear_search_state());
    nested_plain = msg(db_->search_hybrid(std::nullopt, q_, SearchConfig::simple(1)));
  }));
  auto outer = db_->search_hybrid(std::nullopt, q_, refractory(2));
  ASSERT_TRUE(outer.ok()) << msg(outer);
  EXPECT_EQ(nested_refractory, kReentry);
  EXPECT_EQ(nested_clear, kReentry);
  EXPECT_EQ(nested_plain, "ok");
  // The state is free again afterwards.
  EXPECT_TRUE(db_->clear_search_state().ok());
  EXPECT_TRUE(db_->search_hybrid(std::nullopt, q_, refractory(1)).ok());
}

// A batch started from a refractory search's hook runs its queries on pool threads
// for the thread that holds the state: their hooks are refused the state as that
// thread is, instead of waiting for it while it waits for them.
TEST_F(SearchDb, BatchInsideRefractoryHookRefusesStateOnPoolThreads) {
  if (batch::pool_threads() < 2) GTEST_SKIP() << "the batch pool has no worker thread";
  const std::thread::id outer_thread = std::this_thread::get_id();
  std::promise<void> pool_hook_p;
  std::shared_future<void> pool_hook = pool_hook_p.get_future().share();
  std::mutex mu;
  std::vector<std::string> pool_messages;
  std::string batch_message;
  class Nesting : public SearchHook {
   public:
    explicit Nesting(std::function<void()> f) : f_(std::move(f)) {}
    void on_pre_search(std::vector<float>&, SearchConfig&, HookContext&) override { f_(); }

   private:
    std::function<void()> f_;
  };
  int outer_calls = 0;  // on the outer thread only
  db_->set_hook(std::make_shared<Nesting>([&] {
    if (std::this_thread::get_id() == outer_thread) {
      const int call = ++outer_calls;
      if (call == 1) {  // the refractory search: a batch of plain ones
        const std::vector<std::vector<float>> qs(8, q_);
        batch_message = msg(db_->search_batch(qs, SearchConfig::simple(1), 2));
      } else if (call > 2) {  // past query 0: leaves the next queries to the pool
        pool_hook.wait();
      }
      return;
    }
    std::string refractory_msg = msg(db_->search_hybrid(std::nullopt, q_, refractory(1)));
    std::string clear_msg = msg(db_->clear_search_state());
    std::lock_guard<std::mutex> lock(mu);
    pool_messages.push_back(refractory_msg);
    pool_messages.push_back(clear_msg);
    if (pool_messages.size() == 2) pool_hook_p.set_value();
  }));
  auto outer = db_->search_hybrid(std::nullopt, q_, refractory(2));
  ASSERT_TRUE(outer.ok()) << msg(outer);
  EXPECT_EQ(batch_message, "ok");
  ASSERT_FALSE(pool_messages.empty());
  for (const std::string& m : pool_messages) EXPECT_EQ(m, kReentry);
  // Outside any search, pool threads hold nothing.
  db_->set_hook(std::make_shared<NoopHook>());
  EXPECT_TRUE(db_->search_hybrid(std::nullopt, q_, refractory(1)).ok());
  EXPECT_TRUE(db_->clear_search_state().ok());
}

// While one refractory search is held inside its hook, a second one waits and a plain
// search does not.
TEST_F(SearchDb, RefractorySearchesAreSerialised) {
  std::promise<void> entered_p, release_p;
  std::shared_future<void> release = release_p.get_future().share();
  std::atomic<int> hook_calls{0};
  class Blocking : public SearchHook {
   public:
    Blocking(std::atomic<int>& calls, std::promise<void>& entered, std::shared_future<void> r)
        : calls_(calls), entered_(entered), release_(std::move(r)) {}
    void on_pre_search(std::vector<float>&, SearchConfig& c, HookContext&) override {
      if (!c.enable_refractory_fatigue) return;
      if (calls_.fetch_add(1) == 0) {
        entered_.set_value();
        release_.wait();
      }
    }

   private:
    std::atomic<int>& calls_;
    std::promise<void>& entered_;
    std::shared_future<void> release_;
  };
  db_->set_hook(std::make_shared<Blocking>(hook_calls, entered_p, release));
  std::thread first([&] { EXPECT_TRUE(db_->search_hybrid(std::nullopt, q_, refractory(1)).ok()); });
  entered_p.get_future().wait();
  std::atomic<bool> second_done{false}, clear_done{false};
  std::thread second([&] {
    EXPECT_TRUE(db_->search_hybrid(std::nullopt, q_, refractory(1)).ok());
    second_done = true;
  });
  std::thread clear([&] {
    EXPECT_TRUE(db_->clear_search_state().ok());
    clear_done = true;
  });
  // A plain search runs to its end while the refractory one is held.
  EXPECT_TRUE(db_->search_hybrid(std::nullopt, q_, SearchConfig::simple(1)).ok());
  EXPECT_EQ(hook_calls.load(), 1);
  EXPECT_FALSE(second_done.load());
  EXPECT_FALSE(clear_done.load());
  release_p.set_value();
  first.join();
  second.join();
  clear.join();
  EXPECT_EQ(hook_calls.load(), 2);
}

// ---- exact search --------------------------------------------------------------

TEST_F(SearchDb, ExactSearchOrderAndDeletes) {
  ASSERT_TRUE(db_->insert_with_id(10, std::vector<float>{2, 0, 0}, js("{\"a\":1}")).ok());
  ASSERT_TRUE(db_->remove(4).ok());
  auto hits = db_->search_exact(q_, 100);
  ASSERT_TRUE(hits.ok()) << msg(hits);
  // 1 and 10 tie at 1.0: lower id first; the deleted node 4 is absent.
  EXPECT_EQ(hit_ids(*hits), (std::vector<uint64_t>{1, 10, 3, 2}));
  EXPECT_EQ((*hits)[1].payload, js("{\"a\":1}"));
  EXPECT_EQ(hit_ids(*db_->search_exact(q_, 1)), std::vector<uint64_t>{1});
}

TEST_F(SearchDb, ExactSearchErrorsAndNaN) {
  EXPECT_EQ(msg(db_->search_exact(std::vector<float>{1, 0}, 0)),
            "向量维度不匹配 (Vector dimension mismatch): 期望 3，实际 2");
  EXPECT_EQ(msg(db_->search_exact(q_, 0)),
            "无效输入 (Invalid input): search_exact 的 top_k 必须大于 0");
  auto nan = db_->search_exact(std::vector<float>{std::nanf(""), 0, 0}, 3);
  ASSERT_TRUE(nan.ok());
  EXPECT_TRUE(nan->empty());
}

TEST(SearchExactEmpty, NoSlots) {
  TempDir dir;
  auto db = testing::open_test_db(dir.file("db"), testing::db_config(2));
  auto hits = db->search_exact(std::vector<float>{1, 0}, 5);
  ASSERT_TRUE(hits.ok());
  EXPECT_TRUE(hits->empty());
}

TEST(SearchExactU64, ScoresCountEqualBits) {
  TempDir dir;
  auto db = testing::open_test_db<uint64_t>(dir.file("db"), testing::db_config(2));
  ASSERT_TRUE(db->insert(std::vector<uint64_t>{0, 0}, js("{}")).ok());
  ASSERT_TRUE(db->insert(std::vector<uint64_t>{~0ull, 0}, js("{}")).ok());
  auto hits = db->search_exact(std::vector<uint64_t>{0, 0}, 5);
  ASSERT_TRUE(hits.ok());
  ASSERT_EQ(hits->size(), 2u);
  EXPECT_EQ((*hits)[0].score, 128.0f);
  EXPECT_EQ((*hits)[1].score, 64.0f);
}

// ---- graph-first search --------------------------------------------------------

TEST_F(SearchDb, GraphFirstRanksDistinctKnownAnchors) {
  const std::vector<uint64_t> anchors{4, 2, 3, 2, 99, 3};
  auto hits = db_->search_graph_first(q_, anchors, 10, 4);
  ASSERT_TRUE(hits.ok()) << msg(hits);
  EXPECT_EQ(hit_ids(*hits), (std::vector<uint64_t>{3, 2, 4}));
  EXPECT_EQ(hit_ids(*db_->search_graph_first(q_, anchors, 1, 4)), std::vector<uint64_t>{3});
  const std::vector<uint64_t> unknown{77, 78};
  auto none = db_->search_graph_first(q_, unknown, 3, 2);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST_F(SearchDb, GraphFirstErrors) {
  const std::vector<uint64_t> anchors{4, 2, 3, 2, 99, 3};  // 4 distinct
  struct Case {
    std::vector<float> q;
    std::vector<uint64_t> anchors;
    uint64_t top_k, budget;
    std::string error;
  } cases[] = {
      {{1, 0}, {}, 0, 0, "向量维度不匹配 (Vector dimension mismatch): 期望 3，实际 2"},
      {{1, 0, 0},
       {},
       0,
       5,
       "无效输入 (Invalid input): GraphFirst top_k 和 max_anchor_nodes 必须大于 0"},
      {{1, 0, 0},
       anchors,
       1,
       0,
       "无效输入 (Invalid input): GraphFirst top_k 和 max_anchor_nodes 必须大于 0"},
      {{1, 0, 0},
       anchors,
       1,
       3,
       "查询执行错误 (Query execution error): GraphFirst anchor 数量 4 超过预算 3"},
      {{1, 0, 0}, anchors, 1, 4, "ok"},
      {{1, 0, 0}, {}, 1, 1, "ok"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(msg(db_->search_graph_first(c.q, c.anchors, c.top_k, c.budget)), c.error)
        << c.top_k << " " << c.budget;
  }
}

// The total order puts a NaN (sign bit clear) above +inf and -0 below +0; equal
// scores go by id; no comparison is undefined.
TEST(GraphFirstOrder, TotalOrderSort) {
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<SearchHit> hits{{1, -0.0f, {}}, {2, 0.0f, {}}, {3, std::nanf(""), {}}, {4, inf, {}},
                              {5, -inf, {}},  {6, 0.0f, {}}, {7, -std::nanf(""), {}}};
  constrained::sort_hits_best_first(hits);
  EXPECT_EQ(hit_ids(hits), (std::vector<uint64_t>{3, 4, 2, 6, 1, 5, 7}));
}

}  // namespace search_test
}  // namespace
}  // namespace ruzorira
