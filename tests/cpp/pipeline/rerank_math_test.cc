/*
 * Holds fista_solve and dpp_greedy to stored reference results and to small cases worked out by
 * hand. A fixture stores only a seed, sizes and the expected output: FixtureGen rebuilds the input
 * from the seed, so the number and order of draws in the check functions are part of the fixture
 * and cannot be rearranged without new expected values. The fixture checks run once at each
 * available kernel level and must give the same answer at each of them. The hand-made cases run
 * once, with no level forced.
 */
#include "pipeline/rerank_math.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "pipeline/rerank_fixtures.h"

namespace ruzorira {
namespace {
namespace rerank_math_test {

// Reproduces the inputs of rerank_reference.py (same generator, same f32 steps).
class FixtureGen {
 public:
  explicit FixtureGen(uint64_t seed) : s_(seed) {}
  // The multiplication wraps modulo 2^64, which unsigned arithmetic defines. Only the top 24 bits
  // are kept, and an integer of that size converts to float without rounding.
  uint64_t bits24() {
    s_ = s_ * 6364136223846793005ull + 1442695040888963407ull;
    return s_ >> 40;
  }
  // Maps the 24 bits to [-1, 1). Subtracting 2^23 and dividing by a power of two are both exact: 0
  // gives -1, 2^23 gives 0 and 12582912 gives 0.5.
  float signed_value() {
    return static_cast<float>(static_cast<int64_t>(bits24()) - (1 << 23)) /
           static_cast<float>(1 << 23);
  }
  float unit() { return static_cast<float>(bits24()) / static_cast<float>(1 << 24); }

 private:
  uint64_t s_;
};

// Draws all centres first, then the noise row by row. Row i belongs to centre i % centres, so with
// 4 centres rows 0, 4 and 8 are near-copies that differ by at most about 0.3 per element from
// their shared centre.
DenseRows clustered(FixtureGen& g, size_t n, size_t d, size_t centres) {
  std::vector<std::vector<float>> c(centres, std::vector<float>(d));
  for (auto& row : c)
    for (float& x : row) x = g.signed_value();
  DenseRows out(d);
  std::vector<float> v(d);
  for (size_t i = 0; i < n; ++i) {
    for (size_t e = 0; e < d; ++e) v[e] = c[i % centres][e] + 0.3f * g.signed_value();
    out.push(v);
  }
  return out;
}

// Comparing bit patterns tells +0 from -0 and lets a NaN equal itself, neither of which float
// equality does.
uint32_t bits(float x) { return std::bit_cast<uint32_t>(x); }

void check_fista(const rerank_fixtures::FistaCase& c);

// Runs the body once per column-kernel level the processor has.
template <class F>
void at_every_kernel_level(F&& body) {
  for (int level = 0; level <= 2; ++level) {
    // The setter returns the level now in force; a different answer means the processor lacks this
    // level, so the body is skipped.
    if (TEST_set_rerank_kernel_level(level) != level) continue;
    SCOPED_TRACE("kernel level " + std::to_string(level));
    body();
  }
  // Ends the override, so tests that run later in the same process do not inherit the last level
  // tried. A failed ASSERT in the body returns only from the check function, so this line is still
  // reached.
  TEST_set_rerank_kernel_level(-1);
}

class FistaReference : public ::testing::TestWithParam<rerank_fixtures::FistaCase> {};

TEST_P(FistaReference, BitEqualToSequentialFloat32) {
  at_every_kernel_level([&] { check_fista(GetParam()); });
}

// Draws the rows before the query. A kind other than "clustered" or "plain" leaves every row zero
// and draws nothing for them, so its query starts at the seed's first value.
void check_fista(const rerank_fixtures::FistaCase& c) {
  FixtureGen g(c.seed);
  DenseRows rows(c.d);
  std::string kind = c.kind;
  if (kind == "clustered") {
    rows = clustered(g, c.n, c.d, 4);
  } else {
    std::vector<float> v(c.d, 0.0f);
    for (size_t i = 0; i < c.n; ++i) {
      if (kind == "plain") {
        for (float& x : v) x = g.signed_value();
      }
      rows.push(v);
    }
  }
  std::vector<float> q(c.d);
  for (float& x : q) x = g.signed_value();

  auto r = fista_solve(q, rows, c.lambda);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->coefficients.size(), c.n);
  ASSERT_EQ(r->residual.size(), c.d);
  // Counted because bit equality alone would also pass if solver and reference both returned only
  // zeros; zero rows are the one kind where that is the right answer.
  size_t nonzero = 0;
  for (size_t i = 0; i < c.n; ++i) {
    EXPECT_EQ(bits(r->coefficients[i]), bits(c.coef[i])) << "coefficient " << i;
    nonzero += r->coefficients[i] != 0.0f;
  }
  for (size_t e = 0; e < c.d; ++e)
    EXPECT_EQ(bits(r->residual[e]), bits(c.residual[e])) << "residual " << e;
  EXPECT_EQ(bits(r->residual_norm), bits(c.norm));
  if (kind != "zero") {
    EXPECT_GT(nonzero, 0u) << "the fixture should exercise the solver";
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, FistaReference, ::testing::ValuesIn(rerank_fixtures::kFista),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FistaSolve, SingleAtomSettlesAtShrunkCoefficient) {
  // q = c v with c |v|^2 > lambda: x = c - lambda / |v|^2, residual of norm lambda / |v|.
  DenseRows rows(2);
  rows.push(std::vector<float>{3.0f, 4.0f});  // |v| = 5
  std::vector<float> q{6.0f, 8.0f};           // c = 2
  auto r = fista_solve(q, rows, 5.0f);
  ASSERT_TRUE(r.has_value());
  // With these numbers x = 2 - 0.2 = 1.8, which leaves 0.2 * (3, 4) = (0.6, 0.8), a residual of
  // norm 1.
  EXPECT_FLOAT_EQ(r->coefficients[0], 2.0f - 5.0f / 25.0f);
  EXPECT_NEAR(r->residual_norm, 1.0f, 1e-5f);
}

TEST(FistaSolve, InfiniteGramGivesZeroCoefficientsAndTheQuery) {
  DenseRows rows(2);
  // 3e30 squared is about 9e60, past the float maximum of about 3.4e38, so the Gram entry becomes
  // infinite. The solver must still return a value, with nothing subtracted from the query.
  rows.push(std::vector<float>{3e30f, 1.0f});
  std::vector<float> q{1.0f, 2.0f};
  auto r = fista_solve(q, rows, 0.1f);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->coefficients, std::vector<float>{0.0f});
  EXPECT_EQ(r->residual, q);
}

// No rows at all, or rows of another dimension than the query, must throw; an empty optional is
// not an accepted answer here.
TEST(FistaSolve, CallerErrorsAreInvariantViolations) {
  DenseRows empty(3);
  std::vector<float> q{1.0f, 2.0f, 3.0f};
  EXPECT_THROW((void)fista_solve(q, empty, 0.1f), InvariantViolation);
  DenseRows shorter(2);
  shorter.push(std::vector<float>{1.0f, 2.0f});
  EXPECT_THROW((void)fista_solve(q, shorter, 0.1f), InvariantViolation);
}

class DppReference : public ::testing::TestWithParam<rerank_fixtures::DppCase> {};

void check_dpp(const rerank_fixtures::DppCase& c);

TEST_P(DppReference, PicksEqualSequentialFloat32) {
  at_every_kernel_level([&] { check_dpp(GetParam()); });
}

// Vectors are drawn before scores, and the scores lie between 0.2 and about 0.9. The picks are
// compared in order of selection, not as a set.
void check_dpp(const rerank_fixtures::DppCase& c) {
  FixtureGen g(c.seed);
  DenseRows vecs = clustered(g, c.n, c.d, 5);
  std::vector<float> scores(c.n);
  for (float& s : scores) s = 0.2f + 0.7f * g.unit();
  auto picks = dpp_greedy(vecs, scores, c.k, c.weight);
  ASSERT_TRUE(picks.has_value());
  EXPECT_EQ(*picks, std::vector<size_t>(c.picks, c.picks + c.picked));
}

INSTANTIATE_TEST_SUITE_P(Fixtures, DppReference, ::testing::ValuesIn(rerank_fixtures::kDpp),
                         [](const auto& info) { return std::string(info.param.name); });

// The first row sets the dimension for all of them; an empty list gives dimension 0.
DenseRows rows_of(std::vector<std::vector<float>> v) {
  DenseRows out(v.empty() ? 0 : v[0].size());
  for (auto& r : v) out.push(r);
  return out;
}

// The expected picks are row indexes in the order chosen. They can be fewer than k, since the
// selection may stop early.
struct DppCaseSmall {
  const char* name;
  std::vector<std::vector<float>> vecs;
  std::vector<float> scores;
  size_t k;
  float weight;
  std::vector<size_t> picks;
};

class DppEdges : public ::testing::TestWithParam<DppCaseSmall> {};

TEST_P(DppEdges, Picks) {
  const auto& c = GetParam();
  auto picks = dpp_greedy(rows_of(c.vecs), c.scores, c.k, c.weight);
  ASSERT_TRUE(picks.has_value());
  EXPECT_EQ(*picks, c.picks);
}

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// In "weight0" the scores play no part: row 0 is picked first although row 1 scores 0.9, then row
// 2, orthogonal to row 0, beats row 1, which is almost parallel to it.
INSTANTIATE_TEST_SUITE_P(
    Cases, DppEdges,
    ::testing::Values(
        // k >= n: every index in order.
        DppCaseSmall{"all", {{1, 0}, {0, 1}}, {0.1f, 0.9f}, 2, 1.0f, {0, 1}},
        // Identical vectors and equal scores: the twin's gain becomes exactly 0; the
        // other candidate comes first, then the twin ends the selection.
        DppCaseSmall{"twins", {{1, 0}, {1, 0}, {0, 1}}, {0.5f, 0.5f, 0.4f}, 2, 1.0f, {0, 2}},
        DppCaseSmall{"twins_stop",
                     {{1, 0}, {1, 0}, {0, 1}, {0, 1}},
                     {0.5f, 0.5f, 0.5f, 0.5f},
                     3,
                     1.0f,
                     {0, 2, 1}},
        // Zero vectors: picks follow quality, ties to the lower index.
        DppCaseSmall{"zeros",
                     {{0, 0}, {0, 0}, {0, 0}, {0, 0}},
                     {0.2f, 0.7f, 0.7f, 0.9f},
                     3,
                     1.0f,
                     {3, 1, 2}},
        // Weight 0: equal qualities, first pick the first candidate, then dissimilarity.
        DppCaseSmall{"weight0", {{1, 0}, {1, 0.01f}, {0, 1}}, {0.1f, 0.9f, 0.5f}, 2, 0.0f, {0, 2}},
        // A NaN score counts as below the floor; an infinite norm gives a zero unit vector.
        DppCaseSmall{"nan_score", {{1, 0}, {0, 1}, {1, 1}}, {kNaN, 0.3f, 0.2f}, 2, 1.0f, {1, 2}},
        DppCaseSmall{
            "inf_norm", {{3e38f, 3e38f}, {1, 0}, {1, 0.1f}}, {0.9f, 0.5f, 0.4f}, 2, 1.0f, {0, 1}},
        // Infinite scores make every gain NaN after the first row: the selection stops
        // instead of picking a NaN gain.
        DppCaseSmall{"inf_scores", {{1, 0}, {0, 1}, {1, 1}}, {kInf, kInf, kInf}, 2, 1.0f, {0}}),
    [](const auto& info) { return std::string(info.param.name); });

// There is one row but two scores. k equals the row count, where matching inputs would simply
// return every index, so the mismatch has to be caught even then.
TEST(DppGreedy, MismatchedInputsAreInvariantViolations) {
  std::vector<float> scores{0.5f, 0.4f};
  EXPECT_THROW((void)dpp_greedy(rows_of({{1, 0}}), scores, 1, 1.0f), InvariantViolation);
}

}  // namespace rerank_math_test
}  // namespace
}  // namespace ruzorira
