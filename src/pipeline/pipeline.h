#pragma once
// The retrieval pipeline driver: one hybrid search from query to hit list.
//
// Order of a search: automatic index build; refresh of stale signatures and of the
// merged vector cache; then, under the store's read lock held to the end (hooks
// included): query checks, settings clamp, on_pre_search (may abort), settings clamp
// and query check again, on_custom_recall or else text recall + vector recall + rank
// fusion + residual recall, seed aggregation, on_post_recall, the seeds re-read from
// the store, on_pre_graph_expand, graph expansion, on_rerank, diversity selection or
// the cut to top_k, on_post_search.
//
// Stages never fail a search; the errors are the index build's memory refusal, the
// query checks and the settings checks. Exceptions from hooks propagate after the
// lock is released and the hook depth restored.

#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/sync.h"
#include "document/node.h"
#include "pipeline/auto_build.h"
#include "pipeline/hook.h"
#include "pipeline/search_config.h"
#include "storage/memtable.h"

namespace ruzorira {

inline constexpr const char* kQueryNotFiniteMessage =
    "查询向量包含 NaN 或 Infinity (Query vector contains NaN or Infinity)";
inline constexpr const char* kHookedQueryNotFiniteMessage =
    "Hook 修改后的查询向量包含 NaN 或 Infinity (Hook-modified query vector contains NaN or "
    "Infinity)";

// The working query after on_pre_search: DimensionMismatch (dim, length) when its
// length is not dim, InvalidVector when a value is NaN or infinite.
Result<void> validate_hooked_query(std::span<const float> query, uint64_t dim);

// Runs one search. `hook` is held for the whole search (a replaced database hook
// stays alive until its searches end). `config` is not changed: the search works on
// a sanitised copy. A thread that already holds the store's read lock (a hook
// searching the same database) skips the steps that need the write lock.
template <class T>
Result<std::vector<SearchHit>> execute_pipeline_with_limit(
    RwLock<MemTable<T>>& store, const std::shared_ptr<ZevuzaBuilds>& builds, uint64_t memory_limit,
    std::shared_ptr<SearchHook> hook, std::optional<std::string_view> query_text,
    std::span<const T> query, const SearchConfig& config, HookContext& ctx);

}  // namespace ruzorira
