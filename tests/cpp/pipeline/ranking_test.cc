#include "pipeline/ranking.h"

#include <algorithm>
#include <bit>
#include <functional>
#include <limits>
#include <numeric>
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

// keep_best against a partial sort by the same order, on lists that hit its cases:
// short lists, spread and narrow scores, ties, both zeros, NaN and infinities among
// them (which stretch the key range), k at and past the length.
TEST(Ranking, KeepBestMatchesAPartialSort) {
  std::mt19937_64 rng(11);
  struct Case {
    const char* name;
    size_t n;
    std::function<float()> score;
  };
  std::uniform_real_distribution<float> spread(-1.0f, 1.0f);
  std::normal_distribution<float> narrow(0.7f, 0.001f);
  std::uniform_int_distribution<int> few(0, 3);
  std::uniform_int_distribution<int> pick(0, 19);
  const std::vector<Case> cases = {
      {"short", 30, [&] { return spread(rng); }},
      {"spread", 640, [&] { return spread(rng); }},
      {"narrow", 640, [&] { return narrow(rng); }},
      {"few values", 500, [&] { return 0.25f * static_cast<float>(few(rng)); }},
      {"all equal", 200, [] { return 0.5f; }},
      {"specials", 900,
       [&] {
         const float special[] = {kNaN, -kNaN, kInf, -kInf, 0.0f, -0.0f};
         const int p = pick(rng);
         return p < 6 ? special[p] : narrow(rng);
       }},
      {"long narrow", 20000, [&] { return narrow(rng); }},
  };
  for (const Case& c : cases) {
    RankedList l;
    std::vector<uint64_t> ids(c.n);
    std::iota(ids.begin(), ids.end(), uint64_t{1000});
    std::shuffle(ids.begin(), ids.end(), rng);
    for (size_t i = 0; i < c.n; ++i) l.push_back({ids[i], c.score()});
    for (size_t k :
         {size_t{0}, size_t{1}, size_t{10}, size_t{80}, c.n / 2, c.n - 1, c.n, c.n + 5}) {
      RankedList want = l;
      const size_t keep = std::min(k, want.size());
      std::partial_sort(want.begin(), want.begin() + static_cast<ptrdiff_t>(keep), want.end(),
                        ranking::better);
      want.resize(keep);
      RankedList got = l;
      ranking::keep_best(got, k);
      // Compared bit for bit: NaN != NaN would hide a mismatch.
      ASSERT_EQ(got.size(), want.size()) << c.name << " k=" << k;
      for (size_t i = 0; i < keep; ++i) {
        ASSERT_EQ(got[i].id, want[i].id) << c.name << " k=" << k << " at " << i;
        ASSERT_EQ(std::bit_cast<uint32_t>(got[i].score), std::bit_cast<uint32_t>(want[i].score))
            << c.name << " k=" << k << " at " << i;
      }
    }
  }
}

}  // namespace ranking_test
}  // namespace
}  // namespace ruzorira
