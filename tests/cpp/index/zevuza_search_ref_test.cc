#include <algorithm>
#include <array>
#include <queue>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "index/zevuza.h"
#include "index/zevuza_internal.h"
#include "index/zevuza_testing.h"
#include "vector/vector.h"

namespace ruzorira {
namespace {
namespace zevuza_search_ref_test {

using Key = std::pair<uint32_t, uint32_t>;  // (distance, node)

// The layer-0 search written plainly: ordered sets for the visited nodes, the
// candidates and the results, the cheap distance for the walk, then one re-score.
std::vector<ZevuzaHit> plain_l0_search(const ZeVUza& z, const QuerySignature& q, uint32_t entry,
                                       size_t ef) {
  std::vector<ZevuzaHit> out;
  if (ef == 0) return out;
  std::set<uint32_t> visited{entry};
  std::set<Key> cand, res;
  const Key k0{z.cheap_to_query(q, entry), entry};
  cand.insert(k0);
  res.insert(k0);
  while (!cand.empty()) {
    const Key c = *cand.begin();
    cand.erase(cand.begin());
    if (res.size() >= ef && c.first > std::prev(res.end())->first) break;
    for (uint32_t nb : z.l0_neighbors(c.second)) {
      if (!visited.insert(nb).second) continue;
      const uint32_t d = z.cheap_to_query(q, nb);
      if (res.size() >= ef && !(d < std::prev(res.end())->first)) continue;
      cand.insert({d, nb});
      res.insert({d, nb});
      if (res.size() > ef) res.erase(std::prev(res.end()));
    }
  }
  std::vector<Key> rescored;
  for (const Key& k : res) rescored.emplace_back(z.raw_to_query(q, k.second), k.second);
  std::sort(rescored.begin(), rescored.end());
  for (const Key& k : rescored) out.emplace_back(static_cast<float>(k.first), k.second);
  return out;
}

TEST(ZevuzaSearchReferenceTest, LayerZeroSearchEqualsPlainSearch) {
  for (const size_t dim : {40, 768}) {
    const size_t n = 400;
    ZeVUza z(dim, ZevuzaConfig{});
    auto data = testing::clustered(n, dim, 23);
    // Every fourth vector repeats an earlier one: equal distances, broken by node.
    for (size_t i = 3; i < n; i += 4) {
      std::copy_n(data.begin() + static_cast<ptrdiff_t>((i / 2) * dim), dim,
                  data.begin() + static_cast<ptrdiff_t>(i * dim));
    }
    uint64_t rng = 9;
    for (size_t i = 0; i < n; ++i) {
      ASSERT_TRUE(z.insert(std::span<const float>(data).subspan(i * dim, dim), i, i, rng));
    }
    const auto queries = testing::clustered(12, dim, 77);
    VisitedSet visited;  // reused across searches, as a thread's set is
    visited.ensure(n);
    for (size_t qi = 0; qi < 12; ++qi) {
      const auto q = encode_query_signature(std::span<const float>(queries).subspan(qi * dim, dim));
      for (const size_t ef : {1, 2, 7, 32, 100, 500}) {
        for (const uint32_t entry : {z.entry_point(), static_cast<uint32_t>(qi * 31 % n)}) {
          EXPECT_EQ(z.beam_search_l0(q, entry, ef, visited), plain_l0_search(z, q, entry, ef))
              << "dim " << dim << " query " << qi << " ef " << ef << " entry " << entry;
        }
      }
    }
  }
}

TEST(ZevuzaSearchReferenceTest, SearchNodesAreTheSearchsNodes) {
  const size_t dim = 64, n = 300;
  ZeVUza z(dim, ZevuzaConfig{});
  const auto data = testing::clustered(n, dim, 41);
  uint64_t rng = 3;
  for (size_t i = 0; i < n; ++i) {
    ASSERT_TRUE(z.insert(std::span<const float>(data).subspan(i * dim, dim), i, i, rng));
  }
  const auto queries = testing::clustered(6, dim, 42);
  for (size_t qi = 0; qi < 6; ++qi) {
    const std::span<const float> q = std::span<const float>(queries).subspan(qi * dim, dim);
    for (const size_t ef : {0, 1, 10, 64, 1000}) {
      std::vector<uint32_t> want;
      for (const ZevuzaHit& h : z.search(q, ef)) want.push_back(h.second);
      std::vector<uint32_t> got = z.search_nodes(q, ef);
      std::sort(want.begin(), want.end());
      std::sort(got.begin(), got.end());
      EXPECT_EQ(got, want) << "query " << qi << " ef " << ef;
    }
  }
}

// The bucket sets against the heaps they replace, driven by the same random walk:
// a pop, then a few offers, over a narrow distance range so that ties abound.
TEST(ZevuzaSearchReferenceTest, BucketBeamWalksAsTheHeaps) {
  zevuza_detail::BucketBeam bucket;  // reused, as a thread's scratch is
  uint64_t rng = 5;
  auto draw = [&](uint64_t bound) {
    rng = rng * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<uint32_t>((rng >> 33) % bound);
  };
  for (int round = 0; round < 400; ++round) {
    const size_t ef = 1 + draw(round % 2 ? 8 : 200);
    const uint32_t max_dist = round % 3 == 0 ? 3 : 1 + draw(300);
    zevuza_detail::BeamHeaps heaps;
    const uint32_t d0 = draw(max_dist + 1);
    heaps.start(zevuza_detail::hit_key(d0, 0));
    bucket.start(max_dist, ef, d0, 0);
    uint32_t next_node = 1;
    for (int step = 0;; ++step) {
      uint64_t hk = 0;
      uint32_t bd = 0, bn = 0;
      const bool h_more = heaps.next(ef, hk);
      ASSERT_EQ(bucket.next(bd, bn), h_more) << "round " << round << " step " << step;
      if (!h_more) break;
      ASSERT_EQ(zevuza_detail::hit_key(bd, bn), hk) << "round " << round << " step " << step;
      if (bucket.pending() > 0) {
        uint32_t front = 0;
        ASSERT_EQ(bucket.upcoming(&front, 1), 1u);
        ASSERT_EQ(front, zevuza_detail::key_node(heaps.cand.front()));
      }
      {
        // The upcoming candidates are the heap's smallest keys, in order.
        std::vector<uint64_t> c = heaps.cand;
        std::sort(c.begin(), c.end());
        std::vector<uint32_t> want_up;
        for (size_t i = 0; i < std::min<size_t>(c.size(), 3); ++i)
          want_up.push_back(zevuza_detail::key_node(c[i]));
        for (size_t k = 0; k <= 3; ++k) {
          std::array<uint32_t, 3> up{};
          const size_t got_up = bucket.upcoming(up.data(), k);
          ASSERT_EQ(got_up, std::min(k, want_up.size())) << "round " << round;
          ASSERT_TRUE(
              std::equal(up.begin(), up.begin() + static_cast<ptrdiff_t>(got_up), want_up.begin()))
              << "round " << round << " step " << step << " k " << k;
        }
      }
      // Odd rounds hand a row's offers over together, some rows longer than the
      // batch the bucket sets filter at once.
      std::vector<uint32_t> row_d, row_n;
      const uint32_t row_len = step % 7 == 0 ? 70 + draw(80) : draw(6);
      for (uint32_t k = row_len; k > 0 && next_node < 5000; --k) {
        const uint32_t d = draw(max_dist + 1);
        // Nodes arrive in no order, as a row lists them.
        const uint32_t node = (next_node++ * 2654435761u) % 100000;
        heaps.offer(d, node, ef);
        if (round % 2 == 0) {
          bucket.offer(d, node);
        } else {
          row_d.push_back(d);
          row_n.push_back(node);
        }
      }
      bucket.offer_many(row_d.data(), row_n.data(), row_d.size());
    }
    std::vector<uint64_t> got, want = heaps.res;
    bucket.finish(got);
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    ASSERT_EQ(got, want) << "round " << round;
  }
}

TEST(ZevuzaSearchReferenceTest, VisitedSetStaysExactAcrossManyClears) {
  VisitedSet v;
  v.ensure(10);
  // Enough clears to wrap the per-search counter twice; a node marked long ago
  // must never read as visited in a later search.
  ASSERT_FALSE(v.test_and_set(3));
  for (int i = 0; i < 2 * 65536 + 5; ++i) {
    v.clear();
    ASSERT_FALSE(v.test(3)) << "clear " << i;
    if (i % 1000 == 0) {
      EXPECT_FALSE(v.test_and_set(3));
      EXPECT_TRUE(v.test_and_set(3));
    }
  }
  v.ensure(20);
  EXPECT_EQ(v.nbits(), 20u);
  EXPECT_FALSE(v.test(15));
  EXPECT_FALSE(v.test_and_set(15));
  EXPECT_TRUE(v.test(15));
  EXPECT_FALSE(v.test(3));
}

// The wide marking, and marking the list of unmarked nodes found beforehand (by
// either test), give the same fresh nodes, in the same order, and the same marks as
// marking one node at a time: rows of every length around the 16-node steps and
// the 256-node buffer, with nodes repeated within a row, nodes marked by earlier rows,
// and nodes at the ends of their 64-bit words.
TEST(ZevuzaSearchReferenceTest, WideMarkingMatchesMarkingOneNodeAtATime) {
  if (!avx512f_usable()) GTEST_SKIP() << "no AVX-512 on this processor";
  constexpr uint32_t kNodes = 5000;
  VisitedSet one, wide, via;
  one.ensure(kNodes);
  wide.ensure(kNodes);
  via.ensure(kNodes);
  uint64_t rng = 99;
  for (int round = 0; round < 3; ++round) {
    for (const size_t len : {0, 1, 2, 15, 16, 17, 31, 32, 33, 64, 240, 255, 256, 257, 300, 700}) {
      std::vector<uint32_t> row;
      for (size_t i = 0; i < len; ++i) {
        rng = rng * 6364136223846793005ULL + 1442695040888963407ULL;
        const auto r = static_cast<uint32_t>(rng >> 33);
        if (i % 7 == 3 && !row.empty()) {
          row.push_back(row[r % row.size()]);  // repeated within the row
        } else if (i % 11 == 5) {
          row.push_back((r % (kNodes / 64)) * 64 + (r % 2 == 0 ? 0 : 63));  // word ends
        } else {
          row.push_back(r % kNodes);
        }
      }
      // Before marking: the unmarked nodes, in row order, repeats kept; marking that
      // list instead of the row is the same marking (checked on `via`).
      std::vector<uint32_t> want;
      for (const uint32_t x : row) {
        if (!one.test(x)) want.push_back(x);
      }
      std::vector<uint32_t> u1(len + 1), u2(len + 1), f3(len + 1);
      u1.resize(one.unmarked(row.data(), row.size(), u1.data()));
      u2.resize(wide.unmarked_wide(row.data(), row.size(), u2.data()));
      ASSERT_EQ(u1, want) << "round " << round << ", row of " << len;
      ASSERT_EQ(u2, want) << "round " << round << ", row of " << len;
      f3.resize(via.mark_new(u2.data(), u2.size(), f3.data()));
      std::vector<uint32_t> f1(len + 1), f2(len + 1);
      const size_t n1 = one.mark_new(row.data(), row.size(), f1.data());
      const size_t n2 = wide.mark_new_wide(row.data(), row.size(), f2.data());
      f1.resize(n1);
      f2.resize(n2);
      ASSERT_EQ(f2, f1) << "round " << round << ", row of " << len;
      ASSERT_EQ(f3, f1) << "round " << round << ", row of " << len;
    }
    for (uint32_t x = 0; x < kNodes; ++x) {
      ASSERT_EQ(wide.test(x), one.test(x)) << x;
      ASSERT_EQ(via.test(x), one.test(x)) << x;
    }
    one.clear();
    wide.clear();
    via.clear();
    for (uint32_t x = 0; x < kNodes; ++x) ASSERT_FALSE(wide.test(x)) << x;
  }
}

// Marking one at a time and a row at once agree; clearing after a few marks zeroes
// only the words touched, after many the whole set; either way nothing stays marked,
// and growing keeps the marks made.
TEST(ZevuzaSearchReferenceTest, VisitedSetMarksAndClearsFewAndManyNodes) {
  VisitedSet v;
  v.ensure(10000);
  uint64_t rng = 17;
  for (const size_t marks : {size_t{1}, size_t{7}, size_t{150}, size_t{5000}, size_t{10000}}) {
    std::set<uint32_t> want;
    std::vector<uint32_t> batch, fresh(64), want_fresh;
    for (size_t i = 0; i < marks; ++i) {
      rng = rng * 6364136223846793005ULL + 1442695040888963407ULL;
      const auto x = static_cast<uint32_t>((rng >> 33) % 10000);
      if (i % 2 == 0) {
        EXPECT_EQ(v.test_and_set(x), !want.insert(x).second);
        continue;
      }
      // Every other node goes through mark_new in rows of up to 40, some repeated
      // within the row.
      batch.push_back(x);
      if (i % 3 == 0) batch.push_back(x);
      if (batch.size() >= 40 || i + 1 == marks) {
        want_fresh.clear();
        for (const uint32_t b : batch) {
          if (want.insert(b).second) want_fresh.push_back(b);
        }
        const size_t n = v.mark_new(batch.data(), batch.size(), fresh.data());
        ASSERT_EQ(std::vector<uint32_t>(fresh.begin(), fresh.begin() + static_cast<ptrdiff_t>(n)),
                  want_fresh);
        batch.clear();
      }
    }
    for (uint32_t x = 0; x < 10000; ++x) ASSERT_EQ(v.test(x), want.count(x) == 1) << marks;
    v.clear();
    for (uint32_t x = 0; x < 10000; ++x) ASSERT_FALSE(v.test(x)) << marks << " " << x;
  }
  EXPECT_FALSE(v.test_and_set(9999));
  EXPECT_FALSE(v.test_and_set(63));
  v.ensure(70000);
  EXPECT_EQ(v.nbits(), 70000u);
  EXPECT_TRUE(v.test(9999));
  EXPECT_TRUE(v.test(63));
  EXPECT_FALSE(v.test_and_set(69999));
  v.clear();
  EXPECT_FALSE(v.test(9999));
  EXPECT_FALSE(v.test(69999));
}

}  // namespace zevuza_search_ref_test
}  // namespace
}  // namespace ruzorira
