/*
 * Loads small plugin libraries from disk and checks how FfiHook turns their results into search
 * hits. A test loads a plugin by its short name, calls recall or rerank with a HookContext, and
 * compares ids and scores. An empty optional means that the hook has no answer and the caller
 * keeps its own result, which differs from an engaged but empty list. Tests that read log text
 * create the LogCapture before the call that writes it. The last test swaps hooks while worker
 * threads are calling them.
 */
#include "pipeline/ffi_hook.h"

#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/log_capture.h"

namespace ruzorira {
namespace {
namespace ffi_hook_test {

std::string plugin(const std::string& name) {
  return std::string(RZ_TEST_PLUGIN_DIR) + "/librz_test_plugin_" + name + ".so";
}

// A failed load is recorded as a non-fatal failure and returns null, so the loader's message
// appears in the test output.
std::shared_ptr<FfiHook> load(const std::string& name) {
  auto r = FfiHook::load(plugin(name));
  if (!r.ok()) ADD_FAILURE() << r.error().message();
  return r.ok() ? *r : nullptr;
}

SearchConfig config_with_top_k(uint64_t k) {
  // top_k is assigned again below, so it is exactly k whatever simple does with its argument; the
  // huge values of the buffer test rely on that.
  SearchConfig c = SearchConfig::simple(k);
  c.top_k = k;
  return c;
}

std::vector<std::pair<uint64_t, float>> pairs(const std::vector<SearchHit>& hits) {
  std::vector<std::pair<uint64_t, float>> out;
  for (const auto& h : hits) out.emplace_back(h.id, h.score);
  return out;
}

TEST(FfiHookLoad, ReportsWhichFunctionsExist) {
  testing::LogCapture log("ruzorira::hook=info");
  struct Case {
    const char* name;
    bool recall, rerank;
  } cases[] = {{"full", true, true}, {"identity", false, true}, {"none", false, false}};
  for (const auto& c : cases) {
    auto h = load(c.name);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->has_recall(), c.recall) << c.name;
    EXPECT_EQ(h->has_rerank(), c.rerank) << c.name;
    const std::string line = std::string("已加载外置 Hook 模块 (FFI Hook loaded): ") +
                             plugin(c.name) + " (recall=" + (c.recall ? "true" : "false") +
                             ", rerank=" + (c.rerank ? "true" : "false") + ")";
    // The captured text grows over the loop; the plugin path in the line ties it to the current
    // case.
    EXPECT_NE(log.text().find(line), std::string::npos) << log.text();
  }
}

TEST(FfiHookLoad, LibraryWithoutFunctionsActsAsNoop) {
  auto h = load("none");
  ASSERT_TRUE(h);
  HookContext ctx;
  std::vector<float> q{0.0f, 1.0f};
  EXPECT_FALSE(h->on_custom_recall(q, config_with_top_k(3), ctx).has_value());
  std::vector<SearchHit> hits{{1, 0.5f, Json()}};
  EXPECT_FALSE(h->on_rerank(hits, ctx).has_value());
}

TEST(FfiHookLoad, FailuresAreHookLoadErrors) {
  const std::string prefix =
      "Hook 加载失败 (Hook load error): 无法加载外置 Hook 动态库 (Failed to load FFI Hook "
      "library) '";
  // Immediate binding: an unresolved symbol fails the load instead of a later search.
  for (const std::string& path : {plugin("unresolved"), std::string("/nonexistent/libnothing.so"),
                                  std::string("bad\0path.so", 11), std::string()}) {
    // The path with the NUL byte was built with an explicit length of 11, as the plain constructor
    // would have stopped at "bad". The whole string has to come back in the message.
    auto r = FfiHook::load(path);
    ASSERT_FALSE(r.ok()) << path;
    EXPECT_EQ(r.error().kind(), ErrorKind::HookLoad);
    const std::string msg = r.error().message();
    // rfind from position 0 tests only for a match at the start. The 3 in the next check is the
    // length of "': ".
    EXPECT_EQ(msg.rfind(prefix + path + "': ", 0), 0u) << msg;
    EXPECT_GT(msg.size(), prefix.size() + path.size() + 3) << "the loader's description follows";
  }
  auto r = FfiHook::load(plugin("unresolved"));
  EXPECT_NE(r.error().message().find("rz_test_symbol_nobody_defines"), std::string::npos);
}

// The mode travels to the plugin as the first query component and picks what its recall function
// does. The hits are compared only when falls_back is false.
struct RecallCase {
  const char* name;
  float mode;
  uint64_t top_k;
  bool falls_back;
  std::vector<std::pair<uint64_t, float>> hits;
};

class FfiRecall : public ::testing::TestWithParam<RecallCase> {};

TEST_P(FfiRecall, Hits) {
  const auto& c = GetParam();
  testing::LogCapture log("ruzorira::hook=warn");
  auto h = load("full");
  HookContext ctx;
  std::vector<float> q{c.mode, 0.0f};
  auto got = h->on_custom_recall(q, config_with_top_k(c.top_k), ctx);
  ASSERT_EQ(got.has_value(), !c.falls_back);
  if (got) {
    EXPECT_EQ(pairs(*got), c.hits);
  }
  // The hook leaves the context's timings and counts untouched, on failure as well as on success.
  EXPECT_TRUE(ctx.timings().empty() && ctx.counts().empty());
  if (c.mode == 1.0f) {
    EXPECT_EQ(testing::LogCapture::count(
                  log.text(), "CFFI recall 函数返回错误码 (FFI recall returned error code): 7"),
              1);
  }
}

// The name function makes the case name the end of the test name, as in
// Cases/FfiRecall.Hits/empty, so names must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, FfiRecall,
    ::testing::Values(
        // Id 0 in the middle is skipped, the records after it are read; repeats stay.
        RecallCase{"listed", 0.0f, 2, false, {{3, 0.25f}, {3, 0.5f}, {5, 0.125f}}},
        RecallCase{"fails", 1.0f, 2, true, {}}, RecallCase{"empty", 2.0f, 2, false, {}},
        // A count past the buffer is cut to 2 * top_k records.
        RecallCase{"overlong_count", 3.0f, 2, false, {{1, 1.0f}, {2, 1.0f}, {3, 1.0f}, {4, 1.0f}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FfiRecallBuffer, UnrepresentableCapacityFallsBackWithoutCallingThePlugin) {
  testing::LogCapture log("ruzorira::hook=warn");
  auto h = load("full");
  HookContext ctx;
  // Mode 3 would write 2 * top_k records: with a wrapped or unallocatable capacity it
  // must never be called.
  std::vector<float> q{3.0f};
  // Doubling the first two wraps in 64 bits: 2^63 becomes 0. The others do not wrap, but 2^59
  // already asks for 2^60 records, an exabyte even at one byte each.
  for (uint64_t top_k : {std::numeric_limits<uint64_t>::max(), uint64_t{1} << 63, uint64_t{1} << 62,
                         uint64_t{1} << 59}) {
    EXPECT_FALSE(h->on_custom_recall(q, config_with_top_k(top_k), ctx).has_value()) << top_k;
  }
  // One warning for each of the four capacities.
  EXPECT_EQ(testing::LogCapture::count(log.text(), "FFI recall buffer cannot be allocated"), 4);
}

TEST(FfiRerank, ScoresFollowPositionsAndTheListIsSorted) {
  auto h = load("full");
  HookContext ctx;
  std::vector<SearchHit> hits{{10, 0.1f, Json("a")}, {20, 0.9f, Json("b")}, {30, 0.3f, Json("c")}};
  auto got = h->on_rerank(hits, ctx);
  ASSERT_TRUE(got);
  // Records 0 and 1 swapped: hit 10 takes 0.9 (doubled 1.8), hit 20 takes 0.2.
  EXPECT_EQ(pairs(*got),
            (std::vector<std::pair<uint64_t, float>>{{10, 1.8f}, {30, 0.6f}, {20, 0.2f}}));
  // Payloads stay with their hits: only the scores moved between positions.
  EXPECT_EQ((*got)[0].payload, Json("a"));
  EXPECT_EQ((*got)[2].payload, Json("b"));
}

// Equal scores keep their input order, so 1 stays before 4, and the two NaN hits go to the end as
// 2, 5. A plain greater-than comparison could not place NaN consistently.
TEST(FfiRerank, IdentityKeepsOrderOfEqualScoresAndPutsNaNLast) {
  auto h = load("identity");
  HookContext ctx;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<SearchHit> hits{
      {1, 0.5f, Json()}, {2, nan, Json()}, {3, 0.7f, Json()}, {4, 0.5f, Json()}, {5, nan, Json()}};
  auto got = h->on_rerank(hits, ctx);
  ASSERT_TRUE(got);
  std::vector<uint64_t> ids;
  for (const auto& x : *got) ids.push_back(x.id);
  EXPECT_EQ(ids, (std::vector<uint64_t>{3, 1, 4, 2, 5}));
  // An empty list is reranked to an empty list, not declined.
  auto empty = h->on_rerank({}, ctx);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(FfiRerank, FailureKeepsTheList) {
  testing::LogCapture log("ruzorira::hook=warn");
  auto h = load("rerank_fail");
  HookContext ctx;
  std::vector<SearchHit> hits{{1, 0.5f, Json()}};
  EXPECT_FALSE(h->on_rerank(hits, ctx).has_value());
  // A negative code counts as failure just like the positive 7 from recall.
  EXPECT_EQ(testing::LogCapture::count(
                log.text(), "CFFI rerank 函数返回错误码 (FFI rerank returned error code): -3"),
            1);
}

TEST(FfiHookConcurrency, SearchesWhileTheHookIsReplaced) {
  std::shared_ptr<SearchHook> current = load("full");
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> calls{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&] {
      HookContext ctx;
      std::vector<float> q{0.0f};
      std::vector<SearchHit> hits{{1, 0.5f, Json()}, {2, 0.25f, Json()}};
      while (!stop.load()) {
        // The local shared_ptr keeps this hook alive through both calls, even if the main thread
        // replaces it in between and drops its own reference.
        std::shared_ptr<SearchHook> h = std::atomic_load(&current);
        auto r = h->on_custom_recall(q, config_with_top_k(4), ctx);
        // Whether a result comes depends on the plugin current at that moment; when one does, its
        // size is fixed by the mode 0 query and the two hits.
        if (r) {
          EXPECT_EQ(r->size(), 3u);
        }
        auto rr = h->on_rerank(hits, ctx);
        if (rr) {
          EXPECT_EQ(rr->size(), 2u);
        }
        calls.fetch_add(1);
      }
    });
  }
  const char* names[] = {"identity", "full", "none", "rerank_fail"};
  // Runs for at least 200 swaps and until the workers have finished 1000 rounds, so the two sides
  // overlap. The break below bounds the loop if the workers make no progress.
  for (int i = 0; i < 200 || calls.load() < 1000; ++i) {
    std::shared_ptr<SearchHook> next = load(names[i % 4]);
    std::atomic_store(&current, next);
    if (i > 100000) break;
  }
  // The workers loop until they see stop, and they hold references to locals of this function, so
  // they must be stopped and joined before it returns.
  stop.store(true);
  for (auto& w : workers) w.join();
}

}  // namespace ffi_hook_test
}  // namespace
}  // namespace ruzorira
