/*
 * Runs whole searches through execute_pipeline_with_limit on small in-memory stores and compares
 * result ids, error text, timing labels and counts with what the stage order should give. In the
 * scenario table a row scripts at most one slot of a ScriptedHook, so a difference from the plain
 * run comes from that slot. Later tests cover other element types, the build memory limit, a hook
 * from a C library, locking against a waiting writer, and the refresh of stale caches. Setup
 * writes drop their lock before a search starts, since the search locks the store itself.
 */
#include "pipeline/pipeline.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/search_handle.h"
#include "pipeline/ffi_hook.h"
#include "storage/memtable_test_util.h"
#include "testing/temp_dir.h"

namespace ruzorira {
namespace {
namespace pipeline_test {

using testing::js;

// Every slot runs its script when one is set, else the default.
class ScriptedHook : public SearchHook {
 public:
  // Slots that take a non-const reference edit the search's data in place; those that take a span
  // can only read it and hand back a replacement list.
  std::function<void(std::vector<float>&, SearchConfig&, HookContext&)> pre_search;
  std::function<std::optional<std::vector<SearchHit>>(std::span<const float>)> custom_recall;
  std::function<void(std::vector<SearchHit>&, HookContext&)> post_recall;
  std::function<void(std::vector<SearchHit>&)> pre_graph_expand;
  std::function<std::optional<std::vector<SearchHit>>(std::span<const SearchHit>)> rerank;
  std::function<void(std::vector<SearchHit>&)> post_search;

  void on_pre_search(std::vector<float>& q, SearchConfig& c, HookContext& ctx) override {
    if (pre_search) pre_search(q, c, ctx);
  }
  std::optional<std::vector<SearchHit>> on_custom_recall(std::span<const float> q,
                                                         const SearchConfig&,
                                                         HookContext&) override {
    // An unset slot gives nullopt, so the built-in recall runs. A script that returns an empty
    // vector gives a filled optional instead, and the search then has no seeds.
    return custom_recall ? custom_recall(q) : std::nullopt;
  }
  void on_post_recall(std::vector<SearchHit>& s, HookContext& ctx) override {
    if (post_recall) post_recall(s, ctx);
  }
  void on_pre_graph_expand(std::vector<SearchHit>& s, HookContext&) override {
    if (pre_graph_expand) pre_graph_expand(s);
  }
  std::optional<std::vector<SearchHit>> on_rerank(std::span<const SearchHit> h,
                                                  HookContext&) override {
    return rerank ? rerank(h) : std::nullopt;
  }
  void on_post_search(std::vector<SearchHit>& h, HookContext&) override {
    if (post_search) post_search(h);
  }
};

// Node i (1..8) scores by its angle to the query (1, 0, 0, 0): 1 and 2 point the same
// way (equal scores), then 3, 4, ... in falling order.
void fill_store(MemTable<float>& t) {
  // With the query on the first axis the cosine is x / |v|: 9/√82 ≈ 0.994 for node 1, the same for
  // node 2 (18, 2), 8/√65 ≈ 0.992 for node 3, and 3/√10 ≈ 0.949 for node 8.
  const float xs[] = {9, 18, 8, 7, 6, 5, 4, 3};
  const float ys[] = {1, 2, 1, 1, 1, 1, 1, 1};
  for (uint64_t id = 1; id <= 8; ++id) {
    // The payload's n equals the id, so a hit's payload shows which node it was read from. A
    // failed assertion leaves only this helper, not the calling test.
    ASSERT_TRUE(t.insert_with_id(id, std::vector<float>{xs[id - 1], ys[id - 1], 0, 0},
                                 js(("{\"n\":" + std::to_string(id) + "}").c_str()))
                    .ok());
  }
}

const std::vector<float> kQuery{1, 0, 0, 0};

// Keeps the order of the hits, so comparing ids also checks the ranking.
std::vector<uint64_t> ids_of(const std::vector<SearchHit>& hits) {
  std::vector<uint64_t> out;
  for (const auto& h : hits) out.push_back(h.id);
  return out;
}

// Durations differ from run to run, so only the labels and their order are compared.
std::vector<std::string> timing_labels(const HookContext& ctx) {
  std::vector<std::string> out;
  for (const auto& t : ctx.timings()) out.push_back(t.label);
  return out;
}

// The labels of a search that runs to its end, in stage order. graph_expand is the pipeline's own
// stage; the other six time hook calls.
const std::vector<std::string> kAllTimings{
    "hook_pre_search", "hook_custom_recall", "hook_post_recall", "hook_pre_graph_expand",
    "graph_expand",    "hook_rerank",        "hook_post_search"};
// The labels of a search left without seeds after the post-recall hook: expansion, re-rank and the
// post-search hook are then skipped.
const std::vector<std::string> kToPostRecall{"hook_pre_search", "hook_custom_recall",
                                             "hook_post_recall"};

// The fused count is taken before the post-recall hook edits the seeds, and the rerank count
// before the cut to top_k, so both can differ from the number of results.
std::vector<StageCount> counts(uint64_t dense, uint64_t sparse, uint64_t fused, uint64_t rerank) {
  return {{"dense_recall", dense},
          {"sparse_recall", sparse},
          {"fused_recall", fused},
          {"rerank", rerank}};
}
// A search that stops early logs no rerank entry at all, not one of 0. Popping the last element
// relies on counts() listing rerank last.
std::vector<StageCount> counts3(uint64_t dense, uint64_t sparse, uint64_t fused) {
  auto c = counts(dense, sparse, fused, 0);
  c.pop_back();
  return c;
}

struct Scenario {
  const char* name;
  // Installs its lambdas on a fresh hook, so rows can't affect each other.
  std::function<void(ScriptedHook&)> script;
  // Either the result ids (checked when `error` is empty) or the error message.
  std::vector<uint64_t> ids;
  // Empty means success is expected, so a row with neither ids nor error expects a successful
  // search without hits.
  std::string error;
  std::vector<std::string> timings;
  std::vector<StageCount> counts;
  // Runs only after a successful search, for scores and payloads that the id list can't show. Rows
  // may leave it out.
  std::function<void(const std::vector<SearchHit>&)> check = nullptr;
};

class DriverScenario : public ::testing::TestWithParam<Scenario> {};

TEST_P(DriverScenario, Runs) {
  const Scenario& s = GetParam();
  RwLock<MemTable<float>> store(4);
  // The write lock belongs to a temporary that ends with this statement; if it lived on, the
  // search below could not lock the store.
  fill_store(*store.write());
  auto hook = std::make_shared<ScriptedHook>();
  s.script(*hook);
  SearchConfig config = SearchConfig::simple(3);
  const SearchConfig before = config;
  HookContext ctx;
  auto r = execute_pipeline_with_limit<float>(store, std::make_shared<ZevuzaBuilds>(), 0, hook,
                                              std::nullopt, kQuery, config, ctx);
  if (s.error.empty()) {
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(ids_of(*r), s.ids);
    if (s.check) s.check(*r);
  } else {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), s.error);
  }
  // Checked on failure as well: a refused search still reports the stages it got through, such as
  // hook_pre_search for a query the hook spoiled.
  EXPECT_EQ(timing_labels(ctx), s.timings);
  EXPECT_EQ(ctx.counts(), s.counts);
  EXPECT_EQ(hook_read_depth(), 0u);
  // Matters for top_k_zero_runs_with_one, where the hook writes 0 and the caller must still hold
  // 3.
  EXPECT_EQ(config.top_k, before.top_k) << "the caller's settings are never changed";
}

// The payload is null, so a filled payload in a result must have come from the store.
SearchHit hit(uint64_t id, float score) { return SearchHit{id, score, Json()}; }

INSTANTIATE_TEST_SUITE_P(
    Table, DriverScenario,
    ::testing::Values(
        Scenario{"noop", [](ScriptedHook&) {}, {1, 2, 3}, "", kAllTimings, counts(8, 0, 8, 8)},
        Scenario{"abort",
                 [](ScriptedHook& h) {
                   // The flag is looked at after the pre-search hook. The search then succeeds
                   // with no hits, one timing and no counts.
                   h.pre_search = [](auto&, auto&, HookContext& ctx) { ctx.set_abort(true); };
                 },
                 {},
                 "",
                 {"hook_pre_search"},
                 {}},
        Scenario{"abort_too_late",
                 [](ScriptedHook& h) {
                   // The same flag set one hook later changes nothing: all stages run and three
                   // hits come back.
                   h.post_recall = [](auto&, HookContext& ctx) { ctx.set_abort(true); };
                 },
                 {1, 2, 3},
                 "",
                 kAllTimings,
                 counts(8, 0, 8, 8)},
        Scenario{"query_shortened",
                 [](ScriptedHook& h) {
                   // The query is checked again after this hook. The caller's four values passed
                   // the first check, and the three left here fail the second before recall
                   // starts.
                   h.pre_search = [](std::vector<float>& q, auto&, auto&) { q.pop_back(); };
                 },
                 {},
                 "向量维度不匹配 (Vector dimension mismatch): 期望 4，实际 3",
                 {"hook_pre_search"},
                 {}},
        Scenario{"query_nan",
                 [](ScriptedHook& h) {
                   // The length stays right, so the finiteness check is the one that fails. Its
                   // message differs from the one for a bad query from the caller.
                   h.pre_search = [](std::vector<float>& q, auto&, auto&) {
                     q[1] = std::numeric_limits<float>::quiet_NaN();
                   };
                 },
                 {},
                 std::string("非法向量 (Invalid vector): ") + kHookedQueryNotFiniteMessage,
                 {"hook_pre_search"},
                 {}},
        Scenario{"settings_not_finite",
                 [](ScriptedHook& h) {
                   // Settings are checked again after the hook too. Two fields are NaN here, yet
                   // the error names a single one, fista_lambda.
                   h.pre_search = [](auto&, SearchConfig& c, auto&) {
                     c.teleport_alpha = NAN;
                     c.fista_lambda = NAN;
                   };
                 },
                 {},
                 "无效输入 (Invalid input): 检索配置 fista_lambda 必须是有限数值 (Search config "
                 "fista_lambda must be finite)",
                 {"hook_pre_search"},
                 {}},
        Scenario{"top_k_zero_runs_with_one",
                 [](ScriptedHook& h) {
                   // A top_k of 0 is raised to 1 and does not give an empty result. Recall still
                   // gathers all eight nodes, so the counts match the plain run.
                   h.pre_search = [](auto&, SearchConfig& c, auto&) { c.top_k = 0; };
                 },
                 {1},
                 "",
                 kAllTimings,
                 counts(8, 0, 8, 8)},
        Scenario{"custom_recall_sums_repeats",
                 [](ScriptedHook& h) {
                   // Repeats of an id are added up: 0.25 + 0.5 = 0.75 for node 5. Id 99 has no
                   // node and is dropped despite the best score, so three records fuse to 1. Dense
                   // and sparse stay 0 because the built-in recall is replaced.
                   h.custom_recall = [](auto) {
                     return std::vector<SearchHit>{hit(5, 0.25f), hit(5, 0.5f), hit(99, 1.0f)};
                   };
                 },
                 {5},
                 "",
                 kAllTimings,
                 counts(0, 0, 1, 1),
                 [](const std::vector<SearchHit>& r) {
                   // These scores are exact in binary, so plain equality holds.
                   EXPECT_EQ(r[0].score, 0.75f);
                   EXPECT_EQ(r[0].payload, js("{\"n\":5}"));
                 }},
        Scenario{"custom_recall_empty",
                 [](ScriptedHook& h) {
                   // An empty list is an answer and not a refusal: the built-in recall does not
                   // step in, and the search ends after the post-recall hook.
                   h.custom_recall = [](auto) { return std::vector<SearchHit>{}; };
                 },
                 {},
                 "",
                 kToPostRecall,
                 counts3(0, 0, 0)},
        Scenario{"post_recall_empties",
                 [](ScriptedHook& h) {
                   // The fused count is still 8, as it was taken before this clear.
                   h.post_recall = [](std::vector<SearchHit>& s, auto&) { s.clear(); };
                 },
                 {},
                 "",
                 kToPostRecall,
                 counts3(8, 0, 8)},
        Scenario{"post_recall_edits_are_reread",
                 [](ScriptedHook& h) {
                   // After the insert s[1] is node 1, the former first seed. The seeds are then
                   // read again from the store: 99 has no node and falls out, and the edited
                   // payload gives way to the stored one, which leaves the eight seeds of the
                   // plain run.
                   h.post_recall = [](std::vector<SearchHit>& s, auto&) {
                     s.insert(s.begin(), hit(99, 5.0f));
                     s[1].payload = js("\"edited\"");
                   };
                 },
                 {1, 2, 3},
                 "",
                 kAllTimings,
                 counts(8, 0, 8, 8),
                 [](const std::vector<SearchHit>& r) { EXPECT_EQ(r[0].payload, js("{\"n\":1}")); }},
        Scenario{"pre_graph_expand_edits_reach_expansion",
                 [](ScriptedHook& h) {
                   // Seeds set here are not looked up again, unlike those of the post-recall hook:
                   // id 42 has no node but reaches the result. The two seeds also give the rerank
                   // count of 2.
                   h.pre_graph_expand = [](std::vector<SearchHit>& s) {
                     s = {hit(42, 1.0f), hit(4, 0.5f)};
                   };
                 },
                 {42, 4},
                 "",
                 kAllTimings,
                 counts(8, 0, 8, 2)},
        Scenario{"rerank_replaces_and_is_cut_unsorted",
                 [](ScriptedHook& h) {
                   // The returned order is final: 7 with 0.1 stays ahead of 6 with 0.9. All seven
                   // hits are counted, and then the list is cut to the first three.
                   h.rerank = [](auto) {
                     return std::vector<SearchHit>{hit(7, 0.1f), hit(6, 0.9f), hit(5, 0.5f),
                                                   hit(4, 0.0f), hit(3, 0.0f), hit(2, 0.0f),
                                                   hit(1, 0.0f)};
                   };
                 },
                 {7, 6, 5},
                 "",
                 kAllTimings,
                 counts(8, 0, 8, 7)},
        Scenario{"post_search_appends_past_top_k",
                 [](ScriptedHook& h) {
                   // This hook runs after the cut to top_k, so its two extra hits stay and five
                   // come back for a top_k of 3. Their ids are not checked against the store.
                   h.post_search = [](std::vector<SearchHit>& r) {
                     r.push_back(hit(100, 0.0f));
                     r.push_back(hit(101, 0.0f));
                   };
                 },
                 {1, 2, 3, 100, 101},
                 "",
                 kAllTimings,
                 counts(8, 0, 8, 8)},
        Scenario{"hook_turns_diversity_on",
                 [](ScriptedHook& h) {
                   // Later stages read the settings as the hook left them, so switches set here
                   // act on this same search: the plain run's {1, 2, 3} becomes a spread-out
                   // choice.
                   h.pre_search = [](auto&, SearchConfig& c, auto&) {
                     c.enable_advanced_pipeline = true;
                     c.enable_dpp = true;
                   };
                 },
                 // Node 2 is node 1's twin: once 1 is picked its gain is 0; 8 is the
                 // most different of the rest.
                 {1, 3, 8},
                 "",
                 kAllTimings,
                 counts(8, 0, 8, 8)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Driver, HookExceptionPropagatesAndReleasesEverything) {
  RwLock<MemTable<float>> store(4);
  fill_store(*store.write());
  auto hook = std::make_shared<ScriptedHook>();
  // The return type must be spelled out: a body that only throws would deduce void, which doesn't
  // fit the slot.
  hook->rerank = [](auto) -> std::optional<std::vector<SearchHit>> {
    throw std::runtime_error("hook failed");
  };
  HookContext ctx;
  EXPECT_THROW(
      (void)execute_pipeline_with_limit<float>(store, std::make_shared<ZevuzaBuilds>(), 0, hook,
                                               std::nullopt, kQuery, SearchConfig::simple(3), ctx),
      std::runtime_error);
  EXPECT_EQ(hook_read_depth(), 0u);
  // The read lock is gone: a writer gets in.
  EXPECT_TRUE(store.write()->update_payload(1, js("{}")).ok());
  // Timings up to the failing hook; its own is not recorded.
  EXPECT_EQ(timing_labels(ctx),
            (std::vector<std::string>{"hook_pre_search", "hook_custom_recall", "hook_post_recall",
                                      "hook_pre_graph_expand", "graph_expand"}));
}

struct QueryError {
  const char* name;
  std::vector<float> query;
  // Adds an infinite min_score to the search, so a row can carry two errors and show which is
  // reported first.
  bool bad_settings;
  std::string error;
};

class DriverQueryErrors : public ::testing::TestWithParam<QueryError> {};

// Pins the order of the checks on the caller's input: length, then finite values, then settings,
// all before the first hook. The first two rows also carry bad settings and must still report the
// query.
TEST_P(DriverQueryErrors, BeforeAnyHookInOrder) {
  const auto& c = GetParam();
  RwLock<MemTable<float>> store(4);
  fill_store(*store.write());
  auto hook = std::make_shared<ScriptedHook>();
  bool called = false;
  hook->pre_search = [&](auto&, auto&, auto&) { called = true; };
  SearchConfig config = SearchConfig::simple(3);
  if (c.bad_settings) config.min_score = std::numeric_limits<float>::infinity();
  HookContext ctx;
  auto r = execute_pipeline_with_limit<float>(store, std::make_shared<ZevuzaBuilds>(), 0, hook,
                                              std::nullopt, c.query, config, ctx);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), c.error);
  EXPECT_FALSE(called);
  // No stage had begun, so the context holds nothing, whereas an error after the pre-search hook
  // leaves one timing.
  EXPECT_TRUE(ctx.timings().empty() && ctx.counts().empty());
}

const float kNaN = std::numeric_limits<float>::quiet_NaN();

INSTANTIATE_TEST_SUITE_P(
    Table, DriverQueryErrors,
    ::testing::Values(
        QueryError{"short_before_settings",
                   {1, 0, 0},
                   true,
                   "向量维度不匹配 (Vector dimension mismatch): 期望 4，实际 3"},
        QueryError{"nan_before_settings",
                   {1, kNaN, 0, 0},
                   true,
                   std::string("非法向量 (Invalid vector): ") + kQueryNotFiniteMessage},
        QueryError{"settings",
                   {1, 0, 0, 0},
                   true,
                   "无效输入 (Invalid input): 检索配置 min_score 必须是有限数值 (Search config "
                   "min_score must be finite)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DriverElements, F16InfinityRefusedU64NeverRefused) {
  RwLock<MemTable<f16>> h(2);
  ASSERT_TRUE(h.write()->insert_with_id(1, testing::vec<f16>({1, 0}), js("{}")).ok());
  HookContext ctx;
  // The second element is given as raw bits, while f32_to_f16 converts a value.
  std::vector<f16> hq{f32_to_f16(1.0f), f16(0x7C00)};  // +infinity
  auto r = execute_pipeline_with_limit<f16>(h, std::make_shared<ZevuzaBuilds>(), 0,
                                            std::make_shared<NoopHook>(), std::nullopt, hq,
                                            SearchConfig::simple(1), ctx);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            std::string("非法向量 (Invalid vector): ") + kQueryNotFiniteMessage);

  RwLock<MemTable<uint64_t>> u(2);
  // Integers have no infinity or NaN, so an element with all bits set is as valid as any other.
  ASSERT_TRUE(u.write()->insert_with_id(1, std::vector<uint64_t>{~0ull, 0}, js("{}")).ok());
  std::vector<uint64_t> uq{~0ull, 0};
  HookContext uctx;
  auto ur = execute_pipeline_with_limit<uint64_t>(u, std::make_shared<ZevuzaBuilds>(), 0,
                                                  std::make_shared<NoopHook>(), std::nullopt, uq,
                                                  SearchConfig::simple(1), uctx);
  ASSERT_TRUE(ur.ok());
  EXPECT_EQ(ids_of(*ur), std::vector<uint64_t>{1});
  // Query and node agree in all 2 × 64 = 128 bits. The second word is all zeros, so equal zero
  // bits count towards the score as equal ones do.
  EXPECT_EQ((*ur)[0].score, 128.0f);
}

TEST(DriverElements, F16HookValuesBeyondHalfRangeReachTheStagesAsInfinity) {
  RwLock<MemTable<f16>> h(2);
  ASSERT_TRUE(h.write()->insert_with_id(1, testing::vec<f16>({1, 0}), js("{}")).ok());
  auto hook = std::make_shared<ScriptedHook>();
  // 70000 is finite as a float and passes the check after the hook, but the largest finite half is
  // 65504, so it turns into infinity when converted back. The search then succeeds without hits
  // and reports no error.
  hook->pre_search = [](std::vector<float>& q, auto&, auto&) { q[0] = 70000.0f; };
  HookContext ctx;
  auto r =
      execute_pipeline_with_limit<f16>(h, std::make_shared<ZevuzaBuilds>(), 0, hook, std::nullopt,
                                       testing::vec<f16>({1, 0}), SearchConfig::simple(1), ctx);
  ASSERT_TRUE(r.ok()) << r.error().message();
  // cos(inf-query, v) is NaN: the recall drops it.
  EXPECT_TRUE(r->empty());
}

TEST(DriverBuild, MemoryRefusalComesFirst) {
  RwLock<MemTable<float>> store(2);
  {
    // The block ends the write lock before the search needs the store.
    auto t = store.write();
    // Inserts just enough nodes for an automatic build to be due; with fewer, the memory check
    // under test might not be reached.
    for (uint64_t id = 1; id <= kAutoBuildMinNodes; ++id)
      ASSERT_TRUE(t->insert_with_id(id, testing::seeded_vec<float>(2, id), js("{}")).ok());
  }
  HookContext ctx;
  // The limit of 1 is far too small for the build, and the query has one value for a store of two.
  // Both are errors, so getting the memory message shows that this check runs before the query's.
  auto r = execute_pipeline_with_limit<float>(store, std::make_shared<ZevuzaBuilds>(), 1,
                                              std::make_shared<NoopHook>(), std::nullopt,
                                              std::vector<float>{1}, SearchConfig::simple(1), ctx);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
  // Matches only a fixed part of the text.
  EXPECT_NE(r.error().message().find("ZeVUza 自动构建预计峰值"), std::string::npos);
}

TEST(DriverPlugin, RecallAndRerankThroughACLibrary) {
  RwLock<MemTable<float>> store(4);
  fill_store(*store.write());
  auto loaded = FfiHook::load(std::string(RZ_TEST_PLUGIN_DIR) + "/librz_test_plugin_full.so");
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  HookContext ctx;
  // Mode 0: ids 3 (0.25 + 0.5) and 5 (0.125); the re-rank swaps the first two scores
  // and doubles them.
  auto r = execute_pipeline_with_limit<float>(store, std::make_shared<ZevuzaBuilds>(), 0, *loaded,
                                              std::nullopt, std::vector<float>{0, 0, 0, 1},
                                              SearchConfig::simple(3), ctx);
  ASSERT_TRUE(r.ok());
  // Hit 3 (0.75) takes record 0's new score 0.125 * 2, hit 5 record 1's 0.75 * 2.
  ASSERT_EQ(ids_of(*r), (std::vector<uint64_t>{5, 3}));
  // The re-rank leaves 3 with 0.25 and 5 with 1.5, and the hits come back by falling new score, so
  // 5 now leads although 3 was the better seed.
  EXPECT_EQ((*r)[0].score, 1.5f);
  EXPECT_EQ((*r)[1].score, 0.25f);
  // Dense is 0 because the library supplied the recall. Its two records for id 3 merge, so with id
  // 5 the fused count is 2.
  EXPECT_EQ(ctx.counts(), counts(0, 0, 2, 2));
}

// Runs `f` on its own thread; a hang fails the whole run instead of blocking it.
template <class F>
void with_watchdog(F f) {
  // The future from std::async waits for its task when destroyed, so leaving on a timeout would
  // hang as well; ending the process is the way out.
  auto done = std::async(std::launch::async, f);
  if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    std::fprintf(stderr, "watchdog: the search deadlocked\n");
    std::abort();
  }
  // Rethrows an exception from f on the test's own thread.
  done.get();
}

// A hook searches the store again while a writer is queued behind the outer search's read lock. If
// the nested search also queued behind that writer, the three would wait for each other forever.
TEST(DriverLocks, HookSearchingTheStoreWhileAWriterWaits) {
  RwLock<MemTable<float>> store(4);
  fill_store(*store.write());
  std::atomic<bool> writer_done{false};
  std::thread writer;
  auto builds = std::make_shared<ZevuzaBuilds>();
  auto hook = std::make_shared<ScriptedHook>();
  // Written on the watchdog's thread and read here only after with_watchdog has waited for it, so
  // it needs no lock.
  std::vector<uint64_t> inner_ids;
  hook->post_recall = [&](std::vector<SearchHit>&, HookContext&) {
    // Both searches share this hook. The outer call sees depth 1 and the nested one 2; without
    // this return the nesting would not end, and assigning to a thread still running would
    // terminate the process.
    if (hook_read_depth() > 1) return;  // the nested search's own hook call
    writer = std::thread([&] {
      EXPECT_TRUE(store.write()->insert_with_id(50, std::vector<float>{1, 0, 0, 0}, js("{}")).ok());
      writer_done = true;
    });
    // The pause makes a queued writer likely but not certain. If the writer is late the test still
    // passes, though it then proves less.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the writer queue up
    HookContext inner;
    auto r = execute_pipeline_with_limit<float>(store, builds, 0, hook, std::nullopt, kQuery,
                                                SearchConfig::simple(2), inner);
    ASSERT_TRUE(r.ok());
    inner_ids = ids_of(*r);
    // The outer search still holds its read lock, so the insert can't have happened yet.
    EXPECT_FALSE(writer_done.load());
  };
  with_watchdog([&] {
    HookContext ctx;
    auto r = execute_pipeline_with_limit<float>(store, builds, 0, hook, std::nullopt, kQuery,
                                                SearchConfig::simple(3), ctx);
    ASSERT_TRUE(r.ok());
  });
  // Joined only after the outer search has ended, since the writer can't finish before that. It
  // uses locals of this test, so it must end before they do.
  writer.join();
  EXPECT_TRUE(writer_done.load());
  // Node 50 points exactly along the query and would rank first with a cosine of 1. Its absence
  // shows that the nested search saw the store as it was before the insert.
  EXPECT_EQ(inner_ids, (std::vector<uint64_t>{1, 2}));
}

// Refreshing stale signatures needs the write lock, which can't be had while this thread holds a
// read lock. At a raised hook depth the search must go on without the refresh and still give the
// right hits.
TEST(DriverLocks, NestedSearchSkipsTheRefreshItCannotLockFor) {
  RwLock<MemTable<float>> store(4);
  fill_store(*store.write());
  store.write()->set_bq_dirty(true);
  std::thread writer;
  with_watchdog([&] {
    auto outer = store.read();  // the outer search's read lock
    writer = std::thread([&] { store.write()->set_bq_dirty(false); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Puts this thread at depth 1, as a real hook call would. It has to be set inside the lambda,
    // since the depth belongs to the thread that runs it.
    HookDepthScope inside_hook;
    HookContext ctx;
    auto r = execute_pipeline_with_limit<float>(store, std::make_shared<ZevuzaBuilds>(), 0,
                                                std::make_shared<NoopHook>(), std::nullopt, kQuery,
                                                SearchConfig::simple(2), ctx);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(ids_of(*r), (std::vector<uint64_t>{1, 2}));
    // The queued writer clears this flag too, but it stays blocked while outer lives, so a cleared
    // flag here would mean that the search had refreshed.
    EXPECT_TRUE(outer->bq_dirty()) << "the refresh did not run on this thread";
  });
  writer.join();
}

TEST(DriverRefresh, StaleSignaturesAreRebuiltOnce) {
  RwLock<MemTable<float>> store(4);
  fill_store(*store.write());
  // Marks the signatures stale; outside a hook, with no other lock held, the search is free to
  // rebuild them.
  store.write()->set_bq_dirty(true);
  HookContext ctx;
  auto r = execute_pipeline_with_limit<float>(store, std::make_shared<ZevuzaBuilds>(), 0,
                                              std::make_shared<NoopHook>(), std::nullopt, kQuery,
                                              SearchConfig::simple(2), ctx);
  ASSERT_TRUE(r.ok());
  auto t = store.read();
  EXPECT_FALSE(t->bq_dirty());
  // One signature for each slot shows that they were really built and the flag was not just
  // cleared.
  EXPECT_EQ(t->bq_signatures().size(), t->vectors().slot_count());
}

struct MergedCase {
  const char* name;
  bool filter;
  bool index;
  // Whether the merged cache must be valid after the search.
  bool rebuilt;
};

class DriverMergedCache : public ::testing::TestWithParam<MergedCase> {};

// The eight nodes' vectors served from a vector file map, the merged cache stale: only
// a search that may scan (a filter, or no index) rebuilds it.
TEST_P(DriverMergedCache, RefreshedOnlyForSearchesThatMayScan) {
  const auto& c = GetParam();
  RwLock<MemTable<float>> store(4);
  fill_store(*store.write());
  testing::TempDir dir;
  const std::string path = dir.file("vectors.bin");
  {
    // The block closes the stream, so all bytes are in the file before it is mapped.
    std::ofstream out(path, std::ios::binary);
    auto t = store.read();
    // Vectors go out as raw floats in slot order, with no header: 8 slots of 4 floats make 128
    // bytes.
    for (uint64_t s = 0; s < 8; ++s) {
      const auto v = *t->slot_vector(s);
      out.write(reinterpret_cast<const char*>(v.data()),
                static_cast<std::streamsize>(v.size_bytes()));
    }
  }
  {
    auto t = store.write();
    ASSERT_TRUE(t->vectors_mut().attach_file(default_fs(), path, 8).ok());
    if (c.index) {
      ASSERT_TRUE(t->install_zevuza(testing::build_index(*t)));
    }
    // Keeps the search from building an index itself, so the row's index flag alone decides
    // whether there is one.
    t->set_zevuza_auto(false);
    // The cache must start stale, or the last check could pass without any refresh.
    ASSERT_FALSE(t->vectors().merged_valid());
  }
  SearchConfig config = SearchConfig::simple(3);
  // Matches only node 3, so one hit comes back although top_k is 3.
  if (c.filter) config.payload_filter = Filter(filter::Eq{"n", Json(3)});
  HookContext ctx;
  auto r = execute_pipeline_with_limit<float>(store, std::make_shared<ZevuzaBuilds>(), 0,
                                              std::make_shared<NoopHook>(), std::nullopt, kQuery,
                                              config, ctx);
  ASSERT_TRUE(r.ok());
  const std::vector<uint64_t> want =
      c.filter ? std::vector<uint64_t>{3} : std::vector<uint64_t>{1, 2, 3};
  EXPECT_EQ(ids_of(*r), want);
  // With an index and no filter the cache stays stale and the hits are still right, so that path
  // must not pay for a rebuild.
  EXPECT_EQ(store.read()->vectors().merged_valid(), c.rebuilt);
}

INSTANTIATE_TEST_SUITE_P(Table, DriverMergedCache,
                         ::testing::Values(MergedCase{"filter_with_index", true, true, true},
                                           MergedCase{"no_filter_no_index", false, false, true},
                                           MergedCase{"no_filter_with_index", false, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace pipeline_test
}  // namespace
}  // namespace ruzorira
