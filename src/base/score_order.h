#pragma once
// The orders scores are ranked in, written once for every layer that ranks (exact
// search, graph expansion and ranking, the search pipeline, OQL). Both put the best
// first and break ties by ascending id, so a ranking does not depend on how the work
// was split or a map was laid out:
// - total: the IEEE 754 total order of the score (-0 below +0; NaN by sign and payload
//   beyond the infinities);
// - NaN last: higher scores first, the two zeros equal, every NaN after every number.
// A stage whose order differs from both says so where it sorts.

#include <bit>
#include <cmath>
#include <cstdint>

namespace ruzorira::score_order {

// The total order of an f32 as a signed integer key.
constexpr int32_t total_key(float x) {
  const int32_t b = std::bit_cast<int32_t>(x);
  return b ^ static_cast<int32_t>(static_cast<uint32_t>(b >> 31) >> 1);
}

// Whether (a, a_id) ranks before (b, b_id) in the total order.
constexpr bool total_before(float a, uint64_t a_id, float b, uint64_t b_id) {
  const int32_t ka = total_key(a), kb = total_key(b);
  if (ka != kb) return ka > kb;
  return a_id < b_id;
}

// Whether score a ranks before score b, NaN last (a strict weak order: every NaN, and
// both zeros, are equivalent).
inline bool nan_last_score_before(float a, float b) {
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a > b;
}

// Whether (a, a_id) ranks before (b, b_id), NaN last.
inline bool nan_last_before(float a, uint64_t a_id, float b, uint64_t b_id) {
  const bool an = std::isnan(a), bn = std::isnan(b);
  if (an != bn) return bn;
  if (!an && a != b) return a > b;
  return a_id < b_id;
}

// A key whose ascending order is the NaN-last score order: higher scores first, the
// two zeros together, every NaN last.
inline uint32_t nan_last_key(float s) {
  if (std::isnan(s)) return 0xFFFFFFFFu;
  uint32_t b = std::bit_cast<uint32_t>(s);
  if ((b & 0x7FFFFFFFu) == 0) b = 0;
  const uint32_t ascending = (b & 0x80000000u) != 0 ? ~b : (b | 0x80000000u);
  return ~ascending;
}

// (score, index) as one key whose ascending order is nan_last_before's, for indices of
// up to 32 bits: one integer comparison where a ranking compares often (heaps,
// selections).
inline uint64_t nan_last_pair_key(float s, uint32_t index) {
  return (uint64_t{nan_last_key(s)} << 32) | index;
}

// The two orders as comparators over records with `score` and `id`.
struct Total {
  template <class R>
  constexpr bool operator()(const R& a, const R& b) const {
    return total_before(a.score, a.id, b.score, b.id);
  }
};
struct NanLast {
  template <class R>
  bool operator()(const R& a, const R& b) const {
    return nan_last_before(a.score, a.id, b.score, b.id);
  }
};

}  // namespace ruzorira::score_order
