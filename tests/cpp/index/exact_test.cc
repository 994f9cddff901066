/*
 * Checks exact nearest-neighbour search by comparing it with a plain reference that scores every
 * usable slot and sorts the lot. A small in-memory table stands in for the real one and can hold
 * free slots, nodes without a payload and nodes without a vector. The typed tests run for float,
 * f16 and 64-bit words and cover thread counts, input checks and ties. The remaining tests fix the
 * scores at the edges, the order kept by the candidate heap and the ordering of finished hits.
 */
#include "index/exact.h"

#include <algorithm>
#include <limits>
#include <map>
#include <random>

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include "index/brute_force.h"

namespace ruzorira {
namespace {
namespace exact_test {

// A node table reduced to what exact search reads.
template <class T>
struct FakeTable {
  // ids and vecs run in parallel, one entry per slot, so whatever appends to one must append to
  // the other. Payloads are keyed by id instead, which lets a slot be occupied without having one.
  uint64_t dim_ = 0;
  std::vector<uint64_t> ids;                        // per slot, 0 = free
  std::vector<std::optional<std::vector<T>>> vecs;  // per slot
  std::map<uint64_t, PayloadEntry> payloads;

  uint64_t dim() const { return dim_; }
  uint64_t slot_count() const { return ids.size(); }
  uint64_t slot_id(uint64_t s) const { return ids[s]; }
  const PayloadEntry* payload_entry(uint64_t id) const {
    auto it = payloads.find(id);
    return it == payloads.end() ? nullptr : &it->second;
  }
  // The span points into the table's own vector, so it must not outlive the table. An empty
  // optional means the slot has no vector, which is different from a vector of zeros.
  std::optional<std::span<const T>> slot_vector(uint64_t s) const {
    if (!vecs[s]) return std::nullopt;
    return std::span<const T>(*vecs[s]);
  }
  // Id 0 marks a free slot, so it gets a vector but no payload, even with the default argument.
  // The payload records the id, which lets a test verify that a hit carries the payload of its own
  // node.
  void add(uint64_t id, std::vector<T> v, bool with_payload = true) {
    ids.push_back(id);
    vecs.emplace_back(std::move(v));
    if (with_payload && id != 0)
      payloads.emplace(id, PayloadEntry::from_raw("{\"id\":" + std::to_string(id) + "}").value());
  }
};

// Turns one small integer into an element of the type under test, so the same vectors can be built
// for all three. For 64-bit words a negative x wraps around before the multiplication. The
// multiplier is odd, so different values of x give different words, and 0 stays 0.
template <class T>
T element(int x) {
  if constexpr (std::is_same_v<T, f16>) {
    return f32_to_f16(static_cast<float>(x));
  } else if constexpr (std::is_same_v<T, float>) {
    return static_cast<float>(x);
  } else {
    return static_cast<uint64_t>(x) * 0x9E3779B97F4A7C15ULL;
  }
}

// Repeatable vectors with values from -2 to 2 for the float types. Seed 1 with dim 5 gives {0, -2,
// 1, -1, 2}. As 7 leaves 2 when divided by 5, seeds repeat after five steps, and seeds 0 to 3 are
// all different.
template <class T>
std::vector<T> make_vector(int seed, uint64_t dim) {
  std::vector<T> v(dim);
  for (uint64_t i = 0; i < dim; ++i)
    v[i] = element<T>(static_cast<int>((seed * 7 + i * 3) % 5) - 2);
  return v;
}

// Reference: score every live slot, sort everything, keep k.
template <class T>
std::vector<std::pair<uint64_t, float>> reference(const FakeTable<T>& t, std::span<const T> q,
                                                  uint64_t k) {
  std::vector<std::pair<uint64_t, float>> all;
  for (uint64_t s = 0; s < t.slot_count(); ++s) {
    // A slot counts only if it has a nonzero id, a payload and a vector; search has to skip the
    // same ones.
    if (t.ids[s] == 0 || !t.payload_entry(t.ids[s]) || !t.vecs[s]) continue;
    const float score = VectorType<T>::similarity(q, *t.vecs[s]);
    if (std::isfinite(score)) all.emplace_back(t.ids[s], score);
  }
  // Higher scores first, then smaller ids. Since ids are unique in the tables used here, this
  // leaves no ties, so there is just one correct answer to compare with.
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });
  if (all.size() > k) all.resize(k);
  return all;
}

template <class T>
class ExactSearchTyped : public ::testing::Test {};
using ElementTypes = ::testing::Types<float, f16, uint64_t>;
// Each TYPED_TEST below runs once for every type in the list.
TYPED_TEST_SUITE(ExactSearchTyped, ElementTypes);

// The result may not depend on how the work is split between threads. With four distinct vectors
// over thousands of slots, the cut at k usually falls inside a group of equal scores, where a
// merge that ignored ids would keep different nodes from run to run.
TYPED_TEST(ExactSearchTyped, ConcurrentFoldEqualsFullSortAtAnyThreadCount) {
  using T = TypeParam;
  const uint64_t dim = 5;
  FakeTable<T> t;
  t.dim_ = dim;
  std::mt19937_64 rng(11);
  // Few distinct vectors: many ties, broken by id. Ids are shuffled against slots.
  std::vector<uint64_t> ids(6000);
  for (size_t i = 0; i < ids.size(); ++i) ids[i] = i + 1;
  std::shuffle(ids.begin(), ids.end(), rng);
  for (size_t s = 0; s < ids.size(); ++s) {
    // Three of the ten kinds are slots the search must pass over, for three different reasons; the
    // other seven are ordinary nodes.
    const int kind = static_cast<int>(rng() % 10);
    if (kind == 0) {
      t.add(0, std::vector<T>(dim, VectorType<T>::zero()));  // free slot
    } else if (kind == 1) {
      t.add(ids[s], make_vector<T>(0, dim), /*with_payload=*/false);
    } else if (kind == 2) {
      // Filled by hand because add() always stores a vector. The payload is present, so the
      // missing vector is the sole reason to skip this slot.
      t.ids.push_back(ids[s]);  // no vector in the pool
      t.vecs.emplace_back(std::nullopt);
      t.payloads.emplace(ids[s], PayloadEntry::from_raw("{}").value());
    } else {
      t.add(ids[s], make_vector<T>(static_cast<int>(rng() % 4), dim));
    }
  }
  const std::vector<T> q = make_vector<T>(1, dim);
  // The last k is far above the 6000 slots, so it asks for all live nodes and the result is simply
  // shorter than k.
  for (uint64_t k : {uint64_t{1}, uint64_t{7}, uint64_t{100}, uint64_t{100000}}) {
    const auto want = reference(t, std::span<const T>(q), k);
    for (int threads : {1, 2, 8}) {
      // Parallel work started inside execute() is limited to this arena's thread count.
      tbb::task_arena arena(threads);
      auto got = arena.execute([&] { return exact::search<T>(t, std::span<const T>(q), k); });
      ASSERT_TRUE(got.ok());
      ASSERT_EQ(got->size(), want.size()) << "k=" << k << " threads=" << threads;
      for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ((*got)[i].id, want[i].first) << i;
        EXPECT_EQ((*got)[i].score, want[i].second) << i;
        EXPECT_EQ((*got)[i].payload["id"].template get<uint64_t>(), want[i].first);
      }
    }
  }
}

// The first call breaks both rules, a length of 2 against 3 and a k of 0, and must report the
// dimension. The table is empty throughout, so the errors can't depend on there being anything to
// search, and valid arguments give an empty success.
TYPED_TEST(ExactSearchTyped, ChecksComeFirst) {
  using T = TypeParam;
  FakeTable<T> t;
  t.dim_ = 3;
  const std::vector<T> wrong(2, VectorType<T>::zero()), right(3, VectorType<T>::zero());
  auto r = exact::search<T>(t, std::span<const T>(wrong), 0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), OrvaneError::dimension_mismatch(3, 2));
  r = exact::search<T>(t, std::span<const T>(right), 0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), OrvaneError::invalid_input("search_exact 的 top_k 必须大于 0"));
  r = exact::search<T>(t, std::span<const T>(right), 5);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->empty());
}

// Id 9 sits in an earlier slot than id 4, so taking the first match by slot would return the wrong
// node for k = 1.
TYPED_TEST(ExactSearchTyped, EqualVectorsComeOutBySmallerId) {
  using T = TypeParam;
  FakeTable<T> t;
  t.dim_ = 4;
  t.add(9, make_vector<T>(2, 4));
  t.add(0, make_vector<T>(2, 4));
  t.add(4, make_vector<T>(2, 4));
  const auto q = make_vector<T>(2, 4);
  auto one = exact::search<T>(t, std::span<const T>(q), 1);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].id, 4u);
  auto all = exact::search<T>(t, std::span<const T>(q), 10);
  ASSERT_EQ(all->size(), 2u);  // cut to the live nodes
  EXPECT_EQ((*all)[1].id, 9u);
}

// All scores tie at 0, so the ids alone decide. The ids were added as 5, 3, 8, 1, and a limit of 2
// must keep 1 and 3.
TEST(ExactSearch, ZeroQueryScoresZeroAndKeepsSmallestIds) {
  FakeTable<float> t;
  t.dim_ = 2;
  for (uint64_t id : {5, 3, 8, 1}) t.add(id, {float(id), 1.0f});
  const std::vector<float> q = {0.0f, 0.0f};
  auto r = exact::search<float>(t, std::span<const float>(q), 2);
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].id, 1u);
  EXPECT_EQ((*r)[1].id, 3u);
  EXPECT_EQ((*r)[0].score, 0.0f);
}

// An infinite query component leaves neither vector with a finite score. Both are dropped and the
// search still succeeds, with no hits.
TEST(ExactSearch, NonFiniteScoresAreSkipped) {
  FakeTable<float> t;
  t.dim_ = 2;
  t.add(1, {1.0f, 0.0f});
  t.add(2, {0.0f, 1.0f});
  const std::vector<float> q = {std::numeric_limits<float>::infinity(), 1.0f};
  auto r = exact::search<float>(t, std::span<const float>(q), 5);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->empty());
}

// The score for bit vectors is the number of equal bits out of 2 * 64 = 128. Against an all-zero
// query, a single set bit gives 127 and all bits set give 0, so the order is 1, 3, 2.
TEST(ExactSearch, EqualBitScores) {
  FakeTable<uint64_t> t;
  t.dim_ = 2;
  t.add(1, {0, 0});
  t.add(2, {~0ULL, ~0ULL});
  t.add(3, {1, 0});
  const std::vector<uint64_t> q = {0, 0};
  auto r = exact::search<uint64_t>(t, std::span<const uint64_t>(q), 3);
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0].score, 128.0f);
  EXPECT_EQ((*r)[1].score, 127.0f);
  EXPECT_EQ((*r)[2].score, 0.0f);
}

// A limit of 0 must store nothing. Then ids 10 down to 1 arrive with score id % 3, and the three
// places go to 2, 5 and 8, which all score 2. The comparison of signed zeros gives the better one
// the larger id: if the two zeros counted as equal, id 1 would win.
TEST(CandidateHeap, TotalOrderAndBounds) {
  exact::CandidateHeap h;
  exact::insert_candidate(h, 1, 1.0f, 0);
  EXPECT_TRUE(h.empty());
  for (uint64_t id = 10; id > 0; --id) exact::insert_candidate(h, id, float(id % 3), 3);
  exact::sort_candidates(h);
  ASSERT_EQ(h.size(), 3u);
  EXPECT_EQ(h[0], (exact::Candidate{2, 2.0f}));
  EXPECT_EQ(h[1], (exact::Candidate{5, 2.0f}));
  EXPECT_EQ(h[2], (exact::Candidate{8, 2.0f}));
  // In the total order +0 is better than -0.
  EXPECT_TRUE(exact::better({9, 0.0f}, {1, -0.0f}));
  // A huge k reserves nothing up front.
  exact::CandidateHeap big;
  exact::insert_candidate(big, 1, 1.0f, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(big.size(), 1u);
}

// NaN compares false with everything, so a sort by score alone would have no valid order; it has
// to be placed last explicitly. Equal scores stay in input order, 3 before 6 and 1 before 4, and
// the same goes for the two NaN hits.
TEST(SortAndTruncate, StableDescendingNanLast) {
  auto hits = [](std::initializer_list<std::pair<uint64_t, float>> l) {
    std::vector<SearchHit> v;
    for (auto [id, s] : l) v.push_back(SearchHit{id, s, Json()});
    return v;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  auto out = brute_force::sort_and_truncate(
      hits({{1, 0.5f}, {2, nan}, {3, 0.9f}, {4, 0.5f}, {5, nan}, {6, 0.9f}}), 10);
  std::vector<uint64_t> order;
  for (const auto& h : out) order.push_back(h.id);
  EXPECT_EQ(order, (std::vector<uint64_t>{3, 6, 1, 4, 2, 5}));
  EXPECT_TRUE(brute_force::sort_and_truncate(hits({{1, 1.0f}}), 0).empty());
  EXPECT_EQ(brute_force::sort_and_truncate(hits({{1, 1.0f}, {2, 1.0f}, {3, 1.0f}}), 2).back().id,
            2u);
}

}  // namespace exact_test
}  // namespace
}  // namespace ruzorira
