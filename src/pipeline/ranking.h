#pragma once
// The ranked lists the recall stages pass on, and the orders they are sorted in.
// Every order here is a strict weak order with ties broken by ascending id, so a
// search gives the same list however the work was split or a map was laid out.

#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include <absl/container/flat_hash_map.h>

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

// Higher score first; NaN after every number; equal scores by ascending id.
inline bool better_score(float a, uint64_t a_id, float b, uint64_t b_id) {
  const bool an = std::isnan(a), bn = std::isnan(b);
  if (an != bn) return bn;
  if (!an && a != b) return a > b;
  return a_id < b_id;
}
inline bool better(const ScoredId& a, const ScoredId& b) {
  return better_score(a.score, a.id, b.score, b.id);
}

// The IEEE 754 total order of an f32 as a signed key (-0 below +0, NaN by sign and
// payload beyond the infinities).
inline int32_t total_order_key(float x) {
  const int32_t b = std::bit_cast<int32_t>(x);
  return b ^ static_cast<int32_t>(static_cast<uint32_t>(b >> 31) >> 1);
}
// Descending in the total order; equal keys by ascending id.
inline bool better_total(const ScoredId& a, const ScoredId& b) {
  const int32_t ka = total_order_key(a.score), kb = total_order_key(b.score);
  if (ka != kb) return ka > kb;
  return a.id < b.id;
}

// A key whose ascending order is the score order of `better`: higher scores first, the
// two zeros together, every NaN last.
inline uint32_t score_rank_key(float s) {
  if (std::isnan(s)) return 0xFFFFFFFFu;
  uint32_t b = std::bit_cast<uint32_t>(s);
  if ((b & 0x7FFFFFFFu) == 0) b = 0;
  const uint32_t ascending = (b & 0x80000000u) != 0 ? ~b : (b | 0x80000000u);
  return ~ascending;
}

// Leaves the k best entries of `list` in `better` order, sorted: what a partial sort
// by `better` leaves. Runs in about linear time when the scores are spread out (a
// comparison sort mispredicts a branch on nearly every comparison of close scores).
void keep_best(RankedList& list, size_t k);

}  // namespace ranking
}  // namespace ruzorira
