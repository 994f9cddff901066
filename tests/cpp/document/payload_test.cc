/*
 * Checks the label hashing that turns payload leaves into bits of a 64-bit mask, and the entry
 * type that keeps a payload as text and parses it on first use. Entries start from raw text,
 * unparsed, or from a value, already parsed. The tests follow both through reading, copying,
 * moving and concurrent access, with the parsed state and the text checked along the way.
 */
#include "document/payload.h"

#include <atomic>
#include <bit>
#include <cmath>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace ruzorira {
namespace {
namespace payload_test {

Json J(const char* text) { return parse_json(text).value(); }

// Gives -1 for an empty mask as well as for several bits, so a stray extra bit fails a comparison
// instead of hiding behind the lowest one. A mask of 64 gives 6.
int only_bit(uint64_t m) { return std::popcount(m) == 1 ? std::countr_zero(m) : -1; }

// The low six bits of the hash choose the bit. These fixed numbers catch a change of the hash that
// tests comparing two computed masks would miss.
TEST(FastLabels, LeafBitGoldens) {
  const std::pair<const char*, int> goldens[] = {
      {"a:1", 6}, {"name:alice", 15}, {"tag:x", 58}, {":5", 30}, {"a.b:true", 25}};
  for (const auto& [leaf, bit] : goldens) EXPECT_EQ(leaf_hash(leaf) & 63, uint64_t(bit)) << leaf;
}

TEST(FastLabels, MasksOfPayloads) {
  // A leaf is its path, a colon and its value. Array elements take the path of the array, so
  // {"a":[1,[1]]} sets the bit of a:1 twice and shows one bit. {"a":{"b":true}} and {"a.b":true}
  // give the same leaf, and an empty outer key adds no dot. A bare 5 has an empty path and becomes
  // ":5".
  const std::pair<const char*, int> single[] = {
      {R"({"a":1})", 6},           {R"({"name":"alice"})", 15},
      {R"({"tag":"x"})", 58},      {"5", 30},
      {R"({"a":{"b":true}})", 25}, {R"({"a":[1,[1]]})", 6},
      {R"({"a.b":true})", 25},     {R"({"":{"a":1}})", 6},
  };
  for (const auto& [text, bit] : single) EXPECT_EQ(only_bit(fast_label_mask(J(text))), bit) << text;
  // Null and empty containers have no leaf to hash.
  for (const char* zero : {R"({"a":null})", R"({"a":[]})", "{}", "[]", "null"})
    EXPECT_EQ(fast_label_mask(J(zero)), 0u) << zero;
  // Numbers use the writer's text: 1.0 is a different leaf from 1.
  EXPECT_EQ(fast_label_mask(J(R"({"a":1.0})")), leaf_bit("a:1.0"));
  EXPECT_EQ(fast_label_mask(J(R"({"s":"q\"x"})")), leaf_bit("s:q\"x"));
  EXPECT_EQ(fast_label_mask(J(R"({"a":[1,"x"],"b":{"c":false}})")),
            leaf_bit("a:1") | leaf_bit("a:x") | leaf_bit("b.c:false"));
  // The bits are added to the mask passed in, so it has to start at zero.
  uint64_t m = 0;
  flatten_and_hash_json("p", J("[1,2]"), m);
  EXPECT_EQ(m, leaf_bit("p:1") | leaf_bit("p:2"));
}

TEST(FastLabels, HashCoversEveryBlockLength) {
  // Texts of 0..17 bytes cross the 8-byte block boundary with and without the
  // terminator spilling into its own block; each must hash distinctly.
  std::vector<uint64_t> seen;
  for (size_t n = 0; n < 18; ++n) seen.push_back(leaf_hash(std::string(n, 'k')));
  for (size_t i = 0; i < seen.size(); ++i)
    for (size_t j = i + 1; j < seen.size(); ++j) EXPECT_NE(seen[i], seen[j]);
}

struct RawCase {
  std::string bytes;
  const char* error;  // nullptr: accepted
};

// Raw text is kept byte for byte, outer whitespace included, and is not yet parsed. Nesting of 128
// is accepted at this point, although reading that value later gives null.
TEST(PayloadEntry, FromRaw) {
  auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  const RawCase cases[] = {
      {"  {\"a\":1}\n", nullptr},
      {"{\"a\":1}", nullptr},
      {"\t\r\n 7 ", nullptr},
      {nested(127), nullptr},
      {nested(128), nullptr},
      {"{} 2",
       "文件损坏 (Corrupted file): JSON 尾部数据无效 (Invalid JSON tail): trailing characters at line 1 column 4"},
      {"",
       "文件损坏 (Corrupted file): JSON 解析错误 (JSON parse error): EOF while parsing a value at line 1 column 0"},
      {"   ",
       "文件损坏 (Corrupted file): JSON 解析错误 (JSON parse error): EOF while parsing a value at line 1 column 3"},
      {"x",
       "文件损坏 (Corrupted file): JSON 解析错误 (JSON parse error): expected value at line 1 column 1"},
      {"{\"a\":}",
       "文件损坏 (Corrupted file): JSON 解析错误 (JSON parse error): expected value at line 1 column 6"},
  };
  for (const auto& c : cases) {
    auto r = PayloadEntry::from_raw(c.bytes);
    if (!c.error) {
      ASSERT_TRUE(r.ok()) << c.bytes;
      EXPECT_EQ(r->raw(), c.bytes);
      EXPECT_FALSE(r->is_parsed());
    } else {
      ASSERT_FALSE(r.ok()) << c.bytes;
      EXPECT_EQ(r.error().kind(), ErrorKind::CorruptedFile);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(PayloadEntry, GetParsesOnceAndFailsToNull) {
  auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  auto ok = PayloadEntry::from_raw("  {\"b\":[1,2.5]}\n").value();
  EXPECT_TRUE(json_equal(ok.get(), J(R"({"b":[1,2.5]})")));
  EXPECT_TRUE(ok.is_parsed());
  // Equal addresses show that the second call returns the stored value and not a fresh parse.
  EXPECT_EQ(&ok.get(), &ok.get());
  auto deep127 = PayloadEntry::from_raw(nested(127)).value();
  EXPECT_TRUE(deep127.get().is_array());
  auto deep128 = PayloadEntry::from_raw(nested(128)).value();
  EXPECT_TRUE(deep128.get().is_null());
  // Asking again after the failure must give null once more.
  EXPECT_TRUE(deep128.get().is_null());
}

TEST(PayloadEntry, FromValueKeepsValueAndCompactText) {
  Json v = J(R"({"b": 1, "a": [true, null]})");
  auto e = PayloadEntry::from_value(v).value();
  // The text is written anew with sorted keys and without spaces, so it differs from what J was
  // given.
  EXPECT_EQ(e.raw(), R"({"a":[true,null],"b":1})");
  EXPECT_TRUE(e.is_parsed());
  EXPECT_TRUE(json_equal(e.get(), v));
  EXPECT_EQ(PayloadEntry::from_value(Json::object())->raw(), "{}");
  EXPECT_EQ(PayloadEntry::from_value(Json())->raw(), "null");
  EXPECT_EQ(PayloadEntry::from_value(J("[1.0,1e16,-0]"))->raw(), "[1.0,1e16,0]");
  // Non-finite floats are written as null; the kept value says the same.
  auto nf =
      PayloadEntry::from_value(Json{{"a", std::nan("")}, {"b", Json::array({INFINITY, 2.5})}});
  // The kept value must be changed along with the text; otherwise the entry would read differently
  // once loaded from its own text.
  EXPECT_EQ(nf->raw(), R"({"a":null,"b":[null,2.5]})");
  EXPECT_TRUE(json_equal(nf->get(), PayloadEntry::from_raw(nf->raw())->get()));
}

TEST(PayloadEntry, FromValueRefusesWhatCouldNotBeReadBack) {
  Json deep = Json::array();
  // Starts from one empty array and wraps it 126 times, which gives the 127 levels that get() can
  // still read back. One more level is refused below.
  for (int i = 1; i < 127; ++i) deep = Json::array({std::move(deep)});
  ASSERT_EQ(json_depth(deep), 127u);
  auto ok = PayloadEntry::from_value(deep);
  ASSERT_TRUE(ok.ok());
  // What was written reads back the same after a restart.
  EXPECT_TRUE(json_equal(PayloadEntry::from_raw(ok->raw())->get(), deep));
  auto too_deep = PayloadEntry::from_value(Json::array({deep}));
  ASSERT_FALSE(too_deep.ok());
  EXPECT_EQ(too_deep.error().kind(), ErrorKind::InvalidInput);
  // The byte C3 opens a two-byte sequence, but 28 is no continuation byte, so the string is not
  // valid UTF-8.
  auto bad = PayloadEntry::from_value(Json{{"a", std::string("\xc3\x28")}});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), ErrorKind::InvalidInput);
}

TEST(PayloadEntry, CopiesAndMovesKeepTheCell) {
  auto e = PayloadEntry::from_raw("{\"a\":1}").value();
  PayloadEntry unparsed_copy = e;
  EXPECT_FALSE(unparsed_copy.is_parsed());
  (void)e.get();
  // Copied after the parse, unlike the first copy, so it carries the parsed state along.
  PayloadEntry parsed_copy = e;
  EXPECT_TRUE(parsed_copy.is_parsed());
  PayloadEntry moved = std::move(parsed_copy);
  EXPECT_TRUE(json_equal(moved.get(), J(R"({"a":1})")));
  unparsed_copy = moved;
  EXPECT_TRUE(unparsed_copy.is_parsed());
}

TEST(PayloadEntry, TextsOfEveryLengthSurviveCopiesAndMoves) {
  // Texts up to a word long sit in the entry itself, longer ones in a block of their
  // own: every way of handing an entry on keeps its bytes, parsed or not, and leaves
  // a moved-from entry empty. Assignment goes both ways across the boundary.
  const char* texts[] = {"0",
                         "[]",
                         "1234567",
                         "12345678",
                         "123456789",
                         "\"abcdefghijklmn\"",
                         R"({"cat":3,"row":123456})",
                         R"({"a":[1,2,3],"b":{"c":"a longer member to spill"}})"};
  for (const char* t : texts) {
    for (const bool parse : {false, true}) {
      auto e = PayloadEntry::from_raw(t).value();
      if (parse) (void)e.get();
      const Json want = J(t);
      PayloadEntry copy = e;
      EXPECT_EQ(copy.raw(), t);
      EXPECT_EQ(copy.is_parsed(), parse);
      EXPECT_EQ(e.raw(), t);
      PayloadEntry moved = std::move(copy);
      EXPECT_EQ(moved.raw(), t);
      EXPECT_EQ(moved.is_parsed(), parse);
      EXPECT_TRUE(copy.raw().empty());  // NOLINT(bugprone-use-after-move)
      EXPECT_FALSE(copy.is_parsed());   // NOLINT(bugprone-use-after-move)
      EXPECT_TRUE(json_equal(moved.get(), want)) << t;
      // One short and one long target, so each text is assigned over both kinds of storage.
      for (const char* other : {"1", R"({"other":"a text past one word"})"}) {
        auto a = PayloadEntry::from_raw(other).value();
        a = e;
        EXPECT_EQ(a.raw(), t);
        EXPECT_TRUE(json_equal(a.get(), want)) << t;
        auto b = PayloadEntry::from_raw(other).value();
        (void)b.get();
        // The target has already parsed its old text; the assignment must drop that value too, or
        // get() would answer for the previous payload.
        b = std::move(a);
        EXPECT_EQ(b.raw(), t);
        EXPECT_TRUE(json_equal(b.get(), want)) << t;
        // Here an unparsed entry replaces a parsed one, and the parsed state has to go with the
        // old text.
        b = PayloadEntry::from_raw(other).value();
        EXPECT_EQ(b.raw(), other);
        EXPECT_FALSE(b.is_parsed());
      }
    }
    auto v = PayloadEntry::from_value(J(t)).value();
    EXPECT_TRUE(v.is_parsed());
    EXPECT_EQ(PayloadEntry(v).raw(), v.raw());
    EXPECT_TRUE(json_equal(PayloadEntry::from_written_text(std::string(v.raw())).get(), J(t)));
  }
}

TEST(PayloadEntry, ConcurrentReadersParseOnce) {
  // A large payload keeps the parse busy long enough for the threads to meet in it.
  std::string text = "[";
  for (int i = 0; i < 20000; ++i) text += (i ? "," : "") + std::to_string(i);
  text += "]";
  auto e = PayloadEntry::from_raw(text).value();
  const uint64_t parses_before = TEST_payload_parse_count();
  std::atomic<int> ready{0};
  std::vector<const Json*> seen(16);
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t)
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      // Each thread spins until all 16 have arrived, so that the first calls of get() fall close
      // together.
      while (ready.load() < 16) {
      }
      seen[t] = &e.get();
    });
  for (auto& t : threads) t.join();
  // One shared address for all threads and a parse count raised by one show that no thread parsed
  // a copy of its own.
  for (const Json* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_EQ(seen[0]->size(), 20000u);
  EXPECT_EQ(TEST_payload_parse_count() - parses_before, 1u);
}

}  // namespace payload_test
}  // namespace
}  // namespace ruzorira
