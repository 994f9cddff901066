#include "pipeline/residual.h"

#include <vector>

#include <gtest/gtest.h>

#include "storage/memtable_test_util.h"
#include "testing/log_capture.h"

namespace ruzorira {
namespace {
namespace residual_test {

using testing::js;

// Nodes 1 and 2 have zero vectors (so the solver explains nothing and the residual
// is the query), 3 and 4 point elsewhere; 5 carries {"skip": true}.
MemTable<float> store() {
  MemTable<float> t(3);
  EXPECT_TRUE(t.insert_with_id(1, std::vector<float>{0, 0, 0}, js("{}")).ok());
  EXPECT_TRUE(t.insert_with_id(2, std::vector<float>{0, 0, 0}, js("{}")).ok());
  EXPECT_TRUE(t.insert_with_id(3, std::vector<float>{1, 1, 0}, js("{}")).ok());
  EXPECT_TRUE(t.insert_with_id(4, std::vector<float>{0, 1, 0}, js("{}")).ok());
  EXPECT_TRUE(t.insert_with_id(5, std::vector<float>{0, 0, 1}, js("{\"skip\":true}")).ok());
  return t;
}

SearchConfig advanced(float threshold) {
  SearchConfig c = SearchConfig::simple(1);
  c.enable_advanced_pipeline = true;
  c.enable_sparse_residual = true;
  c.fista_threshold = threshold;
  c.force_brute_force = true;
  EXPECT_TRUE(sanitize_config(c, 3).ok());
  return c;
}

const std::vector<float> kQuery{1, 0, 0};

TEST(Residual, GatesLeaveTheMapUnchanged) {
  auto t = store();
  testing::LogCapture log("ruzorira::database::pipeline=debug");
  const FusedScores start{{1, 0.5f}, {2, 0.25f}};
  for (int gate = 0; gate < 3; ++gate) {
    SearchConfig c = advanced(0.0f);
    if (gate == 0) c.enable_advanced_pipeline = false;
    if (gate == 1) c.enable_sparse_residual = false;
    FusedScores fused = gate == 2 ? FusedScores{} : start;
    recall_residual<float>(t, c, kQuery, fused);
    EXPECT_EQ(fused, gate == 2 ? FusedScores{} : start) << gate;
  }
  // Candidates that fail the filter or are not stored: none left, nothing runs.
  SearchConfig c = advanced(0.0f);
  c.payload_filter = Filter(filter::Eq{"skip", Json(false)});
  FusedScores fused{{5, 0.5f}, {77, 0.25f}};
  recall_residual<float>(t, c, kQuery, fused);
  EXPECT_EQ(fused, (FusedScores{{5, 0.5f}, {77, 0.25f}}));
  EXPECT_EQ(log.text(), "");
}

TEST(Residual, ShadowQueryAddsRankCredit) {
  auto t = store();
  testing::LogCapture log("ruzorira::database::pipeline=debug");
  FusedScores fused{{1, 0.5f}, {2, 0.25f}};
  recall_residual<float>(t, advanced(0.3f), kQuery, fused);
  // The shadow query is the query itself (norm 1): cosines 3: 0.707, then 0 for 1, 2,
  // 4 (slot order) and 5; min_score -1 keeps them all.
  const FusedScores want{{3, 30.0f / 61.0f},
                         {1, 0.5f + 30.0f / 62.0f},
                         {2, 0.25f + 30.0f / 63.0f},
                         {4, 30.0f / 64.0f},
                         {5, 30.0f / 65.0f}};
  EXPECT_EQ(fused, want);
  EXPECT_EQ(
      testing::LogCapture::count(
          log.text(),
          "FISTA 残差较高 (FISTA residual high) (1 > 0.3)，触发影子查询 (shadow query triggered)"),
      1)
      << log.text();
}

TEST(Residual, NormEqualToThresholdStartsNoShadowQuery) {
  auto t = store();
  FusedScores fused{{1, 0.5f}};
  recall_residual<float>(t, advanced(1.0f), kQuery, fused);
  EXPECT_EQ(fused, (FusedScores{{1, 0.5f}}));
}

TEST(Residual, ShadowQueryKeepsTheFilter) {
  auto t = store();
  SearchConfig c = advanced(0.0f);
  c.payload_filter = Filter(filter::Eq{"skip", Json(true)});
  FusedScores fused{{5, 0.5f}};
  // Candidate 5 is (0, 0, 1), orthogonal to the query: the residual is the query.
  recall_residual<float>(t, c, kQuery, fused);
  EXPECT_EQ(fused, (FusedScores{{5, 0.5f + 30.0f / 61.0f}}));
}

TEST(Residual, ExplainedQueryLeavesTheMap) {
  auto t = store();
  FusedScores fused{{3, 0.9f}, {4, 0.8f}, {5, 0.7f}};
  // (1, 0, 0) = node 3 - node 4: the fit leaves little residual with a small lambda.
  SearchConfig c = advanced(0.3f);
  c.fista_lambda = 1e-5f;
  recall_residual<float>(t, c, kQuery, fused);
  EXPECT_EQ(fused, (FusedScores{{3, 0.9f}, {4, 0.8f}, {5, 0.7f}}));
}

}  // namespace residual_test
}  // namespace
}  // namespace ruzorira
