// The pruned BM25 search against the full one on random corpora: the k best of
// (keyword score + BM25) among eligible ids must be the same list with the same bits.

#include <algorithm>
#include <bit>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "index/text.h"

namespace ruzorira {
namespace {

struct Ranked {
  uint64_t id;
  float score;
};

int32_t total_key(float x) {
  const int32_t b = std::bit_cast<int32_t>(x);
  return b ^ static_cast<int32_t>(static_cast<uint32_t>(b >> 31) >> 1);
}

// What the text recall does with the two maps: 0 + keyword, + BM25, eligible ids
// only, the k best by score (total order) then id.
std::vector<Ranked> top_k(const TextIndex::ScoreMap& keyword, const TextIndex::ScoreMap& bm25,
                          const std::vector<bool>& eligible, uint64_t k) {
  absl::flat_hash_map<uint64_t, float> fused;
  for (const auto& [id, s] : keyword) fused[id] += s;
  for (const auto& [id, s] : bm25) fused[id] += s;
  std::vector<Ranked> list;
  for (const auto& [id, s] : fused)
    if (eligible[id]) list.push_back({id, s});
  std::sort(list.begin(), list.end(), [](const Ranked& a, const Ranked& b) {
    if (total_key(a.score) != total_key(b.score)) return total_key(a.score) > total_key(b.score);
    return a.id < b.id;
  });
  if (list.size() > k) list.resize(k);
  return list;
}

struct Params {
  float k1, b;
};

class Bm25Top : public ::testing::TestWithParam<Params> {};

TEST_P(Bm25Top, PrunedTopKEqualsTheFullOne) {
  const Params p = GetParam();
  std::mt19937_64 rng(1234);
  size_t pruned_runs = 0;
  for (int corpus = 0; corpus < 12; ++corpus) {
    // Zipf-like vocabulary: a few very common words and a long tail, so that some
    // query terms have bounds far below others.
    const size_t docs = 50 + rng() % 400, vocab = 20 + rng() % 300;
    std::vector<double> weight(vocab);
    for (size_t w = 0; w < vocab; ++w) weight[w] = 1.0 / static_cast<double>(w + 1);
    std::discrete_distribution<size_t> word(weight.begin(), weight.end());
    TextIndex index;
    for (uint64_t id = 1; id <= docs; ++id) {
      std::string text;
      const size_t len = 1 + rng() % 30;
      for (size_t t = 0; t < len; ++t) text += "w" + std::to_string(word(rng)) + " ";
      index.add_text(id, text);
      if (rng() % 4 == 0) index.add_text(id, "w" + std::to_string(word(rng)));  // replace
    }
    const bool stale = corpus % 4 == 3;  // documents added after the statistics
    index.rebuild_runtime();
    if (stale) {
      for (uint64_t id = docs + 1; id <= docs + 200; ++id) index.add_text(id, "w0 w1 w2");
    }
    const uint64_t max_id = stale ? docs + 200 : docs;
    for (int q = 0; q < 25; ++q) {
      std::string query;
      const size_t terms = 1 + rng() % 6;
      for (size_t t = 0; t < terms; ++t)
        query += "w" + std::to_string(rng() % 3 == 0 ? rng() % vocab : word(rng)) + " ";
      TextIndex::ScoreMap keyword;
      for (int j = 0; j < 3; ++j) keyword[1 + rng() % max_id] += 1.0f;
      std::vector<bool> eligible(max_id + 1);
      for (uint64_t id = 1; id <= max_id; ++id) eligible[id] = rng() % 5 != 0;
      const uint64_t k = 1 + rng() % 12;

      const TextIndex::ScoreMap full = index.search_bm25(query, p.k1, p.b);
      const TextIndex::ScoreMap part = index.search_bm25_top(
          query, p.k1, p.b, k, keyword, [&](uint64_t id) { return eligible[id]; });
      for (const auto& [id, s] : part) {
        auto it = full.find(id);
        ASSERT_NE(it, full.end()) << id;
        EXPECT_EQ(std::bit_cast<uint32_t>(s), std::bit_cast<uint32_t>(it->second));
      }
      if (part.size() < full.size()) ++pruned_runs;
      const auto want = top_k(keyword, full, eligible, k);
      const auto got = top_k(keyword, part, eligible, k);
      ASSERT_EQ(got.size(), want.size()) << query;
      for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].id, want[i].id) << query << " rank " << i;
        EXPECT_EQ(std::bit_cast<uint32_t>(got[i].score), std::bit_cast<uint32_t>(want[i].score));
      }
    }
  }
  // With ordinary parameters the bounds must actually cut work on these corpora.
  if (p.k1 >= 0.0f && p.k1 <= 1.0e6f && p.b >= 0.0f && p.b <= 1.0f) {
    EXPECT_GT(pruned_runs, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Parameters, Bm25Top,
                         ::testing::Values(Params{1.2f, 0.75f}, Params{0.0f, 0.0f},
                                           Params{2.0f, 1.0f}, Params{-0.5f, 0.75f},
                                           Params{1.2f, 1.5f}, Params{1.0e7f, 0.5f}));

}  // namespace
}  // namespace ruzorira
