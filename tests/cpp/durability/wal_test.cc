/*
 * Runs the log on real files in a temporary directory and compares the bytes on disk, the entries
 * read back and the safe offset with values the tests work out themselves. Writer tests look at
 * the bytes and system calls of opening, appending, flushing and clearing. Reader tests mostly
 * build logs by hand from record_of and read them through recover. Recovery tests cut or damage a
 * log made by the writer, one byte at a time, and fault tests make chosen file calls fail through
 * FaultFs, then check which changes come back.
 */
#include "durability/wal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <regex>

#include <gtest/gtest.h>

#include "durability/wal_format.h"
#include "durability/wal_test_util.h"
#include "testing/fault_fs.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace ruzorira {
namespace {
namespace wal_test {

using testing::FaultFs;
using testing::FsOp;
using testing::kHeaderBytes;
using testing::LogCapture;
using testing::read_file;
using testing::record_of;
using testing::sample_insert;
using testing::TempDir;
using testing::write_file;
using E = WalEntry<float>;

// The member order matters: db is made from dir, and log from db. Tests declare this before their
// Wal, so the Wal is dropped, and its buffer written, before these members go.
struct WalFiles {
  TempDir dir;
  std::string db = dir.file("db");
  std::string log = Wal::path_for(db);
};

// Throws on failure because ASSERT macros cannot be used in a function that returns a value; gtest
// reports the exception as a failed test. The Wal goes on using fs after the open, so fs has to be
// declared before it.
Wal open_wal(const std::string& db, SyncMode mode, FileSystem& fs = default_fs()) {
  auto w = Wal::open_with_sync(db, mode, fs);
  if (!w.ok()) throw std::runtime_error(w.error().message());
  return std::move(w).value();
}

// Reads through the default file system even where the log was written through a FaultFs, so
// faults and call counts never touch the check itself. A log that cannot be read throws; tests
// that expect such an error call read_entries directly.
WalRecovery<float> recover(const std::string& db) {
  auto r = Wal::read_entries<float>(db, default_fs());
  if (!r.ok()) throw std::runtime_error(r.error().message());
  return std::move(r).value();
}

// ---------------------------------------------------------------- writer

TEST(WalWriter, NewLogHoldsHeaderAndFirstRecordFollowsIt) {
  WalFiles f;
  Wal w = open_wal(f.db, SyncMode::Normal);
  EXPECT_EQ(w.path(), f.db + ".wal");
  EXPECT_EQ(read_file(f.log), kHeaderBytes);
  ASSERT_TRUE(w.append<float>(wal::Delete{42}).ok());
  // The Wal is still open here: in Normal mode a record is in the file when append returns.
  EXPECT_EQ(read_file(f.log), kHeaderBytes + record_of<float>(wal::Delete{42}));
}

struct OpenCase {
  const char* name;
  std::string before;
  std::string after;  // what the open leaves
};

class WalOpenExisting : public ::testing::TestWithParam<OpenCase> {};

// The Wal is dropped before the file is compared, so a write delayed until the drop would show
// too.
TEST_P(WalOpenExisting, WritesHeaderOnlyWhenNothingIsThere) {
  WalFiles f;
  write_file(f.log, GetParam().before);
  { Wal w = open_wal(f.db, SyncMode::Full); }
  EXPECT_EQ(read_file(f.log), GetParam().after);
}

// Records from offset 0 with no header before them: 20 bytes for the Delete and 28 for the Unlink.
const std::string kLegacy = record_of<float>(wal::Delete{1}) + record_of<float>(wal::Unlink{2, 3});

// What decides is whether the existing bytes are a proper prefix of the six header bytes. "OR" and
// "ORWL\x02" are, and give way to a whole header; "ab" is not and stays, though it is just as
// short as "OR".
INSTANTIATE_TEST_SUITE_P(
    Cases, WalOpenExisting,
    ::testing::Values(OpenCase{"empty", "", kHeaderBytes},
                      OpenCase{"header", kHeaderBytes, kHeaderBytes},
                      OpenCase{"with_records", kHeaderBytes + kLegacy, kHeaderBytes + kLegacy},
                      OpenCase{"legacy", kLegacy, kLegacy},
                      // A header cut short by a crash is written again whole.
                      OpenCase{"magic_only", "ORWL", kHeaderBytes},
                      OpenCase{"five_bytes", std::string("ORWL\x02", 5), kHeaderBytes},
                      OpenCase{"two_bytes", "OR", kHeaderBytes},
                      // Not a header prefix: a legacy tail, left alone.
                      OpenCase{"other_bytes", "ab", "ab"}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(WalWriter, CreatingTheLogSyncsItsDirectory) {
  WalFiles f;
  FaultFs fs;
  { Wal w = open_wal(f.db, SyncMode::Full, fs); }
  // The new file's name lives in the directory, so without this sync a power loss could take away
  // the whole log, synced records included.
  EXPECT_EQ(fs.paths_of(FsOp::Fsync), std::vector<std::string>{f.dir.path()});
  fs.clear_calls();
  { Wal w = open_wal(f.db, SyncMode::Full, fs); }
  // The log exists by now, so its directory entry does not change and no sync is due.
  EXPECT_TRUE(fs.paths_of(FsOp::Fsync).empty());
}

TEST(WalWriter, FailedDirectorySyncFailsTheOpen) {
  WalFiles f;
  FaultFs fs;
  // The first Fsync of an open that creates the log is the one of the directory, as the test above
  // shows.
  fs.fail_nth(FsOp::Fsync, 1, EIO);
  auto w = Wal::open_with_sync(f.db, SyncMode::Full, fs);
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().kind(), ErrorKind::Io);
}

// The number of calls one small append, or one small batch, may make in the given mode.
struct SyscallCase {
  SyncMode mode;
  size_t writes, datasyncs;
};

class WalSyscalls : public ::testing::TestWithParam<SyscallCase> {};

TEST_P(WalSyscalls, SmallAppendCostsWhatItsModeSays) {
  WalFiles f;
  FaultFs fs;
  Wal w = open_wal(f.db, GetParam().mode, fs);
  // Forgets the calls made by the open, whose header write would otherwise be counted.
  fs.clear_calls();
  ASSERT_TRUE(w.append<float>(sample_insert<float>(1, 8)).ok());
  EXPECT_EQ(fs.paths_of(FsOp::Write).size(), GetParam().writes);
  EXPECT_EQ(fs.paths_of(FsOp::Fdatasync).size(), GetParam().datasyncs);
  fs.clear_calls();
  // Four records with the begin and commit around the two entries, yet the same cost as a single
  // append: the batch is gathered in the buffer, then written and synced once.
  ASSERT_TRUE(w.append_batch<float>(3, {sample_insert<float>(2, 8), E{wal::Delete{1}}}).ok());
  EXPECT_EQ(fs.paths_of(FsOp::Write).size(), GetParam().writes);
  EXPECT_EQ(fs.paths_of(FsOp::Fdatasync).size(), GetParam().datasyncs);
  EXPECT_TRUE(fs.paths_of(FsOp::Fsync).empty());
}

INSTANTIATE_TEST_SUITE_P(Modes, WalSyscalls,
                         ::testing::Values(SyscallCase{SyncMode::Full, 1, 1},
                                           SyscallCase{SyncMode::Normal, 1, 0},
                                           SyscallCase{SyncMode::Off, 0, 0}));

TEST(WalWriter, OffModeKeepsRecordsBufferedUntilFlushOrDrop) {
  WalFiles f;
  {
    Wal w = open_wal(f.db, SyncMode::Off);
    ASSERT_TRUE(w.append<float>(wal::Delete{1}).ok());
    // The six bytes are the header, which the open writes at once even in Off mode; the record is
    // still in the buffer.
    EXPECT_EQ(read_file(f.log).size(), 6u);
    // Switching to Full writes nothing until the next append.
    w.set_sync_mode(SyncMode::Full);
    EXPECT_EQ(read_file(f.log).size(), 6u);
    w.flush_writer();
    EXPECT_EQ(read_file(f.log), kHeaderBytes + record_of<float>(wal::Delete{1}));
    w.set_sync_mode(SyncMode::Off);
    // Back in Off mode, this record is still buffered when the block ends, so only the drop can
    // bring it to the file.
    ASSERT_TRUE(w.append<float>(wal::Delete{2}).ok());
  }
  // The drop writes the buffer out.
  EXPECT_EQ(recover(f.db).entries, (std::vector<E>{wal::Delete{1}, wal::Delete{2}}));
}

TEST(WalWriter, BatchIsBeginEntriesCommit) {
  WalFiles f;
  Wal w = open_wal(f.db, SyncMode::Normal);
  const std::vector<E> entries{sample_insert<float>(1, 3), wal::Link{1, 2, "x", 1.0f}};
  ASSERT_TRUE(w.append_batch<float>(7, entries).ok());
  // The first argument of append_batch is the transaction id, and it stands in both the begin and
  // the commit record. The reader pairs the two by it.
  EXPECT_EQ(read_file(f.log), kHeaderBytes + record_of<float>(wal::TxBegin{7}) +
                                  record_of<float>(entries[0]) + record_of<float>(entries[1]) +
                                  record_of<float>(wal::TxCommit{7}));
}

TEST(WalWriter, RecordsLargerThanTheBufferRoundTrip) {
  WalFiles f;
  std::vector<E> all;
  {
    Wal w = open_wal(f.db, SyncMode::Off);
    for (uint64_t i = 0; i < 20; ++i) {
      // Every third vector takes 16000 bytes, more than the buffer holds, and small records wait
      // in the buffer before it. They have to reach the file first, or the order read back would
      // differ.
      all.push_back(sample_insert<float>(i, i % 3 == 0 ? 4000 : 5));
      ASSERT_TRUE(w.append<float>(all.back()).ok());
    }
  }
  auto r = recover(f.db);
  EXPECT_EQ(r.entries, all);
  EXPECT_EQ(r.safe_offset, read_file(f.log).size());
}

// The size is checked before anything is written. A record above the limit would read as the end
// of the log, and the records after it would be lost with it.
TEST(WalWriter, RefusesRecordsTheReaderWouldNotAccept) {
  WalFiles f;
  Wal w = open_wal(f.db, SyncMode::Normal);
  // 32 + L bytes: one above the largest body.
  const std::string label(wal_format::kMaxBody - 31, 'a');
  auto r = w.append<float>(wal::Link{1, 2, label, 0.0f});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Serialization);
  EXPECT_NE(r.error().message().find("268435456"), std::string::npos);
  // The first entry is fine and the second too large. Neither that entry nor a begin record may be
  // left in the file.
  auto b = w.append_batch<float>(1, {E{wal::Delete{1}}, E{wal::Link{1, 2, label, 1.0f}}});
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().kind(), ErrorKind::Serialization);
  EXPECT_EQ(read_file(f.log), kHeaderBytes);
  // A refused record does not close the writer, unlike a clear that fails.
  ASSERT_TRUE(w.append<float>(wal::Delete{3}).ok());
  EXPECT_EQ(recover(f.db).entries, std::vector<E>{wal::Delete{3}});
}

TEST(WalWriter, ClearLeavesTheHeaderAlsoOfALegacyLog) {
  WalFiles f;
  write_file(f.log, kLegacy);
  Wal w = open_wal(f.db, SyncMode::Off);
  // Off mode leaves this record in the buffer, so the clear has to deal with buffered bytes as
  // well as with the file. If they were kept, they would turn up before Delete{4} below.
  ASSERT_TRUE(w.append<float>(wal::Delete{9}).ok());
  ASSERT_TRUE(w.clear().ok());
  EXPECT_EQ(read_file(f.log), kHeaderBytes);
  // The clear keeps the mode the log was opened with.
  EXPECT_EQ(w.sync_mode(), SyncMode::Off);
  w.set_sync_mode(SyncMode::Normal);
  ASSERT_TRUE(w.append<float>(wal::Delete{4}).ok());
  EXPECT_EQ(read_file(f.log), kHeaderBytes + record_of<float>(wal::Delete{4}));
}

// A log holding its header alone is not cut back again (no write, no sync), whether
// it was opened so or cleared before; one with a record, even buffered, is.
TEST(WalWriter, ClearOfAnEmptyLogWritesNothing) {
  // What happens before the measured clear, and the calls that clear may make.
  struct Case {
    const char* name;
    bool record_before;  // a record appended (mode Off: still buffered) before the clear
    bool cleared_before;
    size_t writes, syncs;
  };
  const Case cases[] = {
      {"opened empty", false, false, 0, 0},
      {"cleared before", true, true, 0, 0},
      // The buffer written out, then the header of the cut-back log.
      {"a buffered record", true, false, 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WalFiles f;
    FaultFs fs;
    Wal w = open_wal(f.db, SyncMode::Off, fs);
    if (c.record_before) {
      ASSERT_TRUE(w.append<float>(wal::Delete{5}).ok());
    }
    if (c.cleared_before) {
      ASSERT_TRUE(w.clear().ok());
    }
    // Only the clear that follows is measured. Without this, the calls of the open and of an
    // earlier clear would be added to the counts.
    fs.clear_calls();
    ASSERT_TRUE(w.clear().ok());
    EXPECT_EQ(fs.paths_of(FsOp::Write).size(), c.writes);
    EXPECT_EQ(fs.paths_of(FsOp::Fsync).size(), c.syncs);
    EXPECT_EQ(read_file(f.log), kHeaderBytes);
    // The writer goes on where the file ends.
    ASSERT_TRUE(w.append<float>(wal::Delete{6}).ok());
    w.flush_writer();
    EXPECT_EQ(read_file(f.log), kHeaderBytes + record_of<float>(wal::Delete{6}));
  }
}

TEST(WalWriter, ClearOfARemovedLogFailsAndClosesTheWriter) {
  WalFiles f;
  Wal w = open_wal(f.db, SyncMode::Normal);
  // The Wal still has the file open, but clear goes by the path and finds nothing there. It
  // reports ENOENT although this log holds no record and there would be nothing to cut back.
  ASSERT_EQ(::unlink(f.log.c_str()), 0);
  auto c = w.clear();
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().kind(), ErrorKind::Io);
  EXPECT_EQ(std::get<IoError>(c.error().data()).code, ENOENT);
  // After a failed clear the writer stays closed: each later append gives WalClosed and does not
  // repeat the first error.
  auto a = w.append<float>(wal::Delete{1});
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().message(), "WAL 写入器已关闭，无法执行写操作 (WAL writer is closed)");
  // Even a batch without entries is refused, so the closed state is checked before the contents.
  EXPECT_EQ(w.append_batch<float>(1, {}).error().kind(), ErrorKind::WalClosed);
  w.flush_writer();  // does nothing
  EXPECT_FALSE(w.is_open());
}

TEST(WalWriter, SyncModeNames) {
  EXPECT_EQ(parse_sync_mode("full"), SyncMode::Full);
  EXPECT_EQ(parse_sync_mode("normal"), SyncMode::Normal);
  EXPECT_EQ(parse_sync_mode("off"), SyncMode::Off);
  // Names match exactly, in lower case; anything else gives no mode rather than the default one.
  EXPECT_EQ(parse_sync_mode("Full"), std::nullopt);
  EXPECT_EQ(parse_sync_mode(""), std::nullopt);
  EXPECT_STREQ(sync_mode_name(SyncMode::Off), "off");
  EXPECT_EQ(kDefaultSyncMode, SyncMode::Normal);
}

// ---------------------------------------------------------------- reader

TEST(WalReader, NoLogFile) {
  WalFiles f;
  EXPECT_FALSE(Wal::needs_recovery(f.db, default_fs()));
  auto r = recover(f.db);
  EXPECT_TRUE(r.entries.empty());
  EXPECT_EQ(r.safe_offset, 0u);
}

TEST(WalReader, HeaderAloneIsAnEmptyLog) {
  WalFiles f;
  write_file(f.log, kHeaderBytes);
  EXPECT_FALSE(Wal::needs_recovery(f.db, default_fs()));
  auto r = recover(f.db);
  EXPECT_TRUE(r.entries.empty());
  EXPECT_EQ(r.safe_offset, 6u);
  write_file(f.log, "");
  EXPECT_FALSE(Wal::needs_recovery(f.db, default_fs()));
  // Six bytes like a good header, but with version 3: needs_recovery looks at the bytes and not
  // just at the size, so the version error is not passed over.
  write_file(f.log, std::string("ORWL\x03\x00", 6));
  EXPECT_TRUE(Wal::needs_recovery(f.db, default_fs()));
}

// Covers each length from one byte to five. Such a file holds no record, so it is read as empty
// with one warning, not as damaged, and safe offset 0 has the piece of header cut away.
TEST(WalReader, HeaderCutShortIsAnEmptyLogAndIsRewritten) {
  for (size_t n = 1; n < 6; ++n) {
    WalFiles f;
    write_file(f.log, kHeaderBytes.substr(0, n));
    LogCapture cap("warn");
    EXPECT_TRUE(Wal::needs_recovery(f.db, default_fs()));
    auto r = recover(f.db);
    EXPECT_TRUE(r.entries.empty());
    EXPECT_EQ(r.safe_offset, 0u);
    EXPECT_EQ(LogCapture::count(cap.text(), "WARN"), 1) << n;
    // What the engine does next: cut to the safe offset, then open for appending.
    ASSERT_TRUE(Wal::truncate_to(f.db, r.safe_offset, default_fs()).ok());
    { Wal w = open_wal(f.db, SyncMode::Full); }
    EXPECT_EQ(read_file(f.log), kHeaderBytes);
  }
}

TEST(WalReader, HeaderErrors) {
  WalFiles f;
  // Five bytes again, but the fifth is 3 where the current header has 2. That makes it no prefix
  // of a header this code writes, so it is an error and not an empty log.
  write_file(f.log, std::string("ORWL\x03", 5));
  auto cut = Wal::read_entries<float>(f.db, default_fs());
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().kind(), ErrorKind::CorruptedFile);
  EXPECT_EQ(cut.error().text(), "WAL 版本头被截断 (WAL header truncated)");
  write_file(f.log, std::string("ORWL\x03\x00", 6) + record_of<float>(wal::Delete{1}));
  auto ver = Wal::read_entries<float>(f.db, default_fs());
  ASSERT_FALSE(ver.ok());
  // The version found comes first, then the one supported.
  EXPECT_EQ(ver.error(), OrvaneError::unsupported_wal_version(3, 2));
}

// Under four bytes there is not even a whole length field. The file still needs recovery, and the
// safe offset of 0 drops the bytes.
TEST(WalReader, ShortLegacyFilesHoldNothing) {
  for (const char* bytes : {"a", "ab", "abc"}) {
    WalFiles f;
    write_file(f.log, bytes);
    EXPECT_TRUE(Wal::needs_recovery(f.db, default_fs()));
    auto r = recover(f.db);
    EXPECT_TRUE(r.entries.empty());
    EXPECT_EQ(r.safe_offset, 0u);
  }
}

TEST(WalReader, LegacyLogIsReadFromOffsetZero) {
  WalFiles f;
  const std::string bytes = kLegacy + record_of<float>(wal::UpdatePayload{4, "{}"});
  write_file(f.log, bytes);
  auto r = recover(f.db);
  EXPECT_EQ(r.entries,
            (std::vector<E>{wal::Delete{1}, wal::Unlink{2, 3}, wal::UpdatePayload{4, "{}"}}));
  // Offsets count from the start of the file: 20 + 28 + 30 = 78 bytes, with no header in the sum.
  EXPECT_EQ(r.safe_offset, bytes.size());
}

// A log built record by record, with the file offset after each one.
struct LogImage {
  std::string bytes = kHeaderBytes;
  // Absolute offsets, header included: after a lone Delete the first entry is 6 + 20 = 26. Tests
  // compare them with safe_offset as they are, so bytes must grow through add alone.
  std::vector<uint64_t> ends;
  LogImage& add(const E& e) {
    bytes += record_of<float>(e);
    ends.push_back(bytes.size());
    return *this;
  }
};

// One log given as a list of records, and what reading it should yield.
struct FilterCase {
  const char* name;
  std::vector<E> records;
  std::vector<E> expected;
  int safe_after;    // index of the record the safe offset follows; -1: the header
  const char* warn;  // expected WARN text, or nullptr for none
};

const E kA = sample_insert<float>(1, 2);
const E kB = wal::Delete{2};

class WalFilter : public ::testing::TestWithParam<FilterCase> {};

// Inside a transaction, entries count only once the commit with the same id is read. The safe
// offset follows the last record that completed a change or a batch, so cutting there also removes
// an open transaction.
TEST_P(WalFilter, KeepsCommittedChangesOnly) {
  const auto& c = GetParam();
  WalFiles f;
  LogImage img;
  for (const auto& e : c.records) img.add(e);
  write_file(f.log, img.bytes);
  LogCapture cap("warn");
  auto r = recover(f.db);
  EXPECT_EQ(r.entries, c.expected);
  // The 6 is the header: nothing after it was complete.
  EXPECT_EQ(r.safe_offset, c.safe_after < 0 ? 6 : img.ends[c.safe_after]);
  const std::string text = cap.text();
  if (c.warn) {
    EXPECT_EQ(LogCapture::count(text, "WARN"), 1) << text;
    EXPECT_NE(text.find(c.warn), std::string::npos) << text;
    EXPECT_NE(text.find("ruzorira::storage::wal"), std::string::npos) << text;
  } else {
    // The capture takes warnings and above, so these logs have to be read without either.
    EXPECT_EQ(text, "");
  }
}

// An open transaction takes in whatever follows it. In commit_of_another_id the commit of 2 does
// not close 1, so kB is counted with kA: 2 ops. A new begin drops the earlier open one without a
// warning, and a commit with none open is ignored and does not move the safe offset. The warning
// counts its offset from the first record: in the last case it says 20, the length of kB's record,
// while safe_offset is 26.
INSTANTIATE_TEST_SUITE_P(
    Cases, WalFilter,
    ::testing::Values(
        FilterCase{"committed_then_single",
                   {wal::TxBegin{5}, kA, wal::TxCommit{5}, kB},
                   {kA, kB},
                   3,
                   nullptr},
        FilterCase{"uncommitted",
                   {wal::TxBegin{5}, kA},
                   {},
                   -1,
                   "丢弃了一个不完整事务 (1 个操作)，缺少 TxCommit (Discarded partial transaction, "
                   "1 ops, missing TxCommit)。WAL 截断至偏移 0"},
        FilterCase{"begin_discards_earlier_open",
                   {wal::TxBegin{1}, kA, wal::TxBegin{2}, kB, wal::TxCommit{2}},
                   {kB},
                   4,
                   nullptr},
        FilterCase{"commit_of_another_id",
                   {wal::TxBegin{1}, kA, wal::TxCommit{2}, kB},
                   {},
                   -1,
                   "(Discarded partial transaction, 2 ops, missing TxCommit)"},
        FilterCase{"stray_commit", {kA, wal::TxCommit{3}}, {kA}, 0, nullptr},
        FilterCase{"stray_commit_after_batch",
                   {wal::TxBegin{1}, kA, wal::TxCommit{1}, wal::TxCommit{1}},
                   {kA},
                   2,
                   nullptr},
        FilterCase{"open_without_entries", {kA, wal::TxBegin{4}}, {kA}, 0, nullptr},
        FilterCase{"warn_offset_counts_from_first_record",
                   {kB, wal::TxBegin{4}, kA},
                   {kB},
                   0,
                   "WAL 截断至偏移 20"}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(WalReader, HalfRecordAtTheEndIsDropped) {
  WalFiles f;
  LogImage img;
  img.add(wal::TxBegin{5}).add(kA).add(wal::TxCommit{5}).add(kB);
  const std::string tail = record_of<float>(sample_insert<float>(3, 4));
  // Half a record is what a crash during a write leaves, so it is dropped without a log line, even
  // at trace level.
  write_file(f.log, img.bytes + tail.substr(0, tail.size() / 2));
  LogCapture cap("trace");
  auto r = recover(f.db);
  EXPECT_EQ(r.entries, (std::vector<E>{kA, kB}));
  EXPECT_EQ(r.safe_offset, img.ends[3]);
  EXPECT_EQ(cap.text(), "");
}

TEST(WalReader, WrongChecksumStopsAtThatRecord) {
  WalFiles f;
  LogImage img;
  img.add(kA).add(kB).add(wal::Delete{3}).add(wal::Delete{4});
  std::string bytes = img.bytes;
  // The body stays whole and only the stored checksum is wrong. The record after it is good but
  // must not be returned, since reading stops at the first mismatch.
  bytes[img.ends[2] - 1] ^= 0x40;  // last CRC byte of the third record
  write_file(f.log, bytes);
  LogCapture cap("warn");
  auto r = recover(f.db);
  EXPECT_EQ(r.entries, (std::vector<E>{kA, kB}));
  EXPECT_EQ(r.safe_offset, img.ends[1]);
  const std::string text = cap.text();
  EXPECT_EQ(LogCapture::count(text, "ERROR"), 1);
  // The log line counts records from 0, so the third one is number 2.
  EXPECT_TRUE(std::regex_search(
      text, std::regex("WAL CRC 校验不匹配 \\(CRC mismatch\\)，第 2 条记录: 存储=0x[0-9a-f]{8}, "
                       "计算=0x[0-9a-f]{8}。停止恢复 \\(Stopping recovery\\)")))
      << text;
}

// The CRC of an empty body is 0. With a stored 0 the record passes the checksum and fails in the
// decoder, which finds no variant index; with a stored 1 the checksum already stops it. Either way
// the good record behind it is not read.
TEST(WalReader, ZeroLengthRecord) {
  for (bool good_crc : {true, false}) {
    WalFiles f;
    LogImage img;
    img.add(kB);
    std::string rec("\0\0\0\0", 4);
    rec += good_crc ? std::string("\0\0\0\0", 4) : std::string("\1\0\0\0", 4);
    write_file(f.log, img.bytes + rec + record_of<float>(kA));
    LogCapture cap("warn");
    auto r = recover(f.db);
    EXPECT_EQ(r.entries, std::vector<E>{kB});
    const std::string text = cap.text();
    EXPECT_EQ(LogCapture::count(text, "ERROR"), 1);
    const char* want = good_crc
                           ? "WAL 反序列化错误 (Deserialize error)，第 1 条记录: "
                           : "WAL CRC 校验不匹配 (CRC mismatch)，第 1 条记录: 存储=0x00000001, "
                             "计算=0x00000000。";
    EXPECT_NE(text.find(want), std::string::npos) << text;
  }
}

TEST(WalReader, LengthLimit) {
  WalFiles f;
  LogImage img;
  img.add(kA);
  // The first length is allowed, but only 64 bytes follow, so the record is torn. The other two
  // are above the limit. The reader treats all three alike: it stops before the record and logs
  // nothing.
  for (uint32_t len :
       {uint32_t(wal_format::kMaxBody), uint32_t(wal_format::kMaxBody + 1), uint32_t(0xFFFFFFFF)}) {
    std::string bytes = img.bytes;
    // Lowest byte first, as the frame stores its length.
    for (int i = 0; i < 4; ++i) bytes += static_cast<char>(len >> (8 * i));
    bytes += std::string(64, 'x');
    write_file(f.log, bytes);
    LogCapture cap("trace");
    auto r = recover(f.db);
    EXPECT_EQ(r.entries, std::vector<E>{kA});
    EXPECT_EQ(r.safe_offset, img.ends[0]);
    EXPECT_EQ(cap.text(), "");
  }
}

TEST(WalReader, ReadErrorOnALengthFieldFails) {
  WalFiles f;
  LogImage img;
  img.add(kA);
  write_file(f.log, img.bytes);
  FaultFs fs;
  // A failed read must not pass for the end of the log: the caller would get a safe offset that is
  // too low, and cutting there would destroy good records.
  fs.fail_nth(FsOp::Read, 2, EIO);  // the header read, then the first buffer fill
  auto r = Wal::read_entries<float>(f.db, fs);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Io);
}

// ------------------------------------------------- truncation and corruption

// A log of single records and batches, written by the writer, with the units
// (a single change or a whole batch) and the file offset where each one ends.
struct UnitLog {
  std::string bytes;
  std::vector<std::vector<E>> units;
  // Offsets in the file, one for each unit: the places where a cut loses nothing that came before.
  std::vector<uint64_t> unit_ends;
  std::vector<uint64_t> unit_first_record;  // index of each unit's first record
};

// with_large adds a batch whose vector takes 10000 bytes, more than the writer's buffer. The
// flipped-byte test leaves it out, as it reads the whole log again for each byte.
UnitLog make_unit_log(bool with_large) {
  WalFiles f;
  UnitLog out;
  Wal w = open_wal(f.db, SyncMode::Normal);
  uint64_t id = 0;
  uint64_t records = 0;
  // EXPECT and not ASSERT, because the function around it returns a value.
  auto single = [&](const E& e) {
    EXPECT_TRUE(w.append<float>(e).ok());
    out.unit_first_record.push_back(records);
    records += 1;
    out.units.push_back({e});
  };
  auto batch = [&](std::vector<E> es) {
    EXPECT_TRUE(w.append_batch<float>(++id, es).ok());
    out.unit_first_record.push_back(records);
    // The 2 stands for the begin and commit records around the entries.
    records += es.size() + 2;
    // Moved last, after the append and the count have used es.
    out.units.push_back(std::move(es));
  };
  single(sample_insert<float>(1, 3));
  batch({sample_insert<float>(2, 2), wal::Link{2, 1, "k", 0.25f}});
  single(wal::UnlinkLabel{1, 2, "x"});
  batch({wal::Delete{9}});
  if (with_large) batch({sample_insert<float>(3, 2500), wal::UpdatePayload{3, "{\"z\":1}"}});
  single(wal::Unlink{1, 2});
  // An empty batch is still a begin and a commit: it yields no change but moves the safe offset.
  batch({});
  single(wal::Delete{1});
  // Normal mode has written everything by now, so the file is complete with w still open.
  out.bytes = read_file(f.log);
  // Each unit ends where the next one's first record starts.
  const auto starts = testing::frame_starts(out.bytes, 6);
  for (size_t u = 0; u < out.units.size(); ++u) {
    // After the last unit, next equals the number of records, which is past the end of starts, so
    // that unit ends where the file does. Without the large batch the units begin at records 0, 1,
    // 5, 6, 9, 10 and 12 of 13.
    const uint64_t next = u + 1 < out.units.size() ? out.unit_first_record[u + 1] : records;
    out.unit_ends.push_back(next < starts.size() ? starts[next] : out.bytes.size());
  }
  return out;
}

// Units wholly before `limit` bytes, flattened, and where the last of them ends.
std::pair<std::vector<E>, uint64_t> expected_before(const UnitLog& log, uint64_t limit) {
  std::vector<E> out;
  // With fewer than six bytes the header itself is cut, and recovery goes back to 0.
  uint64_t end = limit >= 6 ? 6 : 0;
  // A unit that ends exactly at the limit is whole and counts. A batch that lacks even the last
  // byte of its commit does not.
  for (size_t u = 0; u < log.units.size() && log.unit_ends[u] <= limit; ++u) {
    out.insert(out.end(), log.units[u].begin(), log.units[u].end());
    end = log.unit_ends[u];
  }
  return {out, end};
}

// Overwrites one byte in place (cheaper than rewriting the file for every case).
void poke(const std::string& path, size_t pos, char byte) {
  // Opened without O_TRUNC, so the other bytes stay. pos has to lie inside the file, or the write
  // would make it longer.
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, &byte, 1, static_cast<off_t>(pos)), 1);
  ::close(fd);
}

TEST(WalRecovery, TruncationAtEveryOffset) {
  const UnitLog log = make_unit_log(true);
  WalFiles f;
  write_file(f.log, log.bytes);
  // Cuts inside a batch do log a warning; the capture takes only errors, of which there must be
  // none.
  LogCapture cap("error");
  // Cut from the end backwards, so each case is one truncation of the same file.
  for (size_t cut = log.bytes.size() + 1; cut-- > 0;) {
    ASSERT_EQ(::truncate(f.log.c_str(), static_cast<off_t>(cut)), 0);
    // An empty file and a header alone are the two states with nothing to recover.
    EXPECT_EQ(Wal::needs_recovery(f.db, default_fs()), cut != 0 && cut != 6) << cut;
    auto r = Wal::read_entries<float>(f.db, default_fs());
    ASSERT_TRUE(r.ok()) << cut << ": " << r.error().message();
    const auto [entries, end] = expected_before(log, cut);
    ASSERT_EQ(r->entries, entries) << cut;
    ASSERT_EQ(r->safe_offset, end) << cut;
  }
  // A cut never looks like damage.
  EXPECT_EQ(cap.text(), "");
}

// Damages each byte after the header in turn. The reader must give back the units before the
// damaged record and nothing behind it, whether the byte is in a length, a body or a checksum.
TEST(WalRecovery, FlippedByteInRecordKeepsTheRecordsBeforeIt) {
  const UnitLog log = make_unit_log(false);
  const auto starts = testing::frame_starts(log.bytes, 6);
  WalFiles f;
  write_file(f.log, log.bytes);
  LogCapture cap("error");
  size_t seen = 0;  // the capture's text before this case
  for (size_t pos = 6; pos < log.bytes.size(); ++pos) {
    // Finds the record that holds pos: the last one starting at or before it.
    size_t rec = 0;
    while (rec + 1 < starts.size() && starts[rec + 1] <= pos) ++rec;
    poke(f.log, pos, static_cast<char>(log.bytes[pos] ^ 0x5a));
    auto r = Wal::read_entries<float>(f.db, default_fs());
    // Put back before the checks, so each case has just one damaged byte.
    poke(f.log, pos, log.bytes[pos]);
    ASSERT_TRUE(r.ok()) << pos;
    // The limit is where the damaged record starts, so a batch with damage in its third record
    // loses its intact first two as well.
    const auto [entries, end] = expected_before(log, starts[rec]);
    ASSERT_EQ(r->entries, entries) << pos;
    ASSERT_EQ(r->safe_offset, end) << pos;
    const std::string all = cap.text();
    // The capture goes on growing through the loop; only the part added by this case is looked at.
    const std::string text = all.substr(seen);
    seen = all.size();
    const std::string names = "，第 " + std::to_string(rec) + " 条记录: ";
    // The first four bytes are the length. With 0x5a flipped in, a length of 12 becomes 86: that
    // may still fit in the file and fail the checksum, or run past its end and be dropped
    // silently. So a log line is required only from the body on.
    if (pos >= starts[rec] + 4) {
      // Body or checksum: the checksum catches it and the line names the record.
      EXPECT_EQ(LogCapture::count(text, "ERROR"), 1) << pos;
      EXPECT_NE(text.find("(CRC mismatch)" + names), std::string::npos) << pos << text;
    } else if (!text.empty()) {
      // A damaged length reads as a torn record or a mismatch, of this record.
      EXPECT_NE(text.find(names), std::string::npos) << pos << text;
    }
  }
}

// ----------------------------------------------------------- fault injection

struct Fault {
  FsOp op;
  // Counted from the moment the fault is set, not from the opening of the log: 1 is the step's own
  // first call.
  int nth = 1;
  size_t partial = 0;  // for writes: bytes still written before the failure
};

enum class Op { Single, Large, Batch, LargeBatch, Clear };
// Closed is kept apart from Io: the call was refused because an earlier failure had closed the
// writer.
enum class Want { Ok, Io, Closed };

// One call on the log, with the faults set for it alone and the result it should have.
struct Step {
  Op op;
  Want want = Want::Ok;
  std::vector<Fault> faults = {};
};

struct FaultCase {
  const char* name;
  SyncMode mode;
  std::vector<Step> steps;
};

class WalFaults : public ::testing::TestWithParam<FaultCase> {};

// Runs the steps on one log, noting the changes that were acknowledged, then reads the log back. A
// failed append or batch has to leave no trace, even if part of it had reached the file.
TEST_P(WalFaults, AcknowledgedRecordsAndNothingElseSurvive) {
  const auto& c = GetParam();
  WalFiles f;
  FaultFs fs;
  std::vector<E> acked;  // every acknowledged change since the last clear
  uint64_t id = 0;
  {
    // No fault is set yet, so the open itself always succeeds.
    Wal w = open_wal(f.db, c.mode, fs);
    for (size_t s = 0; s < c.steps.size(); ++s) {
      const Step& st = c.steps[s];
      for (const Fault& ft : st.faults) {
        if (ft.op == FsOp::Write && ft.partial > 0)
          fs.fail_nth_write_after(ft.nth, ft.partial, EIO);
        else
          fs.fail_nth(ft.op, ft.nth, EIO);
      }
      std::vector<E> change;
      Result<void> r;
      switch (st.op) {
        case Op::Single:
        case Op::Large:
          // The id grows with each insert, failed ones too, so a change that should be gone cannot
          // be taken for a later one.
          change = {sample_insert<float>(++id, st.op == Op::Large ? 3000 : 6)};
          r = w.append<float>(change[0]);
          break;
        case Op::Batch:
        case Op::LargeBatch:
          for (int i = 0; i < 3; ++i)
            change.push_back(sample_insert<float>(++id, st.op == Op::LargeBatch ? 2500 : 6));
          r = w.append_batch<float>(id, change);
          break;
        case Op::Clear:
          r = w.clear();
          break;
      }
      // A fault that was not reached must not hit the next step.
      fs.clear_faults();
      // Anything but WalClosed counts as Io here; the message printed below tells which error it
      // was.
      const Want got = r.ok()                                     ? Want::Ok
                       : r.error().kind() == ErrorKind::WalClosed ? Want::Closed
                                                                  : Want::Io;
      ASSERT_EQ(got, st.want) << "step " << s << (r.ok() ? "" : ": " + r.error().message());
      // A failed step adds nothing to acked. A failed clear leaves acked as it was, so the cases
      // with one follow it with a clear that succeeds.
      if (!r.ok()) continue;
      if (st.op == Op::Clear) acked.clear();
      acked.insert(acked.end(), change.begin(), change.end());
    }
  }
  // The Wal is dropped by now, which matters in Off mode: its last records are written only then.
  auto r = recover(f.db);
  EXPECT_EQ(r.entries.size(), acked.size());
  EXPECT_EQ(r.entries, acked);
  // The safe offset has to be the file's end as well: bytes left over from a failed write would be
  // invisible in the entries but sit in the way of later records.
  EXPECT_EQ(r.safe_offset, read_file(f.log).size());
}

const Step kOk{Op::Single};
const Step kOkBatch{Op::Batch};
// Has no fault of its own: the refusal comes from the state an earlier step left.
const Step kClosed{Op::Single, Want::Closed};
const Step kClear{Op::Clear};

// After a failed write or sync the writer cuts the file back to the end of the acknowledged
// records and carries on. If the cut or its sync fails too, the end of the file is unknown, so the
// writer closes until a clear succeeds. In Normal mode appends make no Fdatasync, so that fault
// hits the sync after the cut. In Off mode the failing write also carries records acknowledged
// earlier, and those must survive.
INSTANTIATE_TEST_SUITE_P(
    Cases, WalFaults,
    ::testing::Values(
        FaultCase{"write_fails",
                  SyncMode::Normal,
                  {kOk, {Op::Single, Want::Io, {{FsOp::Write}}}, kOk, kOkBatch}},
        FaultCase{"write_fails_part_way",
                  SyncMode::Normal,
                  {kOk, {Op::Single, Want::Io, {{FsOp::Write, 1, 7}}}, kOk, kOk}},
        FaultCase{"batch_write_fails_part_way",
                  SyncMode::Normal,
                  {kOk, {Op::LargeBatch, Want::Io, {{FsOp::Write, 3, 100}}}, kOk, kOkBatch}},
        FaultCase{"large_record_direct_write_fails",
                  SyncMode::Full,
                  {kOk, {Op::Large, Want::Io, {{FsOp::Write, 2, 4096}}}, kOk, {Op::Large}}},
        FaultCase{"fdatasync_fails",
                  SyncMode::Full,
                  {kOk, {Op::Single, Want::Io, {{FsOp::Fdatasync}}}, kOk, kOkBatch}},
        FaultCase{"batch_fdatasync_fails",
                  SyncMode::Full,
                  {kOkBatch, {Op::Batch, Want::Io, {{FsOp::Fdatasync}}}, kOk}},
        FaultCase{"cut_back_fails_closes_until_clear",
                  SyncMode::Full,
                  {kOk,
                   {Op::Single, Want::Io, {{FsOp::Fdatasync}, {FsOp::Truncate}}},
                   kClosed,
                   {Op::Batch, Want::Closed},
                   kClear,
                   kOk}},
        FaultCase{"cut_back_sync_fails_closes_until_clear",
                  SyncMode::Normal,
                  {kOk,
                   {Op::Single, Want::Io, {{FsOp::Write}, {FsOp::Fdatasync}}},
                   kClosed,
                   kClear,
                   kOkBatch}},
        FaultCase{"off_buffer_write_fails_keeps_acknowledged",
                  SyncMode::Off,
                  {kOk, kOk, kOkBatch, {Op::Large, Want::Io, {{FsOp::Write, 1, 5}}}, kOk, kOk}},
        FaultCase{
            "off_cut_back_fails",
            SyncMode::Off,
            {kOk, {Op::Large, Want::Io, {{FsOp::Write}, {FsOp::Truncate}}}, kClosed, kClear, kOk}},
        FaultCase{"clear_open_fails",
                  SyncMode::Normal,
                  {kOk, {Op::Clear, Want::Io, {{FsOp::Open}}}, kClosed, kClear, kOk}},
        FaultCase{"clear_write_fails",
                  SyncMode::Normal,
                  {kOk, {Op::Clear, Want::Io, {{FsOp::Write, 1}}}, kClosed, kClear, kOkBatch}},
        FaultCase{"clear_fsync_fails",
                  SyncMode::Full,
                  {kOk, {Op::Clear, Want::Io, {{FsOp::Fsync}}}, kClosed, kClear, kOk}}),
    [](const auto& i) { return std::string(i.param.name); });

}  // namespace wal_test
}  // namespace
}  // namespace ruzorira
