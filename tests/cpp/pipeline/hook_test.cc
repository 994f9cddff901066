/*
 * Checks the hook context, the default hook and the wrappers that run a hook call at a raised read
 * depth. The context is an append-only log of timings and counts, plus an abort flag and free-form
 * data. The depth is a counter kept for each thread: while it is above 0, check_hook_write_depth
 * refuses a write, so the wrappers must give it back on return, when nested and on a throw. Tests
 * of the wrappers expect to start from depth 0.
 */
#include "pipeline/hook.h"

#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace ruzorira {
namespace {
namespace hook_test {

TEST(HookContext, RecordsInOrderWithRepeats) {
  HookContext ctx;
  EXPECT_TRUE(ctx.custom_data().is_null());
  EXPECT_FALSE(ctx.abort());
  ctx.record_timing(hook_label::kPreSearch, std::chrono::nanoseconds(5));
  ctx.record_count(hook_label::kDenseRecall, 3);
  // A repeated label adds a second entry and is not summed: two timings remain, 5 ns and then 2 s,
  // read back as 2'000'000'000 ns. A count of 0 is kept too.
  ctx.record_timing(hook_label::kPreSearch, std::chrono::seconds(2));
  ctx.record_count(hook_label::kDenseRecall, 0);
  ASSERT_EQ(ctx.timings().size(), 2u);
  EXPECT_EQ(ctx.timings()[0], (StageTiming{"hook_pre_search", std::chrono::nanoseconds(5)}));
  EXPECT_EQ(ctx.timings()[1].duration, std::chrono::nanoseconds(2'000'000'000));
  ASSERT_EQ(ctx.counts().size(), 2u);
  EXPECT_EQ(ctx.counts()[0], (StageCount{"dense_recall", 3}));
  EXPECT_EQ(ctx.counts()[1], (StageCount{"dense_recall", 0}));
}

TEST(NoopHook, KeepsEveryDefault) {
  NoopHook hook;
  HookContext ctx;
  SearchConfig cfg = SearchConfig::simple(3);
  std::vector<float> q{1.0f, 2.0f};
  hook.on_pre_search(q, cfg, ctx);
  EXPECT_EQ(q, (std::vector<float>{1.0f, 2.0f}));
  EXPECT_EQ(cfg.top_k, 3u);
  // An empty optional means the hook offers no replacement, which differs from offering an empty
  // list.
  EXPECT_FALSE(hook.on_custom_recall(q, cfg, ctx).has_value());
  std::vector<SearchHit> hits{{7, 0.5f, Json(1)}};
  hook.on_post_recall(hits, ctx);
  hook.on_pre_graph_expand(hits, ctx);
  EXPECT_FALSE(hook.on_rerank(hits, ctx).has_value());
  hook.on_post_search(hits, ctx);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].id, 7u);
  EXPECT_TRUE(ctx.timings().empty());
  EXPECT_TRUE(ctx.counts().empty());
  EXPECT_TRUE(ctx.custom_data().is_null());
}

// A hook that tries a write from inside every operation and remembers the outcome.
class WritingHook : public SearchHook {
 public:
  void on_post_recall(std::vector<SearchHit>&, HookContext& ctx) override {
    // Read inside the call, because the depth is back at 0 once the wrapper returns.
    depth_seen = hook_read_depth();
    Result<void> w = check_hook_write_depth();
    ctx.custom_data() = w.ok() ? Json("ok") : Json(w.error().message());
  }
  std::optional<std::vector<SearchHit>> on_rerank(std::span<const SearchHit>,
                                                  HookContext&) override {
    throw std::runtime_error("hook failed");
  }
  uint64_t depth_seen = 0;
};

TEST(CallHook, RaisesDepthAndRefusesWrites) {
  ASSERT_EQ(hook_read_depth(), 0u);
  EXPECT_TRUE(check_hook_write_depth().ok());
  WritingHook hook;
  HookContext ctx;
  std::vector<SearchHit> seeds;
  call_hook_timed(ctx, hook_label::kPostRecall, [&] { hook.on_post_recall(seeds, ctx); });
  EXPECT_EQ(hook.depth_seen, 1u);
  EXPECT_EQ(ctx.custom_data(),
            Json("无效输入 (Invalid input): Hook 在检索读锁内禁止重入同一线程的数据库写操作"));
  EXPECT_EQ(hook_read_depth(), 0u);
  ASSERT_EQ(ctx.timings().size(), 1u);
  EXPECT_EQ(ctx.timings()[0].label, "hook_post_recall");
  EXPECT_GE(ctx.timings()[0].duration.count(), 0);

  // An exception propagates with the depth restored and no timing recorded.
  EXPECT_THROW(call_hook_timed(ctx, hook_label::kRerank, [&] { return hook.on_rerank({}, ctx); }),
               std::runtime_error);
  EXPECT_EQ(hook_read_depth(), 0u);
  EXPECT_EQ(ctx.timings().size(), 1u);
}

TEST(CallHook, NestsAndReturnsTheResult) {
  // The depth goes 0, 1, 2 and back to 0, while the inner vector of two hits passes out through
  // both wrappers.
  std::optional<std::vector<SearchHit>> got = call_hook([] {
    EXPECT_EQ(hook_read_depth(), 1u);
    return call_hook([] {
      EXPECT_EQ(hook_read_depth(), 2u);
      return std::optional<std::vector<SearchHit>>(std::vector<SearchHit>(2));
    });
  });
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->size(), 2u);
  EXPECT_EQ(hook_read_depth(), 0u);
}

TEST(CallHook, DepthIsPerThread) {
  HookDepthScope scope;
  EXPECT_EQ(hook_read_depth(), 1u);
  // Starts at a value the counter would not give, so the final 0 must come from the new thread,
  // while this one still holds depth 1.
  uint64_t other = 99;
  std::thread t([&] { other = hook_read_depth(); });
  t.join();
  EXPECT_EQ(other, 0u);
}

}  // namespace hook_test
}  // namespace
}  // namespace ruzorira
