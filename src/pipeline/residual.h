#pragma once
// Sparse residual recall: when the fused candidates cannot explain the query (the
// residual of a sparse least-squares fit over their vectors is large), a second
// vector recall with the residual as query (the shadow query) adds rank credit to the
// fused scores, so nodes pointing where the first recall missed can become seeds.

#include <span>

#include "pipeline/ranking.h"
#include "pipeline/search_config.h"
#include "storage/memtable.h"

namespace ruzorira {

// Logged (DEBUG, ruzorira::database::pipeline) when the shadow query runs.
inline constexpr const char* kResidualShadowMessage =
    "FISTA 残差较高 (FISTA residual high) ({} > {})，触发影子查询 (shadow query triggered)";

// Runs only with enable_advanced_pipeline and enable_sparse_residual on a non-empty
// map. Candidates are the fused ids that pass the filter and have a stored vector,
// taken in ascending id order so that the rounding does not depend on the map's
// layout. When the residual norm exceeds fista_threshold, each shadow hit at rank r
// adds 30 / (r + 61) to its fused score. Declines (map unchanged, WARN) when the
// working matrices cannot be sized or any allocation fails. The caller holds the read
// lock.
template <class T>
void recall_residual(const MemTable<T>& store, const SearchConfig& config, std::span<const T> query,
                     FusedScores& fused);

}  // namespace ruzorira
