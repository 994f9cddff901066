#include "index/zevuza.h"

#include <cmath>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "ann_data.h"
#include "index/zevuza_testing.h"
#include "testing/alloc_fault.h"
#include "testing/scale.h"

namespace ruzorira {
namespace {
namespace zevuza_test {

using testing::check_invariants;
using testing::clustered;
using testing::ZevuzaAccess;

ZeVUza make_index(size_t dim) { return ZeVUza(dim, ZevuzaConfig{}); }

std::span<const float> row_of(const std::vector<float>& v, size_t dim, size_t i) {
  return std::span<const float>(v).subspan(i * dim, dim);
}

// The raw distance computed from the vectors themselves, component by component.
uint32_t reference_raw(std::span<const float> a, std::span<const float> b) {
  auto mean = [](std::span<const float> v) {
    float s = 0.0f;
    for (float x : v) s += std::fabs(x);
    return s / static_cast<float>(v.size());
  };
  const float ma = mean(a), mb = mean(b);
  auto q = [](float x, float mean) {
    const int mag = std::fabs(x) > mean ? 2 : 1;
    return x > 0.0f ? mag : -mag;
  };
  int64_t dot = 0;
  for (size_t i = 0; i < a.size(); ++i) dot += q(a[i], ma) * q(b[i], mb);
  return static_cast<uint32_t>(4 * static_cast<int64_t>(a.size()) - dot);
}

// The generator state whose next step has all top 31 bits zero (U below 1e-15).
uint64_t state_before_zero_draw() {
  const uint64_t a = 0x5851f42d4c957f2dULL, c = 0x14057b7ef767814fULL;
  uint64_t inv = a;  // Newton iteration for the inverse of an odd number mod 2^64
  for (int i = 0; i < 6; ++i) inv *= 2 - a * inv;
  return (0 - c) * inv;
}

// A generator state whose first draw gives `level` (with m = 16).
uint64_t state_for_level(uint64_t level) {
  const double ml = 1.0 / std::log(16.0);
  for (uint64_t s = 1;; ++s) {
    uint64_t probe = s;
    if (ZeVUza::draw_level(probe, ml) == level) return s;
  }
}

TEST(ZevuzaLevelTest, SequenceMatchesAnF64Reference) {
  const double ml = 1.0 / std::log(16.0);
  uint64_t s = 0;
  (void)ZeVUza::draw_level(s, ml);
  EXPECT_EQ(s, 0x14057b7ef767814fULL);
  s = 0;
  uint64_t ref = 0;
  size_t high = 0;
  for (int i = 0; i < 20000; ++i) {
    ref = ref * 0x5851f42d4c957f2dULL + 0x14057b7ef767814fULL;
    long double u = static_cast<long double>(ref >> 33) / 2147483648.0L;
    if (u < 1e-15L) u = 1e-15L;
    const auto want = static_cast<uint64_t>(std::floor(-std::log(u) / std::log(16.0L)));
    const uint64_t got = ZeVUza::draw_level(s, ml);
    ASSERT_EQ(got, want) << i;
    ASSERT_EQ(s, ref);
    high += got > 0;
  }
  EXPECT_GT(high, 20000u / 20);  // about 1/16 of the draws leave layer 0
  uint64_t z = state_before_zero_draw();
  EXPECT_EQ(ZeVUza::draw_level(z, ml), 12u);
  EXPECT_EQ(z >> 33, 0u);
}

struct SelectCase {
  const char* name;
  uint32_t node;
  std::vector<std::pair<float, uint32_t>> candidates;
  size_t max_degree;
  std::vector<uint32_t> want;
};

TEST(ZevuzaSelectTest, Table) {
  // Six nodes with distinct signatures; candidate distances are chosen freely so the
  // test is decided by them: 0 always passes, 1e6 is always rejected by any node
  // already selected.
  auto z = make_index(8);
  const auto data = clustered(6, 8, 7, 6);
  uint64_t rng = 1;
  for (size_t i = 0; i < 6; ++i) ASSERT_TRUE(z.insert(row_of(data, 8, i), i, i, rng));
  const float kFar = 1e6f;
  const SelectCase cases[] = {
      {"all pass, first max_degree kept", 0, {{0, 1}, {0, 2}, {0, 3}, {0, 4}}, 3, {1, 2, 3}},
      {"rejected ones fill up in order", 0, {{0, 1}, {kFar, 2}, {0, 3}, {kFar, 4}}, 3, {1, 3, 2}},
      {"rejected ones stay out when full", 0, {{0, 1}, {kFar, 2}, {0, 3}, {0, 4}}, 3, {1, 3, 4}},
      {"the node itself is skipped", 2, {{0, 2}, {0, 1}, {0, 2}, {0, 3}}, 3, {1, 3}},
      {"fewer candidates than the degree", 0, {{kFar, 5}, {kFar, 4}}, 8, {5, 4}},
      {"repeated candidate counted once", 0, {{0, 1}, {0, 1}, {kFar, 2}}, 3, {1, 2}},
      {"degree zero", 0, {{0, 1}}, 0, {}},
      {"no candidates", 0, {}, 4, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(z.vamana_select(c.node, c.candidates, c.max_degree), c.want) << c.name;
  }
  // Pass 1 rejects c when raw(c, s) < d for a chosen s, strictly; a tie keeps c.
  const float r = static_cast<float>(z.raw_between(2, 1));
  const std::vector<std::pair<float, uint32_t>> tie = {{0, 1}, {r, 2}, {0, 3}};
  EXPECT_EQ(z.vamana_select(0, tie, 2), (std::vector<uint32_t>{1, 2}));
  const std::vector<std::pair<float, uint32_t>> over = {{0, 1}, {r + 1.0f, 2}, {0, 3}};
  EXPECT_EQ(z.vamana_select(0, over, 2), (std::vector<uint32_t>{1, 3}));
  // The old test, alpha·d > raw(c, s) with alpha 1.2, rejected this candidate too.
  const std::vector<std::pair<float, uint32_t>> near = {{0, 1}, {r / 1.2f + 1.0f, 2}, {0, 3}};
  ASSERT_LT(r / 1.2f + 1.0f, r);
  EXPECT_EQ(z.vamana_select(0, near, 2), (std::vector<uint32_t>{1, 2}));
}

TEST(ZevuzaInsertTest, EmptyStats) {
  const auto s = make_index(32).stats();
  EXPECT_EQ(s.num_nodes, 0u);
  EXPECT_EQ(s.max_level, 0u);
  EXPECT_EQ(s.memory_bytes, 0u);
  EXPECT_EQ(s.tombstone_count, 0u);
  EXPECT_EQ(s.dirty_count, 0u);
  EXPECT_EQ(s.avg_l0_degree, 0.0);
  EXPECT_TRUE(make_index(32).search(std::vector<float>(32, 1.0f), 10).empty());
}

TEST(ZevuzaInsertTest, FirstAndSecondInsert) {
  const auto data = clustered(2, 16, 3);
  for (uint64_t second_level : {0u, 1u, 3u}) {
    auto z = make_index(16);
    uint64_t rng = state_for_level(1);
    ASSERT_TRUE(z.insert(row_of(data, 16, 0), 10, 100, rng));
    EXPECT_EQ(z.entry_point(), 0u);
    EXPECT_EQ(z.max_level(), 1u);
    EXPECT_TRUE(z.l0_neighbors(0).empty());
    ASSERT_EQ(z.upper().size(), 1u);
    EXPECT_TRUE(z.upper()[0][0].empty());

    rng = state_for_level(second_level);
    ASSERT_TRUE(z.insert(row_of(data, 16, 1), 11, 101, rng));
    EXPECT_EQ(z.levels()[1], second_level);
    for (size_t L = 1; L <= second_level; ++L) {
      EXPECT_EQ(z.upper()[L - 1][0], std::vector<uint32_t>{1}) << L;
      EXPECT_EQ(z.upper()[L - 1][1], std::vector<uint32_t>{0}) << L;
    }
    EXPECT_EQ(z.l0_neighbors(0).size(), 1u);
    EXPECT_EQ(z.l0_neighbors(0)[0], 1u);
    EXPECT_EQ(z.l0_neighbors(1)[0], 0u);
    EXPECT_EQ(z.entry_point(), second_level > 1 ? 1u : 0u);
    EXPECT_EQ(z.max_level(), std::max<size_t>(1, second_level));
    EXPECT_EQ(ZevuzaAccess::ids(z), (HugePageVector<uint64_t>{10, 11}));
    EXPECT_EQ(ZevuzaAccess::slots(z), (HugePageVector<uint64_t>{100, 101}));
    EXPECT_EQ(check_invariants(z, z.m0()), "");
  }
}

TEST(ZevuzaInsertTest, RepeatedIdAndDeletes) {
  auto z = make_index(16);
  const auto data = clustered(3, 16, 4);
  uint64_t rng = 9;
  ASSERT_TRUE(z.insert(row_of(data, 16, 0), 7, 0, rng));
  ASSERT_TRUE(z.insert(row_of(data, 16, 1), 8, 1, rng));
  ASSERT_TRUE(z.insert(row_of(data, 16, 2), 7, 2, rng));
  EXPECT_EQ(z.num_nodes(), 3u);
  EXPECT_EQ(z.id_to_node().at(7), 2u);
  z.soft_delete(7);
  z.soft_delete(7);
  z.soft_delete(12345);
  EXPECT_EQ(z.tombstones(), (std::vector<bool>{false, false, true}));
  const auto s = z.stats();
  EXPECT_EQ(s.dirty_count, 1u);
  EXPECT_EQ(s.tombstone_count, 1u);
  // memory: 16-dim signatures are one word per plane; three compact rows of m0 = 32
  // cells (counted rows: 65).
  size_t upper_bytes = 0;
  for (const auto& layer : z.upper())
    for (const auto& list : layer) upper_bytes += 4 * list.size() + 24;
  ASSERT_TRUE(z.l0_compact());
  EXPECT_EQ(s.memory_bytes, 8 * 6 + 4 * 3 * 32 + upper_bytes);
  ZeVUza w = z;
  testing::ZevuzaAccess::widen(w);
  EXPECT_EQ(w.stats().memory_bytes, 8 * 6 + 4 * 3 * 65 + upper_bytes);
  EXPECT_EQ(w.memory_bytes(), w.stats().memory_bytes);
  EXPECT_DOUBLE_EQ(w.stats().avg_l0_degree, 2.0);
  EXPECT_DOUBLE_EQ(s.avg_l0_degree, 2.0);  // three nodes, all linked to each other
}

TEST(ZevuzaInsertTest, WrongLengthOrTooWideIsAnInvariantViolation) {
  auto z = make_index(16);
  uint64_t rng = 1;
  EXPECT_THROW((void)z.insert(std::vector<float>(15, 1.0f), 1, 1, rng), InvariantViolation);
  auto wide = make_index(3073);
  EXPECT_THROW((void)wide.insert(std::vector<float>(3073, 1.0f), 1, 1, rng), InvariantViolation);
  ASSERT_TRUE(z.insert(std::vector<float>(16, 1.0f), 1, 1, rng));
  EXPECT_THROW((void)z.search(std::vector<float>(17, 1.0f), 4), InvariantViolation);
  EXPECT_EQ(z.num_nodes(), 1u);
}

TEST(ZevuzaInsertTest, AFullIndexRefusesToGrow) {
  // Node indices are u32 and 0xFFFFFFFF marks an empty cell: the index stops short.
  auto z = make_index(8);
  testing::ZevuzaAccess::num_nodes(z) = kZevuzaMaxNodes;
  uint64_t rng = 1;
  EXPECT_FALSE(z.insert(std::vector<float>(8, 1.0f), 1, 1, rng));
  EXPECT_EQ(rng, 1u);
  EXPECT_TRUE(ZevuzaAccess::ids(z).empty());
  EXPECT_EQ(z.bq().count(), 0u);
}

TEST(ZevuzaInsertTest, TheQuarterRule) {
  struct Case {
    size_t nodes, dirty;
    bool discard;
  };
  const Case cases[] = {
      {0, 0, false},
      {0, 5, false},
      {100, 24, false},
      {100, 25, false},
      {100, 26, true},
      {4, 1, false},
      {5, 2, true},
      {SIZE_MAX, SIZE_MAX / 4, false},
      {SIZE_MAX, SIZE_MAX / 4 + 1, true},  // 4·D past 64 bits
  };
  for (const auto& c : cases) {
    auto z = make_index(8);
    testing::ZevuzaAccess::num_nodes(z) = c.nodes;
    z.add_dirty(c.dirty);
    EXPECT_EQ(z.too_dirty(), c.discard) << c.nodes << " " << c.dirty;
  }
}

// An insert that fails at any of its allocations leaves the index (and the caller's
// generator state) exactly as it was, and the same insert then succeeds as usual.
TEST(ZevuzaInsertTest, AnInsertThatThrowsLeavesTheIndexAsItWas) {
  const size_t dim = 64, n = 300;
  const auto data = rzbench::mixture(n + 1, dim, 3, 1.0f, 5);
  ZeVUza base = make_index(dim);
  for (size_t i = 0; i < n; ++i) {
    uint64_t rng = i * 0x9e3779b97f4a7c15ULL;
    ASSERT_TRUE(base.insert(row_of(data, dim, i), i, i, rng));
  }
  base.soft_delete(7);
  const auto v = row_of(data, dim, n);
  struct Case {
    const char* name;
    uint64_t id;
    uint64_t rng;
    uint64_t slot;
  };
  // Every node so far sits at the slot of its own index; the last case's node would
  // too, so an undone insert must also undo that.
  const Case cases[] = {
      {"new id on layer 0", 5000, state_for_level(0), 9999},
      {"repeated id above the top layer", 12, state_for_level(base.max_level() + 1), 9999},
      {"new id at the slot of its node", 5001, state_for_level(0), n},
  };
  // Both row layouts: compact (every index that loads or grows from empty) and counted.
  ZeVUza counted = base;
  testing::ZevuzaAccess::widen(counted);
  ASSERT_TRUE(base.l0_compact());
  ASSERT_FALSE(counted.l0_compact());
  for (const ZeVUza* from : {&base, &counted}) {
    for (const auto& c : cases) {
      ZeVUza want = *from;
      uint64_t want_rng = c.rng;
      ASSERT_TRUE(want.insert(v, c.id, c.slot, want_rng));
      size_t failures = 0;
      for (uint64_t nth = 1;; ++nth) {
        ZeVUza z = *from;
        uint64_t rng = c.rng;
        bool threw = false;
        {
          testing::FailNthAllocation fail(nth);
          try {
            (void)z.insert(v, c.id, c.slot, rng);
          } catch (const std::bad_alloc&) {
            threw = true;
          }
          ASSERT_EQ(threw, fail.fired()) << c.name << " " << nth;
        }
        if (!threw) {
          EXPECT_TRUE(testing::same_index(z, want)) << c.name;
          EXPECT_EQ(rng, want_rng);
          break;
        }
        ++failures;
        ASSERT_TRUE(testing::same_index(z, *from)) << c.name << ", allocation " << nth;
        ASSERT_EQ(rng, c.rng);
        ASSERT_TRUE(z.insert(v, c.id, c.slot, rng));
        ASSERT_TRUE(testing::same_index(z, want)) << c.name << ", allocation " << nth;
      }
      EXPECT_GT(failures, 20u) << c.name;  // the run went through many allocation points
    }
  }
}

struct SequenceCase {
  size_t dim;
  size_t n;
};

class ZevuzaSequenceTest : public ::testing::TestWithParam<SequenceCase> {};

TEST_P(ZevuzaSequenceTest, InvariantsHoldAfterRandomInsertsAndDeletes) {
  const auto [dim, n] = GetParam();
  auto z = ZeVUza(dim, ZevuzaConfig{});
  const auto data = rzbench::mixture(n, dim, 8, 1.0f, dim * 31 + n);
  std::mt19937_64 g(dim + n);
  std::set<uint32_t> deleted_nodes;
  size_t top = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint64_t id =
        (g() % 10 == 0 && i > 0) ? z.node_id(static_cast<uint32_t>(g() % i)) : 1000000 + i;
    uint64_t rng = id * 0x9e3779b97f4a7c15ULL;
    // Now and then a slot out of node order, as a store with reused slots hands over.
    const uint64_t slot = i % 97 == 96 ? n + i : i;
    ASSERT_TRUE(z.insert(row_of(data, dim, i), id, slot, rng));
    top = std::max<size_t>(top, z.levels().back());
    if (g() % 8 == 0) {
      const uint64_t victim = z.node_id(static_cast<uint32_t>(g() % z.num_nodes()));
      const uint32_t node = z.id_to_node().at(victim);
      z.soft_delete(victim);
      deleted_nodes.insert(node);
    }
    if (i % 997 == 0 || i + 1 == n) {
      // One component has at most four signatures: every choice is a tie, and a
      // node can lose all its incoming edges to older nodes of equal distance.
      const auto reach = dim == 1 ? testing::Reach::NotChecked : testing::Reach::AllLive;
      ASSERT_EQ(check_invariants(z, z.m0(), reach), "") << i;
    }
  }
  EXPECT_EQ(z.max_level(), top);
  EXPECT_EQ(z.upper().size(), top);
  EXPECT_EQ(z.levels()[z.entry_point()], top);
  EXPECT_EQ(z.stats().tombstone_count, deleted_nodes.size());
  EXPECT_EQ(z.dirty_count(), deleted_nodes.size());
}

INSTANTIATE_TEST_SUITE_P(Dims, ZevuzaSequenceTest,
                         ::testing::Values(SequenceCase{1, testing::scaled(1500, 400)},
                                           SequenceCase{64, testing::scaled(5000, 1500)},
                                           SequenceCase{100, testing::scaled(1500, 500)},
                                           SequenceCase{768, testing::scaled(800, 300)}),
                         [](const auto& info) {
                           return "dim" + std::to_string(info.param.dim) + "_n" +
                                  std::to_string(info.param.n);
                         });

// Nodes reachable on layer 0 from `from`.
std::set<uint32_t> reachable(const ZeVUza& z, uint32_t from) {
  std::set<uint32_t> seen{from};
  std::vector<uint32_t> stack{from};
  while (!stack.empty()) {
    const uint32_t v = stack.back();
    stack.pop_back();
    for (uint32_t x : z.l0_neighbors(v)) {
      if (seen.insert(x).second) stack.push_back(x);
    }
  }
  return seen;
}

TEST(ZevuzaSearchTest, LargeEfReturnsEveryReachableNodeOnceInRawOrder) {
  const size_t dim = 100, n = 300;
  auto z = make_index(dim);
  const auto data = clustered(n, dim, 11);
  uint64_t rng = 5;
  for (size_t i = 0; i < n; ++i) ASSERT_TRUE(z.insert(row_of(data, dim, i), i, i, rng));
  const auto query = clustered(1, dim, 99);
  const auto q = encode_query_signature(query);
  VisitedSet visited;
  visited.ensure(n);
  for (uint32_t entry : {z.entry_point(), 0u, 17u}) {
    const auto got = z.beam_search_l0(q, entry, n + 5, visited);
    const auto want_nodes = reachable(z, entry);
    std::set<uint32_t> got_nodes;
    for (size_t i = 0; i < got.size(); ++i) {
      const uint32_t node = got[i].second;
      ASSERT_TRUE(got_nodes.insert(node).second) << "node returned twice";
      EXPECT_EQ(got[i].first, static_cast<float>(reference_raw(query, row_of(data, dim, node))));
      if (i > 0) {
        EXPECT_LE(got[i - 1].first, got[i].first);
      }
    }
    EXPECT_EQ(got_nodes, want_nodes);
  }
  // The full search with a large ef agrees with the reference distances too.
  const auto full = z.search(query, n);
  EXPECT_FALSE(full.empty());
  for (const auto& [d, node] : full) {
    EXPECT_EQ(d, static_cast<float>(reference_raw(query, row_of(data, dim, node))));
  }
  EXPECT_TRUE(z.search(query, 0).empty());
  EXPECT_TRUE(z.beam_search_l0(q, 0, 0, visited).empty());
  EXPECT_TRUE(z.beam_search_upper(q, 1, 0, 0, visited).empty());
  EXPECT_TRUE(z.beam_search_upper(q, 0, 0, 8, visited).empty());
  EXPECT_TRUE(z.beam_search_upper(q, z.upper().size() + 1, 0, 8, visited).empty());
}

TEST(ZevuzaSearchTest, SmallIndexes) {
  const std::vector<float> v = {1, -1, 3, -3};
  auto z = make_index(4);
  uint64_t rng = state_for_level(0);
  ASSERT_TRUE(z.insert(v, 1, 0, rng));
  const std::vector<float> query = {1, 1, 1, 1};
  auto r = z.search(query, 5);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].second, 0u);
  EXPECT_EQ(r[0].first, static_cast<float>(reference_raw(query, v)));
  // A tombstoned entry point still routes and is returned.
  z.soft_delete(1);
  EXPECT_EQ(z.search(query, 5), r);
  // An all-zero query encodes to the all-zero signature.
  const auto zq = encode_query_signature(std::vector<float>(4, 0.0f));
  for (uint64_t w : zq) EXPECT_EQ(w, 0u);
  EXPECT_EQ(z.search(std::vector<float>(4, 0.0f), 5).size(), 1u);
  // Two searches in a row on one thread agree.
  EXPECT_EQ(z.search(query, 5), z.search(query, 5));
}

TEST(ZevuzaSearchTest, EntryWithoutLayerZeroNeighboursReturnsOnlyItself) {
  auto z = make_index(8);
  const auto data = clustered(3, 8, 2);
  uint64_t rng = 3;
  for (size_t i = 0; i < 3; ++i) ASSERT_TRUE(z.insert(row_of(data, 8, i), i, i, rng));
  using testing::ZevuzaAccess;
  uint32_t* row = ZevuzaAccess::l0(z).data() + size_t{z.entry_point()} * z.l0_stride();
  std::fill(row, row + z.l0_stride(), kZevuzaEmpty);
  if (!z.l0_compact()) row[0] = 0;
  ASSERT_TRUE(z.l0_neighbors(z.entry_point()).empty());
  ZevuzaAccess::upper(z).clear();
  ZevuzaAccess::max_level(z) = 0;
  const auto r = z.search(row_of(data, 8, 1), 10);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].second, z.entry_point());
}

// Several threads search while the index is replaced and grown between rounds;
// each must see what a single thread sees (also run under ThreadSanitizer).
TEST(ZevuzaSearchTest, ConcurrentSearchesMatchSingleThread) {
  const size_t dim = 64;
  const auto queries = clustered(40, dim, 77);
  for (size_t round = 0; round < 3; ++round) {
    const size_t n = 200 * (round + 1);
    auto z = make_index(dim);
    const auto data = clustered(n, dim, round);
    uint64_t rng = round;
    for (size_t i = 0; i < n; ++i) ASSERT_TRUE(z.insert(row_of(data, dim, i), i, i, rng));
    std::vector<std::vector<ZevuzaHit>> want;
    for (size_t q = 0; q < 40; ++q) want.push_back(z.search(row_of(queries, dim, q), 24));
    std::vector<int> mismatches(4, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int rep = 0; rep < 2; ++rep) {
          for (size_t q = 0; q < 40; ++q) {
            if (z.search(row_of(queries, dim, (q + t) % 40), 24) != want[(q + t) % 40]) {
              ++mismatches[t];
            }
          }
        }
      });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < 4; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
  }
}

}  // namespace zevuza_test
}  // namespace
}  // namespace ruzorira
