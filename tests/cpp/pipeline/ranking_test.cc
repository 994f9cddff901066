#include "pipeline/ranking.h"

#include <algorithm>
#include <limits>
#include <random>

#include <gtest/gtest.h>

namespace ruzorira {
namespace {
namespace ranking_test {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

std::vector<uint64_t> ids_of(const RankedList& l) {
  std::vector<uint64_t> out;
  for (const ScoredId& h : l) out.push_back(h.id);
  return out;
}

// Scores with NaN, infinities, both zeros and repeats, in a shuffled order.
RankedList mixed() {
  RankedList l{{1, 0.5f}, {2, kNaN},  {3, -0.0f}, {4, 0.0f}, {5, kInf},
               {6, 0.5f}, {7, -kInf}, {8, -kNaN}, {9, 0.0f}, {10, -1.0f}};
  std::mt19937 rng(3);
  std::shuffle(l.begin(), l.end(), rng);
  return l;
}

TEST(Ranking, ScoreOrderPutsNaNLastAndTiesById) {
  RankedList l = mixed();
  std::sort(l.begin(), l.end(), ranking::better);
  // Zeros compare equal (ties by id); every NaN after every number.
  EXPECT_EQ(ids_of(l), (std::vector<uint64_t>{5, 1, 6, 3, 4, 9, 10, 7, 2, 8}));
}

TEST(Ranking, TotalOrderDescending) {
  RankedList l = mixed();
  std::sort(l.begin(), l.end(), ranking::better_total);
  // +NaN above +inf, +0 above -0, -NaN below -inf.
  EXPECT_EQ(ids_of(l), (std::vector<uint64_t>{2, 5, 1, 6, 4, 9, 3, 10, 7, 8}));
}

TEST(Ranking, BothAreStrictWeakOrders) {
  const RankedList l = mixed();
  for (auto* less : {&ranking::better, &ranking::better_total}) {
    for (const ScoredId& a : l) {
      EXPECT_FALSE(less(a, a));
      for (const ScoredId& b : l) {
        if (less(a, b)) {
          EXPECT_FALSE(less(b, a));
        }
        for (const ScoredId& c : l) {
          if (less(a, b) && less(b, c)) {
            EXPECT_TRUE(less(a, c));
          }
        }
      }
    }
  }
}

}  // namespace ranking_test
}  // namespace
}  // namespace ruzorira
