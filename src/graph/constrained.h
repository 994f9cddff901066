#pragma once
// Ranking within a chosen set: the anchors a caller picked (by a graph walk, a query,
// anything) scored against one query, best first. Costs one lookup and one similarity
// per distinct anchor, whatever the size of the store.

#include <cstdint>
#include <span>
#include <vector>

#include "base/result.h"
#include "document/node.h"
#include "index/exact.h"
#include "storage/memtable.h"

namespace ruzorira::constrained {

inline constexpr const char* kZeroMessage = "GraphFirst top_k 和 max_anchor_nodes 必须大于 0";

// Best first: higher score in the IEEE 754 total order (NaN placed, -0 below +0),
// equal scores by ascending id.
void sort_hits_best_first(std::vector<SearchHit>& hits);

// The anchors (ascending, distinct) that are stored with a vector and a payload, each
// with its score against the query, in anchor order; a non-finite score drops its
// anchor. The query has the table's length; the caller holds the table's read lock.
// Sorted with exact::sort_candidates they are rank_within's order.
template <VectorElement T>
std::vector<exact::Candidate> score_anchors(const MemTable<T>& table, std::span<const T> query,
                                            std::span<const uint64_t> anchors);

// The distinct anchors that are stored with a vector, scored against the query, best
// first, at most top_k. Errors, in order: DimensionMismatch; InvalidInput when top_k
// or max_anchor_nodes is 0; QueryExecution when there are more distinct anchors than
// max_anchor_nodes. The caller holds the table's read lock.
template <VectorElement T>
Result<std::vector<SearchHit>> rank_within(const MemTable<T>& table, std::span<const T> query,
                                           std::span<const uint64_t> anchor_ids, uint64_t top_k,
                                           uint64_t max_anchor_nodes);

}  // namespace ruzorira::constrained
