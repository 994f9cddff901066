#include <algorithm>
#include <queue>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "index/zevuza.h"
#include "index/zevuza_testing.h"

namespace ruzorira {
namespace {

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
    const auto data = testing::clustered(n, dim, 23);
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

}  // namespace
}  // namespace ruzorira
