#pragma once
// The retrieval pipeline driver: one hybrid search from query to hit list, over a store
// that the caller holds read-locked to the end (hooks included) and has made current
// beforehand (the engine's index upkeep). The driver only reads the store and takes no
// lock.
//
// Order of a search: query checks, settings clamp, on_pre_search (may abort), settings
// clamp and query check again, on_custom_recall or else text recall + vector recall +
// rank fusion + residual recall, seed aggregation, on_post_recall, the seeds re-read
// from the store, on_pre_graph_expand, graph expansion, on_rerank, diversity selection
// or the cut to top_k, on_post_search.
//
// Stages never fail a search; the errors are the query checks and the settings checks.
// Exceptions from hooks propagate with the hook depth restored.

#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "document/node.h"
#include "pipeline/hook.h"
#include "pipeline/search_config.h"
#include "storage/memtable.h"

namespace ruzorira {

inline constexpr const char* kQueryNotFiniteMessage =
    "查询向量包含 NaN 或 Infinity (Query vector contains NaN or Infinity)";
inline constexpr const char* kHookedQueryNotFiniteMessage =
    "Hook 修改后的查询向量包含 NaN 或 Infinity (Hook-modified query vector contains NaN or "
    "Infinity)";

// The caller's query: DimensionMismatch (dim, length) when its length is not dim,
// InvalidVector (kQueryNotFiniteMessage) when a value is NaN or infinite.
template <class T>
Result<void> check_query(std::span<const T> query, uint64_t dim);

// The working query after on_pre_search: DimensionMismatch (dim, length) when its
// length is not dim, InvalidVector when a value is NaN or infinite.
Result<void> validate_hooked_query(std::span<const float> query, uint64_t dim);

// Runs one search over `table`. `hook` is held for the whole search (a replaced
// database hook stays alive until its searches end). `config` is not changed: the
// search works on a sanitised copy.
template <class T>
Result<std::vector<SearchHit>> execute_pipeline(const MemTable<T>& table,
                                                std::shared_ptr<SearchHook> hook,
                                                std::optional<std::string_view> query_text,
                                                std::span<const T> query,
                                                const SearchConfig& config, HookContext& ctx);

}  // namespace ruzorira
