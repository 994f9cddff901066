/*
 * Checks that an integer key made from a score and an index sorts exactly as the comparison
 * nan_last_before does. Edge scores are paired with edge indices, and each pair is compared with
 * each other pair, itself included. A second test requires the index to be recoverable from the
 * key.
 */
#include "base/score_order.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace ruzorira {
namespace {
namespace score_order_test {

// Copies the bits without a numeric conversion, which is how a NaN with a chosen sign and payload
// is made.
float with_bits(uint32_t b) { return std::bit_cast<float>(b); }

// Scores where a key could go wrong: both zeros, NaNs of either sign and other
// payloads, the infinities, subnormals, the extremes and neighbours of one value.
std::vector<float> edge_scores() {
  const float inf = std::numeric_limits<float>::infinity();
  return {0.0f,
          -0.0f,
          1.0f,
          -1.0f,
          std::nextafter(1.0f, 2.0f),
          std::nextafter(1.0f, 0.0f),
          0.5f,
          -0.5f,
          inf,
          -inf,
          std::numeric_limits<float>::max(),
          std::numeric_limits<float>::lowest(),
          std::numeric_limits<float>::denorm_min(),
          -std::numeric_limits<float>::denorm_min(),
          std::numeric_limits<float>::min(),
          std::numeric_limits<float>::quiet_NaN(),
          -std::numeric_limits<float>::quiet_NaN(),
          with_bits(0x7F800001u),
          with_bits(0xFFC00123u)};
}

TEST(ScoreOrderTest, PairKeyOrdersLikeNanLast) {
  const std::vector<float> scores = edge_scores();
  // Includes indices with the top bit set, which would sort wrongly if they were treated as
  // signed.
  const uint32_t indices[] = {0u, 1u, 7u, 0x7FFFFFFFu, 0xFFFFFFFFu};
  for (const float a : scores) {
    for (const uint32_t ia : indices) {
      for (const float b : scores) {
        for (const uint32_t ib : indices) {
          const bool keyed =
              score_order::nan_last_pair_key(a, ia) < score_order::nan_last_pair_key(b, ib);
          // Equal pairs must give false on both sides, as a strict order needs. The message prints
          // raw bits because NaN payloads would look alike as floats.
          EXPECT_EQ(keyed, score_order::nan_last_before(a, ia, b, ib))
              << std::bit_cast<uint32_t>(a) << "/" << ia << " vs " << std::bit_cast<uint32_t>(b)
              << "/" << ib;
        }
      }
    }
  }
}

TEST(ScoreOrderTest, PairKeyKeepsTheIndex) {
  for (const float s : edge_scores()) {
    for (const uint32_t i : {0u, 42u, 0xFFFFFFFFu}) {
      // The cast keeps the low 32 bits, so the index must sit there unchanged, even for NaN
      // scores.
      EXPECT_EQ(static_cast<uint32_t>(score_order::nan_last_pair_key(s, i)), i);
    }
  }
}

}  // namespace score_order_test
}  // namespace
}  // namespace ruzorira
