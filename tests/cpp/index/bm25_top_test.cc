// The pruned BM25 search against the full one on random corpora: the k best of
// (keyword score + BM25) among eligible ids must be the same list with the same bits.

#include <algorithm>
#include <bit>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/serial.h"
#include "index/text.h"
#include "index/text_bm25.h"
#include "index/text_format.h"

namespace ruzorira {
namespace {
namespace bm25_top_test {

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
    if (id < eligible.size() && eligible[id]) list.push_back({id, s});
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

// Compares the pruned search with the full one as the text recall uses them; true
// when the pruned map left some document out.
bool expect_same_top(const TextIndex& index, const std::string& query, float k1, float b,
                     uint64_t k, const TextIndex::ScoreMap& keyword,
                     const std::vector<bool>& eligible) {
  const TextIndex::ScoreMap full = index.search_bm25(query, k1, b);
  const TextIndex::ScoreMap part = index.search_bm25_top(
      query, k1, b, k, keyword, [&](uint64_t id) { return id < eligible.size() && eligible[id]; });
  for (const auto& [id, s] : part) {
    auto it = full.find(id);
    EXPECT_NE(it, full.end()) << id;
    if (it != full.end()) {
      EXPECT_EQ(std::bit_cast<uint32_t>(s), std::bit_cast<uint32_t>(it->second)) << query;
    }
  }
  const auto want = top_k(keyword, full, eligible, k);
  const auto got = top_k(keyword, part, eligible, k);
  EXPECT_EQ(got.size(), want.size()) << query;
  for (size_t i = 0; i < std::min(want.size(), got.size()); ++i) {
    EXPECT_EQ(got[i].id, want[i].id) << query << " rank " << i;
    EXPECT_EQ(std::bit_cast<uint32_t>(got[i].score), std::bit_cast<uint32_t>(want[i].score));
  }
  return part.size() < full.size();
}

class Bm25Top : public ::testing::TestWithParam<Params> {};

TEST_P(Bm25Top, PrunedTopKEqualsTheFullOne) {
  const Params p = GetParam();
  std::mt19937_64 rng(1234);
  size_t pruned_runs = 0;
  for (int corpus = 0; corpus < 12; ++corpus) {
    // Zipf-like vocabulary: a few very common words and a long tail, so that some
    // query terms have bounds far below others.
    // Every third corpus spans many posting blocks.
    const size_t docs = corpus % 3 == 0 ? 1000 + rng() % 3000 : 50 + rng() % 400;
    const size_t vocab = 20 + rng() % 300;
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
    if (corpus % 4 == 1) {  // documents re-indexed after a first rebuild, then rebuilt
      for (uint64_t id = 1; id <= docs; id += 1 + rng() % 5)
        index.add_text(id, "w" + std::to_string(word(rng)) + " w" + std::to_string(word(rng)));
      index.rebuild_runtime();
    }
    // Keywords also credit ids that have no document.
    const uint64_t max_id = (stale ? docs + 200 : docs) + 20;
    for (int q = 0; q < 25; ++q) {
      std::string query;
      const size_t terms = 1 + rng() % 6;
      for (size_t t = 0; t < terms; ++t)
        query += "w" + std::to_string(rng() % 3 == 0 ? rng() % vocab : word(rng)) + " ";
      TextIndex::ScoreMap keyword;
      for (int j = 0; j < 3; ++j) keyword[1 + rng() % max_id] += 1.0f;
      std::vector<bool> eligible(max_id + 1);
      for (uint64_t id = 1; id <= max_id; ++id) eligible[id] = rng() % 5 != 0;
      const uint64_t k = rng() % 8 == 0 ? 100000 : 1 + rng() % 12;

      if (expect_same_top(index, query, p.k1, p.b, k, keyword, eligible)) ++pruned_runs;
    }
  }
  // With ordinary parameters the bounds must actually cut work on these corpora.
  if (p.k1 >= 0.0f && p.k1 <= 1.0e6f && p.b >= 0.0f && p.b <= 1.0f) {
    EXPECT_GT(pruned_runs, 0u);
  }
}

// Builds `docs` documents "d<id % 7> w<...>" with a seeded generator.
TextIndex zipf_index(size_t docs, uint64_t seed) {
  std::mt19937_64 rng(seed);
  TextIndex index;
  for (uint64_t id = 1; id <= docs; ++id) {
    std::string text = "d" + std::to_string(id % 7);
    for (size_t t = 0, len = 3 + rng() % 20; t < len; ++t)
      text += " w" + std::to_string(rng() % (1 + rng() % 60));
    index.add_text(id, text);
  }
  index.rebuild_runtime();
  return index;
}

std::vector<bool> all_eligible(size_t n) { return std::vector<bool>(n + 1, true); }

TEST(Bm25TopCases, QueriesAndCuts) {
  const TextIndex index = zipf_index(2000, 5);
  const TextIndex::ScoreMap none;
  struct Case {
    const char* query;
    uint64_t k;
  };
  const Case cases[] = {
      {"w0", 5},         // single term, spanning every block
      {"w0 w0 w0", 5},   // repeated term
      {"w3 w0 w3", 17},  // repeated among others
      {"w59", 1},        // rare term
      {"w1 w2 w3 w4 w5 w6 w7", 10},
      {"d3 w0", 3},         // a term in every seventh document: many equal partial scores
      {"w59 w58", 100000},  // k beyond the matches
      {"nothing w1", 2},    // a term without postings
      {"nothing", 2},
  };
  for (const Case& c : cases) {
    expect_same_top(index, c.query, 1.2f, 0.75f, c.k, none, all_eligible(2000));
  }
  const auto with_k = [&](const char* q, uint64_t k) {
    return index.search_bm25_top(q, 1.2f, 0.75f, k, none, [](uint64_t) { return true; });
  };
  EXPECT_EQ(with_k("w59 w58", 100000), index.search_bm25("w59 w58", 1.2f, 0.75f));
  EXPECT_EQ(with_k("w0 w0 w0", 5), with_k("w0", 5));
  EXPECT_LE(with_k("w0", 5).size(), 5u);
}

TEST(Bm25TopCases, TiesAreCutByAscendingId) {
  TextIndex index;
  for (uint64_t id = 1; id <= 900; ++id) index.add_text(id, id % 3 == 0 ? "a b" : "a c c");
  index.rebuild_runtime();
  const TextIndex::ScoreMap none;
  std::vector<bool> eligible = all_eligible(900);
  eligible[3] = eligible[9] = false;  // removed nodes
  for (uint64_t k : {1, 4, 300, 301, 899}) {
    expect_same_top(index, "a b", 1.2f, 0.75f, k, none, eligible);
    expect_same_top(index, "a", 1.2f, 0.75f, k, none, eligible);
  }
  const auto part =
      index.search_bm25_top("a b", 1.2f, 0.75f, 4, none, [&](uint64_t id) { return eligible[id]; });
  const auto got = top_k(none, part, eligible, 4);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].id, 6u);
  EXPECT_EQ(got[1].id, 12u);
  EXPECT_EQ(got[3].id, 18u);
}

TEST(Bm25TopCases, KeywordScoresLiftDocumentsOverTheCut) {
  const TextIndex index = zipf_index(1500, 9);
  TextIndex::ScoreMap keyword{{1400, 3.0f}, {7, 0.5f}, {5000, 9.0f}, {12, 0.0f}};
  std::vector<bool> eligible = all_eligible(5000);
  expect_same_top(index, "w40 w41 w0", 1.2f, 0.75f, 3, keyword, eligible);
  eligible[5000] = false;
  expect_same_top(index, "w40 w41 w0", 1.2f, 0.75f, 3, keyword, eligible);
  keyword[33] = -0.0f;
  expect_same_top(index, "w40 w41 w0", 1.2f, 0.75f, 3, keyword, eligible);
  keyword[34] = -1.0f;  // no sound bound: the full map
  EXPECT_EQ(
      index.search_bm25_top("w40 w41 w0", 1.2f, 0.75f, 3, keyword, [](uint64_t) { return true; }),
      index.search_bm25("w40 w41 w0", 1.2f, 0.75f));
}

TEST(Bm25TopCases, CopiesShareTheBlocksUntilTheirContentChanges) {
  TextIndex index = zipf_index(1200, 11);
  TextIndex copy = index;
  const TextIndex::ScoreMap none;
  copy.add_text(5, "w0 w0 w0 w0 w0 w0 w0 w0 w0 w0");  // stale in the copy only
  copy.add_text(7000, "w0 w0 w0 w0 w0 w0 w0 w0 w0 w0 w0 w0");
  for (const TextIndex* idx : {&index, &copy}) {
    expect_same_top(*idx, "w0 w1", 1.2f, 0.75f, 3, none, all_eligible(7000));
  }
  copy.rebuild_runtime();
  expect_same_top(copy, "w0 w1", 1.2f, 0.75f, 3, none, all_eligible(7000));
  const auto part = copy.search_bm25_top("w0", 1.2f, 0.75f, 1, none, [](uint64_t) { return true; });
  EXPECT_TRUE(part.contains(7000));
}

// Postings without a document length (length 0) or with a term frequency of 0, which
// has no sound bound. A file can no longer bring them in (its reader checks them).
TEST(Bm25TopCases, FileContentWithoutLengthsOrWithZeroFrequencies) {
  for (uint64_t zero_tf : {1, 0}) {
    SerialWriter w;
    w.put_raw(text_format::kMagic);
    w.put_u32(text_format::kVersion);
    w.put_count(0);  // keywords
    w.put_count(2);  // postings
    w.put_string("t");
    w.put_count(300);
    for (uint64_t id = 1; id <= 300; ++id)
      w.put_u64(id), w.put_u64(id == 17 ? zero_tf : id % 4 + 1);
    w.put_string("u");
    w.put_count(2);
    w.put_u64(17), w.put_u64(2);
    w.put_u64(400), w.put_u64(1);
    w.put_count(250);  // lengths: none for 251..300 and 400
    for (uint64_t id = 1; id <= 250; ++id) w.put_u64(id), w.put_u64(5 + id % 9);
    ASSERT_FALSE(TextIndex::parse_file(w.bytes()).ok());
    auto index = TextIndex::TEST_parse_file_unchecked(w.bytes());
    ASSERT_TRUE(index.ok()) << index.error().message();
    for (uint64_t k : {1, 2, 5, 60}) {
      expect_same_top(*index, "t u", 1.2f, 0.75f, k, {}, all_eligible(400));
      expect_same_top(*index, "u", 0.0f, 1.0f, k, {}, all_eligible(400));
    }
  }
}

// A query of many terms, each in one document of its own, walks one window per
// document and visits every term in each: quadratic in the query's length. Past the
// term limit such a query is scored in full (the whole map comes back); within it the
// walk still prunes. Either way the recall's top k is the full search's.
TEST(Bm25TopCases, LongQueriesAreScoredInFull) {
  constexpr uint64_t kDocs = 3000;
  TextIndex index;
  for (uint64_t id = 1; id <= kDocs; ++id) index.add_text(id, "u" + std::to_string(id) + " common");
  index.rebuild_runtime();
  const TextIndex::ScoreMap none;
  struct Case {
    uint64_t terms;
    bool full;
  };
  const Case cases[] = {
      {1, false},
      {kBm25MaxPrunedTerms, false},
      {kBm25MaxPrunedTerms + 1, true},
      {kDocs, true},
  };
  constexpr uint64_t k = 5;
  for (const Case& c : cases) {
    std::string query;
    for (uint64_t t = 1; t <= c.terms; ++t) query += "u" + std::to_string(t) + " ";
    expect_same_top(index, query, 1.2f, 0.75f, k, none, all_eligible(kDocs));
    const auto part =
        index.search_bm25_top(query, 1.2f, 0.75f, k, none, [](uint64_t) { return true; });
    if (c.full) {
      EXPECT_EQ(part, index.search_bm25(query, 1.2f, 0.75f)) << c.terms << " terms";
    } else {
      EXPECT_LE(part.size(), k) << c.terms << " terms";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Parameters, Bm25Top,
                         ::testing::Values(Params{1.2f, 0.75f}, Params{0.0f, 0.0f},
                                           Params{2.0f, 1.0f}, Params{-0.5f, 0.75f},
                                           Params{1.2f, 1.5f}, Params{1.0e7f, 0.5f}));

}  // namespace bm25_top_test
}  // namespace
}  // namespace ruzorira
