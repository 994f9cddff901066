/*
 * Runs community detection on hand-built graphs, random graphs and table snapshots, and checks the
 * communities and their centroids. Most tests build an AdjacencySnapshot, pass it to run_leiden
 * with a minimum community size and a pass budget, and flatten the result with communities() for
 * comparison. Centroids are a second step: compute_centroids fills them into an existing result
 * from vectors the caller supplies. The small graphs fix tie-breaking, weights and filtering
 * exactly, while the random ones check that neither repetition nor the thread count changes the
 * outcome.
 */
#include "graph/leiden.h"

#include <algorithm>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include "storage/memtable_test_util.h"

namespace ruzorira {
namespace {
namespace leiden_test {

using testing::js;
using Pair = AdjacencySnapshot::Pair;
using Communities = std::vector<std::vector<uint64_t>>;

// Community numbers start at 1, so community c lands at index c - 1. Nothing is sorted here, so a
// plain comparison also checks the numbering and the member order.
Communities communities(const LeidenResult& r) {
  Communities out;
  for (uint32_t c = 1; c <= r.num_clusters(); ++c) {
    const auto m = r.members(c);
    out.emplace_back(m.begin(), m.end());
  }
  return out;
}

// Nodes in the given order, each with its (target, weight) pairs.
AdjacencySnapshot snapshot(const std::vector<std::pair<uint64_t, std::vector<Pair>>>& nodes) {
  AdjacencySnapshot s;
  for (const auto& [id, pairs] : nodes) s.add_node(id, pairs);
  return s;
}

// With no nodes at all, the run still returns a usable result with zero clusters.
TEST(Leiden, EmptyGraph) {
  const LeidenResult r = leiden::run_leiden(AdjacencySnapshot{}, 3, 15);
  EXPECT_EQ(r.num_clusters(), 0u);
  EXPECT_TRUE(r.node_communities().empty());
}

// With a budget of 0 no node moves, so each one is its own community. A minimum size of 0 or 1
// keeps these single nodes, and a minimum of 3 drops them all.
TEST(Leiden, ZeroPassesLeaveEveryNodeAlone) {
  const auto s = snapshot({{4, {{7, 1.0f}}}, {7, {{4, 1.0f}}}, {9, {}}});
  for (uint64_t min : {0u, 1u}) {
    const LeidenResult r = leiden::run_leiden(s, min, 0);
    EXPECT_EQ(communities(r), (Communities{{4}, {7}, {9}}));
    EXPECT_EQ(r.community_of(9), 3u);
  }
  EXPECT_EQ(leiden::run_leiden(s, 3, 0).num_clusters(), 0u);
}

TEST(Leiden, LeavesJoinTheirHubInAnyOrder) {
  // x=1, y=2, z=3 each point at h=4; h has no out-edges.
  const std::vector<std::pair<uint64_t, std::vector<Pair>>> nodes{
      {1, {{4, 1.0f}}}, {2, {{4, 1.0f}}}, {3, {{4, 1.0f}}}, {4, {}}};
  // std::next_permutation stops after the last order in sequence, so starting sorted makes the
  // loop cover all 24 insertion orders.
  std::vector<size_t> order{0, 1, 2, 3};
  do {
    std::vector<std::pair<uint64_t, std::vector<Pair>>> ordered;
    for (size_t i : order) ordered.push_back(nodes[i]);
    const LeidenResult r = leiden::run_leiden(snapshot(ordered), 3, 15);
    ASSERT_EQ(communities(r), (Communities{{1, 2, 3, 4}}));
    // The hub has no out-edges of its own, yet it must share the community its leaves form,
    // whichever node was added first.
    EXPECT_EQ(r.community_of(4), 1u);
    EXPECT_EQ(r.community_size(1), 4u);
  } while (std::next_permutation(order.begin(), order.end()));
}

// The pair has two members: a minimum size of 2 reports it, and 3 filters it out of the result.
TEST(Leiden, MutualPairIsOneCommunity) {
  const auto s = snapshot({{1, {{2, 1.0f}}}, {2, {{1, 1.0f}}}});
  EXPECT_EQ(communities(leiden::run_leiden(s, 2, 15)), (Communities{{1, 2}}));
  EXPECT_EQ(leiden::run_leiden(s, 3, 15).num_clusters(), 0u);
}

TEST(Leiden, TwoLighterEdgesOutweighOneHeavier) {
  // a=1 -> b=2 puts a into b's community before u=4 is visited; c=3 stands alone.
  for (float w : {0.6f, 0.4f}) {
    // Weights are summed per community before comparing. With 0.6 the shared community of 1 and 2
    // pulls with 1.2 against 1.0 for node 3; with 0.4 it pulls with 0.8 and node 3 wins.
    const auto s = snapshot({{1, {{2, 1.0f}}}, {2, {}}, {3, {}}, {4, {{1, w}, {2, w}, {3, 1.0f}}}});
    const LeidenResult r = leiden::run_leiden(s, 1, 15);
    if (w == 0.6f) {
      EXPECT_EQ(r.community_of(4), r.community_of(2));
    } else {
      EXPECT_EQ(r.community_of(4), r.community_of(3));
    }
  }
}

// Node 1's only edge leads back to itself, so even a weight of 5 gives it no other community to
// join. A minimum size of 0 behaves like 1 here.
TEST(Leiden, SelfLoopAndIsolatedNodesStayAlone) {
  const auto s = snapshot({{1, {{1, 5.0f}}}, {2, {}}, {3, {}}});
  EXPECT_EQ(communities(leiden::run_leiden(s, 1, 15)), (Communities{{1}, {2}, {3}}));
  EXPECT_EQ(communities(leiden::run_leiden(s, 0, 15)), (Communities{{1}, {2}, {3}}));
  EXPECT_EQ(leiden::run_leiden(s, 2, 15).num_clusters(), 0u);
}

TEST(Leiden, EqualPullsGoToTheSmallestCommunityAndNegativeSumsCount) {
  // 3 pulls equally towards 1 and 2 (working values 0 and 1): it joins 1's.
  const auto s = snapshot({{1, {}}, {2, {}}, {3, {{2, 1.0f}, {1, 1.0f}}}, {4, {{2, -1.0f}}}});
  // Node 3 lists its edge to 2 first, so the tie is not settled by edge order. Node 4's only pull
  // is -1, and it still joins node 2: a sum need not be positive to win.
  const LeidenResult r = leiden::run_leiden(s, 1, 15);
  EXPECT_EQ(communities(r), (Communities{{1, 3}, {2, 4}}));
}

// The edge to 99 is the heavier one, but 99 is not a node of the snapshot. Node 1 therefore
// follows its 0.5 edge to node 2.
TEST(Leiden, NeighboursOutsideTheSnapshotAreIgnored) {
  const auto s = snapshot({{1, {{99, 10.0f}, {2, 0.5f}}}, {2, {}}});
  EXPECT_EQ(communities(leiden::run_leiden(s, 1, 15)), (Communities{{1, 2}}));
}

// The two edges to node 1 add up to inf - inf, which is NaN. Node 2's sum of 0 must win, so a NaN
// must neither become the best value nor block a later one.
TEST(Leiden, NanSumNeverWins) {
  const float inf = std::numeric_limits<float>::infinity();
  const auto s = snapshot({{1, {}}, {2, {}}, {3, {{1, inf}, {1, -inf}, {2, 0.0f}}}});
  EXPECT_EQ(leiden::run_leiden(s, 1, 15).community_of(3), 2u);
}

TEST(Leiden, PassesThatNeverSettleGiveTheBudgetsResultAtOnce) {
  // A directed 3-cycle and a 4-cycle keep rotating (a period of 6 passes together):
  // a budget near 2^64 ran for ages. Any budget gives what the passes below 64, which
  // run one by one, give for the same budget modulo 6.
  const auto s = snapshot({{1, {{2, 1.0f}}},
                           {2, {{3, 1.0f}}},
                           {3, {{1, 1.0f}}},
                           {4, {{5, 1.0f}}},
                           {5, {{6, 1.0f}, {4, 0.5f}}},
                           {6, {{7, 1.0f}}},
                           {7, {{4, 1.0f}}}});
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  for (uint64_t budget :
       {uint64_t{64}, uint64_t{65}, uint64_t{130}, uint64_t{1001}, max - 2, max - 1, max}) {
    // Maps a budget to one in 48..53 at the same point of the 6-pass period. For example 64 gives
    // 48 + 16 % 6 = 52, and 2^64 - 1 gives 51.
    const uint64_t same = 48 + (budget - 48) % 6;
    EXPECT_EQ(communities(leiden::run_leiden(s, 1, budget)),
              communities(leiden::run_leiden(s, 1, same)))
        << budget;
  }
  // It does rotate: consecutive budgets differ.
  EXPECT_NE(communities(leiden::run_leiden(s, 1, 60)), communities(leiden::run_leiden(s, 1, 61)));
}

// The snapshot is built outside EXPECT_THROW, so adding the duplicate must succeed and run_leiden
// is the one that throws.
TEST(Leiden, DuplicateSnapshotIdIsACallerBug) {
  const auto s = snapshot({{1, {}}, {1, {}}});
  EXPECT_THROW(leiden::run_leiden(s, 1, 15), InvariantViolation);
}

TEST(Leiden, CentroidIsTheMeanOfMembersWithVectors) {
  const auto s = snapshot({{1, {{2, 1.0f}}}, {2, {{1, 1.0f}}}, {3, {{1, 1.0f}}}, {7, {}}});
  LeidenResult r = leiden::run_leiden(s, 1, 15);
  ASSERT_EQ(communities(r), (Communities{{1, 2, 3}, {7}}));
  // Without any vectors no centroid is created, which differs from a centroid of zeros.
  leiden::compute_centroids(r, {}, 2);
  EXPECT_EQ(r.centroid_count(), 0u);
  // Member 3 has no vector and does not count; 7's community has none at all.
  CentroidVectors v{{1, {1.0f, 2.0f}}, {2, {3.0f, 4.0f, 99.0f}}};
  // Community 1 averages members 1 and 2 only: (1 + 3) / 2 = 2 and (2 + 4) / 2 = 3. The third
  // element of node 2's vector lies beyond the dimension of 2 and is ignored.
  leiden::compute_centroids(r, v, 2);
  ASSERT_NE(r.centroid(1), nullptr);
  EXPECT_EQ(*r.centroid(1), (std::vector<float>{2.0f, 3.0f}));
  EXPECT_EQ(r.centroid(2), nullptr);
  // A shorter vector adds to the first elements only.
  leiden::compute_centroids(r, CentroidVectors{{7, {5.0f}}}, 2);
  // The missing second element counts as 0. Community 1 got no vectors in this call, so its
  // earlier centroid stays in place.
  EXPECT_EQ(*r.centroid(2), (std::vector<float>{5.0f, 0.0f}));
  EXPECT_EQ(*r.centroid(1), (std::vector<float>{2.0f, 3.0f}));  // kept
}

template <class T>
class LeidenTable : public ::testing::Test {};
using ElementTypes = ::testing::Types<float, f16, uint64_t>;
// The table test below runs once for each element type, since centroids are floats whatever the
// table stores.
TYPED_TEST_SUITE(LeidenTable, ElementTypes);

// Follows the whole path from a table: snapshot, communities, gathered vectors, centroids. Nodes
// go in as 5, 3, 8 to show that the snapshot does not keep insertion order.
TYPED_TEST(LeidenTable, SnapshotAndCentroidsFromATable) {
  using T = TypeParam;
  MemTable<T> t(2);
  ASSERT_TRUE(t.insert_with_id(5, testing::vec<T>({1, 2}), js("{}")).ok());
  ASSERT_TRUE(t.insert_with_id(3, testing::vec<T>({3, 4}), js("{}")).ok());
  ASSERT_TRUE(t.insert_with_id(8, testing::vec<T>({9, 9}), js("{}")).ok());
  ASSERT_TRUE(t.link(5, 3, "any", 1.0f).ok());
  ASSERT_TRUE(t.link(3, 5, "other", 2.0f).ok());
  const AdjacencySnapshot s = AdjacencySnapshot::take(t);
  EXPECT_EQ(std::vector<uint64_t>(s.node_ids().begin(), s.node_ids().end()),
            (std::vector<uint64_t>{3, 5, 8}));
  // Adjacency is addressed by position in node_ids(), not by id. Position 0 is node 3, whose one
  // edge leads to 5 with weight 2.
  ASSERT_EQ(s.adjacency(0).size(), 1u);
  EXPECT_EQ(s.adjacency(0)[0].neighbor, 5u);
  EXPECT_EQ(s.adjacency(0)[0].weight, 2.0f);
  LeidenResult r = leiden::run_leiden(s, 2, 15);
  ASSERT_EQ(communities(r), (Communities{{3, 5}}));
  // Node 8 was left out by the minimum size of 2, so removing it after the run must not affect the
  // gathered vectors, which cover only the two reported members.
  ASSERT_TRUE(t.remove(8).ok());
  const CentroidVectors v = gather_centroid_vectors(t, r);
  EXPECT_EQ(v.size(), 2u);
  leiden::compute_centroids(r, v, t.dim());
  EXPECT_EQ(*r.centroid(1), (std::vector<float>{2.0f, 3.0f}));
}

// 2^64 - 1 has no exact float, and the nearest one is 2^64. The community has a single member, so
// its mean shows the conversion result directly.
TEST(Leiden, WordWithEveryBitSetWidensTo2To64) {
  MemTable<uint64_t> t(1);
  ASSERT_TRUE(t.insert_with_id(1, std::vector<uint64_t>{~uint64_t{0}}, js("{}")).ok());
  AdjacencySnapshot s = AdjacencySnapshot::take(t);
  LeidenResult r = leiden::run_leiden(s, 1, 15);
  const CentroidVectors v = gather_centroid_vectors(t, r);
  EXPECT_EQ(v.at(1), std::vector<float>{18446744073709551616.0f});
}

// Cliques of 3 to 9 nodes with ids shuffled across the whole range, and a random
// directed graph with random weights.
struct RandomGraphs {
  AdjacencySnapshot cliques;
  // Holds the expected answer: members ascending within a clique, and the cliques sorted among
  // themselves.
  Communities clique_members;
  AdjacencySnapshot tangle;
};

// Depends on the seed alone, so a failing seed can be run again. The 300 clique ids are 1, 8, 15
// and so on up to 2094, shuffled before they are cut into groups.
RandomGraphs random_graphs(uint64_t seed) {
  std::mt19937_64 rng(seed);
  RandomGraphs g;
  std::vector<uint64_t> ids(300);
  for (size_t i = 0; i < ids.size(); ++i) ids[i] = 1 + 7 * i;
  std::shuffle(ids.begin(), ids.end(), rng);
  std::vector<std::vector<Pair>> adj(ids.size());
  size_t at = 0;
  while (at < ids.size()) {
    // Sizes run from 3 to 9, but the last group takes whatever ids are left and can be as small as
    // 1.
    const size_t k = std::min<size_t>(3 + rng() % 7, ids.size() - at);
    std::vector<uint64_t> members(ids.begin() + at, ids.begin() + at + k);
    for (size_t a = at; a < at + k; ++a)
      for (size_t b = at; b < at + k; ++b)
        if (a != b) adj[a].push_back({ids[b], 1.0f});
    std::sort(members.begin(), members.end());
    // A leftover group of 1 or 2 is not expected back, because the test runs with a minimum size
    // of 3.
    if (k >= 3) g.clique_members.push_back(members);
    at += k;
  }
  std::vector<size_t> order(ids.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Sorts positions by their id so that nodes are added in ascending id order, while adj stays
  // indexed by the shuffled position.
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return ids[a] < ids[b]; });
  for (size_t i : order) g.cliques.add_node(ids[i], adj[i]);
  std::sort(g.clique_members.begin(), g.clique_members.end());

  // The range reaches below zero so that some edges push nodes apart.
  std::uniform_real_distribution<float> weight(-0.2f, 1.0f);
  for (uint64_t id = 1; id <= 3000; ++id) {
    std::vector<Pair> pairs;
    // Each node gets 0 to 7 out-edges. Targets are drawn freely, so self-loops and repeated
    // targets can occur.
    for (uint64_t e = rng() % 8; e > 0; --e) pairs.push_back({1 + rng() % 3000, weight(rng)});
    g.tangle.add_node(id, pairs);
  }
  return g;
}

TEST(Leiden, DisjointCliquesAreFoundExactly) {
  for (uint64_t seed : {1u, 2u, 3u}) {
    const RandomGraphs g = random_graphs(seed);
    Communities got = communities(leiden::run_leiden(g.cliques, 3, 15));
    // Sorted because clique_members is, which leaves the numbering of the communities out of this
    // comparison.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, g.clique_members) << "seed " << seed;
  }
}

TEST(Leiden, SameResultAcrossRunsAndThreadCounts) {
  const RandomGraphs g = random_graphs(9);
  std::vector<Communities> runs;
  std::vector<std::vector<float>> centroids;
  // 8 appears twice to compare two runs with equal thread counts as well as runs with different
  // ones.
  for (int threads : {1, 8, 3, 8}) {
    tbb::task_arena arena(threads);
    arena.execute([&] {
      LeidenResult r = leiden::run_leiden(g.tangle, 2, 15);
      CentroidVectors v;
      // Values such as id * 0.1 and 1 / id are mostly inexact in float, so adding them in a
      // different order could change the last bits. The exact comparison below would catch that.
      for (uint64_t id : g.tangle.node_ids())
        v.emplace(id,
                  std::vector<float>{static_cast<float>(id) * 0.1f, 1.0f / static_cast<float>(id)});
      leiden::compute_centroids(r, v, 2);
      runs.push_back(communities(r));
      std::vector<float> flat;
      for (uint32_t c = 1; c <= r.num_clusters(); ++c)
        flat.insert(flat.end(), r.centroid(c)->begin(), r.centroid(c)->end());
      centroids.push_back(flat);
    });
  }
  // Guards against a trivial pass: equal results mean little if hardly any community was found.
  ASSERT_GT(runs[0].size(), 5u);
  for (size_t i = 1; i < runs.size(); ++i) {
    EXPECT_EQ(runs[i], runs[0]);
    EXPECT_EQ(centroids[i], centroids[0]);
  }
}

TEST(Leiden, TableSnapshotIsTheSameAcrossThreadCounts) {
  MemTable<float> t(1);
  std::mt19937_64 rng(5);
  for (uint64_t id = 1; id <= 5000; ++id)
    ASSERT_TRUE(t.insert_with_id(id * 3, std::vector<float>{1}, js("{}")).ok());
  for (int e = 0; e < 20000; ++e)
    ASSERT_TRUE(t.link(3 * (1 + rng() % 5000), 3 * (1 + rng() % 5000), "l", 1.0f).ok());
  std::vector<Communities> runs;
  for (int threads : {1, 8}) {
    tbb::task_arena arena(threads);
    arena.execute([&] {
      // The snapshot is taken inside the arena too, so building it is subject to the thread limit
      // as well as the run.
      runs.push_back(communities(leiden::run_leiden(AdjacencySnapshot::take(t), 1, 15)));
    });
  }
  EXPECT_EQ(runs[0], runs[1]);
}

}  // namespace leiden_test
}  // namespace
}  // namespace ruzorira
