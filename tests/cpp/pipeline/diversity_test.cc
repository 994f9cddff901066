#include "pipeline/diversity.h"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "storage/memtable_test_util.h"

namespace ruzorira {
namespace {
namespace diversity_test {

using testing::js;

std::vector<uint64_t> ids_of(const std::vector<SearchHit>& hits) {
  std::vector<uint64_t> out;
  for (const auto& h : hits) out.push_back(h.id);
  return out;
}

SearchConfig dpp_config(uint64_t top_k, float weight = 1.0f) {
  SearchConfig c = SearchConfig::simple(top_k);
  c.dpp_quality_weight = weight;
  return c;
}

// Nodes 1..4 with two pairs of identical directions; node 5 has no stored vector
// (it is not in the store at all).
template <class T>
MemTable<T> twin_store() {
  MemTable<T> t(2);
  EXPECT_TRUE(t.insert_with_id(1, testing::vec<T>({1, 0}), js("{\"n\":1}")).ok());
  EXPECT_TRUE(t.insert_with_id(2, testing::vec<T>({2, 0}), js("{\"n\":2}")).ok());
  EXPECT_TRUE(t.insert_with_id(3, testing::vec<T>({0, 1}), js("{\"n\":3}")).ok());
  EXPECT_TRUE(t.insert_with_id(4, testing::vec<T>({0, 3}), js("{\"n\":4}")).ok());
  return t;
}

template <class T>
class Diversity : public ::testing::Test {};
using Elements = ::testing::Types<float, f16>;
TYPED_TEST_SUITE(Diversity, Elements);

TYPED_TEST(Diversity, PicksDissimilarHitsAndSortsThemByScore) {
  auto t = twin_store<TypeParam>();
  std::vector<SearchHit> hits{
      {1, 0.5f, js("1")}, {2, 0.5f, js("2")}, {3, 0.4f, js("3")}, {4, 0.3f, js("4")}};
  auto got = apply_dpp(t, dpp_config(2), hits);
  ASSERT_TRUE(got);
  // 1 first; 2 is its twin (gain 0), so 3 comes next.
  EXPECT_EQ(ids_of(*got), (std::vector<uint64_t>{1, 3}));
  EXPECT_EQ((*got)[1].payload, js("3"));
}

TYPED_TEST(Diversity, TwinPickedLastEndsTheSelectionEarly) {
  auto t = twin_store<TypeParam>();
  std::vector<SearchHit> hits{
      {1, 0.5f, js("1")}, {2, 0.5f, js("2")}, {3, 0.5f, js("3")}, {4, 0.5f, js("4")}};
  auto got = apply_dpp(t, dpp_config(3), hits);
  ASSERT_TRUE(got);
  // Picks 1, 3, then twin 2 with gain 0 (kept) ends it: sorted by score, ties in pick order.
  EXPECT_EQ(ids_of(*got), (std::vector<uint64_t>{1, 3, 2}));
}

TYPED_TEST(Diversity, DeclinesWithoutMoreCandidatesThanTopK) {
  auto t = twin_store<TypeParam>();
  // Ids 7 and 8 have no vector: only 2 candidates for top_k 2.
  std::vector<SearchHit> hits{
      {7, 0.9f, js("7")}, {1, 0.5f, js("1")}, {8, 0.4f, js("8")}, {3, 0.3f, js("3")}};
  EXPECT_FALSE(apply_dpp(t, dpp_config(2), hits).has_value());
  EXPECT_FALSE(apply_dpp(t, dpp_config(2), std::vector<SearchHit>{}).has_value());
}

TYPED_TEST(Diversity, WindowIsThreeTimesTopKAndSaturates) {
  auto t = twin_store<TypeParam>();
  // top_k 1: the window holds hits 1..3 only; hit 4 (the best score) is never seen.
  std::vector<SearchHit> hits{
      {1, 0.5f, js("1")}, {2, 0.4f, js("2")}, {3, 0.3f, js("3")}, {4, 0.9f, js("4")}};
  auto got = apply_dpp(t, dpp_config(1), hits);
  ASSERT_TRUE(got);
  EXPECT_EQ(ids_of(*got), (std::vector<uint64_t>{1}));
  // A top_k whose window product wraps covers the whole list (and then declines).
  EXPECT_FALSE(apply_dpp(t, dpp_config(std::numeric_limits<uint64_t>::max() / 2), hits));
}

TEST(DiversityU64, OverflowingWordsGiveZeroUnitVectorsSoPicksFollowScores) {
  MemTable<uint64_t> t(2);
  const uint64_t big = uint64_t{1} << 63;
  for (uint64_t id = 1; id <= 4; ++id)
    ASSERT_TRUE(t.insert_with_id(id, std::vector<uint64_t>{big, big - id}, js("{}")).ok());
  std::vector<SearchHit> hits{
      {1, 0.2f, js("{}")}, {2, 0.8f, js("{}")}, {3, 0.5f, js("{}")}, {4, 0.7f, js("{}")}};
  auto got = apply_dpp(t, dpp_config(3), hits);
  ASSERT_TRUE(got);
  EXPECT_EQ(ids_of(*got), (std::vector<uint64_t>{2, 4, 3}));
}

TEST(DiversityOrder, NaNScoresSortLast) {
  MemTable<float> t(2);
  for (uint64_t id = 1; id <= 4; ++id)
    ASSERT_TRUE(
        t.insert_with_id(id, std::vector<float>{float(id), 1.0f / float(id)}, js("{}")).ok());
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<SearchHit> hits{
      {1, nan, js("{}")}, {2, 0.8f, js("{}")}, {3, 0.5f, js("{}")}, {4, 0.7f, js("{}")}};
  // Weight 0: every quality is 1, so the NaN hit (index 0) is the first pick.
  auto got = apply_dpp(t, dpp_config(3, 0.0f), hits);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ(got->back().id, 1u);
  EXPECT_TRUE(std::isnan(got->back().score));
  EXPECT_GE((*got)[0].score, (*got)[1].score);
}

}  // namespace diversity_test
}  // namespace
}  // namespace ruzorira
