// Flush marker, metadata files and the index side files at open and at save.

#include "durability/side_files.h"

#include <zlib.h>

#include <cerrno>
#include <filesystem>
#include <random>

#include <gtest/gtest.h>

#include "durability/data_format.h"
#include "durability/data_test_util.h"
#include "durability/file_util.h"
#include "durability/marker.h"
#include "testing/fault_fs.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace ruzorira::testing {
namespace {
namespace side_files_test {

namespace ff = file_format;
// Exercises the files saved beside the main file: first the marker and metadata functions on small
// hand-made files, then whole saves and opens of a 40-node store. The store tests share one
// pattern: the fixture saves a store, a test removes, alters or replaces files, and a new open or
// save shows whether each index was kept or rejected. An open can itself delete or rename side
// files, so bytes needed for a later comparison are read before it. MainCrc supplies the main
// file's CRC to the calls that write or validate metadata, which ties a side file to one
// particular main file.
constexpr uint64_t kDim = 16;

TEST(MarkerTest, DecodeRefusesWithTheExactTexts) {
  // The three values are the generation, the main file's length and the vector file's length. With
  // a 4-byte magic, one version byte and three 8-byte numbers the marker takes 4 + 1 + 24 = 29
  // bytes.
  const std::string good = ff::encode_flush_marker({7, 100, 200});
  ASSERT_EQ(good.size(), 29u);
  auto ok = ff::decode_flush_marker(span_of(good));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->generation, 7u);
  EXPECT_EQ(ok->main_len, 100u);
  EXPECT_EQ(ok->vec_len, 200u);
  struct Case {
    std::string bytes;
    std::string text;
  };
  std::string magic = good, version = good;
  magic[0] = 'X';
  version[4] = 2;
  // Each case breaks one property and leaves the others good: the 28 and 30 byte inputs keep a
  // valid magic and version, and the altered magic and version keep the length at 29. The expected
  // text therefore shows which check refused the input.
  for (const Case& c :
       {Case{good.substr(0, 28), "flush marker 长度无效：期望 29 字节，实际 28 字节"},
        Case{good + "x", "flush marker 长度无效：期望 29 字节，实际 30 字节"},
        Case{magic, "flush marker 魔数无效"},
        Case{version, "flush marker 版本无效：期望 1，实际 2"}}) {
    auto r = ff::decode_flush_marker(span_of(c.bytes));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), OrvaneError::corrupted_file(c.text));
  }
}

TEST(MarkerTest, ValidatesSizesOnlyAndTreatsMissingVectorFileAsZero) {
  TempDir dir;
  ff::DataPaths paths(dir.file("db"));
  write_bytes(paths.main, std::string(100, 'm'));
  // The generation is arbitrary because validation does not judge it. The recorded vector length 0
  // agrees with a vector file that does not exist yet; the 8-byte file written next breaks that
  // agreement although the main file is unchanged.
  write_bytes(paths.marker, ff::encode_flush_marker({123456, 100, 0}));
  EXPECT_TRUE(ff::validate_flush_marker(default_fs(), paths.marker, paths.main, paths.vec));
  write_bytes(paths.vec, std::string(8, 'v'));
  EXPECT_FALSE(ff::validate_flush_marker(default_fs(), paths.marker, paths.main, paths.vec));
  // Writing takes the current file sizes and continues from the generation already in the marker,
  // so 123456 becomes 123457 and the 8-byte vector file is now accepted.
  ASSERT_TRUE(ff::write_flush_marker(default_fs(), paths).ok());
  EXPECT_TRUE(ff::validate_flush_marker(default_fs(), paths.marker, paths.main, paths.vec));
  EXPECT_EQ(ff::read_marker_generation(default_fs(), paths.marker), 123457u);
  std::filesystem::remove(paths.marker);
  EXPECT_FALSE(ff::validate_flush_marker(default_fs(), paths.marker, paths.main, paths.vec));
  EXPECT_EQ(ff::read_marker_generation(default_fs(), paths.marker), std::nullopt);
}

TEST(MarkerTest, Crc32IsZlibs) {
  TempDir dir;
  write_bytes(dir.file("f"), "123456789");
  // 0xCBF43926 is the well-known CRC-32 check value for the digits 1 to 9, so it pins the
  // polynomial, the initial value and the final inversion at once.
  EXPECT_EQ(*ff::file_crc32(default_fs(), dir.file("f")), 0xCBF43926u);
  write_bytes(dir.file("big"), std::string(200000, 'a'));
  EXPECT_TRUE(ff::file_crc32(default_fs(), dir.file("big")).ok());
  EXPECT_FALSE(ff::file_crc32(default_fs(), dir.file("missing")).ok());
}

// The in-memory CRC is computed in 8 MiB pieces joined afterwards: every length around
// a piece boundary must give the file's (one pass) value.
TEST(MarkerTest, PiecewiseCrc32EqualsTheOnePassValue) {
  TempDir dir;
  constexpr size_t kPiece = size_t{8} << 20;
  std::string bytes(2 * kPiece + 3, '\0');
  // The bytes vary with their position. In a buffer of equal bytes, two full pieces joined in the
  // wrong order would still give the right CRC.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
  // The lengths cover no data, a single short piece, one byte either side of a full piece, two
  // full pieces, and two full pieces with a 3-byte tail, where the join has to account for pieces
  // of unequal length.
  for (const size_t n : {size_t{0}, size_t{1}, size_t{9}, kPiece - 1, kPiece, kPiece + 1,
                         2 * kPiece, 2 * kPiece + 3}) {
    write_bytes(dir.file("f"), bytes.substr(0, n));
    const std::span<const uint8_t> span(reinterpret_cast<const uint8_t*>(bytes.data()), n);
    EXPECT_EQ(ff::bytes_crc32(span), *ff::file_crc32(default_fs(), dir.file("f"))) << n;
  }
  const std::string digits = "123456789";
  EXPECT_EQ(ff::bytes_crc32({reinterpret_cast<const uint8_t*>(digits.data()), digits.size()}),
            0xCBF43926u);
  // From the mapping size on, the file is mapped rather than read: the same value.
  bytes.resize(data_format::kCrcMapAt + 5, 'x');
  write_bytes(dir.file("big"), bytes);
  uint32_t one_pass = 0;
  {
    // The reference value comes straight from zlib in one call, independent of the functions under
    // test. That call takes its length as uInt, so the buffer must stay below 4 GiB for the value
    // to cover all of it.
    uLong c = crc32(0L, Z_NULL, 0);
    c = crc32(c, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size()));
    one_pass = static_cast<uint32_t>(c);
  }
  EXPECT_EQ(*ff::file_crc32(default_fs(), dir.file("big")), one_pass);
}

TEST(MarkerTest, TextMetaGoldenBytesAndChecks) {
  TempDir dir;
  ff::DataPaths paths(dir.file("db"));
  write_bytes(paths.main, std::string(10, 'm'));
  write_bytes(paths.text, "123456789");
  // Each check builds a new MainCrc, so no CRC obtained from the main file's earlier content can
  // carry over after the test rewrites that file.
  const auto check = [&] {
    ff::MainCrc crc(default_fs(), paths.main);
    return ff::validate_text_index_meta(default_fs(), paths, crc);
  };
  {
    ff::MainCrc crc(default_fs(), paths.main);
    ASSERT_TRUE(ff::write_text_index_meta(default_fs(), paths, crc).ok());
  }
  const uint32_t main_crc = *ff::file_crc32(default_fs(), paths.main);
  // The expected layout is built by hand in little-endian order: magic, version 2, main length 10,
  // text length 9, text CRC, main CRC. That is 4 + 4 + 8 + 8 + 4 + 4 = 32 bytes, and the main CRC
  // comes last, so the first 28 bytes are the older layout.
  std::string want = "TMET";
  ff::store_le<uint32_t>(want, 2);
  ff::store_le<uint64_t>(want, 10);
  ff::store_le<uint64_t>(want, 9);
  ff::store_le<uint32_t>(want, 0xCBF43926u);
  ff::store_le<uint32_t>(want, main_crc);
  EXPECT_EQ(read_bytes(paths.text_meta), want);
  EXPECT_TRUE(check());
  // Both lengths still match here, so the stored text CRC is what rejects the file. The next
  // change does the same for the main file's CRC, after the text has been put back.
  write_bytes(paths.text, "123456780");  // same length, other bytes
  EXPECT_FALSE(check());
  write_bytes(paths.text, "123456789");
  write_bytes(paths.main, std::string(9, 'm') + "n");  // same length, other bytes
  EXPECT_FALSE(check());
  // The layout before the binding (version 1, 28 bytes) is judged on its other fields.
  std::string v1 = want.substr(0, 28);
  // Offset 4 is the low byte of the little-endian version. The main file still ends in "n" at this
  // point, so its CRC differs from the one first recorded; version 1 has no such field and passes
  // until the main length becomes 11 instead of 10.
  v1[4] = 1;
  write_bytes(paths.text_meta, v1);
  EXPECT_TRUE(check());
  write_bytes(paths.main, std::string(11, 'm'));
  EXPECT_FALSE(check());
}

// A saved store with both side files.
class SideFileTest : public ::testing::Test {
 protected:
  // Tests also call this directly to put the files back after a round has changed or removed them.
  // The index is built after the nodes are in and installed before the save, since the save writes
  // the side files from what the store holds at that moment.
  void SetUp() override {
    MemTable<float> t(kDim);
    Log<float> log;
    fill(t, log, 1, 40);
    for (uint64_t id = 1; id <= 40; ++id) t.add_text(id, "doc number " + std::to_string(id));
    t.add_keyword(3, "Special");
    ASSERT_TRUE(t.install_zevuza(build_index(t)));
    ASSERT_TRUE(ff::save(t, p, false, default_fs()).ok());
    ASSERT_TRUE(exists(paths.zevuza) && exists(paths.zevuza_meta));
    ASSERT_TRUE(exists(paths.text) && exists(paths.text_meta));
  }
  // The flag decides whether the text index is read at open; with false the store starts without
  // it and the file stays on disk. A failed load is reported as a test failure and yields an empty
  // one-dimensional store.
  MemTable<float> open(bool text = true) {
    return load_ok<float>(default_fs(), p, ff::LoadOptions{text});
  }

  // The declaration order matters: members are initialised from top to bottom, and p needs the
  // directory while paths needs p.
  TempDir dir;
  std::string p = dir.file("db");
  ff::DataPaths paths{p};
};

TEST_F(SideFileTest, ValidFilesLoad) {
  MemTable<float> t = open();
  ASSERT_NE(t.zevuza(), nullptr);
  EXPECT_EQ(t.text_index().doc_count(), 40u);
  // The keyword was added as "Special" and is found in lower case. It belongs to node 3, which
  // already has text, so the document count stays at 40.
  EXPECT_TRUE(t.text_index().keywords().contains("special"));
  t.check_invariants();
}

TEST_F(SideFileTest, StrayMetaWithoutIndexIsLeftAlone) {
  // Only the index goes. With no index file there is nothing to reject, so the open does not reach
  // the cleanup that deletes metadata.
  std::filesystem::remove(paths.zevuza);
  MemTable<float> t = open();
  EXPECT_EQ(t.zevuza(), nullptr);
  EXPECT_TRUE(exists(paths.zevuza_meta));
}

TEST_F(SideFileTest, IndexWithoutMetaIsRejectedAndRemoved) {
  std::filesystem::remove(paths.zevuza_meta);
  LogCapture cap("ruzorira::storage::file_format=warn");
  MemTable<float> t = open();
  EXPECT_EQ(t.zevuza(), nullptr);
  EXPECT_FALSE(exists(paths.zevuza));
  EXPECT_NE(cap.text().find("ZeVUza sidecar 元数据缺失或不匹配，已拒绝并清理，将在查询时重建"),
            std::string::npos);
}

TEST_F(SideFileTest, MetaOfAnEarlierSaveIsRejected) {
  const std::string old_meta = read_bytes(paths.zevuza_meta);
  const std::string old_text_meta = read_bytes(paths.text_meta);
  {
    MemTable<float> t = open();
    Log<float> log;
    // One node with id 100 and no edge, which is enough to change the main file. No text is
    // changed, so the old text metadata is out of date through the main file it describes.
    fill(t, log, 100, 1);
    ASSERT_TRUE(ff::save(t, p, false, default_fs()).ok());
  }
  write_bytes(paths.zevuza_meta, old_meta);
  write_bytes(paths.text_meta, old_text_meta);
  // Read before the open, because the open moves this file away.
  const std::string text = read_bytes(paths.text);
  MemTable<float> t = open();
  EXPECT_EQ(t.zevuza(), nullptr);
  EXPECT_EQ(t.text_index().doc_count(), 0u);
  for (const auto* f : {&paths.zevuza, &paths.zevuza_meta, &paths.text, &paths.text_meta}) {
    EXPECT_FALSE(exists(*f)) << *f;
  }
  // The text index cannot be rebuilt: its file is kept aside, with its metadata.
  EXPECT_EQ(read_bytes(paths.text + ".damaged"), text);
  EXPECT_EQ(read_bytes(paths.text + ".damaged.meta"), old_text_meta);
}

TEST_F(SideFileTest, ValidMetaForAnUnloadableIndexRemovesOnlyTheIndex) {
  write_bytes(paths.zevuza, "not an index at all, but long enough to pass a size check....");
  ff::MainCrc crc(default_fs(), paths.main);
  // The metadata is written for the garbage bytes with the store's real 40 nodes and dimension, so
  // it validates and the failure comes from loading the index itself. Stale metadata would take
  // the other path, which removes both files and logs a different message.
  ASSERT_TRUE(ff::write_zevuza_meta(default_fs(), paths, 40, kDim, crc).ok());
  LogCapture cap("ruzorira::storage::file_format=warn");
  MemTable<float> t = open();
  EXPECT_EQ(t.zevuza(), nullptr);
  EXPECT_FALSE(exists(paths.zevuza));
  EXPECT_TRUE(exists(paths.zevuza_meta));
  EXPECT_NE(cap.text().find("ZeVUza 索引加载失败 (ZeVUza index load failed)"), std::string::npos);
}

// Flips one random bit of a side file (or its metadata file) per round: every flip is
// rejected at open, the files are removed (the text file moved aside), and the open
// succeeds without the index.
TEST_F(SideFileTest, RandomBitFlipsAreAllRejected) {
  struct Target {
    const std::string* file;
    bool zevuza;
  };
  // The fixed seed makes the flipped bits the same on each run, so a failing round can be
  // repeated.
  std::mt19937_64 rng(20261214);
  const std::map<std::string, std::string> saved = {
      {paths.zevuza, read_bytes(paths.zevuza)},
      {paths.zevuza_meta, read_bytes(paths.zevuza_meta)},
      {paths.text, read_bytes(paths.text)},
      {paths.text_meta, read_bytes(paths.text_meta)}};
  for (const Target& target : {Target{&paths.zevuza, true}, Target{&paths.zevuza_meta, true},
                               Target{&paths.text, false}, Target{&paths.text_meta, false}}) {
    int rejected = 0;
    for (int round = 0; round < 200; ++round) {
      // All four files are restored each round, since the previous open removed or moved some of
      // them and only one file may be damaged at a time.
      for (const auto& [f, bytes] : saved) write_bytes(f, bytes);
      std::string bytes = saved.at(*target.file);
      const uint64_t bit = rng() % (bytes.size() * 8);
      // The bit number splits into a byte and a bit within it: bit 13 is in byte 13 / 8 = 1 at
      // position 13 % 8 = 5, so the mask is 32.
      bytes[bit / 8] = static_cast<char>(bytes[bit / 8] ^ (1 << (bit % 8)));
      write_bytes(*target.file, bytes);
      MemTable<float> t = open();
      const bool loaded = target.zevuza ? t.zevuza() != nullptr : t.text_index().doc_count() != 0;
      // A text file moved aside counts as removed too, because its original path is then empty.
      const bool removed = !exists(*target.file);
      rejected += !loaded && removed;
    }
    EXPECT_EQ(rejected, 200) << *target.file;
  }
}

TEST_F(SideFileTest, SaveWithoutIndexRemovesItsFiles) {
  MemTable<float> t = open();
  // Without an index in memory the save must not leave the previous one behind, where it would
  // describe an older store.
  t.discard_zevuza();
  ASSERT_TRUE(ff::save(t, p, false, default_fs()).ok());
  EXPECT_FALSE(exists(paths.zevuza));
  EXPECT_FALSE(exists(paths.zevuza_meta));
}

TEST_F(SideFileTest, FailedIndexWriteStillSaves) {
  FaultFs probe(default_fs()), faults(default_fs());
  MemTable<float> t = open();
  LogCapture cap("ruzorira::storage::file_format=warn");
  // Fail the rename that puts the index file in place.
  int renames_before_index = 0;
  {
    // A trial save counts the renames that come before the index file's own. If there are two, the
    // third is made to fail in the next save, which relies on both saves of the unchanged store
    // renaming files in the same order up to that point.
    ASSERT_TRUE(ff::save(t, p, false, probe).ok());
    for (const auto& path : probe.paths_of(FsOp::Rename)) {
      if (path == paths.zevuza) break;
      ++renames_before_index;
    }
  }
  faults.fail_nth(FsOp::Rename, renames_before_index + 1, EIO);
  ASSERT_TRUE(ff::save(t, p, false, faults).ok());
  EXPECT_NE(cap.text().find("ZeVUza 索引持久化失败（不影响主数据）"), std::string::npos);
}

TEST_F(SideFileTest, StoreOpenedWithoutTextIndexKeepsTheFile) {
  const std::string text = read_bytes(paths.text);
  {
    MemTable<float> t = open(/*text=*/false);
    EXPECT_FALSE(t.text_index().is_file_authority());
    Log<float> log;
    fill(t, log, 200, 2);
    ASSERT_TRUE(ff::save(t, p, false, default_fs()).ok());
  }
  EXPECT_EQ(read_bytes(paths.text), text);
  {
    ff::MainCrc crc(default_fs(), paths.main);
    // Nodes 200 and 201 changed the main file while the text bytes stayed the same, so the
    // metadata can validate only if the save bound the carried text file to the new main file.
    EXPECT_TRUE(ff::validate_text_index_meta(default_fs(), paths, crc));
  }
  {
    // The first text change loads the saved index, then lands on it.
    MemTable<float> t = open(/*text=*/false);
    // This has to run before the text change: the 40 saved documents must be in memory for the new
    // one to join them, which gives the 41 expected after the last open.
    ff::ensure_text_index_loaded(t, paths, default_fs());
    EXPECT_TRUE(t.text_index().is_file_authority());
    t.add_text(200, "a new document");
    ASSERT_TRUE(ff::save(t, p, false, default_fs()).ok());
  }
  MemTable<float> t = open();
  EXPECT_EQ(t.text_index().doc_count(), 41u);
}

// The metadata files carry the new main file's CRC as its writer kept it: once the
// main file is in place the save never reads it back, and the files it binds load.
// For each side file alone, both, one carried over from a store opened without its
// text index, in both vector modes.
TEST_F(SideFileTest, SaveBindsSideFilesWithoutReadingTheMainFileBack) {
  struct Case {
    const char* name;
    bool zevuza, text_loaded, text_changed;
  };
  const Case cases[] = {{"both", true, true, true},
                        {"index only", true, true, false},
                        {"text only", false, true, true},
                        {"text carried", true, false, false}};
  for (const Case& c : cases) {
    for (const bool rom : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (rom ? ", rom" : ", mmap"));
      MemTable<float> t = open(c.text_loaded);
      if (!c.zevuza) t.discard_zevuza();
      if (c.text_loaded && !c.text_changed) {
        // An empty index stands for a store that has no text at all, so this save must leave no
        // text metadata. A store opened without its index is different: it keeps the file.
        t.text_index_mut() = TextIndex();
      } else if (c.text_changed) {
        t.add_text(7, "changed words");
      }
      FaultFs probe(default_fs());
      ASSERT_TRUE(ff::save(t, p, rom, probe).ok());
      const std::vector<FsCall> calls = probe.calls();
      // The call count serves as "not found", and the assertion after the loop catches it. The
      // scan then starts at the rename that puts the main file in place, so reads of the old main
      // file before it are allowed.
      size_t in_place = calls.size();
      for (size_t i = 0; i < calls.size(); ++i) {
        if (calls[i].op == FsOp::Rename && calls[i].path == paths.main) in_place = i;
      }
      ASSERT_LT(in_place, calls.size());
      for (size_t i = in_place; i < calls.size(); ++i) {
        EXPECT_FALSE(calls[i].path == paths.main &&
                     (calls[i].op == FsOp::Read || calls[i].op == FsOp::Map))
            << "call " << i;
      }
      ff::MainCrc reread(default_fs(), paths.main);
      EXPECT_EQ(exists(paths.zevuza_meta), c.zevuza);
      if (c.zevuza) {
        EXPECT_TRUE(ff::validate_zevuza_meta(default_fs(), paths, t.node_count(), kDim, reread));
      }
      // True for changed text, which is written out, and for text never loaded, whose file is
      // carried over. It is false just for the "index only" case.
      const bool text_file = c.text_changed || !c.text_loaded;
      EXPECT_EQ(exists(paths.text_meta), text_file);
      if (text_file) {
        EXPECT_TRUE(ff::validate_text_index_meta(default_fs(), paths, reread));
      }
      SetUp();  // the fixture's files again for the next case
    }
  }
}

TEST_F(SideFileTest, StoreOpenedWithoutTextIndexSetsAnInvalidFileAside) {
  std::string text = read_bytes(paths.text);
  // Flipping the last byte's low bit keeps the length, so the mismatch shows up only in the CRC.
  text.back() = static_cast<char>(text.back() ^ 1);
  write_bytes(paths.text, text);
  MemTable<float> t = open(/*text=*/false);
  ASSERT_TRUE(ff::save(t, p, false, default_fs()).ok());
  EXPECT_FALSE(exists(paths.text));
  EXPECT_FALSE(exists(paths.text_meta));
  EXPECT_EQ(read_bytes(paths.text + ".damaged"), text);
}

// A text file that exists but cannot be opened (as without read permission) is not
// taken for absent: the save after the open keeps its bytes, in place or set aside.
TEST_F(SideFileTest, TextFileThatCannotBeOpenedAtLoadIsKept) {
  for (const bool load_text : {false, true}) {
    SCOPED_TRACE(load_text ? "text index loaded" : "text index carried");
    const std::string text = read_bytes(paths.text);
    FaultFs faults(default_fs());
    // Just the first open of the text file fails, and only during the load. The save then uses the
    // ordinary file system, where nothing would stop it from overwriting or deleting the file.
    faults.fail_nth_on(FsOp::Open, paths.text, 1, EACCES);
    {
      MemTable<float> t = load_ok<float>(faults, p, ff::LoadOptions{load_text});
      ASSERT_TRUE(ff::save(t, p, false, default_fs()).ok());
    }
    const bool in_place = exists(paths.text) && read_bytes(paths.text) == text;
    const bool aside =
        exists(paths.text + ".damaged") && read_bytes(paths.text + ".damaged") == text;
    EXPECT_TRUE(in_place || aside);
    // Copies set aside in the first round are cleared so that they cannot satisfy the check in the
    // second.
    std::filesystem::remove(paths.text + ".damaged");
    std::filesystem::remove(paths.text + ".damaged.meta");
    SetUp();
  }
}

}  // namespace side_files_test
}  // namespace
}  // namespace ruzorira::testing
