/*
 * Checks that sanitize_config fills in and bounds the result sizes, clamps the weights that have a
 * range, and rejects non-finite values or an unusable bias vector without touching the record. The
 * tests are table-driven and share expect_same, which compares whole records to show that a second
 * pass changes nothing, that a failure leaves no trace and that unrelated fields survive. Those
 * comparisons use snapshots taken with clone(), so they depend on a clone sharing no storage with
 * its source, which the last test checks.
 */
#include "pipeline/search_config.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace ruzorira {
namespace {
namespace search_config_test {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Every field compared, floats by their bits.
void expect_same(const SearchConfig& a, const SearchConfig& b) {
  // The vectors are compared with ==, under which a NaN element would never match its own copy.
  // The failing bias case therefore uses infinity, which does equal itself.
  EXPECT_EQ(a.expand_labels, b.expand_labels);
  EXPECT_EQ(a.diffusion_bias, b.diffusion_bias);
  // Presence is compared first, and the texts only when both filters exist, so an absent filter is
  // never dereferenced.
  EXPECT_EQ(a.payload_filter.has_value(), b.payload_filter.has_value());
  if (a.payload_filter && b.payload_filter) {
    EXPECT_EQ(a.payload_filter->plan_text(), b.payload_filter->plan_text());
  }
  EXPECT_EQ(a.top_k, b.top_k);
  EXPECT_EQ(a.recall_k, b.recall_k);
  EXPECT_EQ(a.rerank_k, b.rerank_k);
  EXPECT_EQ(a.expand_depth, b.expand_depth);
  EXPECT_EQ(a.max_frontier, b.max_frontier);
  // Both arrays must list the fields in the same order, and the loop bound must match their
  // length; a new float field has to be added to each. Comparing bits lets records that hold NaN
  // match.
  const float fa[] = {a.min_score,          a.teleport_alpha, a.fista_lambda, a.fista_threshold,
                      a.dpp_quality_weight, a.text_boost,     a.bm25_k1,      a.bm25_b};
  const float fb[] = {b.min_score,          b.teleport_alpha, b.fista_lambda, b.fista_threshold,
                      b.dpp_quality_weight, b.text_boost,     b.bm25_k1,      b.bm25_b};
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(std::bit_cast<uint32_t>(fa[i]), std::bit_cast<uint32_t>(fb[i])) << "float " << i;
  EXPECT_EQ(a.enable_advanced_pipeline, b.enable_advanced_pipeline);
  EXPECT_EQ(a.enable_sparse_residual, b.enable_sparse_residual);
  EXPECT_EQ(a.enable_dpp, b.enable_dpp);
  EXPECT_EQ(a.enable_refractory_fatigue, b.enable_refractory_fatigue);
  EXPECT_EQ(a.enable_degree_damping, b.enable_degree_damping);
  EXPECT_EQ(a.force_brute_force, b.force_brute_force);
  EXPECT_EQ(a.enable_text_hybrid_search, b.enable_text_hybrid_search);
}

// A recall_k or rerank_k of 0 asks for a derived size; the want_ fields are the sizes after
// sanitising.
struct SizeCase {
  uint64_t top_k, recall_k, rerank_k;
  uint64_t want_top_k, want_recall_k, want_rerank_k;
};

class SanitizeSizes : public ::testing::TestWithParam<SizeCase> {};

TEST_P(SanitizeSizes, DerivesAndCuts) {
  const SizeCase& c = GetParam();
  SearchConfig cfg = SearchConfig::simple(c.top_k);
  cfg.recall_k = c.recall_k;
  cfg.rerank_k = c.rerank_k;
  // The recall stages derive the same sizes from the unsanitised record.
  const uint64_t recall = cfg.effective_recall_k();
  // Both sizes are read before sanitize_config overwrites the fields they derive from.
  const uint64_t rerank = cfg.effective_rerank_k();
  ASSERT_TRUE(sanitize_config(cfg, 4).ok());
  EXPECT_EQ(cfg.top_k, c.want_top_k);
  EXPECT_EQ(cfg.recall_k, c.want_recall_k);
  EXPECT_EQ(cfg.rerank_k, c.want_rerank_k);
  // Sanitising raises a top_k of 0 to 1, so the two derivations would start from different values;
  // a separate test covers zero.
  if (c.top_k != 0) {
    EXPECT_EQ(recall, c.want_recall_k);
    EXPECT_EQ(rerank, c.want_rerank_k);
  }
  // A sanitised record must be a fixed point: deriving the sizes again, or sanitising again,
  // changes nothing.
  EXPECT_EQ(cfg.effective_recall_k(), cfg.recall_k);
  EXPECT_EQ(cfg.effective_rerank_k(), cfg.rerank_k);
  SearchConfig again = cfg.clone();
  ASSERT_TRUE(sanitize_config(again, 4).ok());
  expect_same(again, cfg);
}

// The rows fit this rule: an unset recall_k becomes 8 * top_k but at least 64, and a set one is
// raised to top_k. An unset rerank_k becomes 4 * top_k but at least 32; either way it is then held
// between top_k and recall_k. So 100 gives 800 and 400, while top_k 5 with recall_k 10 cuts 32
// down to 10. For 2^62 both products overflow 64 bits and must saturate at the maximum instead of
// wrapping to 0.
INSTANTIATE_TEST_SUITE_P(
    Table, SanitizeSizes,
    ::testing::Values(SizeCase{0, 0, 0, 1, 64, 32}, SizeCase{5, 0, 0, 5, 64, 32},
                      SizeCase{100, 0, 0, 100, 800, 400}, SizeCase{5, 10, 0, 5, 10, 10},
                      SizeCase{50, 20, 30, 50, 50, 50}, SizeCase{5, 70, 100, 5, 70, 70},
                      SizeCase{uint64_t{1} << 62, 0, 0, uint64_t{1} << 62, kMax, kMax},
                      SizeCase{kMax, kMax, kMax, kMax, kMax, kMax},
                      SizeCase{10, 0, 0, 10, 80, 40}));

TEST(SanitizeConfig, UnsanitisedRecallSizesForZeroTopK) {
  SearchConfig cfg = SearchConfig::simple(0);
  EXPECT_EQ(cfg.effective_recall_k(), 64u);
  EXPECT_EQ(cfg.effective_rerank_k(), 32u);
  // An explicit recall_k below 64 is kept, and it also caps the derived rerank_k, from 32 to 5.
  cfg.recall_k = 5;
  EXPECT_EQ(cfg.effective_recall_k(), 5u);
  EXPECT_EQ(cfg.effective_rerank_k(), 5u);
}

struct ClampCase {
  const char* field;
  float value;
  float want;
};

// Returns a reference, so the test both sets the field and reads the result through it. Names
// without a line of their own resolve to bm25_b, so a new float field needs its own line here.
float& field_of(SearchConfig& c, const std::string& name) {
  if (name == "teleport_alpha") return c.teleport_alpha;
  if (name == "fista_lambda") return c.fista_lambda;
  if (name == "fista_threshold") return c.fista_threshold;
  if (name == "dpp_quality_weight") return c.dpp_quality_weight;
  if (name == "min_score") return c.min_score;
  if (name == "text_boost") return c.text_boost;
  if (name == "bm25_k1") return c.bm25_k1;
  return c.bm25_b;
}

class SanitizeClamps : public ::testing::TestWithParam<ClampCase> {};

TEST_P(SanitizeClamps, ClampsOnlyTheWeights) {
  const ClampCase& c = GetParam();
  SearchConfig cfg = SearchConfig::simple(3);
  field_of(cfg, c.field) = c.value;
  ASSERT_TRUE(sanitize_config(cfg, 4).ok());
  // Compared by bits, so -0.2 clamped to zero must come out as +0, not -0.
  EXPECT_EQ(std::bit_cast<uint32_t>(field_of(cfg, c.field)), std::bit_cast<uint32_t>(c.want))
      << c.field;
}

// teleport_alpha is held to [0, 1], fista_lambda to [1e-5, 100] and dpp_quality_weight to [0, 10].
// fista_threshold has a lower bound of 0 but no cap at 1e30. The other four pass through
// unchanged, even when negative.
INSTANTIATE_TEST_SUITE_P(
    Table, SanitizeClamps,
    ::testing::Values(
        ClampCase{"teleport_alpha", 1.5f, 1.0f}, ClampCase{"teleport_alpha", -0.2f, 0.0f},
        ClampCase{"fista_lambda", 0.0f, 1e-5f}, ClampCase{"fista_lambda", 1000.0f, 100.0f},
        ClampCase{"fista_threshold", -1.0f, 0.0f}, ClampCase{"fista_threshold", 1e30f, 1e30f},
        ClampCase{"dpp_quality_weight", 12.0f, 10.0f}, ClampCase{"dpp_quality_weight", -3.0f, 0.0f},
        ClampCase{"min_score", -7.5f, -7.5f}, ClampCase{"text_boost", -2.0f, -2.0f},
        ClampCase{"bm25_k1", 1e20f, 1e20f}, ClampCase{"bm25_b", -1.0f, -1.0f}));

struct ErrorCase {
  const char* name;
  // A plain function pointer, so the lambdas in the table cannot capture anything.
  void (*edit)(SearchConfig&);
  const char* message;
};

class SanitizeErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(SanitizeErrors, FailsLeavingTheRecordAsItWas) {
  const ErrorCase& c = GetParam();
  // A top_k of 0 would be raised to 1 on success, so together with the weight below it exposes any
  // write made before validation has finished.
  SearchConfig cfg = SearchConfig::simple(0);
  cfg.teleport_alpha = 7.0f;  // would be clamped if anything changed
  c.edit(cfg);
  // Taken after the edit, so the snapshot includes the bad value itself, which must also stay in
  // place.
  const SearchConfig before = cfg.clone();
  Result<void> r = sanitize_config(cfg, 4);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), c.message);
  expect_same(cfg, before);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SanitizeErrors,
    ::testing::Values(
        ErrorCase{"two_nans",
                  [](SearchConfig& c) {
                    // With two bad fields the message names only fista_lambda, which fixes its
                    // check ahead of the one for teleport_alpha.
                    c.fista_lambda = kNaN;
                    c.teleport_alpha = kNaN;
                  },
                  "无效输入 (Invalid input): 检索配置 fista_lambda 必须是有限数值 (Search config "
                  "fista_lambda must be finite)"},
        ErrorCase{"infinite_min_score_before_bias",
                  [](SearchConfig& c) {
                    // The bias is wrong as well, with 1 value for dimension 4, but the scalar
                    // fields are checked first.
                    c.min_score = kInf;
                    c.diffusion_bias = std::vector<float>{1.0f};
                  },
                  "无效输入 (Invalid input): 检索配置 min_score 必须是有限数值 (Search config "
                  "min_score must be finite)"},
        ErrorCase{"bm25_b", [](SearchConfig& c) { c.bm25_b = -kInf; },
                  "无效输入 (Invalid input): 检索配置 bm25_b 必须是有限数值 (Search config "
                  "bm25_b must be finite)"},
        ErrorCase{"bias_too_long",
                  [](SearchConfig& c) { c.diffusion_bias = std::vector<float>(5, 0.5f); },
                  "向量维度不匹配 (Vector dimension mismatch): 期望 4，实际 5"},
        ErrorCase{"bias_infinite",
                  [](SearchConfig& c) {
                    // The length matches the dimension, so only the infinite element can be the
                    // cause of the failure.
                    c.diffusion_bias = std::vector<float>{0.0f, kInf, 1.0f, 2.0f};
                  },
                  "非法向量 (Invalid vector): 扩散偏置向量包含 NaN 或 Infinity (Diffusion "
                  "bias contains NaN or Infinity)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SanitizeConfig, KeepsEverythingElse) {
  SearchConfig cfg = SearchConfig::simple(7);
  cfg.expand_labels = std::vector<std::string>{"a", ""};
  cfg.diffusion_bias = std::vector<float>{0.5f, -1.0f, 0.0f, 3.0f};
  cfg.payload_filter = Filter(filter::Eq{"k", Json("v")});
  cfg.expand_depth = 3;
  cfg.max_frontier = 9;
  cfg.enable_dpp = true;
  cfg.force_brute_force = true;
  SearchConfig before = cfg.clone();
  ASSERT_TRUE(sanitize_config(cfg, 4).ok());
  // Only the two derived sizes may differ. For top_k 7 the products 56 and 28 fall below the
  // minimums, so 64 and 32 apply.
  before.recall_k = 64;
  before.rerank_k = 32;
  expect_same(cfg, before);
}

TEST(SearchConfigClone, IsIndependent) {
  SearchConfig a = SearchConfig::simple(1);
  a.expand_labels = std::vector<std::string>{"x"};
  a.diffusion_bias = std::vector<float>{1.0f};
  SearchConfig b = a.clone();
  // Grows one copied vector and overwrites an element of the other; either change would show in
  // the source if the storage were shared.
  b.expand_labels->push_back("y");
  (*b.diffusion_bias)[0] = 2.0f;
  EXPECT_EQ(a.expand_labels->size(), 1u);
  EXPECT_EQ((*a.diffusion_bias)[0], 1.0f);
}

}  // namespace search_config_test
}  // namespace
}  // namespace ruzorira
