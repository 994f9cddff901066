#include "index/aho_corasick.h"

#include <random>

#include <gtest/gtest.h>

namespace ruzorira {
namespace {
namespace aho_corasick_test {

using Match = AhoCorasick::Match;

// At each position, the longest pattern starting there (lowest number among equal
// ones); the first position with a match wins; resume after it.
std::vector<Match> oracle(const std::vector<std::string>& pats, std::string_view text) {
  std::vector<Match> out;
  size_t p = 0;
  while (p < text.size()) {
    bool found = false;
    for (size_t s = p; s < text.size() && !found; ++s) {
      int best = -1;
      for (size_t i = 0; i < pats.size(); ++i) {
        const auto& q = pats[i];
        if (q.empty() || text.substr(s).substr(0, q.size()) != q) continue;
        if (best < 0 || q.size() > pats[best].size()) best = static_cast<int>(i);
      }
      if (best >= 0) {
        out.push_back({static_cast<uint32_t>(best), s, s + pats[best].size()});
        p = s + pats[best].size();
        found = true;
      }
    }
    if (!found) break;
  }
  return out;
}

TEST(AhoCorasickTest, MatchesBruteForceOnRandomPatternSets) {
  // Multi-byte characters make patterns that share lead bytes but differ later.
  const std::vector<std::string> alphabet = {"a", "b", "\xC3\xA9", "\xC3\xA8", "\xE4\xB8\xAD"};
  std::mt19937_64 rng(12345);
  auto word = [&](int max_chars) {
    std::string s;
    int n = static_cast<int>(rng() % max_chars) + 1;
    for (int i = 0; i < n; ++i) s += alphabet[rng() % alphabet.size()];
    return s;
  };
  for (int set = 0; set < 400; ++set) {
    std::vector<std::string> pats;
    int n = static_cast<int>(rng() % 12) + 1;
    for (int i = 0; i < n; ++i) pats.push_back(word(5));
    if (set % 7 == 0) pats.push_back(pats[0]);  // a duplicate
    // Every way of stepping: complete rows for all states, for the shallowest
    // few, for the root alone.
    auto dense = AhoCorasick::build(pats);
    auto mixed = AhoCorasick::build(pats, 40);
    auto sparse = AhoCorasick::build(pats, 0);
    ASSERT_TRUE(dense.has_value() && mixed.has_value() && sparse.has_value());
    ASSERT_TRUE(dense->has_dense_table());
    ASSERT_FALSE(sparse->has_dense_table());
    for (int t = 0; t < 25; ++t) {
      std::string text = (t == 0) ? std::string() : word(40);
      // Also cut through the middle of a character now and then.
      if (t % 5 == 4 && text.size() > 1) text.pop_back();
      const auto want = oracle(pats, text);
      ASSERT_EQ(dense->find_all(text), want) << "set " << set << " text " << text;
      ASSERT_EQ(mixed->find_all(text), want) << "set " << set << " text " << text;
      ASSERT_EQ(sparse->find_all(text), want) << "set " << set << " text " << text;
    }
  }
}

TEST(AhoCorasickTest, LeftmostThenLongestNonOverlapping) {
  struct Case {
    std::vector<std::string> pats;
    std::string text;
    std::vector<Match> expected;
  };
  const Case cases[] = {
      {{"york", "new york"}, "new york", {{1, 0, 8}}},
      {{"bc", "abcd"}, "abcd", {{1, 0, 4}}},
      {{"bc", "abcd"}, "abce", {{0, 1, 3}}},
      {{"abcx", "b", "c"}, "abcy", {{1, 1, 2}, {2, 2, 3}}},
      {{"a", "aa"}, "aaa", {{1, 0, 2}, {0, 2, 3}}},
      {{"cat"}, "concatenate", {{0, 3, 6}}},
      {{"aba"}, "ababa", {{0, 0, 3}}},
      {{"x"}, "", {}},
  };
  for (const auto& c : cases) {
    for (size_t dense : {AhoCorasick::kMaxDenseEntries, size_t{0}}) {
      auto ac = AhoCorasick::build(c.pats, dense);
      ASSERT_TRUE(ac.has_value());
      EXPECT_EQ(ac->find_all(c.text), c.expected) << c.text;
    }
  }
}

TEST(AhoCorasickTest, EmptyPatternMatchesNothing) {
  auto ac = AhoCorasick::build({"", "b"});
  ASSERT_TRUE(ac.has_value());
  EXPECT_EQ(ac->find_all("abc"), (std::vector<Match>{{1, 1, 2}}));
  EXPECT_TRUE(ac->find_all("").empty());
  auto only_empty = AhoCorasick::build({""});
  ASSERT_TRUE(only_empty.has_value());
  EXPECT_TRUE(only_empty->find_all("anything").empty());
  EXPECT_EQ(AhoCorasick::build({})->find_all("x").size(), 0u);
}

TEST(AhoCorasickTest, DuplicatePatternsReportTheLowestNumber) {
  auto ac = AhoCorasick::build({"zz", "ab", "ab"});
  EXPECT_EQ(ac->find_all("xab"), (std::vector<Match>{{1, 1, 3}}));
}

TEST(AhoCorasickTest, EveryByteValueInPatterns) {
  // All 256 byte values occur, so no byte class is shared.
  std::vector<std::string> pats;
  for (int b = 0; b < 256; ++b) pats.push_back(std::string(1, static_cast<char>(b)) + "\x01");
  auto ac = AhoCorasick::build(pats);
  ASSERT_TRUE(ac->has_dense_table());
  std::string text = std::string("\xFF\x01\x00\x01\x7F", 5);
  EXPECT_EQ(ac->find_all(text), (std::vector<Match>{{255, 0, 2}, {0, 2, 4}}));
}

TEST(AhoCorasickTest, LongPatternSharingAPrefixWithAShortOne) {
  // After each short match the scan looks ahead along the long pattern; the
  // results must still be every short match in turn.
  const std::string long_pat = std::string(200, 'a') + "b";
  auto ac = AhoCorasick::build({"a", long_pat});
  const std::string text(1000, 'a');
  auto m = ac->find_all(text);
  ASSERT_EQ(m.size(), 1000u);
  EXPECT_EQ(m.back(), (Match{0, 999, 1000}));
  auto m2 = ac->find_all("x" + long_pat + "a");
  EXPECT_EQ(m2, (std::vector<Match>{{1, 1, 202}, {0, 202, 203}}));
}

}  // namespace aho_corasick_test
}  // namespace
}  // namespace ruzorira
