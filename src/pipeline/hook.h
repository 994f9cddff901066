#pragma once
// The hook interface of the retrieval pipeline. Every search calls the database's one
// hook object at six fixed points; the hook may rewrite the query and the settings,
// replace the built-in recall, edit the seeds, re-rank and post-process the hits.
// HookContext is the per-search record the pipeline and the hook share.
//
// Hooks run while the searching thread holds the node store's read lock. A per-thread
// depth counter is raised around every hook call; the write paths refuse to run on a
// thread whose counter is non-zero, since waiting for the write lock there would
// deadlock.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "document/node.h"
#include "pipeline/search_config.h"

namespace ruzorira {

// Labels under which a search records its timings and counts.
namespace hook_label {
inline constexpr std::string_view kPreSearch = "hook_pre_search";
inline constexpr std::string_view kCustomRecall = "hook_custom_recall";
inline constexpr std::string_view kPostRecall = "hook_post_recall";
inline constexpr std::string_view kPreGraphExpand = "hook_pre_graph_expand";
inline constexpr std::string_view kGraphExpand = "graph_expand";
inline constexpr std::string_view kRerank = "hook_rerank";
inline constexpr std::string_view kPostSearch = "hook_post_search";
// Counts.
inline constexpr std::string_view kDenseRecall = "dense_recall";
inline constexpr std::string_view kSparseRecall = "sparse_recall";
inline constexpr std::string_view kFusedRecall = "fused_recall";
inline constexpr std::string_view kRerankCount = "rerank";
}  // namespace hook_label

struct StageTiming {
  std::string label;
  std::chrono::nanoseconds duration{0};
  bool operator==(const StageTiming&) const = default;
};

struct StageCount {
  std::string label;
  uint64_t count = 0;
  bool operator==(const StageCount&) const = default;
};

// One search's record: timings and counts in the order recorded (labels repeat when
// recorded twice), the hooks' own data (null at the start; the pipeline never touches
// it) and the abort flag, which the pipeline reads once, right after on_pre_search.
class HookContext {
 public:
  void record_timing(std::string_view label, std::chrono::nanoseconds duration) {
    timings_.push_back(StageTiming{std::string(label), duration});
  }
  void record_count(std::string_view label, uint64_t count) {
    counts_.push_back(StageCount{std::string(label), count});
  }

  const std::vector<StageTiming>& timings() const { return timings_; }
  const std::vector<StageCount>& counts() const { return counts_; }
  const Json& custom_data() const { return custom_data_; }
  Json& custom_data() { return custom_data_; }
  void set_custom_data(Json v) { custom_data_ = std::move(v); }
  bool abort() const { return abort_; }
  void set_abort(bool v) { abort_ = v; }

 private:
  std::vector<StageTiming> timings_;
  std::vector<StageCount> counts_;
  Json custom_data_;  // null
  bool abort_ = false;
};

// One object serves every search of its database, on many threads at once:
// implementations must be safe for concurrent calls. Every operation defaults to
// doing nothing (or returning nothing).
class SearchHook {
 public:
  virtual ~SearchHook() = default;

  // May change the query (its length too: the pipeline then refuses it) and the
  // settings (sanitised again afterwards), or set ctx's abort flag.
  virtual void on_pre_search(std::vector<float>& query, SearchConfig& config, HookContext& ctx);
  // A list replaces the whole built-in recall: each hit adds its score to its id's.
  virtual std::optional<std::vector<SearchHit>> on_custom_recall(std::span<const float> query,
                                                                 const SearchConfig& config,
                                                                 HookContext& ctx);
  virtual void on_post_recall(std::vector<SearchHit>& seeds, HookContext& ctx);
  virtual void on_pre_graph_expand(std::vector<SearchHit>& seeds, HookContext& ctx);
  // A list replaces the hits.
  virtual std::optional<std::vector<SearchHit>> on_rerank(std::span<const SearchHit> hits,
                                                          HookContext& ctx);
  virtual void on_post_search(std::vector<SearchHit>& hits, HookContext& ctx);
};

// Keeps every default. A new database starts with one.
class NoopHook final : public SearchHook {};

// ---- the depth counter --------------------------------------------------------

// This thread's hook depth: how many hook calls are running on it (0 on a new
// thread). Above 1 only when a hook runs a search of its own.
uint64_t hook_read_depth();

// Raises this thread's depth for its lifetime; lowers it again (never below 0) when
// it ends, by return or by exception.
class HookDepthScope {
 public:
  HookDepthScope();
  ~HookDepthScope();
  HookDepthScope(const HookDepthScope&) = delete;
  HookDepthScope& operator=(const HookDepthScope&) = delete;
};

// Refused on the write paths while the calling thread runs a hook inside a search.
inline constexpr const char* kHookWriteReentryMessage =
    "Hook 在检索读锁内禁止重入同一线程的数据库写操作";
// InvalidInput with the message when this thread's depth is non-zero.
Result<void> check_hook_write_depth();

// Runs one hook operation with the depth raised around it; the result (if any) is
// passed back and an exception propagates after the depth is restored.
template <class F>
decltype(auto) call_hook(F&& f) {
  HookDepthScope depth;
  return std::forward<F>(f)();
}

// Records the time since `start` on the monotonic clock (zero if it went backwards).
void record_elapsed(HookContext& ctx, std::string_view label,
                    std::chrono::steady_clock::time_point start);

// call_hook, timed: the clock is read before the depth is raised and after it is
// lowered, and the difference is recorded under `label`. Nothing is recorded when the
// call throws.
template <class F>
auto call_hook_timed(HookContext& ctx, std::string_view label, F&& f) {
  const auto start = std::chrono::steady_clock::now();
  if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
    call_hook(f);
    record_elapsed(ctx, label, start);
  } else {
    auto result = call_hook(f);
    record_elapsed(ctx, label, start);
    return result;
  }
}

}  // namespace ruzorira
