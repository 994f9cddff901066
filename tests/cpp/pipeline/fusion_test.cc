/*
 * Tests the path from ranked lists to search seeds, and the query conversions beside it. Text
 * recall ranks documents by keyword and BM25 scores, reciprocal rank fusion merges that list with
 * the dense one into a score per id, and aggregate_seeds filters, sorts and cuts those scores and
 * attaches payloads. Results are largely checked as exact bits or as a total order, descending
 * score and then ascending id, so a change in rounding or tie-breaking shows up. The last tests
 * take u64 and f16 queries to f32 and back.
 */
#include "pipeline/fusion.h"

#include <bit>
#include <cmath>
#include <limits>
#include <map>

#include <gtest/gtest.h>

#include "pipeline/query_convert.h"
#include "storage/memtable_test_util.h"

namespace ruzorira {
namespace {
namespace fusion_test {

using testing::js;

// Comparing bits is stricter than comparing floats: it also tells 0.0 from -0.0 and lets NaN equal
// itself.
uint32_t bits(float x) { return std::bit_cast<uint32_t>(x); }

// Copies into an ordered map, so the iteration order of FusedScores does not matter to the
// comparison.
std::map<uint64_t, uint32_t> fused_bits(const FusedScores& f) {
  std::map<uint64_t, uint32_t> out;
  for (const auto& [id, s] : f) out[id] = bits(s);
  return out;
}

// Ids 10 and 30 are in both lists, at ranks 1 and 3 here and at 3 and 1 in the text list; the
// others are in one list only.
const RankedList kDense{{10, 0.9f}, {20, 0.8f}, {30, 0.7f}, {40, 0.6f}, {50, 0.5f}};
const RankedList kText{{30, 7.0f}, {60, 5.0f}, {10, 4.0f}, {70, 1.0f}};

// A dense rank r adds 60 / (60 + r), and a text rank adds the same times the boost. Id 40, fourth
// in the dense list, gets 60/64 = 0.9375, and id 70, fourth in the text list, gets 1.5 * 60/64 =
// 1.40625. The boost decides between the shared ids: 30 beats 10 at 1.5 and loses to it at 0.7.
// With no text weight, 60 and 70 stay in the result with a score of +0.0.
struct RrfCase {
  float text_boost;
  std::map<uint64_t, uint32_t> want;  // bit patterns of a float32 (numpy) reference
};

class RrfFusion : public ::testing::TestWithParam<RrfCase> {};

TEST_P(RrfFusion, BitEqualToTheFloat32Reference) {
  FusedScores fused{{999, 1.0f}};  // cleared first
  fuse_rankings_rrf(fused, kDense, kText, GetParam().text_boost);
  EXPECT_EQ(fused_bits(fused), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RrfFusion,
    ::testing::Values(RrfCase{1.5f,
                              {{10, 0x401a6120},
                               {20, 0x3f77bdef},
                               {30, 0x401b60ed},
                               {40, 0x3f700000},
                               {50, 0x3f6c4ec5},
                               {60, 0x3fb9ce74},
                               {70, 0x3fb40000}}},
                      RrfCase{0.7f,
                              {{10, 0x3fd33c28},
                               {20, 0x3f77bdef},
                               {30, 0x3fd20932},
                               {40, 0x3f700000},
                               {50, 0x3f6c4ec5},
                               {60, 0x3f2d6b5b},
                               {70, 0x3f280000}}},
                      // A boost of 0, a negative one and NaN give the text side no weight.
                      RrfCase{0.0f,
                              {{10, 0x3f7bcda4},
                               {20, 0x3f77bdef},
                               {30, 0x3f73cf3d},
                               {40, 0x3f700000},
                               {50, 0x3f6c4ec5},
                               {60, 0},
                               {70, 0}}},
                      RrfCase{-1.0f,
                              {{10, 0x3f7bcda4},
                               {20, 0x3f77bdef},
                               {30, 0x3f73cf3d},
                               {40, 0x3f700000},
                               {50, 0x3f6c4ec5},
                               {60, 0},
                               {70, 0}}},
                      RrfCase{std::numeric_limits<float>::quiet_NaN(),
                              {{10, 0x3f7bcda4},
                               {20, 0x3f77bdef},
                               {30, 0x3f73cf3d},
                               {40, 0x3f700000},
                               {50, 0x3f6c4ec5},
                               {60, 0},
                               {70, 0}}}));

TEST(RrfFusion, OneSidedLists) {
  FusedScores fused;
  fuse_rankings_rrf(fused, kDense, {}, 1.5f);  // dense scores pass through
  EXPECT_EQ(fused_bits(fused), (std::map<uint64_t, uint32_t>{{10, bits(0.9f)},
                                                             {20, bits(0.8f)},
                                                             {30, bits(0.7f)},
                                                             {40, bits(0.6f)},
                                                             {50, bits(0.5f)}}));
  // A lone text list is still scored by rank: id 30 gets 1.5 * 60/61, about 1.475, and not its own
  // 7.0.
  fuse_rankings_rrf(fused, {}, kText, 1.5f);
  EXPECT_EQ(fused_bits(fused),
            (std::map<uint64_t, uint32_t>{
                {30, 0x3fbcda3b}, {60, 0x3fb9ce74}, {10, 0x3fb6db6e}, {70, 0x3fb40000}}));
  // The scores of the previous call must be gone even when there is nothing to fuse.
  fuse_rankings_rrf(fused, {}, {}, 1.5f);
  EXPECT_TRUE(fused.empty());
  // First in both lists at boost 1.5: 60/61 + 90/61.
  const RankedList one{{1, 0.1f}};
  fuse_rankings_rrf(fused, one, one, 1.5f);
  EXPECT_NEAR(fused[1], 2.459f, 1e-3f);
}

// A store with documents and keywords; ids 1..6.
MemTable<float> text_table() {
  MemTable<float> t(2);
  for (uint64_t id = 1; id <= 6; ++id) {
    Json p = js("{}");
    p["g"] = id % 2;
    EXPECT_TRUE(t.insert_with_id(id, std::vector<float>{1.0f, static_cast<float>(id)}, p).ok());
  }
  t.add_text(1, "red apple pie");
  t.add_text(2, "green apple");  // the same document as 4 and 5: equal scores
  t.add_text(4, "green apple");
  t.add_text(5, "green apple");
  t.add_text(3, "banana bread");
  t.add_text(6, "apple apple apple tart");
  t.add_keyword(3, "apple");
  // Comes after the last add_text and add_keyword, so that the rebuilt state covers them all.
  t.text_index_mut().rebuild_runtime();
  return t;
}

RankedList text_recall(const MemTableBase& t, const SearchConfig& c,
                       std::optional<std::string_view> q) {
  RankedList out;
  recall_text_ranked(t, c, q, out);
  return out;
}

TEST(TextRecall, SumsBothSourcesInTheTotalOrder) {
  MemTable<float> t = text_table();
  SearchConfig c = SearchConfig::simple(1);
  c.enable_text_hybrid_search = true;
  // Six hits come back although top_k is 1: text recall is not cut to top_k.
  const RankedList got = text_recall(t, c, "apple");
  // The reference: keyword hits plus BM25, in f32, descending, ties by id.
  const TextIndex& index = t.text_index();
  std::map<uint64_t, float> want;
  for (const auto& [id, s] : index.search_ac("apple")) want[id] += s;
  // The two BM25 parameters, k1 = 1.2 and b = 0.75, have to match what the config uses, or the bit
  // comparison below fails.
  for (const auto& [id, s] : index.search_bm25("apple", 1.2f, 0.75f)) want[id] += s;
  ASSERT_EQ(got.size(), want.size());
  ASSERT_EQ(got.size(), 6u);
  for (const ScoredId& h : got) EXPECT_EQ(bits(h.score), bits(want[h.id])) << h.id;
  for (size_t i = 1; i < got.size(); ++i) {
    EXPECT_TRUE(got[i - 1].score > got[i].score ||
                (got[i - 1].score == got[i].score && got[i - 1].id < got[i].id));
  }
  // Node 3 is found by its keyword only: exactly 1.0.
  EXPECT_EQ(want[3], 1.0f);
  // The equal documents come out by ascending id.
  std::vector<uint64_t> ties;
  // Picks the three tied ids out of the result in the order they appear there.
  for (const ScoredId& h : got)
    if (h.id == 2 || h.id == 4 || h.id == 5) ties.push_back(h.id);
  EXPECT_EQ(ties, (std::vector<uint64_t>{2, 4, 5}));
}

TEST(TextRecall, OffOrNothingToFind) {
  MemTable<float> t = text_table();
  SearchConfig c = SearchConfig::simple(1);
  EXPECT_TRUE(text_recall(t, c, "apple").empty());  // switch off
  c.enable_text_hybrid_search = true;
  EXPECT_TRUE(text_recall(t, c, std::nullopt).empty());
  EXPECT_TRUE(text_recall(t, c, "").empty());
  // The query is not empty, but punctuation alone matches no keyword or document.
  EXPECT_TRUE(text_recall(t, c, "!!! ---").empty());
}

TEST(TextRecall, DeletedNodesTakeNoRank) {
  MemTable<float> t = text_table();
  SearchConfig c = SearchConfig::simple(1);
  c.enable_text_hybrid_search = true;
  // Six nodes match, and this cuts the list to three.
  c.recall_k = 3;
  const RankedList before = text_recall(t, c, "apple");
  ASSERT_EQ(before.size(), 3u);
  ASSERT_TRUE(t.remove(before[0].id).ok());
  ASSERT_TRUE(t.remove(before[2].id).ok());
  const RankedList after = text_recall(t, c, "apple");
  // Four live matches remain, so the list is full again: deleted nodes are dropped before the cut,
  // and the former second hit moves to the front.
  ASSERT_EQ(after.size(), 3u);
  for (const ScoredId& h : after) EXPECT_TRUE(t.contains(h.id)) << h.id;
  EXPECT_EQ(after[0], before[1]);
}

TEST(SeedAggregation, FiltersCutsAndCopiesPayloads) {
  MemTable<float> t(2);
  for (uint64_t id = 1; id <= 60; ++id) {
    Json p = js("{}");
    p["g"] = id % 2;
    p["name"] = "n" + std::to_string(id);
    ASSERT_TRUE(t.insert_with_id(id, std::vector<float>{1.0f, 0.0f}, p).ok());
  }
  FusedScores fused;
  // Scores run from 0.0 to 0.6 by id modulo 7, which gives eight or nine ids per score and so many
  // ties.
  for (uint64_t id = 1; id <= 60; ++id) fused[id] = static_cast<float>(id % 7) / 10.0f;
  fused[1000] = 5.0f;  // not stored
  // Id 3 would otherwise score 0.3 and be kept. NaN has no place in the sort order, so it has to
  // be left out.
  fused[3] = std::numeric_limits<float>::quiet_NaN();
  SearchConfig c = SearchConfig::simple(10);  // recall 80, rerank 40
  c.min_score = 0.2f;
  std::vector<SearchHit> seeds;
  aggregate_seeds(t, c, fused, seeds);
  // Scores 0.2 (kept, equal to min_score) to 0.6; 3 and 1000 never.
  ASSERT_EQ(seeds.size(), 40u);
  for (size_t i = 0; i < seeds.size(); ++i) {
    const SearchHit& s = seeds[i];
    EXPECT_NE(s.id, 3u);
    EXPECT_NE(s.id, 1000u);
    EXPECT_GE(s.score, 0.2f);
    EXPECT_EQ(s.payload, *t.get_payload(s.id));
    if (i > 0) {
      EXPECT_TRUE(seeds[i - 1].score > s.score ||
                  (seeds[i - 1].score == s.score && seeds[i - 1].id < s.id));
    }
  }
  EXPECT_EQ(seeds[0].id, 6u);  // 0.6, the smallest id of that score
  // An id without a payload ranking below the cut changes nothing; one above it (1000
  // above) is passed over for the next.
  for (const float edge : {0.2f, 0.6f}) {
    FusedScores other = fused;
    other.erase(1000);
    // At 0.2 the id 1001 sorts behind 58 and falls past the cut. At 0.6 it comes ninth, right
    // after 55, and its place has to be filled by the next stored id.
    other[1001] = edge;
    std::vector<SearchHit> again;
    aggregate_seeds(t, c, other, again);
    ASSERT_EQ(again.size(), seeds.size()) << edge;
    for (size_t i = 0; i < seeds.size(); ++i) {
      EXPECT_EQ(again[i].id, seeds[i].id) << edge << " " << i;
      EXPECT_EQ(again[i].score, seeds[i].score) << edge << " " << i;
    }
  }
  // The seeds hold copies.
  seeds[0].payload["name"] = "changed";
  EXPECT_EQ((*t.get_payload(6))["name"], "n6");

  // With a filter, only its nodes; min_score exactly met.
  c.payload_filter = Filter(filter::Eq{"g", Json(0)});
  c.min_score = 0.6f;
  std::vector<SearchHit> even;
  aggregate_seeds(t, c, fused, even);
  std::vector<uint64_t> ids;
  for (const SearchHit& s : even) ids.push_back(s.id);
  // The ids scoring 0.6 are 6, 13, 20 and so on up to 55; the filter on g = 0 leaves the even
  // ones.
  EXPECT_EQ(ids, (std::vector<uint64_t>{6, 20, 34, 48}));
  std::vector<SearchHit> none;
  aggregate_seeds(t, c, FusedScores{}, none);
  EXPECT_TRUE(none.empty());
}

TEST(QueryConvert, U64WordsSurviveTheRoundTrip) {
  // The first word, 2^24 + 1, has no exact f32 and becomes 2^24, and UINT64_MAX rounds up to 2^64,
  // outside the u64 range. The original query is passed to the way back so that words whose f32
  // value is unchanged return exactly.
  const std::vector<uint64_t> q{(uint64_t{1} << 24) + 1, UINT64_MAX, 0x0123456789abcdefull, 7};
  std::vector<float> w = to_working_query<uint64_t>(q);
  EXPECT_EQ(w[0], 16777216.0f);
  EXPECT_EQ(from_working_query<uint64_t>(w, q), q);
  // Values a hook changed go back by truncation with saturation.
  w[0] = 2.9f;
  w[1] = -1.0f;
  w[2] = std::numeric_limits<float>::quiet_NaN();
  w[3] = 1e30f;
  w.push_back(5.5f);  // longer than the original
  // The fifth value has no original word to compare with and is simply converted, 5.5 to 5.
  EXPECT_EQ(from_working_query<uint64_t>(w, q), (std::vector<uint64_t>{2, 0, 0, UINT64_MAX, 5}));
  // 2^64 is the first f32 that does not fit. The one just below it, 2^64 - 2^40, must convert
  // exactly and not saturate.
  EXPECT_EQ(f32_to_u64_saturating(18446744073709551616.0f), UINT64_MAX);
  EXPECT_EQ(f32_to_u64_saturating(18446742974197923840.0f), 18446742974197923840ull);
}

TEST(QueryConvert, F16RoundsToNearestEven) {
  const std::vector<f16> q{f32_to_f16(1.5f), f32_to_f16(-0.1f)};
  std::vector<float> w = to_working_query<f16>(q);
  // Each f16 value is exact in f32, so this round trip loses nothing, not even for -0.1, which was
  // rounded when q was built.
  EXPECT_EQ(from_working_query<f16>(w, q), q);
  w[0] = 65520.0f;               // beyond the half range
  w[1] = 1.0f + 1.0f / 2048.0f;  // halfway: to even
  const std::vector<f16> back = from_working_query<f16>(w, q);
  // 65520 lies halfway between the largest half, 65504, and 65536, and the tie goes to infinity,
  // 0x7c00. The second value is half a step above 1.0, so it goes to the even 0x3c00 and not to
  // 0x3c01.
  EXPECT_EQ(back[0].bits, 0x7c00);
  EXPECT_EQ(back[1].bits, 0x3c00);
}

}  // namespace fusion_test
}  // namespace
}  // namespace ruzorira
