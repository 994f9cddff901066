#include "pipeline/vector_recall.h"

#include <algorithm>
#include <fstream>
#include <limits>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "families.h"
#include "pipeline/brute_force_recall.h"
#include "pipeline/recall_test_util.h"
#include "storage/memtable_test_util.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace ruzorira {
namespace {
namespace vector_recall_test {

using testing::exact_reference;
using testing::js;
using testing::random_vector;

constexpr uint64_t kNodes = 300;

// ids 1..n in slots 0..n-1; payload {"g": id % 3} and a tag on ids 7, 70 and 170.
template <VectorElement T>
MemTable<T> make_table(uint64_t dim, uint64_t n, uint64_t seed) {
  MemTable<T> t(dim);
  std::mt19937_64 rng(seed);
  for (uint64_t id = 1; id <= n; ++id) {
    Json payload = js("{}");
    payload["g"] = id % 3;
    if (id == 7 || id == 70 || id == 170) payload["tag"] = "rare";
    EXPECT_TRUE(t.insert_with_id(id, random_vector<T>(dim, rng), payload).ok());
  }
  return t;
}

template <VectorElement T>
RankedList recall(const MemTable<T>& t, const SearchConfig& c, std::span<const T> q) {
  RankedList out;
  recall_vector_ranked(t, c, q, out);
  return out;
}

// The index path itself, for every element type (the recall scans u64 stores).
template <VectorElement T>
RankedList index_recall(const MemTable<T>& t, const SearchConfig& c, std::span<const T> q) {
  return zevuza_pipeline(t, c, q);
}

void expect_bit_equal(const RankedList& got, const RankedList& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].id, want[i].id) << "rank " << i;
    EXPECT_EQ(std::bit_cast<uint32_t>(got[i].score), std::bit_cast<uint32_t>(want[i].score))
        << "rank " << i;
  }
}

template <class T>
class VectorRecallTyped : public ::testing::Test {
 protected:
  // Equal-bit counts tie often.
  static constexpr uint64_t kDim = std::is_same_v<T, uint64_t> ? 64 : 48;
};
using ElementTypes = ::testing::Types<float, f16, uint64_t>;
TYPED_TEST_SUITE(VectorRecallTyped, ElementTypes);

TYPED_TEST(VectorRecallTyped, BothPathsEqualTheExactRanking) {
  using T = TypeParam;
  MemTable<T> t = make_table<T>(this->kDim, kNodes, 11);
  ASSERT_TRUE(t.install_zevuza(testing::build_index(t)));
  std::mt19937_64 rng(99);
  for (int q = 0; q < 5; ++q) {
    const std::vector<T> query = random_vector<T>(this->kDim, rng);
    // ef = 8 r >= n: the index search sees every node.
    for (uint64_t recall_k : {kNodes, uint64_t{1} << 62, std::numeric_limits<uint64_t>::max()}) {
      SearchConfig c = SearchConfig::simple(10);
      c.recall_k = recall_k;
      c.min_score = -std::numeric_limits<float>::max();
      const RankedList want = exact_reference(t, c, std::span<const T>(query));
      ASSERT_EQ(want.size(), kNodes);
      SCOPED_TRACE(recall_k);
      expect_bit_equal(index_recall(t, c, std::span<const T>(query)), want);
      expect_bit_equal(recall(t, c, std::span<const T>(query)), want);
      c.force_brute_force = true;
      expect_bit_equal(recall(t, c, std::span<const T>(query)), want);
    }
    // A cut and a score floor.
    SearchConfig c = SearchConfig::simple(10);
    c.recall_k = kNodes / 2;
    c.min_score = std::is_same_v<T, uint64_t> ? 2048.0f : 0.0f;
    const RankedList want = exact_reference(t, c, std::span<const T>(query));
    c.recall_k = kNodes;  // the index must see everything...
    RankedList got = index_recall(t, c, std::span<const T>(query));
    if (got.size() > kNodes / 2) got.resize(kNodes / 2);  // ...and is cut like the reference
    expect_bit_equal(got, want);
    c.recall_k = kNodes / 2;
    c.force_brute_force = true;
    expect_bit_equal(recall(t, c, std::span<const T>(query)), want);
  }
}

// Turns the exact walk off for one test's scope.
struct NoExactWalk {
  NoExactWalk() { TEST_set_exact_walk(false); }
  ~NoExactWalk() { TEST_set_exact_walk(true); }
};

// With ef below the node count and the exact walk off: the index's candidates, live
// and eligible, ranked by their exact scores; tombstoned nodes and filtered-out ones
// never appear.
TYPED_TEST(VectorRecallTyped, IndexPathRanksTheIndexsOwnCandidatesExactly) {
  using T = TypeParam;
  const NoExactWalk no_walk;
  MemTable<T> t = make_table<T>(this->kDim, kNodes, 17);
  ASSERT_TRUE(t.install_zevuza(testing::build_index(t)));
  for (uint64_t id : {4u, 40u, 41u, 160u}) ASSERT_TRUE(t.remove(id).ok());
  const ZeVUza& index = *t.zevuza();
  std::mt19937_64 rng(123);
  for (int q = 0; q < 6; ++q) {
    const std::vector<T> query = random_vector<T>(this->kDim, rng);
    std::vector<float> query_f32(query.size());
    widen_to_f32(std::span<const T>(query), query_f32.data());
    SearchConfig c = SearchConfig::simple(3);
    c.recall_k = 10;  // ef 80 of 300 nodes
    c.min_score = -std::numeric_limits<float>::max();
    if (q % 2 == 1) c.payload_filter = Filter(filter::Eq{"g", Json(1)});
    RankedList want;
    for (const uint32_t node : index.search_nodes(query_f32, 80)) {
      if (index.tombstones()[node]) continue;
      const uint64_t slot = index.node_slot(node);
      const uint64_t id = index.node_id(node);
      if (t.slot_id(slot) != id || !t.contains(id)) continue;
      if (c.payload_filter && !c.payload_filter->matches(*t.get_payload(id))) continue;
      want.push_back(ScoredId{id, VectorType<T>::similarity(query, *t.vectors().get(slot))});
    }
    std::sort(want.begin(), want.end(), ranking::better);
    ASSERT_GE(want.size(), 10u) << "query " << q;  // the filter leaves enough: no scan
    want.resize(10);
    for (const ScoredId& h : want)
      ASSERT_TRUE(h.id != 4 && h.id != 40 && h.id != 41 && h.id != 160);
    SCOPED_TRACE(q);
    expect_bit_equal(index_recall(t, c, std::span<const T>(query)), want);
    // A score floor cuts the tail of the same ranking.
    SearchConfig floored = c;
    floored.min_score = want[6].score;
    RankedList above;
    for (const ScoredId& h : want) {
      if (h.score >= floored.min_score) above.push_back(h);
    }
    expect_bit_equal(index_recall(t, floored, std::span<const T>(query)), above);
  }
}

// The exact walk leaves out the nodes that score below the k-th of the signature
// walk's candidates. Nodes tied with that k-th (common among equal-bit counts) may
// still rank above it by id, so they must come in: the results are those of a walk
// that appends every node it scores.
TYPED_TEST(VectorRecallTyped, ExactWalkFloorKeepsTheResults) {
  using T = TypeParam;
  MemTable<T> t = make_table<T>(this->kDim, kNodes, 23);
  ASSERT_TRUE(t.install_zevuza(testing::build_index(t)));
  for (uint64_t id : {5u, 50u, 150u}) ASSERT_TRUE(t.remove(id).ok());
  std::mt19937_64 rng(321);
  for (int q = 0; q < 20; ++q) {
    const std::vector<T> query = random_vector<T>(this->kDim, rng);
    // ef = 8 r stays below 300 / 8 nodes, so the exact walk follows the signature walk.
    for (uint64_t recall_k : {1u, 2u, 4u}) {
      SearchConfig c = SearchConfig::simple(recall_k);
      c.recall_k = recall_k;
      c.min_score = -std::numeric_limits<float>::max();
      if (q % 3 == 2) c.payload_filter = Filter(filter::Eq{"g", Json(1)});
      SCOPED_TRACE(::testing::Message() << "query " << q << " recall_k " << recall_k);
      TEST_set_exact_walk_floor(false);
      const RankedList want = index_recall(t, c, std::span<const T>(query));
      TEST_set_exact_walk_floor(true);
      expect_bit_equal(index_recall(t, c, std::span<const T>(query)), want);
    }
  }
}

// Twenty copies of each vector, ids falling as the node order rises: the signature
// walk keeps, of a query's tied copies, the lowest nodes, so the highest ones (the
// lowest ids, which rank first among equal scores) come only from the exact walk, tied
// with the k-th of the signature walk's candidates.
TEST(VectorRecall, ExactWalkFloorLetsTiedNodesIn) {
  constexpr uint64_t kDim = 16, kDistinct = 30, kCopies = 20, kN = kDistinct * kCopies;
  MemTable<float> t(kDim);
  std::mt19937_64 rng(77);
  std::vector<std::vector<float>> distinct;
  for (uint64_t i = 0; i < kDistinct; ++i) distinct.push_back(random_vector<float>(kDim, rng));
  for (uint64_t i = 0; i < kN; ++i) {
    ASSERT_TRUE(
        t.insert_with_id(kN - i, std::span<const float>(distinct[i % kDistinct]), js("{}")).ok());
  }
  ASSERT_TRUE(t.install_zevuza(testing::build_index(t)));
  size_t from_exact_walk = 0;
  for (uint64_t d = 0; d < kDistinct; ++d) {
    const std::span<const float> query(distinct[d]);
    // recall_k 1: ef 8, fewer than the copies; 600 / 8 nodes > ef, so the exact walk runs.
    SearchConfig c = SearchConfig::simple(1);
    c.recall_k = 1;
    c.min_score = -std::numeric_limits<float>::max();
    TEST_set_exact_walk_floor(false);
    const RankedList want = recall(t, c, query);
    TEST_set_exact_walk_floor(true);
    SCOPED_TRACE(d);
    expect_bit_equal(recall(t, c, query), want);
    const RankedList walked = zevuza_rescored_search(
        *t.zevuza(), query, 1, 8, [&](uint64_t slot, uint64_t) -> std::optional<float> {
          return cosine_similarity_f32(query, *t.vectors().get(slot));
        });
    ASSERT_EQ(walked.size(), 1u);
    ASSERT_EQ(want.size(), 1u);
    from_exact_walk += want[0].id != walked[0].id;
  }
  // The fixture shows the case: most answers are nodes only the exact walk found.
  EXPECT_GE(from_exact_walk, kDistinct / 2);
}

// Scores that only a total order ranks: a query of huge components scores every huge
// row NaN (an infinite dot over infinite norms) and every other row +0 or -0 (a finite
// dot over an infinite norm), so the k-th of the signature walk's candidates, the
// exact walk's floor, is a zero or a NaN. The results are still those of a walk that
// appends every node it scores.
TEST(VectorRecall, ExactWalkFloorOverZerosAndNaNs) {
  constexpr uint64_t kDim = 16, kN = 600;
  MemTable<float> t(kDim);
  std::mt19937_64 rng(91);
  for (uint64_t id = 1; id <= kN; ++id) {
    std::vector<float> v = random_vector<float>(kDim, rng);
    if (id % 4 == 0) {
      for (float& x : v) x *= 1e20f;
    }
    ASSERT_TRUE(t.insert_with_id(id, std::span<const float>(v), js("{}")).ok());
  }
  ASSERT_TRUE(t.install_zevuza(testing::build_index(t)));
  size_t nan_floors = 0, zero_floors = 0;
  for (int q = 0; q < 20; ++q) {
    std::vector<float> query = random_vector<float>(kDim, rng);
    for (float& x : query) x *= 1e20f;
    // recall_k 4: ef 32, below 600 / 8 nodes, so the exact walk runs; at 64 the
    // signature walk's 512 candidates hold more NaNs than the best 64 leave room for.
    for (uint64_t recall_k : {1u, 4u, 64u}) {
      SearchConfig c = SearchConfig::simple(recall_k);
      c.recall_k = recall_k;
      c.min_score = -std::numeric_limits<float>::max();
      SCOPED_TRACE(::testing::Message() << "query " << q << " recall_k " << recall_k);
      TEST_set_exact_walk_floor(false);
      const RankedList want = recall(t, c, std::span<const float>(query));
      TEST_set_exact_walk_floor(true);
      expect_bit_equal(recall(t, c, std::span<const float>(query)), want);
      // The hits that pass min_score are the zeros (NaN fails it).
      ASSERT_FALSE(want.empty());
      zero_floors += want.back().score == 0.0f;
    }
    // Every score, the floor among them, is a zero or a NaN.
    const RankedList all = recall(t, SearchConfig::simple(kN), std::span<const float>(query));
    for (const ScoredId& h : all) ASSERT_EQ(h.score, 0.0f);
    nan_floors += all.size() < kN;
  }
  // Both zeros and NaNs occur: some huge rows score NaN (dropped by min_score).
  EXPECT_GT(zero_floors, 0u);
  EXPECT_GT(nan_floors, 0u);
}

TYPED_TEST(VectorRecallTyped, ScoresAreTheElementTypesOwn) {
  using T = TypeParam;
  MemTable<T> t = make_table<T>(this->kDim, 50, 5);
  ASSERT_TRUE(t.install_zevuza(testing::build_index(t)));
  const std::vector<T> query(t.get_vector(9)->begin(), t.get_vector(9)->end());
  SearchConfig c = SearchConfig::simple(1);
  const RankedList got = recall(t, c, std::span<const T>(query));
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0].id, 9u);
  // A vector against itself: cosine 1 (to rounding), or every bit equal for u64.
  if constexpr (std::is_same_v<T, uint64_t>) {
    EXPECT_EQ(got[0].score, 64.0f * this->kDim);
  } else {
    EXPECT_NEAR(got[0].score, 1.0f, 1e-5f);
  }
}

// A u64 store is recalled by the exact scan even when it holds an index: the index
// walks word values, so with ef below the node count its candidates are not the
// vectors sharing the most bits.
TEST(VectorRecall, BinaryStoresAreRecalledExactlyDespiteAnIndex) {
  MemTable<uint64_t> t = make_table<uint64_t>(4, kNodes, 29);
  ASSERT_TRUE(t.install_zevuza(testing::build_index(t)));
  std::mt19937_64 rng(77);
  size_t index_missed = 0;
  for (int q = 0; q < 20; ++q) {
    const std::vector<uint64_t> query = random_vector<uint64_t>(4, rng);
    SearchConfig c = SearchConfig::simple(10);
    c.recall_k = 10;  // ef 80 of 300 nodes
    c.min_score = 0.0f;
    if (q % 2 == 1) c.payload_filter = Filter(filter::Eq{"g", Json(1)});
    RankedList want = exact_reference(t, c, std::span<const uint64_t>(query));
    SCOPED_TRACE(q);
    expect_bit_equal(recall(t, c, std::span<const uint64_t>(query)), want);
    if (index_recall(t, c, std::span<const uint64_t>(query)) != want) ++index_missed;
  }
  // The index path alone misses some: the case this guards.
  EXPECT_GT(index_missed, 0u);
}

// A recall size whose beam passes most of the index still gets the exact walk: on
// random 128-dimensional data the signature walk's own candidates hold far from all of
// the true top 10, so a larger recall size must not lose what a smaller one finds.
TEST(VectorRecall, ALargerRecallSizeKeepsTheTrueTop) {
  constexpr uint64_t kDim = 128, kCount = 3000;
  MemTable<float> t = make_table<float>(kDim, kCount, 41);
  ASSERT_TRUE(t.install_zevuza(testing::build_index(t)));
  std::mt19937_64 rng(43);
  // 8 r from below an eighth of the index to most of it.
  for (uint64_t recall_k : {16u, 60u, 200u, 370u}) {
    size_t found = 0, wanted = 0;
    for (int q = 0; q < 20; ++q) {
      const std::vector<float> query = random_vector<float>(kDim, rng);
      SearchConfig c = SearchConfig::simple(10);
      c.min_score = -2.0f;
      RankedList want = exact_reference(t, c, std::span<const float>(query));
      want.resize(10);
      c.recall_k = recall_k;
      const RankedList got = recall(t, c, std::span<const float>(query));
      for (const ScoredId& w : want) {
        ++wanted;
        for (size_t i = 0; i < std::min<size_t>(10, got.size()); ++i) found += got[i].id == w.id;
      }
    }
    EXPECT_GE(found * 100, wanted * 95) << "recall_k " << recall_k;
  }
}

TEST(VectorRecall, FilteredIndexSearchFallsBackToTheScan) {
  MemTable<float> t = make_table<float>(32, kNodes, 3);
  ASSERT_TRUE(t.install_zevuza(testing::build_index(t)));
  std::mt19937_64 rng(4);
  const std::vector<float> query = random_vector<float>(32, rng);
  SearchConfig c = SearchConfig::simple(10);
  c.min_score = -2.0f;
  c.payload_filter = Filter(filter::Eq{"tag", Json("rare")});
  testing::LogCapture log("ruzorira::database::pipeline=debug");
  const RankedList got = recall(t, c, std::span<const float>(query));
  const std::string text = log.text();
  EXPECT_EQ(testing::LogCapture::count(text, kFilteredRecallFallbackMessage), 1) << text;
  EXPECT_EQ(testing::LogCapture::count(text, "returned=3"), 1) << text;
  EXPECT_EQ(testing::LogCapture::count(text, "requested=10"), 1) << text;
  EXPECT_EQ(testing::LogCapture::count(text, "DEBUG"), 1) << text;
  expect_bit_equal(got, exact_reference(t, c, std::span<const float>(query)));
  ASSERT_EQ(got.size(), 3u);

  // Without a filter a short list stands: no scan, no event.
  SearchConfig floor = SearchConfig::simple(10);
  floor.min_score = 0.5f;
  const RankedList few = recall(t, floor, std::span<const float>(query));
  EXPECT_LT(few.size(), 10u);
  EXPECT_EQ(testing::LogCapture::count(log.text(), "DEBUG"), 1);
}

TEST(VectorRecall, FilterOnNullOrObjectValues) {
  MemTable<float> t(8);
  std::mt19937_64 rng(8);
  for (uint64_t id = 1; id <= 40; ++id) {
    Json p = js("{}");
    p["v"] = id % 4 == 0 ? Json(nullptr) : id % 4 == 1 ? js(R"({"a":1})") : Json(id);
    ASSERT_TRUE(t.insert_with_id(id, random_vector<float>(8, rng), p).ok());
  }
  ASSERT_TRUE(t.install_zevuza(testing::build_index(t)));
  const std::vector<float> query = random_vector<float>(8, rng);
  for (const Json& value : {Json(nullptr), js(R"({"a":1})")}) {
    SearchConfig c = SearchConfig::simple(5);
    c.min_score = -2.0f;
    c.payload_filter = Filter(filter::Eq{"v", value});
    const RankedList want = exact_reference(t, c, std::span<const float>(query));
    ASSERT_EQ(want.size(), 10u);
    expect_bit_equal(recall(t, c, std::span<const float>(query)), want);
    c.force_brute_force = true;
    expect_bit_equal(recall(t, c, std::span<const float>(query)), want);
  }
}

TEST(VectorRecall, DeletedNodesNeverComeBackThroughTheirSlot) {
  MemTable<float> t = make_table<float>(16, 100, 21);
  ASSERT_TRUE(t.install_zevuza(testing::build_index(t)));
  const std::vector<float> old(t.get_vector(5)->begin(), t.get_vector(5)->end());
  const uint64_t slot = *t.slot_of(5);
  ASSERT_TRUE(t.remove(5).ok());
  std::vector<float> other = old;
  for (float& x : other) x = -x;
  ASSERT_TRUE(t.insert_with_id(1000, other, js("{}")).ok());
  ASSERT_EQ(*t.slot_of(1000), slot);
  ASSERT_NE(t.zevuza(), nullptr);
  SearchConfig c = SearchConfig::simple(10);
  c.recall_k = 100;
  c.min_score = -2.0f;
  const RankedList got = recall(t, c, std::span<const float>(old));
  for (const ScoredId& h : got) EXPECT_NE(h.id, 5u);
  expect_bit_equal(got, exact_reference(t, c, std::span<const float>(old)));
}

// The same past the signature walk: with ef far below the node count the exact walk
// runs, reaching removed nodes through the rows of live ones. Each removed node's slot
// now holds a new node; whether it is reached through the old node's row or its own, a
// hit carries a live id and that id's own score.
TEST(VectorRecall, TheExactWalkLendsNoScoreThroughAReusedSlot) {
  constexpr uint64_t kDim = 16, kN = 600;
  MemTable<float> t = make_table<float>(kDim, kN, 31);
  ASSERT_TRUE(t.install_zevuza(testing::build_index(t)));
  std::vector<std::vector<float>> queries;
  std::vector<uint64_t> removed;
  for (uint64_t id = 3; id <= kN; id += 41) {
    const std::vector<float> old(t.get_vector(id)->begin(), t.get_vector(id)->end());
    const uint64_t slot = *t.slot_of(id);
    ASSERT_TRUE(t.remove(id).ok());
    std::vector<float> other = old;
    for (float& x : other) x = -x;
    ASSERT_TRUE(t.insert_with_id(kN + id, other, js("{\"g\": 1}")).ok());
    ASSERT_EQ(*t.slot_of(kN + id), slot);
    queries.push_back(old);
    queries.push_back(other);
    removed.push_back(id);
  }
  ASSERT_NE(t.zevuza(), nullptr);
  for (size_t q = 0; q < queries.size(); ++q) {
    const std::span<const float> query(queries[q]);
    for (const bool filtered : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "query " << q << " filtered " << filtered);
      SearchConfig c = SearchConfig::simple(10);
      c.recall_k = 4;  // ef 32, far below 600 / 8
      c.min_score = -2.0f;
      if (filtered) c.payload_filter = Filter(filter::Eq{"g", Json(1)});
      const RankedList got = recall(t, c, query);
      ASSERT_FALSE(got.empty());
      for (const ScoredId& h : got) {
        EXPECT_EQ(std::count(removed.begin(), removed.end(), h.id), 0) << h.id;
        ASSERT_TRUE(t.contains(h.id));
        EXPECT_EQ(std::bit_cast<uint32_t>(h.score),
                  std::bit_cast<uint32_t>(cosine_similarity_f32(query, *t.get_vector(h.id))))
            << h.id;
      }
      // The query that is a new node's own vector finds it first.
      if (q % 2 == 1) {
        EXPECT_EQ(got[0].id, kN + removed[q / 2]);
      }
    }
  }
}

TEST(VectorRecall, AboveTheIndexDimensionTheScanServes) {
  constexpr uint64_t kDim = 3100;
  MemTable<float> t = make_table<float>(kDim, 20, 2);
  EXPECT_FALSE(t.install_zevuza(ZeVUza(kDim, ZevuzaConfig{})));
  std::mt19937_64 rng(1);
  const std::vector<float> query = random_vector<float>(kDim, rng);
  SearchConfig c = SearchConfig::simple(3);
  c.min_score = -2.0f;
  expect_bit_equal(recall(t, c, std::span<const float>(query)),
                   exact_reference(t, c, std::span<const float>(query)));
}

TEST(VectorRecall, EmptyIndexWithoutFilterGivesNothing) {
  MemTable<float> t = make_table<float>(8, 10, 2);
  ZeVUza empty(8, ZevuzaConfig{});
  ASSERT_TRUE(t.install_zevuza(std::move(empty)));
  std::mt19937_64 rng(1);
  const std::vector<float> query = random_vector<float>(8, rng);
  EXPECT_TRUE(recall(t, SearchConfig::simple(3), std::span<const float>(query)).empty());
  SearchConfig c = SearchConfig::simple(3);
  c.payload_filter = Filter(filter::Eq{"g", Json(1)});
  c.min_score = -2.0f;
  testing::LogCapture log("ruzorira::database::pipeline=debug");
  expect_bit_equal(recall(t, c, std::span<const float>(query)),
                   exact_reference(t, c, std::span<const float>(query)));
  EXPECT_EQ(testing::LogCapture::count(log.text(), "returned=0"), 1);
}

// Indexes the first n rows of `data` and walks the held-out rows after them at
// recall_k: how many of each query's top `top` reach the exact top's score (ties count:
// an answer at least as good as the k-th).
size_t walk_hits(const std::vector<float>& data, size_t dim, size_t n, size_t queries, size_t top,
                 uint64_t recall_k) {
  MemTable<float> t(dim);
  for (size_t i = 0; i < n; ++i) {
    EXPECT_TRUE(
        t.insert_with_id(i + 1, std::span<const float>(data.data() + i * dim, dim), js("{}")).ok());
  }
  EXPECT_TRUE(t.install_zevuza(testing::build_index(t)));
  SearchConfig c = SearchConfig::simple(top);
  c.recall_k = recall_k;
  c.min_score = -std::numeric_limits<float>::max();
  size_t hits = 0;
  for (size_t q = 0; q < queries; ++q) {
    const std::span<const float> query(data.data() + (n + q) * dim, dim);
    const RankedList want = exact_reference(t, c, query);
    const RankedList got = recall(t, c, query);
    EXPECT_GE(got.size(), top);
    EXPECT_GE(want.size(), top);
    if (got.size() < top || want.size() < top) continue;
    for (size_t i = 0; i < top; ++i) hits += got[i].score >= want[top - 1].score;
  }
  return hits;
}

// One tight cluster of isotropic points: signatures cannot rank its members, and an
// exact beam as wide as the recall list settles short of the query's nearest. The walk
// widens while its rounds keep changing the best r, and finds them.
TEST(VectorRecall, TightClusterWalkWidensToTheTrueNeighbours) {
  constexpr size_t kDim = 64, kN = 4000, kQueries = 40, kTop = 10;
  const std::vector<float> data =
      rzdata::generate(rzdata::mixture_family(1, 0.1f, false), kN, kQueries, kDim, 0x7157);
  // recall_k 16, ef 128: the exact walk follows (4000 / 8 > 128). A beam of r alone
  // finds about 0.8 of them here; the widening walk about 0.95.
  EXPECT_GE(walk_hits(data, kDim, kN, kQueries, kTop, 16), kQueries * kTop * 9 / 10);
}

// An index no larger than eight times the signature walk's ef, as a rebuild leaves
// after many deletes: the walk has seen most of it, but hands over only its ef best by
// signature distance. The exact walk goes on from them here too, and the defaults
// (recall_k 0: r 80, ef 640) keep their recall; on one isotropic cluster the candidates
// alone found 0.94 of the true top 10 at 3000 nodes and 0.88 at 5000.
TEST(VectorRecall, SmallIndexKeepsTheDefaultsRecall) {
  constexpr size_t kDim = 64, kQueries = 40, kTop = 10;
  for (const size_t n : {size_t{3000}, size_t{5000}}) {
    SCOPED_TRACE(n);
    const std::vector<float> data =
        rzdata::generate(rzdata::mixture_family(1, 1.0f, false), n, kQueries, kDim, 0x5a11 + n);
    EXPECT_GE(walk_hits(data, kDim, n, kQueries, kTop, 0), kQueries * kTop * 95 / 100);
  }
}

// Data of high intrinsic dimension (a random subspace of half the dimensions): each
// round of the exact walk changes only a few of the best r, but round after round. A
// walk that stopped when a round changed less than a tenth of them, at ef, found about
// 0.93 of the true top 10 here; one that widens while any round improves the best r
// reaches the recall floor of the defaults.
TEST(VectorRecall, HighRankWalkWidensWhileItImproves) {
  constexpr size_t kDim = 256, kN = 8000, kQueries = 50, kTop = 10;
  const std::vector<float> data =
      rzdata::generate(rzdata::subspace_family(2), kN, kQueries, kDim, 0x5ab5 + kDim);
  // recall_k 16, ef 128; the widest beam 8000 / 32 = 250.
  EXPECT_GE(walk_hits(data, kDim, kN, kQueries, kTop, 16), kQueries * kTop * 95 / 100);
}

// The exact walk's widest beam grows with the index: as before up to 2^17 nodes (32·r
// at 100k), twice that for each eightfold growth beyond, never below ef nor above a
// 32nd of the index, with saturating sizes.
TEST(VectorRecall, ExactWalkCapGrowsWithTheIndex) {
  struct Case {
    uint64_t nodes, r, ef, cap;
  };
  const Case cases[] = {
      {10'000, 80, 640, 640},           // a 32nd of the index is below ef
      {100'000, 80, 640, 2'560},        // 32·r
      {131'072, 80, 640, 2'560},        // the last size at 32·r
      {131'073, 80, 640, 4'096},        // 64·r, held to a 32nd of the index
      {393'216, 80, 640, 5'120},        // the last size at 64·r
      {393'217, 80, 640, 10'240},       // 128·r
      {1'000'000, 80, 640, 10'240},     // 128·r
      {1'179'648, 80, 640, 10'240},     // the last size at 128·r
      {1'179'649, 80, 640, 20'480},     // 256·r
      {1'000'000, 64, 512, 8'192},      // top_k 1
      {1'000'000, 800, 6'400, 31'250},  // top_k 100: a 32nd of the index
      {5'000'000, 80, 640, 40'960},     // 512·r
      {1'000'000, UINT64_MAX / 3, UINT64_MAX / 3, UINT64_MAX / 3},  // saturates, ef stands
      {uint64_t{1} << 62, 80, 640, 80 * (uint64_t{32} << 29)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(exact_walk_cap(c.nodes, c.r, c.ef), c.cap) << c.nodes << " " << c.r;
  }
  // Up to 2^17 nodes the cap is the one the walk had before it grew.
  for (uint64_t nodes : {uint64_t{1}, uint64_t{4'000}, uint64_t{100'000}, uint64_t{1} << 17}) {
    for (uint64_t r : {uint64_t{1}, uint64_t{64}, uint64_t{80}, uint64_t{800}}) {
      EXPECT_EQ(exact_walk_cap(nodes, r, 8 * r), std::max(8 * r, std::min(32 * r, nodes / 32)));
    }
  }
  // The multiple never shrinks as the index grows.
  uint64_t last = 0;
  for (uint64_t nodes = 1; nodes < (uint64_t{1} << 40); nodes = nodes * 3 + 1) {
    EXPECT_GE(exact_walk_cap_multiple(nodes), last);
    last = exact_walk_cap_multiple(nodes);
  }
}

// The scan reads the merged cache only while it is current: a map-backed store whose
// cache was never built, built, and invalidated by a write all give the exact result.
TEST(BruteForceRecall, MergedCacheOnlyWhenCurrent) {
  constexpr uint64_t kDim = 8;
  MemTable<float> t = make_table<float>(kDim, 60, 31);
  testing::TempDir dir;
  const std::string path = dir.file("v.vec");
  {
    const std::span<const float> d = t.vectors().delta();
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(d.data()),
              static_cast<std::streamsize>(d.size_bytes()));
  }
  ASSERT_TRUE(t.vectors_mut().attach_file(default_fs(), path, 60).ok());
  std::mt19937_64 rng(5);
  for (uint64_t id = 61; id <= 80; ++id)
    ASSERT_TRUE(t.insert_with_id(id, random_vector<float>(kDim, rng), js("{}")).ok());
  const std::vector<float> query = random_vector<float>(kDim, rng);
  SearchConfig c = SearchConfig::simple(5);
  c.recall_k = 80;
  c.min_score = -2.0f;
  c.force_brute_force = true;

  ASSERT_FALSE(t.vectors().merged_valid());
  expect_bit_equal(recall(t, c, std::span<const float>(query)),
                   exact_reference(t, c, std::span<const float>(query)));
  t.vectors_mut().rebuild_merged_cache();
  ASSERT_TRUE(t.vectors().merged_valid());
  expect_bit_equal(recall(t, c, std::span<const float>(query)),
                   exact_reference(t, c, std::span<const float>(query)));
  // A write to a mapped slot and one to the delta leave the cache stale.
  ASSERT_TRUE(t.update_vector(3, query).ok());
  ASSERT_TRUE(t.update_vector(70, query).ok());
  ASSERT_FALSE(t.vectors().merged_valid());
  const RankedList got = recall(t, c, std::span<const float>(query));
  expect_bit_equal(got, exact_reference(t, c, std::span<const float>(query)));
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[0].id, 3u);
  EXPECT_EQ(got[1].id, 70u);
}

TEST(BruteForceRecall, EqualScoresKeepSlotOrderAndFreeSlotsNeverAppear) {
  MemTable<uint64_t> t(2);
  // Slots 0..5 hold ids 6, 5, 4, 3, 2, 1; every vector scores the same.
  for (uint64_t id = 6; id >= 1; --id)
    ASSERT_TRUE(t.insert_with_id(id, std::vector<uint64_t>{id, 0}, js("{}")).ok());
  ASSERT_TRUE(t.remove(4).ok());
  const std::vector<uint64_t> query{0, 0};
  SearchConfig c = SearchConfig::simple(3);
  c.recall_k = 4;
  c.min_score = 0.0f;
  const std::vector<SearchHit> hits =
      brute_force_pipeline(t, c, std::span<const uint64_t>(query), scan_vectors(t));
  // Scores: 128 minus the bits set in the id; ids 3, 5 and 6 tie at 126.
  std::vector<uint64_t> ids;
  for (const SearchHit& h : hits) ids.push_back(h.id);
  EXPECT_EQ(ids, (std::vector<uint64_t>{2, 1, 6, 5}));
  EXPECT_EQ(hits[0].score, 127.0f);
  EXPECT_EQ(hits[3].score, 126.0f);
  EXPECT_TRUE(hits[3].payload.is_null());
  // A query equal to a stored vector of 2 words scores 128.
  const std::vector<uint64_t> same{3, 0};
  EXPECT_EQ(brute_force_pipeline(t, c, std::span<const uint64_t>(same), scan_vectors(t))[0].score,
            128.0f);
  // min_score above every score, and an empty store.
  c.min_score = 129.0f;
  EXPECT_TRUE(
      brute_force_pipeline(t, c, std::span<const uint64_t>(query), scan_vectors(t)).empty());
  MemTable<uint64_t> empty(2);
  EXPECT_TRUE(brute_force_pipeline(empty, c, std::span<const uint64_t>(query), scan_vectors(empty))
                  .empty());
}

// The exact walk's selection against std::nth_element, also where its sample misleads:
// keys in random, rising and falling order, and the smallest keys placed where the
// sample is drawn (the bound then splits off too few, and the whole list is ranked).
TEST(VectorRecall, SelectSmallestKeysIsNthElement) {
  std::mt19937_64 rng(17);
  for (size_t n : {1u, 2u, 255u, 256u, 257u, 640u, 1100u, 4096u}) {
    std::vector<uint64_t> keys(n);
    for (size_t i = 0; i < n; ++i) keys[i] = (rng() << 13) | i;  // distinct
    std::vector<uint64_t> sorted = keys;
    std::sort(sorted.begin(), sorted.end());
    // The smallest keys at every (n / 64)-th place, the others after them in turn.
    std::vector<uint64_t> fooling(n);
    const size_t stride = std::max<size_t>(1, n / 64);
    size_t next = 0;
    for (size_t i = 0; i < n; i += stride) fooling[i] = sorted[next++];
    for (size_t i = 0; i < n; ++i) {
      if (i % stride != 0) fooling[i] = sorted[next++];
    }
    std::vector<uint64_t> falling(sorted.rbegin(), sorted.rend());
    for (size_t k : {size_t{1}, size_t{2}, n / 8, n / 3, n - 1, n}) {
      if (k == 0 || k > n) continue;
      for (const std::vector<uint64_t>* order : {&keys, &sorted, &falling, &fooling}) {
        std::vector<uint64_t> v = *order;
        select_smallest_keys(v, k);
        SCOPED_TRACE(::testing::Message() << "n " << n << " k " << k);
        ASSERT_EQ(v.size(), n);
        EXPECT_EQ(v[k - 1], sorted[k - 1]);
        EXPECT_EQ(*std::max_element(v.begin(), v.begin() + static_cast<ptrdiff_t>(k)),
                  sorted[k - 1]);
        if (k < n) {
          EXPECT_GT(*std::min_element(v.begin() + static_cast<ptrdiff_t>(k), v.end()),
                    sorted[k - 1]);
        }
        std::sort(v.begin(), v.end());
        EXPECT_EQ(v, sorted);
      }
    }
  }
  std::vector<uint64_t> none{3, 1, 2};
  select_smallest_keys(none, 0);
  EXPECT_EQ(none, (std::vector<uint64_t>{3, 1, 2}));
}

TEST(RescoredSearch, HugeSizesAreClampedToTheNodeCount) {
  MemTable<float> t = make_table<float>(16, 40, 9);
  ASSERT_TRUE(t.install_zevuza(testing::build_index(t)));
  std::mt19937_64 rng(3);
  const std::vector<float> query = random_vector<float>(16, rng);
  const auto score_all = [](uint64_t, uint64_t) -> std::optional<float> { return 0.5f; };
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  const RankedList all = zevuza_rescored_search(*t.zevuza(), query, max, max, score_all);
  ASSERT_EQ(all.size(), 40u);
  for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i].id, i + 1);  // ties by id
  EXPECT_EQ(saturating_mul_u64(8, max / 4), max);
  EXPECT_EQ(saturating_mul_u64(8, 8), 64u);
}

}  // namespace vector_recall_test
}  // namespace
}  // namespace ruzorira
