// What the engine trusts on disk: every save makes the log durable first, and an open
// refuses files that cannot belong together instead of starting over or guessing.

#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "durability/data_format.h"
#include "durability/file_util.h"
#include "durability/marker.h"
#include "engine/database.h"
#include "engine/engine_test_util.h"
#include "index/zevuza_table.h"
#include "storage/memtable_test_util.h"
#include "testing/fault_fs.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace ruzorira {
namespace {
namespace disk_trust_test {

using testing::FsOp;
using testing::LogCapture;
using testing::TempDir;
namespace fs = std::filesystem;
namespace ff = file_format;

OpenConfig cfg(uint64_t dim, SyncMode mode = SyncMode::Normal) {
  return testing::db_config(dim, mode);
}

template <class V>
std::string msg(const Result<V>& r) {
  return r.ok() ? "ok" : r.error().message();
}

std::vector<float> vec_of(uint64_t n) { return {static_cast<float>(n), 1.0f, 2.0f}; }

std::vector<float> stored(Database<float>& db, uint64_t id) {
  auto store = db.store()->read();
  const auto v = store->get_vector(id);
  return v ? std::vector<float>(v->begin(), v->end()) : std::vector<float>();
}

// Nodes 1-3 saved, 4 and 5 in the log alone.
void write_saved_then_logged(const std::string& path) {
  auto db = testing::open_test_db(path, cfg(3));
  for (uint64_t i = 1; i <= 3; ++i) ASSERT_TRUE(db->insert(vec_of(i), Json()).ok());
  ASSERT_TRUE(db->flush().ok());
  for (uint64_t i = 4; i <= 5; ++i) ASSERT_TRUE(db->insert(vec_of(i), Json()).ok());
}

// ---- the log is durable before a save replaces a file ---------------------------

struct SaveCase {
  const char* name;
  SyncMode mode;
  // The operation that saves; returns its result.
  Result<void> (*save)(Database<float>&);
};

Result<void> do_flush(Database<float>& db) { return db.flush(); }
Result<void> do_close(Database<float>& db) { return db.close(); }
Result<void> do_compact(Database<float>& db) { return db.compact(); }
Result<void> do_pressure(Database<float>& db) {
  db.set_memory_limit(1);
  auto r = db.insert(vec_of(99), Json());
  db.set_memory_limit(0);
  if (!r.ok()) return std::move(r).error();
  return {};
}

class SaveSyncsLog : public ::testing::TestWithParam<SaveCase> {};

TEST_P(SaveSyncsLog, OneFdatasyncOfTheLogBeforeAnyFileIsReplaced) {
  TempDir dir;
  const std::string p = dir.file("db");
  testing::FaultFs f;
  auto db = testing::open_test_db(p, cfg(3, GetParam().mode), f);
  for (uint64_t i = 1; i <= 3; ++i) ASSERT_TRUE(db->insert(vec_of(i), Json()).ok());
  f.clear_calls();
  ASSERT_EQ(msg(GetParam().save(*db)), "ok");
  const std::vector<testing::FsCall> calls = f.calls();
  const auto first_rename =
      std::find_if(calls.begin(), calls.end(), [](const auto& c) { return c.op == FsOp::Rename; });
  ASSERT_NE(first_rename, calls.end());
  const auto log_syncs = std::count_if(calls.begin(), first_rename, [&](const auto& c) {
    return c.op == FsOp::Fdatasync && c.path == p + ".wal";
  });
  EXPECT_EQ(log_syncs, 1);
}

// Slot reuse, then a save that dies after the vector file was replaced and before the
// main file was: the log must hold the delete and the insert, or the old main file
// hands slot 0 (now holding the new vector) back to the deleted id.
TEST_P(SaveSyncsLog, SaveCutAfterTheVectorFileIsRepairedByReplay) {
  TempDir dir;
  const std::string p = dir.file("db");
  uint64_t reused = 0;
  {
    testing::FaultFs f;
    f.skip_syncs(true);
    auto db = testing::open_test_db(p, cfg(3, GetParam().mode), f);
    for (uint64_t i = 1; i <= 20; ++i) ASSERT_TRUE(db->insert(vec_of(i), Json()).ok());
    ASSERT_TRUE(db->flush().ok());
    ASSERT_TRUE(db->remove(1).ok());
    auto id = db->insert(std::vector<float>{0.0f, 0.0f, -7.0f}, Json());
    ASSERT_TRUE(id.ok());
    reused = *id;
    f.clear_calls();
    // Renames of the second save: P.vec, then P.
    f.fail_nth(FsOp::Rename, 2, EIO);
    // (An automatic flush only logs its failure; the insert that ran it succeeds.)
    (void)GetParam().save(*db);
    ASSERT_EQ(f.paths_of(FsOp::Rename), (std::vector<std::string>{p + ".vec", p}));
    // The process dies: nothing more reaches the disk.
    f.crash_after(0);
  }
  auto db = testing::open_test_db(p, cfg(3));
  EXPECT_FALSE(db->store()->read()->contains(1));
  EXPECT_EQ(stored(*db, reused), (std::vector<float>{0.0f, 0.0f, -7.0f}));
  for (uint64_t i = 2; i <= 20; ++i) EXPECT_EQ(stored(*db, i), vec_of(i)) << i;
}

INSTANTIATE_TEST_SUITE_P(Saves, SaveSyncsLog,
                         ::testing::Values(SaveCase{"flush_off", SyncMode::Off, do_flush},
                                           SaveCase{"flush_normal", SyncMode::Normal, do_flush},
                                           SaveCase{"flush_full", SyncMode::Full, do_flush},
                                           SaveCase{"close_off", SyncMode::Off, do_close},
                                           SaveCase{"compact_off", SyncMode::Off, do_compact},
                                           SaveCase{"pressure_off", SyncMode::Off, do_pressure}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- files on disk that an open must not trust ---------------------------------

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Every file of the store directory with its content, to show a refused open changed
// nothing.
std::map<std::string, std::string> snapshot(const TempDir& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    if (e.path().extension() == ".lock") continue;
    out[e.path().filename()] = read_file(e.path());
  }
  return out;
}

// A flushed store of three nodes (dim 3).
void make_store(const std::string& p) {
  auto db = testing::open_test_db(p, cfg(3));
  for (uint64_t i = 1; i <= 3; ++i) ASSERT_TRUE(db->insert(vec_of(i), Json()).ok());
  ASSERT_TRUE(db->close().ok());
}

struct RefusedCase {
  const char* name;
  void (*damage)(const std::string& p);
  std::vector<std::string> in_message;  // "{P}" stands for the database path
};

class RefusedOpen : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedOpen, CorruptedFileNamingTheFileAndNothingTouched) {
  TempDir dir;
  const std::string p = dir.file("db");
  make_store(p);
  GetParam().damage(p);
  const auto before = snapshot(dir);
  auto db = Database<float>::open_with_config(p, cfg(3), default_fs());
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.error().kind(), ErrorKind::CorruptedFile);
  for (std::string want : GetParam().in_message) {
    if (const size_t at = want.find("{P}"); at != std::string::npos) want.replace(at, 3, p);
    EXPECT_NE(db.error().message().find(want), std::string::npos)
        << db.error().message() << "\nwanted: " << want;
  }
  EXPECT_EQ(snapshot(dir), before);
}

INSTANTIATE_TEST_SUITE_P(
    Damage, RefusedOpen,
    ::testing::Values(
        // Three slots of 3 f32: 36 bytes.
        RefusedCase{"vec_half",
                    [](const std::string& p) { fs::resize_file(p + ".vec", 18); },
                    {"向量文件过短", "{P}.vec", "18 bytes", "3 slots need 36"}},
        RefusedCase{"vec_empty",
                    [](const std::string& p) { fs::resize_file(p + ".vec", 0); },
                    {"向量文件过短", "{P}.vec", "0 bytes", "3 slots need 36"}},
        RefusedCase{"vec_missing",
                    [](const std::string& p) { fs::remove(p + ".vec"); },
                    {"向量文件缺失 (Vector file missing): {P}.vec", "3 slots"}},
        RefusedCase{"main_missing",
                    [](const std::string& p) { fs::remove(p); },
                    {"主数据文件缺失 (Main data file missing): {P}", "{P}.flush_ok", "{P}.vec"}},
        RefusedCase{"main_missing_text_only",
                    [](const std::string& p) {
                      fs::remove(p);
                      fs::remove(p + ".flush_ok");
                      fs::remove(p + ".vec");
                      write_file(p + ".text", "x");
                    },
                    {"主数据文件缺失 (Main data file missing): {P}", "{P}.text"}},
        RefusedCase{"node_count_short",
                    [](const std::string& p) {
                      // The header counts two slots of three: the third record is left over.
                      std::string b = read_file(p);
                      b[18] = 2;
                      write_file(p, b);
                    },
                    {"Payload block length mismatch", "2 records end at offset 90",
                     "the block ends at 106"}},
        RefusedCase{"repeated_id",
                    [](const std::string& p) {
                      // Record 1 (after record 0's 12-byte head and its text) takes id 1.
                      std::string b = read_file(p);
                      const uint32_t len0 =
                          ff::load_le<uint32_t>(reinterpret_cast<const uint8_t*>(b.data()) + 66);
                      const size_t at = 58 + 12 + len0;
                      ASSERT_EQ(at, 74u);
                      b[at] = 1;
                      write_file(p, b);
                    },
                    {"Duplicate node id 1", "at offset 74"}}),
    [](const auto& info) { return std::string(info.param.name); });

// What stays a valid new store: a log alone, or a vector file without the marker (a
// first save cut short after the vector file; the log holds everything).
TEST(OpenWithoutMainFile, LogAloneOrFirstSaveCutShortStartsFromTheLog) {
  TempDir dir;
  const std::string p = dir.file("db");
  {
    auto db = testing::open_test_db(p, cfg(3));
    for (uint64_t i = 1; i <= 3; ++i) ASSERT_TRUE(db->insert(vec_of(i), Json()).ok());
  }
  ASSERT_FALSE(fs::exists(p));
  EXPECT_EQ(testing::open_test_db(p, cfg(3))->store()->read()->node_count(), 3u);

  TempDir dir2;
  const std::string q = dir2.file("db");
  ASSERT_NO_FATAL_FAILURE(write_saved_then_logged(q));
  fs::remove(q);
  fs::remove(q + ".flush_ok");
  auto db = testing::open_test_db(q, cfg(3));
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(db->store()->read()->node_count(), 2u);
  EXPECT_EQ(stored(*db, 5), vec_of(5));
}

// A log that is there but cannot be reached for a moment at open (the first open,
// stat or existence check of it fails): the open fails with that error, or it
// replays the log; it never goes on without the log's records or cuts them off.
class UnreachableLog : public ::testing::TestWithParam<FsOp> {};

TEST_P(UnreachableLog, OpenFailsOrReplaysNeverDropsTheRecords) {
  TempDir dir;
  const std::string p = dir.file("db");
  ASSERT_NO_FATAL_FAILURE(write_saved_then_logged(p));
  {
    testing::FaultFs f;
    f.fail_nth_on(GetParam(), p + ".wal", 1, EIO);
    auto db = Database<float>::open_with_config(p, cfg(3), f);
    if (db.ok()) {
      EXPECT_EQ((*db)->store()->read()->node_count(), 5u);
      // A flush would otherwise make the loss final.
      ASSERT_TRUE((*db)->flush().ok());
    } else {
      EXPECT_EQ(db.error().kind(), ErrorKind::Io) << db.error().message();
    }
  }
  auto db = testing::open_test_db(p, cfg(3));
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(db->store()->read()->node_count(), 5u);
  for (uint64_t i = 1; i <= 5; ++i) EXPECT_EQ(stored(*db, i), vec_of(i)) << i;
}

INSTANTIATE_TEST_SUITE_P(Calls, UnreachableLog,
                         ::testing::Values(FsOp::Open, FsOp::Stat, FsOp::Exists),
                         [](const auto& info) {
                           return std::string(info.param == FsOp::Open   ? "open"
                                              : info.param == FsOp::Stat ? "stat"
                                                                         : "exists");
                         });

// A vector file that is there but cannot be opened is reported with the system's
// error, not as missing, and the open changes nothing.
TEST(OpenPath, UnreadableVectorFileGivesItsOwnError) {
  TempDir dir;
  const std::string p = dir.file("db");
  make_store(p);
  const auto before = snapshot(dir);
  testing::FaultFs f;
  f.fail_nth_on(FsOp::Open, p + ".vec", 1, EACCES);
  auto db = Database<float>::open_with_config(p, cfg(3), f);
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.error().kind(), ErrorKind::Io) << db.error().message();
  EXPECT_NE(db.error().message().find(std::strerror(EACCES)), std::string::npos)
      << db.error().message();
  EXPECT_EQ(db.error().message().find("Vector file missing"), std::string::npos);
  EXPECT_EQ(snapshot(dir), before);
  EXPECT_NE(testing::open_test_db(p, cfg(3)), nullptr);
}

TEST(OpenPath, DirectoryIsRefusedByName) {
  TempDir dir;
  const std::string p = dir.file("adir");
  fs::create_directory(p);
  auto db = Database<float>::open_with_config(p, cfg(3), default_fs());
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.error().message(),
            "无效输入 (Invalid input): 数据库路径是一个目录 (Database path is a directory): " + p);
}

TEST(OpenPath, TemporariesOfAnInterruptedSaveAreRemoved) {
  TempDir dir;
  const std::string p = dir.file("db");
  make_store(p);
  const std::vector<std::string> temps = {p + ".tmp", p + ".vec.tmp", p + ".flush_ok.tmp",
                                          p + ".zevuza.tmp", p + ".text.meta.tmp"};
  for (const auto& t : temps) write_file(t, "left over");
  auto db = testing::open_test_db(p, cfg(3));
  ASSERT_NE(db, nullptr);
  for (const auto& t : temps) EXPECT_FALSE(fs::exists(t)) << t;
  EXPECT_EQ(stored(*db, 2), vec_of(2));
}

// ---- index side files bound to their save ---------------------------------------

constexpr uint64_t kIdxDim = 16;

std::vector<float> ivec(uint64_t id) { return testing::seeded_vec<float>(kIdxDim, id); }

// 300 nodes with a saved ZeVUza index; payloads of equal length, so two records can
// change places without changing any offset.
void make_indexed_store(const std::string& p) {
  auto db = testing::open_test_db(p, cfg(kIdxDim));
  for (uint64_t id = 1; id <= 300; ++id)
    ASSERT_TRUE(db->insert_with_id(id, ivec(id), Json{{"n", id % 10}}).ok());
  {
    auto store = db->store()->write();
    auto idx = build_zevuza_over<float>(*store);
    ASSERT_TRUE(idx && store->install_zevuza(std::move(*idx)));
  }
  ASSERT_TRUE(db->close().ok());
}

// Rewrites P.zevuza.meta for the files as they are now (a "valid" meta for them).
void rewrite_zevuza_meta(const std::string& p, uint64_t live) {
  ff::DataPaths paths(p);
  ff::MainCrc crc(default_fs(), p);
  ASSERT_TRUE(ff::write_zevuza_meta(default_fs(), paths, live, kIdxDim, crc).ok());
}

// Writes `edit` of the saved index to P.zevuza with a matching meta.
void rewrite_index(const std::string& p, void (*edit)(ZeVUza&)) {
  auto z = ZeVUza::load_from_file(p + ".zevuza", default_fs());
  ASSERT_TRUE(z.ok());
  edit(*z);
  ASSERT_TRUE(z->save_to_file(p + ".zevuza", default_fs()).ok());
  rewrite_zevuza_meta(p, 300);
}

// The first two payload records change places: same length, ids at the wrong slots.
void swap_first_records(const std::string& p) {
  std::string b = read_file(p);
  const uint32_t len = ff::load_le<uint32_t>(reinterpret_cast<const uint8_t*>(b.data()) + 66);
  const size_t r0 = 58, r1 = 58 + 12 + len;
  ASSERT_EQ(ff::load_le<uint32_t>(reinterpret_cast<const uint8_t*>(b.data()) + r1 + 8), len);
  std::string a = b.substr(r0, 12 + len);
  std::string c = b.substr(r1, 12 + len);
  b.replace(r0, a.size(), c);
  b.replace(r1, c.size(), a);
  write_file(p, b);
}

struct IndexCase {
  const char* name;
  void (*edit)(const std::string& p);
  const char* warning;
};

class IndexSideFile : public ::testing::TestWithParam<IndexCase> {};

TEST_P(IndexSideFile, NotInstalledAndRebuiltLater) {
  TempDir dir;
  const std::string p = dir.file("db");
  make_indexed_store(p);
  GetParam().edit(p);
  LogCapture cap("ruzorira::storage::file_format=warn");
  auto db = testing::open_test_db(p, cfg(kIdxDim));
  ASSERT_NE(db, nullptr);
  EXPECT_NE(cap.text().find(GetParam().warning), std::string::npos) << cap.text();
  auto store = db->store()->read();
  EXPECT_EQ(store->zevuza(), nullptr);
  store->check_invariants();
}

INSTANTIATE_TEST_SUITE_P(
    Damage, IndexSideFile,
    ::testing::Values(IndexCase{"main_edited_in_place", swap_first_records, "元数据缺失或不匹配"},
                      IndexCase{"main_edited_meta_rewritten",
                                [](const std::string& p) {
                                  swap_first_records(p);
                                  rewrite_zevuza_meta(p, 300);
                                },
                                "does not fit the store"},
                      IndexCase{"meta_without_binding",
                                [](const std::string& p) {
                                  // The 48-byte layout before the main file's CRC was recorded.
                                  std::string m = read_file(p + ".zevuza.meta");
                                  m.resize(48);
                                  m[4] = 1;
                                  write_file(p + ".zevuza.meta", m);
                                },
                                "元数据缺失或不匹配"},
                      IndexCase{"live_node_tombstoned",
                                [](const std::string& p) {
                                  rewrite_index(p, [](ZeVUza& z) { z.soft_delete(7); });
                                },
                                "does not fit the store"},
                      IndexCase{"dirty_past_the_rule",
                                [](const std::string& p) {
                                  rewrite_index(p, [](ZeVUza& z) { z.add_dirty(76); });
                                },
                                "does not fit the store"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(IndexSideFileBound, ValidIndexIsInstalled) {
  TempDir dir;
  const std::string p = dir.file("db");
  make_indexed_store(p);
  EXPECT_EQ(fs::file_size(p + ".zevuza.meta"), 52u);
  auto db = testing::open_test_db(p, cfg(kIdxDim));
  auto store = db->store()->read();
  ASSERT_NE(store->zevuza(), nullptr);
  store->check_invariants();
}

// ---- the text index file is set aside, never deleted ---------------------------

// A store with one indexed text and one keyword, saved.
void make_text_store(const std::string& p) {
  auto db = testing::open_test_db(p, cfg(3));
  ASSERT_TRUE(db->insert_with_id(1, vec_of(1), Json()).ok());
  ASSERT_TRUE(db->index_text(1, "alpha beta").ok());
  ASSERT_TRUE(db->index_keyword(1, "kw").ok());
  ASSERT_TRUE(db->close().ok());
}

struct TextCase {
  const char* name;
  void (*damage)(const std::string& p);
};

class TextSetAside : public ::testing::TestWithParam<std::tuple<TextCase, bool>> {};

TEST_P(TextSetAside, MovedAsideWithAnError) {
  const auto& [c, load_text] = GetParam();
  TempDir dir;
  const std::string p = dir.file("db");
  make_text_store(p);
  c.damage(p);
  const std::string text = read_file(p + ".text");
  LogCapture cap("ruzorira::storage::file_format=error");
  {
    OpenConfig o = cfg(3);
    o.load_text_index = load_text;
    auto db = testing::open_test_db(p, o);
    ASSERT_NE(db, nullptr);
    // A store that did not load it meets the file at its first text change.
    ASSERT_TRUE(db->index_text(1, "gamma").ok());
    ASSERT_TRUE(db->close().ok());
  }
  EXPECT_EQ(read_file(p + ".text.damaged"), text);
  const std::string log = cap.text();
  EXPECT_NE(log.find(p + ".text -> " + p + ".text.damaged"), std::string::npos) << log;
  // The store went on with what it indexed since; the damaged file stays.
  auto db = testing::open_test_db(p, [] {
    OpenConfig o = cfg(3);
    o.load_text_index = true;
    return o;
  }());
  EXPECT_TRUE(fs::exists(p + ".text.damaged"));
  auto store = db->store()->read();
  EXPECT_EQ(store->text_index().postings().count("gamma"), 1u);
  EXPECT_EQ(store->text_index().postings().count("alpha"), 0u);
  store->check_invariants();
}

INSTANTIATE_TEST_SUITE_P(
    Damage, TextSetAside,
    ::testing::Combine(
        ::testing::Values(
            TextCase{"byte_flipped",
                     [](const std::string& p) {
                       std::string b = read_file(p + ".text");
                       b[b.size() - 1] ^= 1;
                       write_file(p + ".text", b);
                     }},
            TextCase{"meta_deleted", [](const std::string& p) { fs::remove(p + ".text.meta"); }},
            TextCase{"bytes_inserted_meta_rewritten",
                     [](const std::string& p) {
                       std::string b = read_file(p + ".text");
                       // Between the id and the term frequency of a posting.
                       b.insert(b.find("alpha") + 5 + 8 + 8, 8, '\0');
                       write_file(p + ".text", b);
                       ff::MainCrc crc(default_fs(), p);
                       ASSERT_TRUE(
                           ff::write_text_index_meta(default_fs(), ff::DataPaths(p), crc).ok());
                     }}),
        ::testing::Bool()),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) +
             (std::get<1>(info.param) ? "_loaded" : "_lazy");
    });

}  // namespace disk_trust_test
}  // namespace
}  // namespace ruzorira
