// Batch search: same answers as one-by-one searches, checks in their order, the
// first error failing the whole batch, the hook taken at the start; the pool's
// sizing, names, stored failure and behaviour after fork().

#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <tbb/parallel_for.h>

#include "engine/batch_pool.h"
#include "engine/database.h"
#include "engine/engine_test_util.h"
#include "storage/memtable_test_util.h"
#include "testing/temp_dir.h"

namespace ruzorira {
namespace {
namespace batch_test {

using testing::js;
using testing::msg;
using testing::TempDir;

// Compares the answers of search_batch with a reference taken over the same rows: one
// search_hybrid call per query, or an earlier batch without a sink. Seeds become repeatable
// vectors through elem and vec; BatchTyped stores 200 of them for three element types, while
// BatchDb keeps five short rows for the error, sink and hook tests, whose call counts can be
// worked out by hand. CountingHook both counts searches and makes one chosen query fail inside its
// search. The worker-count and pool tests need no database and call the batch functions and
// PoolCell directly.
template <class T>
T elem(uint64_t seed) {
  if constexpr (std::is_same_v<T, uint64_t>) {
    return seed * 0x9E3779B97F4A7C15ull;
  } else {
    // The remainder is cast to a signed type before 100 is taken off, since an unsigned difference
    // would wrap below zero. Results lie in [-2, 2]: seed 1 gives 7919 % 201 = 80, then -20, then
    // -0.4. The values repeat every 201 seeds.
    const float x = static_cast<float>(static_cast<int64_t>(seed * 7919 % 201) - 100) / 50.0f;
    if constexpr (std::is_same_v<T, f16>) {
      return f32_to_f16(x);
    } else {
      return x;
    }
  }
}

// Element i uses seed * 31 + i + 1, so at dimension 8 neighbouring vectors share no element seed:
// vec(0) uses 1 to 8 and vec(1) uses 32 to 39. The + 1 keeps vec(0) from starting at seed 0, whose
// uint64_t element would be 0.
template <class T>
std::vector<T> vec(uint64_t seed, uint64_t dim) {
  std::vector<T> v(dim);
  for (uint64_t i = 0; i < dim; ++i) v[i] = elem<T>(seed * 31 + i + 1);
  return v;
}

// Rows carry g = i % 3, so the filter g = 1 used below matches 67 of the 200. A fatal failure in
// SetUp makes gtest skip the test body, which can therefore use db_ without checking it.
template <class T>
class BatchTyped : public ::testing::Test {
 protected:
  static constexpr uint64_t kDim = 8;
  void SetUp() override {
    db_ = testing::open_test_db<T>(dir_.file("db"), testing::db_config(kDim));
    ASSERT_NE(db_, nullptr);
    for (uint64_t i = 0; i < 200; ++i) {
      const std::string p = "{\"g\":" + std::to_string(i % 3) + "}";
      ASSERT_TRUE(db_->insert(vec<T>(i, kDim), js(p.c_str())).ok());
    }
  }
  // Declared before db_ so that it outlives it: members are destroyed in reverse order, and the
  // database must be gone before its directory object is.
  TempDir dir_;
  std::unique_ptr<Database<T>> db_;
};

using ElementTypes = ::testing::Types<float, f16, uint64_t>;
TYPED_TEST_SUITE(BatchTyped, ElementTypes);

// The 23 queries do not divide evenly among 4 workers and are fewer than the 64 asked for in the
// last round. Parallelism 0 leaves the number of workers to the engine. Both configurations go
// through all four settings, so the payload filter is tried on the parallel path too.
TYPED_TEST(BatchTyped, SameAsOneByOne) {
  std::vector<std::vector<TypeParam>> queries;
  for (uint64_t i = 0; i < 23; ++i) queries.push_back(vec<TypeParam>(1000 + i, this->kDim));
  SearchConfig filtered = SearchConfig::simple(5);
  filtered.payload_filter = Filter::from_json(js("{\"g\":1}")).value();
  for (const SearchConfig& cfg : {SearchConfig::simple(5), filtered}) {
    for (uint64_t parallelism : {0, 1, 4, 64}) {
      auto batch = this->db_->search_batch(queries, cfg, parallelism);
      ASSERT_TRUE(batch.ok()) << msg(batch);
      ASSERT_EQ(batch->size(), queries.size());
      for (size_t i = 0; i < queries.size(); ++i) {
        auto one = this->db_->search_hybrid(std::nullopt, queries[i], cfg);
        ASSERT_TRUE(one.ok());
        // Fatal on purpose: the loop below indexes both lists by the length of one of them.
        ASSERT_EQ((*batch)[i].size(), one->size()) << i;
        for (size_t j = 0; j < one->size(); ++j) {
          EXPECT_EQ((*batch)[i][j].id, (*one)[j].id);
          EXPECT_EQ((*batch)[i][j].score, (*one)[j].score);
          EXPECT_EQ((*batch)[i][j].payload, (*one)[j].payload);
        }
      }
    }
  }
}

// With a sink, every query's hits reach it once, on the calling thread, equal to the
// list search_batch returns without one; the returned list is then empty.
TYPED_TEST(BatchTyped, SinkGetsEveryQueryOnceOnTheCaller) {
  std::vector<std::vector<TypeParam>> queries;
  for (uint64_t i = 0; i < 57; ++i) queries.push_back(vec<TypeParam>(2000 + i, this->kDim));
  const SearchConfig cfg = SearchConfig::simple(4);
  // One handle serves the reference batch and the batches with a sink, so both go through the same
  // view of the database and hook.
  const SearchHandle<TypeParam> handle = this->db_->search_handle();
  auto whole = handle.search_batch(queries, cfg, 4);
  ASSERT_TRUE(whole.ok()) << msg(whole);
  for (uint64_t parallelism : {1, 4, 64}) {
    std::vector<std::vector<SearchHit>> got(queries.size());
    std::vector<int> calls(queries.size(), 0);
    // A plain bool, like the plain ints in calls: the sink is expected on this thread alone, so
    // nothing here is synchronised. A sink run on workers would need atomics or a lock.
    bool off_caller = false;
    const std::thread::id caller = std::this_thread::get_id();
    const typename SearchHandle<TypeParam>::BatchSink sink = [&](uint64_t i,
                                                                 std::vector<SearchHit>& hits) {
      off_caller |= std::this_thread::get_id() != caller;
      // Inside the lambda a fatal assertion leaves only the lambda, not the test. It still keeps a
      // bad index from reaching calls and got.
      ASSERT_LT(i, queries.size());
      ++calls[i];
      // The hits arrive by non-const reference, so the sink may take the list over instead of
      // copying it.
      got[i] = std::move(hits);
    };
    auto r = handle.search_batch(queries, cfg, parallelism, &sink);
    ASSERT_TRUE(r.ok()) << msg(r);
    EXPECT_TRUE(r->empty());
    EXPECT_FALSE(off_caller);
    for (size_t i = 0; i < queries.size(); ++i) {
      ASSERT_EQ(calls[i], 1) << i;
      ASSERT_EQ(got[i].size(), (*whole)[i].size()) << i;
      for (size_t j = 0; j < got[i].size(); ++j) {
        EXPECT_EQ(got[i][j].id, (*whole)[i][j].id);
        // Comparing the bits is stricter than comparing floats: it tells 0.0 from -0.0 and lets
        // equal NaN patterns match.
        EXPECT_EQ(std::bit_cast<uint32_t>(got[i][j].score),
                  std::bit_cast<uint32_t>((*whole)[i][j].score));
        EXPECT_EQ(got[i][j].payload, (*whole)[i][j].payload);
      }
    }
  }
}

// Holds (1,0) to (1,4) at dimension 2. With so short a vector, the one element CountingHook
// appends turns a valid query into the "expected 2, got 3" mismatch that the tests look for.
class BatchDb : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = testing::open_test_db<float>(dir_.file("db"), testing::db_config(2));
    for (int i = 0; i < 5; ++i)
      ASSERT_TRUE(db_->insert(std::vector<float>{1, float(i)}, js("{}")).ok());
  }
  TempDir dir_;
  std::unique_ptr<Database<float>> db_;
};

// The first three rows have no queries at all, which shows that the configuration is checked even
// when there is nothing to search. In the sixth row query 1 is too long and query 2 holds a NaN;
// the error of the earlier query is the one reported. Parallelism 64 is still accepted and 65 is
// not.
TEST_F(BatchDb, ChecksInOrder) {
  using Qs = std::vector<std::vector<float>>;
  const float nan = std::nanf("");
  SearchConfig refr = SearchConfig::simple(1);
  refr.enable_refractory_fatigue = true;
  struct Case {
    Qs queries;
    SearchConfig cfg;
    uint64_t parallelism;
    std::string error;
  } cases[] = {
      {Qs{}, refr, 0, "无效输入 (Invalid input): 批量并行查询不支持 enable_refractory_fatigue"},
      {Qs{}, SearchConfig::simple(0), 0, "无效输入 (Invalid input): 批量查询 top_k 必须大于 0"},
      {Qs{}, SearchConfig::simple(1), 65,
       "无效输入 (Invalid input): 批量查询 parallelism 不得超过 64"},
      {Qs{}, SearchConfig::simple(1), 64, "ok"},
      {Qs{{1, 0}, {1, 0}, {1, nan}}, SearchConfig::simple(1), 0,
       "非法向量 (Invalid vector): 查询向量包含 NaN 或 Infinity (Query vector contains NaN or "
       "Infinity)"},
      {Qs{{1, 0}, {1, 0, 0}, {1, nan}}, SearchConfig::simple(1), 0,
       "向量维度不匹配 (Vector dimension mismatch): 期望 2，实际 3"},
      {Qs{{1, 0}}, SearchConfig::simple(1), 0, "ok"},
  };
  for (const Case& c : cases) {
    auto r = db_->search_batch(c.queries, c.cfg, c.parallelism);
    EXPECT_EQ(msg(r), c.error);
    if (r.ok()) {
      EXPECT_EQ(r->size(), c.queries.size());
    }
  }
  ASSERT_TRUE(db_->close().ok());
  // An empty batch would succeed on an open database, as the fourth row shows, so the closed check
  // has to come before any shortcut for empty input.
  EXPECT_EQ(msg(db_->search_batch({}, SearchConfig::simple(1), 0)),
            "数据库已关闭 (Database closed)");
}

TEST(BatchF16, InfiniteElementRefused) {
  TempDir dir;
  auto db = testing::open_test_db<f16>(dir.file("db"), testing::db_config(2));
  std::vector<std::vector<f16>> qs{{f32_to_f16(1), f32_to_f16(0)},
                                   {f32_to_f16(1), f32_to_f16(INFINITY)}};
  EXPECT_EQ(msg(db->search_batch(qs, SearchConfig::simple(1), 0)),
            "非法向量 (Invalid vector): 查询向量包含 NaN 或 Infinity (Query vector contains NaN or "
            "Infinity)");
}

// Counts calls; a query whose first element is 7 comes back from on_pre_search with
// the wrong length, which fails it inside the pipeline.
class CountingHook : public SearchHook {
 public:
  // Counts before it looks at the query, so a query that is about to fail is counted as well.
  void on_pre_search(std::vector<float>& q, SearchConfig&, HookContext&) override {
    calls.fetch_add(1);
    if (!q.empty() && q[0] == 7.0f) q.push_back(0.0f);
  }
  // Atomic because the searches of one batch may call the hook from several pool threads at once.
  std::atomic<int> calls{0};
};

TEST_F(BatchDb, OneFailingQueryFailsTheBatch) {
  auto hook = std::make_shared<CountingHook>();
  db_->set_hook(hook);
  std::vector<std::vector<float>> qs(20, std::vector<float>{1, 0});
  // Index 13 lies in the middle of the batch, so good queries surround it. The error must be the
  // same whether one thread runs them in order or several share them.
  qs[13] = {7, 0};
  for (uint64_t parallelism : {1, 3, 0}) {
    EXPECT_EQ(msg(db_->search_batch(qs, SearchConfig::simple(2), parallelism)),
              "向量维度不匹配 (Vector dimension mismatch): 期望 2，实际 3");
  }
  qs[13] = {1, 0};
  qs[0] = {7, 0};  // query 0 runs on the caller, before any other starts
  for (uint64_t parallelism : {2, 4, 0}) {
    // The counter runs on across the rounds, so only the difference tells how many searches this
    // batch started. A difference of 1 means that the other 19 queries never reached the hook.
    const int before = hook->calls.load();
    EXPECT_EQ(msg(db_->search_batch(qs, SearchConfig::simple(2), parallelism)),
              "向量维度不匹配 (Vector dimension mismatch): 期望 2，实际 3");
    EXPECT_EQ(hook->calls.load() - before, 1);
  }
}

// A sink that throws ends the batch: the exception reaches the caller, no query starts
// after it, and a failing query's error still wins over results already handed over.
TEST_F(BatchDb, SinkErrorsEndTheBatch) {
  std::vector<std::vector<float>> qs(300, std::vector<float>{1, 0});
  const SearchHandle<float> handle = db_->search_handle();
  for (uint64_t throw_at : {0, 1, 5}) {
    uint64_t calls = 0;
    const SearchHandle<float>::BatchSink sink = [&](uint64_t, std::vector<SearchHit>&) {
      // The post-increment counts the throwing call too: with throw_at = 5 the sixth call throws
      // and calls ends at 6, which is the throw_at + 1 expected below.
      if (calls++ == throw_at) throw std::runtime_error("sink refused");
    };
    try {
      (void)handle.search_batch(qs, SearchConfig::simple(2), 4, &sink);
      // Reached only if search_batch swallowed the exception and returned normally.
      ADD_FAILURE() << "no exception at " << throw_at;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "sink refused");
    }
    EXPECT_EQ(calls, throw_at + 1);
  }
  auto hook = std::make_shared<CountingHook>();
  db_->set_hook(hook);
  qs[200] = {7, 0};
  uint64_t calls = 0;
  const SearchHandle<float>::BatchSink count = [&](uint64_t, std::vector<SearchHit>&) { ++calls; };
  // Asks for a new handle, because the one taken at the top of the test predates set_hook and
  // would search without CountingHook, so query 200 would succeed.
  EXPECT_EQ(msg(db_->search_handle().search_batch(qs, SearchConfig::simple(2), 3, &count)),
            "向量维度不匹配 (Vector dimension mismatch): 期望 2，实际 3");
  // Some results may have been handed over before query 200 failed, so the exact count depends on
  // timing. Only a full 300 would be wrong.
  EXPECT_LT(calls, qs.size());
}

TEST_F(BatchDb, HookIsTakenAtTheStart) {
  auto old_hook = std::make_shared<CountingHook>();
  auto new_hook = std::make_shared<CountingHook>();
  db_->set_hook(old_hook);
  // The handle is taken between the two set_hook calls. The ten queries must therefore all count
  // on old_hook, although new_hook is the one installed when the batch runs.
  SearchHandle<float> handle = db_->search_handle();
  db_->set_hook(new_hook);
  std::vector<std::vector<float>> qs(10, std::vector<float>{1, 0});
  auto r = handle.search_batch(qs, SearchConfig::simple(2), 4);
  ASSERT_TRUE(r.ok()) << msg(r);
  EXPECT_EQ(old_hook->calls.load(), 10);
  EXPECT_EQ(new_hook->calls.load(), 0);
}

// The processor count is passed in, so the results do not depend on the machine. In the third row
// query 0 runs on the caller, which leaves 5 - 1 = 4 queries and caps the workers at 4, below both
// the 64 requested and the 8 processors.
TEST(BatchWorkers, FromParallelismQueriesAndProcessors) {
  struct Case {
    uint64_t parallelism, n, processors, workers;
  } cases[] = {
      {4, 10, 8, 4},
      {0, 100, 8, 8},  // the processors
      {64, 5, 8, 4},   // more workers than queries after the first: one each
      {0, 2, 0, 1},    // processors unknown
  };
  for (const Case& c : cases) {
    EXPECT_EQ(batch::choose_workers(c.parallelism, c.n, c.processors), c.workers);
  }
}

// On a store with an index, every worker's searches reuse that thread's scratch (the
// walk's sets and heaps, the ranking's buffers) from query to query, in whatever order
// the workers take the queries: the answers must still be those of one search at a
// time, to the bit.
TEST(BatchIndexed, SameAsOneByOneOnManyThreads) {
  constexpr uint64_t kDim = 24;
  constexpr uint64_t kNodes = 12000;
  TempDir dir;
  auto db = testing::open_test_db<float>(dir.file("db"), testing::db_config(kDim));
  ASSERT_NE(db, nullptr);
  // Clustered rows, so that the walks differ in length from query to query.
  auto row = [&](uint64_t seed) {
    std::vector<float> v(kDim);
    for (uint64_t i = 0; i < kDim; ++i) {
      // Seeds that agree modulo 37 share a centre, whose elements run from 0 to 22; the noise
      // added below stays within 0.6 of it. Both parts repeat after 37 * 201 = 7437 seeds, so rows
      // 0 and 7437 are equal and tied scores can occur.
      const float centre =
          static_cast<float>(static_cast<int64_t>((seed % 37) * 131 + i * 17) % 23);
      v[i] = centre + 0.3f * elem<float>(seed * 7 + i);
    }
    return v;
  };
  for (uint64_t i = 0; i < kNodes; ++i) {
    ASSERT_TRUE(db->insert(row(i), js("{\"k\":1}")).ok());
  }
  std::vector<std::vector<float>> queries;
  // Steps of 13 move each query to another cluster than the one before, since 13 is no multiple of
  // 37.
  for (uint64_t i = 0; i < 301; ++i) queries.push_back(row(kNodes + i * 13));
  SearchConfig wide = SearchConfig::simple(10);
  wide.recall_k = 100;  // a walk of 800, still well below the nodes
  wide.min_score = -1.0f;
  SearchConfig plain = SearchConfig::simple(10);
  plain.min_score = -1.0f;
  for (const SearchConfig& cfg : {plain, wide}) {
    // The reference is complete before the first batch of this configuration starts, so it comes
    // from single searches made on this thread.
    std::vector<std::vector<SearchHit>> one;
    for (const auto& q : queries) {
      auto r = db->search_hybrid(std::nullopt, q, cfg);
      ASSERT_TRUE(r.ok()) << msg(r);
      one.push_back(std::move(r).value());
    }
    for (uint64_t parallelism : {2, 8, 64}) {
      auto batch = db->search_batch(queries, cfg, parallelism);
      ASSERT_TRUE(batch.ok()) << msg(batch);
      ASSERT_EQ(batch->size(), queries.size());
      for (size_t i = 0; i < queries.size(); ++i) {
        ASSERT_EQ((*batch)[i].size(), one[i].size()) << i;
        for (size_t j = 0; j < one[i].size(); ++j) {
          EXPECT_EQ((*batch)[i][j].id, one[i][j].id) << i << " " << j;
          EXPECT_EQ(std::bit_cast<uint32_t>((*batch)[i][j].score),
                    std::bit_cast<uint32_t>(one[i][j].score));
        }
      }
    }
  }
  // Without an index the loops above would have compared plain scans and shown nothing about the
  // reuse of the walk's scratch.
  ASSERT_NE(db->store()->read()->zevuza(), nullptr);
}

TEST(BatchPool, ThreadNamesFitLinux) {
  EXPECT_EQ(batch::thread_name(0), "ruzorira-q0");
  EXPECT_EQ(batch::thread_name(63), "ruzorira-q63");
  // The largest index has 20 digits and would make a name of 30 characters with the prefix. Linux
  // allows 15 plus the terminating NUL, so the name has to be shortened.
  EXPECT_LE(batch::thread_name(~0ull).size(), 15u);
  EXPECT_GE(batch::available_processors(), 1u);
  EXPECT_LE(batch::pool_threads(), 64u);
}

TEST(BatchPool, WorkersCarryTheirNames) {
  auto pool = batch::batch_search_pool();
  ASSERT_TRUE(pool.ok()) << msg(pool);
  std::atomic<int> named{0};
  (*pool)->run([&] {
    // 64 short sleeps keep work available long enough for pool threads to take a share; without
    // them the caller could finish every iteration alone.
    tbb::parallel_for(0, 64, [&](int) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));  // lets workers join
      char name[16] = {};
      pthread_getname_np(pthread_self(), name, sizeof(name));
      if (std::string(name).rfind("ruzorira-q", 0) == 0) named.fetch_add(1);
    });
  });
  // The caller keeps its name; with one processor no worker may run at all.
  if ((*pool)->threads() > 1) {
    EXPECT_GE(named.load(), 1);
  }
}

TEST(BatchPool, FailureIsStoredAndReported) {
  int builds = 0;
  // The builder runs inside get(), and its exception comes back as an error result. The count of 1
  // after three calls shows that the failure is kept and the builder is not tried again.
  batch::PoolCell cell([&]() -> std::unique_ptr<batch::BatchPool> {
    ++builds;
    throw std::runtime_error("no threads");
  });
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(msg(cell.get()), "无效输入 (Invalid input): 创建批量查询线程池失败: no threads");
  }
  EXPECT_EQ(builds, 1);
}

// A pool built before fork() has no threads in the child: the child gets an error,
// never a pool that would hang.
TEST(BatchPool, ChildOfForkGetsAnError) {
  batch::PoolCell cell([] { return std::make_unique<batch::BatchPool>(2); });
  // Builds the pool before the fork, so that the child inherits a cell that already holds one.
  ASSERT_TRUE(cell.get().ok());
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto r = cell.get();
    const bool refused =
        !r.ok() && r.error().message().find("创建批量查询线程池失败: ") != std::string::npos;
    // The child reports through its exit status and leaves with _exit, which skips destructors and
    // exit handlers. Returning instead would let it run on through the rest of the test binary.
    _exit(refused ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The refusal belongs to the child's copy of the cell; the parent's pool must still be handed
  // out.
  EXPECT_TRUE(cell.get().ok());
}

}  // namespace batch_test
}  // namespace
}  // namespace ruzorira
