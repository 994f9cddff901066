#pragma once
// Text recall, rank fusion and seed aggregation: the text list from the store's text
// index (keyword automaton plus BM25), its reciprocal-rank fusion with the dense list,
// and the seeds the graph stage starts from.

#include <optional>
#include <string_view>
#include <vector>

#include "document/node.h"
#include "pipeline/ranking.h"
#include "pipeline/search_config.h"
#include "storage/memtable.h"

namespace ruzorira {

// Rank offset of the fusion: rank i (from 0) weighs 60 / (i + 60 + 1).
inline constexpr float kRrfK = 60.0f;

// Appends the text list (at most the effective recall size, best first) to `out`.
// Does nothing without a text or with text search off. Ids that are no longer stored
// are skipped before the cut, so deleted nodes' postings take no place in the list.
void recall_text_ranked(const MemTableBase& table, const SearchConfig& config,
                        std::optional<std::string_view> query_text, RankedList& out);

// Fills `fused` (cleared first). Without a text list the dense scores pass through
// unchanged; otherwise each list adds its reciprocal-rank weight, the text list's
// scaled by text_boost (0 when not positive). All in f32.
void fuse_rankings_rrf(FusedScores& fused, std::span<const ScoredId> dense,
                       std::span<const ScoredId> text, float text_boost);

// Appends the seeds: fused candidates reaching min_score that have a payload and pass
// the filter, best first, at most the effective rerank size, each with a copy of its
// payload (a null payload instead when `with_payloads` is false: the caller copies
// those it keeps).
void aggregate_seeds(const MemTableBase& table, const SearchConfig& config,
                     const FusedScores& fused, std::vector<SearchHit>& out,
                     bool with_payloads = true);

}  // namespace ruzorira
