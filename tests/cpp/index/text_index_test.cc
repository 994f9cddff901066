#include <algorithm>
#include <atomic>
#include <bit>
#include <map>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "index/text.h"
#include "testing/temp_dir.h"

namespace ruzorira {
namespace {
namespace text_index_test {

using Tokens = std::vector<std::string>;

struct TokenCase {
  const char* name;
  std::string text;
  Tokens tokens;
};

class TokenizeTest : public ::testing::TestWithParam<TokenCase> {};

TEST_P(TokenizeTest, Table) { EXPECT_EQ(tokenize(GetParam().text), GetParam().tokens); }

INSTANTIATE_TEST_SUITE_P(
    Cases, TokenizeTest,
    ::testing::Values(
        TokenCase{"AsciiWordsAndDigits", "Hello, World_42!", {"hello", "world", "42"}},
        TokenCase{"AccentedLetterSeparates", "café", {"caf"}},
        TokenCase{
            "KanaPairsWithProlongedSoundMark", "東京タワー", {"東京", "京タ", "タワ", "ワー"}},
        TokenCase{"SingleIdeograph", "中", {"中"}},
        TokenCase{"MixedAsciiAndIdeographs", "ab中文cd", {"ab", "中文", "cd"}},
        TokenCase{"Hangul", "한국어", {"한국", "국어"}},
        TokenCase{"FullWidthLatinSeparates", "ＡＢＣ", {}}, TokenCase{"Empty", "", {}},
        // Capital I with dot above lower-cases to i + U+0307; the combining dot
        // is not a word character.
        TokenCase{"DottedCapitalI", "İstanbul", {"i", "stanbul"}},
        TokenCase{"KelvinSignBecomesK", "\u212Aelvin 5\u212A", {"kelvin", "5k"}},
        // Greek letters separate, whatever the sigma becomes.
        TokenCase{"GreekWordWithFinalSigma", "ΟΔΟΣ x", {"x"}},
        TokenCase{"MixedScriptSentence",
                  "GPT模型v2版本, 2024年",
                  {"gpt", "模型", "v2", "版本", "2024", "年"}},
        TokenCase{"RunsEndedByOtherCharacters",
                  "東京 大阪。ひらがな",
                  {"東京", "大阪", "ひら", "らが", "がな"}},
        TokenCase{"EmojiAndInvalidBytesSeparate",
                  "a😀b\xFF"
                  "c",
                  {"a", "b", "c"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Whatever the bytes, every token is either ASCII letters and digits or one or two
// whole CJK characters.
TEST(TokenizeProperty, ArbitraryBytesGiveWellFormedTokens) {
  const std::vector<std::string> pieces = {"A",
                                           "z",
                                           "9",
                                           " ",
                                           "_",
                                           "\xC3",
                                           "\xA9",
                                           "\xE4\xB8",
                                           "\xAD",
                                           "中",
                                           "カ",
                                           "한",
                                           "İ",
                                           "Σ",
                                           "\xF0\x9F\x98\x80",
                                           "\xFF",
                                           "\xED\xA0\x80",
                                           "\u212A"};
  std::mt19937_64 rng(5);
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    for (int i = 0, n = static_cast<int>(rng() % 30); i < n; ++i)
      text += pieces[rng() % pieces.size()];
    for (const std::string& t : tokenize(text)) {
      ASSERT_FALSE(t.empty());
      bool ascii = std::all_of(t.begin(), t.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
      });
      bool cjk = (t.size() == 3 || t.size() == 6) && static_cast<unsigned char>(t[0]) >= 0xE3 &&
                 static_cast<unsigned char>(t[0]) <= 0xED;
      ASSERT_TRUE(ascii || cjk) << text;
    }
  }
}

TEST(LowerCaseTest, FullDefaultMapping) {
  const std::pair<std::string, std::string> cases[] = {
      {"İ", "i\u0307"},
      {"\u212A", "k"},
      {"ΟΔΟΣ ΣΟΦΟΣ", "οδος σοφος"} /* final sigma by context */,
      {"ὈΔΥΣΣΕΎΣ", "ὀδυσσεύς"},
      {"ABC xyz", "abc xyz"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(to_lower_full(in), out) << in;
  // Only the last sigma of a word is final.
  EXPECT_EQ(to_lower_full("ΣΣ"), "σς");
}

// -- BM25 ------------------------------------------------------------------------

struct Bm25Row {
  const char* query;
  float k1, b;
  uint64_t id;
  uint32_t bits;
};

// From bm25_reference.py: float32 in the same order, logf from the C library.
const Bm25Row kBm25Table[] = {
    {"a", 1.2f, 0.75f, 1, 0x3f796214u},     {"a", 1.2f, 0.75f, 3, 0x3f1169f7u},
    {"a c b", 1.2f, 0.75f, 1, 0x3fd84c0eu}, {"a c b", 1.2f, 0.75f, 2, 0x3f759238u},
    {"a c b", 1.2f, 0.75f, 3, 0x3f890726u}, {"a c b", 1.2f, 0.75f, 4, 0x3efec618u},
    {"b c a", 1.2f, 0.75f, 1, 0x3fd84c0eu}, {"b c a", 1.2f, 0.75f, 2, 0x3f759238u},
    {"b c a", 1.2f, 0.75f, 3, 0x3f890726u}, {"b c a", 1.2f, 0.75f, 4, 0x3efec618u},
    {"c c f", 0.9f, 0.4f, 2, 0x3eaef79bu},  {"c c f", 0.9f, 0.4f, 3, 0x3fcb684eu},
    {"c c f", 0.9f, 0.4f, 4, 0x3ed2305du},  {"zzz d", 2.0f, 1.0f, 2, 0x3f858f8bu},
    {"a c f", 1.5f, 0.3f, 1, 0x3f800352u},  {"a c f", 1.5f, 0.3f, 2, 0x3eaf559fu},
    {"a c f", 1.5f, 0.3f, 3, 0x4012c9f6u},  {"a c f", 1.5f, 0.3f, 4, 0x3ed09d36u},
    {"f c a", 1.5f, 0.3f, 1, 0x3f800352u},  {"f c a", 1.5f, 0.3f, 2, 0x3eaf559fu},
    {"f c a", 1.5f, 0.3f, 3, 0x4012c9f6u},  {"f c a", 1.5f, 0.3f, 4, 0x3ed09d36u},
};

TEST(Bm25Test, MatchesFloat32ReferenceBitForBit) {
  TextIndex idx;
  idx.add_text(1, "a a b");
  idx.add_text(2, "b c d e");
  idx.add_text(3, "a c c c f");
  idx.add_text(4, "c");
  idx.rebuild_runtime();
  EXPECT_EQ(idx.doc_count(), 4u);
  EXPECT_EQ(idx.avg_doc_len(), 3.25f);
  std::map<std::string, std::map<uint64_t, uint32_t>> expected;
  std::map<std::string, std::pair<float, float>> params;
  for (const auto& r : kBm25Table) {
    expected[r.query][r.id] = r.bits;
    params[r.query] = {r.k1, r.b};
  }
  for (const auto& [q, want] : expected) {
    auto got = idx.search_bm25(q, params[q].first, params[q].second);
    std::map<uint64_t, uint32_t> got_bits;
    for (auto [id, s] : got) got_bits[id] = std::bit_cast<uint32_t>(s);
    EXPECT_EQ(got_bits, want) << q;
  }
}

TEST(Bm25Test, SingleDocumentExampleAndRepeatedQueryTerms) {
  TextIndex idx;
  idx.add_text(1, "a a b");
  idx.rebuild_runtime();
  auto s = idx.search_bm25("a", 1.2f, 0.75f);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(std::bit_cast<uint32_t>(s[1]), 0x3eca8739u);
  EXPECT_EQ(idx.search_bm25("A a, a!", 1.2f, 0.75f), s);
  EXPECT_TRUE(idx.search_bm25("", 1.2f, 0.75f).empty());
  EXPECT_TRUE(idx.search_bm25("zzz", 1.2f, 0.75f).empty());
}

TEST(Bm25Test, StatisticsLagUntilRebuild) {
  TextIndex idx;
  idx.add_text(1, "a a b");
  EXPECT_TRUE(idx.search_bm25("a", 1.2f, 0.75f).empty());  // doc_count still 0
  idx.rebuild_runtime();
  auto before = idx.search_bm25("a", 1.2f, 0.75f);
  idx.add_text(2, "a");
  // Found through the postings at once, scored with the old N and average.
  auto lagging = idx.search_bm25("a", 1.2f, 0.75f);
  ASSERT_EQ(lagging.size(), 2u);
  EXPECT_EQ(idx.doc_count(), 1u);
  EXPECT_NE(lagging[1], before[1]);  // df is live, N is not
  idx.rebuild_runtime();
  EXPECT_EQ(idx.doc_count(), 2u);
  EXPECT_EQ(idx.avg_doc_len(), 2.0f);
}

TEST(Bm25Test, TermInMoreDocumentsThanTheLastCountStillRanksByMatch) {
  TextIndex idx;
  idx.add_text(1, "a b");
  idx.rebuild_runtime();  // N = 1
  idx.add_text(2, "a a a");
  idx.add_text(3, "a c");  // df(a) = 3 > N
  for (const char* q : {"a", "a c"}) {
    auto s = idx.search_bm25(q, 1.2f, 0.75f);
    ASSERT_EQ(s.size(), 3u) << q;
    for (auto [id, v] : s) EXPECT_GT(v, 0.0f) << q << " " << id;
    EXPECT_GT(s[2], s[1]) << q;  // three occurrences beat one
  }
  // "c" is in one document only: it adds to document 3's score
  EXPECT_GT(idx.search_bm25("a c", 1.2f, 0.75f)[3], idx.search_bm25("a", 1.2f, 0.75f)[3]);
  // with fresh statistics the same holds, with N = 3
  idx.rebuild_runtime();
  auto fresh = idx.search_bm25("a", 1.2f, 0.75f);
  EXPECT_GT(fresh[2], fresh[1]);
}

TEST(TextIndexTest, ReindexingReplacesTheEarlierDocument) {
  TextIndex idx;
  idx.add_text(7, "a b");
  idx.add_text(8, "b");
  idx.add_text(7, "c");
  EXPECT_EQ(idx.doc_lengths().at(7), 1u);
  EXPECT_FALSE(idx.postings().contains("a"));  // no document left: the term goes
  EXPECT_EQ(idx.postings().at("b").size(), 1u);
  EXPECT_NE(idx.postings().at("b").find(8), nullptr);
  EXPECT_EQ(idx.postings().at("c").find(7)->tf, 1u);
  idx.rebuild_runtime();
  EXPECT_TRUE(idx.search_bm25("a", 1.2f, 0.75f).empty());
  EXPECT_FALSE(idx.search_bm25("b", 1.2f, 0.75f).contains(7));
  EXPECT_TRUE(idx.search_bm25("c", 1.2f, 0.75f).contains(7));

  // A text without tokens changes nothing.
  idx.add_text(7, "¡¿ ...");
  EXPECT_EQ(idx.doc_lengths().at(7), 1u);
  EXPECT_NE(idx.postings().at("c").find(7), nullptr);
  idx.add_text(9, "");
  EXPECT_FALSE(idx.doc_lengths().contains(9));

  // Copies keep their own bookkeeping of which terms a node holds.
  TextIndex copy = idx;
  copy.add_text(7, "d");
  EXPECT_TRUE(idx.postings().contains("c"));
  EXPECT_FALSE(copy.postings().contains("c"));
  EXPECT_EQ(copy.postings().at("d").find(7)->tf, 1u);
}

TEST(TextIndexTest, RandomReindexingMatchesAModelOfLatestDocuments) {
  const std::vector<std::string> words = {"a", "b", "c", "d", "e", "東京", "x9"};
  std::mt19937_64 rng(99);
  TextIndex idx;
  std::map<uint64_t, std::map<std::string, uint64_t>> latest;  // id -> term frequencies
  for (int step = 1; step <= 3000; ++step) {
    uint64_t id = rng() % 40;
    std::string text;
    std::map<std::string, uint64_t> tf;
    for (int w = 0, n = static_cast<int>(rng() % 6); w < n; ++w) {
      const std::string& word = words[rng() % words.size()];
      text += word + " ";
      ++tf[word];
    }
    idx.add_text(id, text);
    if (!tf.empty()) latest[id] = tf;
    if (step % 500 != 0) continue;
    std::map<std::string, std::map<uint64_t, uint64_t>> want, got;
    for (const auto& [doc, terms] : latest)
      for (const auto& [t, n] : terms) want[t][doc] = n;
    for (const auto& [t, docs] : idx.postings())
      for (const Posting& p : docs) EXPECT_TRUE(got[t].emplace(p.id, p.tf).second);
    ASSERT_EQ(got, want) << "step " << step;
    ASSERT_EQ(idx.doc_lengths().size(), latest.size());
    if (step == 1500) idx = TextIndex(idx);  // a copy must carry on just the same
  }
}

// Re-indexing a node moves, in each of its terms' postings, the last entry into its
// place, and that entry's node is told where it went: one lookup per moved posting,
// however many terms the moved nodes have. A search through the moved node's terms
// made re-indexing a large document that other nodes share quadratic in its size.
TEST(TextIndexTest, ReindexingLargeSharedDocumentsCostsOneLookupPerMove) {
  struct Case {
    uint64_t terms;
    uint64_t copies;
    int start;  // 0: built by add_text, 1: a copy, 2: read back from its file
  };
  const Case cases[] = {{1, 2, 0},    {300, 2, 0},  {4000, 2, 0},
                        {4000, 5, 0}, {2000, 3, 1}, {2000, 3, 2}};
  for (const Case& c : cases) {
    std::string big;
    for (uint64_t t = 0; t < c.terms; ++t) big += "t" + std::to_string(t) + " ";
    TextIndex built;
    for (uint64_t id = 1; id <= c.copies; ++id) built.add_text(id, big);
    TextIndex idx;
    if (c.start == 0) {
      idx = std::move(built);
    } else if (c.start == 1) {
      idx = TextIndex(built);
    } else {
      testing::TempDir dir;
      ASSERT_TRUE(built.save_to_file(dir.file("t.text"), default_fs()).ok());
      auto loaded = TextIndex::load_from_file(dir.file("t.text"), default_fs());
      ASSERT_TRUE(loaded.ok());
      idx = std::move(*loaded);
    }
    // Every node but the last in turn takes a small document of its own.
    for (uint64_t id = 1; id < c.copies; ++id) {
      const uint64_t before = idx.TEST_forward_lookups();
      idx.add_text(id, "own" + std::to_string(id));
      EXPECT_LE(idx.TEST_forward_lookups() - before, c.terms)
          << c.terms << " terms, " << c.copies << " copies, node " << id;
    }
    // What is left: the last copy under every term of the large document.
    for (uint64_t t = 0; t < c.terms; t += 1 + c.terms / 50) {
      const PostingList& docs = idx.postings().at("t" + std::to_string(t));
      ASSERT_EQ(docs.size(), 1u);
      EXPECT_EQ(docs.begin()->id, c.copies);
    }
    idx.add_text(c.copies, "own");  // the last leaves too, and every term goes
    EXPECT_EQ(idx.postings().size(), c.copies);
    idx.rebuild_runtime();
    EXPECT_EQ(idx.search_bm25("t0 own", 1.2f, 0.75f).size(), 1u);
  }
}

TEST(TextIndexTest, TermFrequenciesAndLengthsCountDuplicates) {
  TextIndex idx;
  idx.add_text(1, "x y x 東京都");
  EXPECT_EQ(idx.doc_lengths().at(1), 5u);  // x y x 東京 京都
  EXPECT_EQ(idx.postings().at("x").find(1)->tf, 2u);
  EXPECT_EQ(idx.postings().at("京都").find(1)->tf, 1u);
}

// -- Keywords ---------------------------------------------------------------------

TEST(KeywordTest, SpottingCases) {
  struct Case {
    std::vector<std::pair<uint64_t, std::string>> keywords;
    std::string text;
    std::map<uint64_t, float> expected;
  };
  const Case cases[] = {
      {{{7, "new york"}}, "I love New York", {{7, 1.0f}}},
      {{{7, "New York"}}, "new york new york", {{7, 2.0f}}},
      {{{1, "york"}, {2, "new york"}}, "new york", {{2, 1.0f}}},
      {{{3, "cat"}, {3, "cat"}}, "concatenate", {{3, 2.0f}}},
      {{{1, "ΟΔΟΣ"}}, "Η ΟΔΟΣ", {{1, 1.0f}}},  // final sigma on both sides
      {{{1, "İ"}}, "i\u0307", {{1, 1.0f}}},
      {{{1, "東京"}, {2, "京"}}, "東京京", {{1, 1.0f}, {2, 1.0f}}},
      {{{1, ""}, {2, "a"}}, "a", {{2, 1.0f}}},  // the empty keyword matches nothing
      {{{1, "x"}}, "", {}},
  };
  for (const auto& c : cases) {
    TextIndex idx;
    for (const auto& [id, k] : c.keywords) idx.add_keyword(id, k);
    idx.rebuild_runtime();
    auto got = idx.search_ac(c.text);
    EXPECT_EQ((std::map<uint64_t, float>(got.begin(), got.end())), c.expected) << c.text;
  }
}

TEST(KeywordTest, KeywordsNeedARebuildAndPatternsAreSortedLongestFirst) {
  TextIndex idx;
  EXPECT_TRUE(idx.search_ac("anything").empty());
  idx.add_keyword(1, "ab");
  idx.rebuild_runtime();
  idx.add_keyword(2, "xyz");
  EXPECT_TRUE(idx.search_ac("xyz").empty());  // not until the next rebuild
  EXPECT_EQ(idx.ac_patterns(), (std::vector<std::string>{"ab"}));
  idx.add_keyword(3, "aa");
  idx.rebuild_runtime();
  EXPECT_EQ(idx.ac_patterns(), (std::vector<std::string>{"xyz", "aa", "ab"}));
  EXPECT_EQ(idx.search_ac("xyz").at(2), 1.0f);
  EXPECT_EQ(idx.keywords().at("ab"), (std::vector<uint64_t>{1}));
}

TEST(TextIndexTest, ConcurrentSearchesShareOneIndex) {
  TextIndex idx;
  idx.add_text(1, "東京 tower alpha");
  idx.add_text(2, "alpha beta ΟΔΟΣ");
  idx.add_keyword(1, "Tower");
  idx.add_keyword(2, "ΟΔΟΣ");
  idx.rebuild_runtime();
  const auto bm25 = idx.search_bm25("alpha 東京", 1.2f, 0.75f);
  const auto ac = idx.search_ac("The TOWER on ΟΔΟΣ");
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        if (idx.search_bm25("alpha 東京", 1.2f, 0.75f) != bm25) ++mismatches;
        if (idx.search_ac("The TOWER on ΟΔΟΣ") != ac) ++mismatches;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(ac.size(), 2u);
}

}  // namespace text_index_test
}  // namespace
}  // namespace ruzorira
