/*
 * Checks how a text index is saved to a file and read back. Indexes built from a seeded generator
 * or by hand are saved, loaded and compared by content and search results, and one small file is
 * compared byte for byte. Other tests build damaged or unusual files with a serial writer and look
 * at the error or at the content that survives. A file system that records calls and can fail a
 * chosen one shows which operations a save performs and that a failed save leaves the old file in
 * place.
 */
#include <map>
#include <random>

#include <gtest/gtest.h>

#include "base/serial.h"
#include "index/text.h"
#include "index/text_format.h"
#include "testing/fault_fs.h"
#include "testing/temp_dir.h"

namespace ruzorira {
namespace {
namespace text_file_test {

using testing::FaultFs;
using testing::FsOp;
using testing::TempDir;

// Content in ordered form, for comparisons that ignore map order.
struct Content {
  // Only the order of keys is normalised. The id lists stay vectors, so a changed order or a lost
  // duplicate within a keyword still counts as a difference.
  std::map<std::string, std::vector<uint64_t>> keywords;
  std::map<std::string, std::map<uint64_t, uint64_t>> postings;
  std::map<uint64_t, uint64_t> doc_lengths;
  bool operator==(const Content&) const = default;
};

Content content_of(const TextIndex& idx) {
  Content c;
  for (const auto& [k, ids] : idx.keywords()) c.keywords[k] = ids;
  // The check on emplace makes sure no document appears twice under one term; without it the map
  // would silently drop the second posting.
  for (const auto& [t, docs] : idx.postings())
    for (const Posting& p : docs) EXPECT_TRUE(c.postings[t].emplace(p.id, p.tf).second);
  c.doc_lengths.insert(idx.doc_lengths().begin(), idx.doc_lengths().end());
  return c;
}

// Scores are compared as exact floats after this, so a loaded index has to reproduce them bit for
// bit apart from the sign of zero.
std::map<uint64_t, float> sorted(const TextIndex::ScoreMap& m) { return {m.begin(), m.end()}; }

// Forty rounds draw ids from 1 to 25, so some ids must recur and existing text is indexed again. A
// text has 0 to 7 words and may be empty. Keywords are added in every third round, 14 in all, and
// the same seed with the same flags gives the same index.
TextIndex random_index(uint64_t seed, bool with_docs, bool with_keywords) {
  const std::vector<std::string> words = {"alpha",    "beta", "Gamma",    "東京",     "タワー",
                                          "ὈΔΥΣΣΕΎΣ", "x1",   "new york", "İstanbul", "kelvin"};
  std::mt19937_64 rng(seed);
  TextIndex idx;
  for (int i = 0; i < 40; ++i) {
    uint64_t id = rng() % 25 + 1;
    std::string text;
    for (int w = 0, n = static_cast<int>(rng() % 8); w < n; ++w)
      text += words[rng() % words.size()] + " ";
    if (with_docs) idx.add_text(id, text);
    if (with_keywords && i % 3 == 0) idx.add_keyword(id, words[rng() % words.size()]);
  }
  idx.rebuild_runtime();
  return idx;
}

std::string file_bytes(const std::string& path) { return *read_whole_file(path, default_fs()); }

// Uses ".w" for its temporary name, apart from the ".tmp" name that the index's own save uses.
void write_bytes(const std::string& path, std::string_view bytes) {
  ASSERT_TRUE(replace_file(path, path + ".w", bytes, default_fs()).ok());
}

// Runs with both kinds of content and with each kind alone, so that an empty section is also
// written and read. The path is reused, so every save after the first replaces an existing file.
TEST(TextFileTest, RoundTripKeepsContentAndSearchResults) {
  TempDir d;
  const std::string path = d.file("db.text");
  const std::vector<std::string> queries = {"alpha beta", "東京タワー", "gamma x1 kelvin",
                                            "nothing"};
  struct Case {
    bool docs, keywords;
  };
  for (Case c : {Case{true, true}, Case{true, false}, Case{false, true}}) {
    for (uint64_t seed = 1; seed <= 5; ++seed) {
      TextIndex idx = random_index(seed, c.docs, c.keywords);
      ASSERT_TRUE(idx.save_to_file(path, default_fs()).ok());
      auto loaded = TextIndex::load_from_file(path, default_fs());
      ASSERT_TRUE(loaded.ok()) << loaded.error().message();
      EXPECT_EQ(content_of(*loaded), content_of(idx));
      EXPECT_EQ(loaded->doc_count(), idx.doc_count());
      EXPECT_EQ(loaded->avg_doc_len(), idx.avg_doc_len());
      // The automaton is not part of the comparison by content, so its presence and its patterns
      // are checked separately after loading.
      EXPECT_EQ(loaded->has_automaton(), c.keywords);
      EXPECT_EQ(loaded->ac_patterns(), idx.ac_patterns());
      for (const auto& q : queries) {
        EXPECT_EQ(sorted(loaded->search_bm25(q, 1.2f, 0.75f)),
                  sorted(idx.search_bm25(q, 1.2f, 0.75f)));
        EXPECT_EQ(sorted(loaded->search_ac(q)), sorted(idx.search_ac(q)));
      }
      // The loaded index keeps working: re-indexing replaces there too.
      loaded->add_text(1, "omega");
      // None of the generated words is "omega", so after the new text id 1 may appear under that
      // term alone. A posting left over from its old text would show up in the loop below.
      EXPECT_EQ(loaded->doc_lengths().at(1), 1u);
      for (const auto& [term, docs] : loaded->postings())
        EXPECT_EQ(docs.find(1) != nullptr, term == "omega") << term;
    }
  }
  // The temporary file is gone once the saves have succeeded.
  EXPECT_FALSE(*default_fs().exists(d.file("db.text.tmp")));
}

// Fixes the file format: a four-byte mark and a version, then keywords, terms and document
// lengths, each section led by its count. Numbers are stored low byte first. "K" and "k" fold into
// one keyword, and id 5 is listed twice because it was added twice.
TEST(TextFileTest, GoldenBytes) {
  TempDir d;
  TextIndex idx;
  idx.add_keyword(5, "K");
  idx.add_keyword(5, "k");
  idx.add_text(9, "t");
  ASSERT_TRUE(idx.save_to_file(d.file("db.text"), default_fs()).ok());
  // The length is passed explicitly, 114 bytes in all, because the data contains zero bytes and a
  // string built from the bare literal would end at the first one.
  const std::string expected(
      "TIDX"
      "\x02\x00\x00\x00"
      "\x01\x00\x00\x00\x00\x00\x00\x00"  // 1 keyword
      "\x01\x00\x00\x00\x00\x00\x00\x00"
      "k"                                 // "k"
      "\x02\x00\x00\x00\x00\x00\x00\x00"  // 2 ids
      "\x05\x00\x00\x00\x00\x00\x00\x00"
      "\x05\x00\x00\x00\x00\x00\x00\x00"
      "\x01\x00\x00\x00\x00\x00\x00\x00"  // 1 term
      "\x01\x00\x00\x00\x00\x00\x00\x00"
      "t"
      "\x01\x00\x00\x00\x00\x00\x00\x00"  // 1 document
      "\x09\x00\x00\x00\x00\x00\x00\x00"
      "\x01\x00\x00\x00\x00\x00\x00\x00"
      "\x01\x00\x00\x00\x00\x00\x00\x00"  // 1 length
      "\x09\x00\x00\x00\x00\x00\x00\x00"
      "\x01\x00\x00\x00\x00\x00\x00\x00",
      8 + 8 + 9 + 8 + 16 + 8 + 9 + 8 + 16 + 8 + 16);
  EXPECT_EQ(file_bytes(d.file("db.text")), expected);
}

// An empty index is represented by having no file. Saving one deletes an earlier file, which would
// otherwise bring the old content back at the next load, and saving again with nothing to delete
// succeeds without opening anything.
TEST(TextFileTest, EmptyIndexRemovesTheFileAndWritesNothing) {
  TempDir d;
  const std::string path = d.file("db.text");
  ASSERT_TRUE(random_index(3, true, true).save_to_file(path, default_fs()).ok());
  ASSERT_TRUE(*default_fs().exists(path));
  TextIndex empty;
  ASSERT_TRUE(empty.save_to_file(path, default_fs()).ok());
  EXPECT_FALSE(*default_fs().exists(path));
  FaultFs fs;
  ASSERT_TRUE(empty.save_to_file(path, fs).ok());  // nothing there: success
  EXPECT_TRUE(fs.paths_of(FsOp::Open).empty());
  EXPECT_FALSE(*default_fs().exists(path));
}

// An index without file authority must not touch the disk, not even after text has been added. The
// empty call log proves more than unchanged bytes do: no file operation was attempted at all.
TEST(TextFileTest, NonAuthoritativeIndexLeavesTheFileAlone) {
  TempDir d;
  const std::string path = d.file("db.text");
  ASSERT_TRUE(random_index(4, true, true).save_to_file(path, default_fs()).ok());
  const std::string before = file_bytes(path);
  TextIndex fresh;
  fresh.set_file_authority(false);
  FaultFs fs;
  EXPECT_TRUE(fresh.save_to_file(path, fs).ok());
  fresh.add_text(1, "new");
  EXPECT_TRUE(fresh.save_to_file(path, fs).ok());
  EXPECT_TRUE(fs.calls().empty());
  EXPECT_EQ(file_bytes(path), before);
}

TEST(TextFileTest, TemporaryNameAndFailedSavesKeepTheOldFile) {
  TempDir d;
  const std::string path = d.file("db.text");
  TextIndex old_idx = random_index(5, true, true);
  ASSERT_TRUE(old_idx.save_to_file(path, default_fs()).ok());
  const std::string before = file_bytes(path);
  TextIndex idx = random_index(6, true, true);
  // Each step of a save fails once, with a fresh file system so that the failure count starts
  // over. The new bytes go to a temporary file and replace the old one by the rename, so an error
  // at any of these steps leaves the old content whole.
  for (FsOp op : {FsOp::Open, FsOp::Write, FsOp::Fsync, FsOp::Rename}) {
    FaultFs fs;
    fs.fail_nth(op, 1, EIO);
    auto r = idx.save_to_file(path, fs);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, EIO);
    EXPECT_EQ(file_bytes(path), before);
  }
  FaultFs fs;
  ASSERT_TRUE(idx.save_to_file(path, fs).ok());
  // The first file opened is the temporary one, not the target.
  EXPECT_EQ(fs.paths_of(FsOp::Open).front(), d.file("db.text.tmp"));
  EXPECT_EQ(content_of(*TextIndex::load_from_file(path, default_fs())), content_of(idx));
  // A name without an extension gets ".text.tmp" appended.
  FaultFs fs2;
  ASSERT_TRUE(idx.save_to_file(d.file("plain"), fs2).ok());
  EXPECT_EQ(fs2.paths_of(FsOp::Open).front(), d.file("plain.text.tmp"));
}

// Eight bytes: the four-byte mark and a 32-bit version. The tests below append sections to it by
// hand.
std::string header(uint32_t version) {
  SerialWriter w;
  w.put_raw("TIDX");
  w.put_u32(version);
  return w.take();
}

// Each case is wrong in one way, and the fragment beside it must appear in the error. The version
// 3 file has 24 zero bytes, three empty sections, after its header, so nothing but the version is
// at fault.
TEST(TextFileTest, BadHeadersAndCountsAreErrors) {
  // A count of 2^63 with no data behind it has to be turned down by comparing it with the bytes
  // left, before any memory is set aside for it.
  SerialWriter huge;
  huge.put_raw(header(2));
  huge.put_u64(uint64_t{1} << 63);
  SerialWriter huge_ids;
  huge_ids.put_raw(header(2));
  huge_ids.put_count(1);
  huge_ids.put_string("k");
  // An id takes 8 bytes, and 2^63 * 8 wraps to 0 in 64 bits. A size check that multiplied first
  // would therefore accept this count, although the 64 bytes that follow hold just 8 ids.
  huge_ids.put_u64(uint64_t{1} << 63);
  huge_ids.put_raw(std::string(64, '\0'));
  SerialWriter bad_utf8;
  bad_utf8.put_raw(header(2));
  bad_utf8.put_count(1);
  // The byte C3 opens a two-byte UTF-8 sequence, but the string ends before the second byte.
  bad_utf8.put_string("\xC3");
  bad_utf8.put_count(0);
  const std::pair<std::string, std::string> cases[] = {
      {"", "failed to fill whole buffer"},
      {"TID", "failed to fill whole buffer"},
      {"TIDX\x02", "failed to fill whole buffer"},
      {"XIDX" + std::string("\x02\x00\x00\x00", 4), "TextIndex 魔数无效"},
      {header(1), "TextIndex 版本不受支持"},
      {header(3) + std::string(24, '\0'), "TextIndex 版本不受支持"},
      {huge.take(), "exceeds"},
      {huge_ids.take(), "exceeds"},
      {bad_utf8.take(), "not valid UTF-8"},
  };
  TempDir d;
  for (const auto& [bytes, text] : cases) {
    write_bytes(d.file("db.text"), bytes);
    auto r = TextIndex::load_from_file(d.file("db.text"), default_fs());
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_NE(r.error().description.find(text), std::string::npos) << r.error().description;
  }
  // An open error keeps its system error code, so a caller can tell it from damaged content.
  FaultFs fs;
  fs.fail_nth(FsOp::Open, 1, EACCES);
  auto r = TextIndex::load_from_file(d.file("db.text"), fs);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, EACCES);
}

// Tries every proper prefix of a valid file, from zero bytes up to one byte short. The content
// includes an empty keyword and multi-byte characters, so cuts also fall within characters and
// beside a string of length 0.
TEST(TextFileTest, EveryTruncationAndTrailingBytesAreErrors) {
  TempDir d;
  TextIndex idx;
  idx.add_keyword(1, "東京");
  idx.add_keyword(2, "");
  idx.add_text(3, "a b 京都");
  idx.add_text(4, "b");
  ASSERT_TRUE(idx.save_to_file(d.file("db.text"), default_fs()).ok());
  const std::string full = file_bytes(d.file("db.text"));
  for (size_t len = 0; len < full.size(); ++len)
    EXPECT_FALSE(TextIndex::parse_file(std::string_view(full).substr(0, len)).ok()) << len;
  // Nothing follows the document lengths: bytes there mean the counts were misread.
  auto extended = TextIndex::parse_file(full + "trailing");
  ASSERT_FALSE(extended.ok());
  EXPECT_NE(extended.error().message().find("trailing bytes"), std::string::npos);
}

// A file may name the same key twice in any section, and the later entry replaces the earlier one
// rather than adding to it. Keyword "k" lists id 1 and then id 2, so only 2 remains.
TEST(TextFileTest, RepeatedKeysKeepTheLastEntry) {
  SerialWriter w;
  w.put_raw(header(2));
  w.put_count(2);  // keywords
  for (uint64_t id : {1, 2}) {
    w.put_string("k");
    w.put_count(1);
    w.put_u64(id);
  }
  w.put_count(2);  // postings
  // Repeats happen on two levels: term "t" comes twice, and each time document 9 is listed twice.
  // The frequencies arrive as 3, 13, 4, 14, and the last one wins.
  for (uint64_t tf : {3, 4}) {
    w.put_string("t");
    w.put_count(2);
    w.put_u64(9), w.put_u64(tf);
    w.put_u64(9), w.put_u64(tf + 10);
  }
  w.put_count(2);  // lengths
  w.put_u64(9), w.put_u64(5);
  w.put_u64(9), w.put_u64(14);
  auto idx = TextIndex::parse_file(w.bytes());
  ASSERT_TRUE(idx.ok()) << idx.error().message();
  EXPECT_EQ(idx->keywords().at("k"), (std::vector<uint64_t>{2}));
  EXPECT_EQ(idx->postings().at("t").size(), 1u);
  EXPECT_EQ(idx->postings().at("t").find(9)->tf, 14u);
  EXPECT_EQ(idx->doc_lengths().at(9), 14u);
  EXPECT_EQ(idx->doc_count(), 1u);
  // The average has to be computed from the lengths that remain. Adding up entries while reading
  // would give (5 + 14) / 1 = 19 for the single document instead of 14.
  EXPECT_EQ(idx->avg_doc_len(), 14.0f);
  EXPECT_EQ(idx->search_ac("xkx").at(2), 1.0f);
}

}  // namespace text_file_test
}  // namespace
}  // namespace ruzorira
