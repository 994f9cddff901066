#pragma once
// The ranked lists the recall stages pass on, and the orders they are sorted in.
// Every order here is a strict weak order with ties broken by ascending id, so a
// search gives the same list however the work was split or a map was laid out.

#include <cstdint>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "base/score_order.h"

namespace ruzorira {

// One entry of a recall list: a node id and its score, best first in the list.
struct ScoredId {
  uint64_t id = 0;
  float score = 0.0f;
  bool operator==(const ScoredId&) const = default;
};
using RankedList = std::vector<ScoredId>;

// The fused score of every candidate of one search, id -> score.
using FusedScores = absl::flat_hash_map<uint64_t, float>;

inline constexpr const char* kPipelineLogTarget = "ruzorira::database::pipeline";

namespace ranking {

// Higher score first; NaN after every number; equal scores by ascending id
// (base/score_order.h).
inline bool better_score(float a, uint64_t a_id, float b, uint64_t b_id) {
  return score_order::nan_last_before(a, a_id, b, b_id);
}
inline bool better(const ScoredId& a, const ScoredId& b) {
  return better_score(a.score, a.id, b.score, b.id);
}
// Descending in the IEEE total order; equal keys by ascending id.
inline bool better_total(const ScoredId& a, const ScoredId& b) {
  return score_order::total_before(a.score, a.id, b.score, b.id);
}

// Leaves the k best entries of `list` in `better` order, sorted: what a partial sort
// by `better` leaves. Runs in about linear time when the scores are spread out (a
// comparison sort mispredicts a branch on nearly every comparison of close scores).
void keep_best(RankedList& list, size_t k);

}  // namespace ranking
}  // namespace ruzorira
