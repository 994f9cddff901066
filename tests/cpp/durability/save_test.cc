// The save sequence and the loaders together: worked examples, round trips for every
// element type, torn saves, element-type records and unreadable files.

#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "durability/data_format.h"
#include "durability/data_test_util.h"
#include "durability/marker.h"
#include "testing/fault_fs.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace ruzorira::testing {
namespace {
namespace save_test {

namespace ff = file_format;

// A fresh directory for the store's files, and a store with the log of what went in.
template <class T>
class StoreFileTest : public ::testing::Test {
 protected:
  explicit StoreFileTest(uint64_t dim) : store(dim) {}

  TempDir dir;
  std::string p = dir.file("db");
  ff::DataPaths paths{p};
  FileSystem& fs = default_fs();
  MemTable<T> store;
  Log<T> log;

  // Nodes 1..n with a chain of edges, through the log.
  MemTable<T>& filled(uint64_t n) {
    fill(store, log, 1, n);
    return store;
  }
  Result<void> save(MemTable<T>& t, bool rom = false) { return ff::save(t, p, rom, fs); }
};

template <class T>
class SaveTest : public StoreFileTest<T> {
 protected:
  static constexpr uint64_t kDim = 8;
  static constexpr uint64_t S = sizeof(T);
  SaveTest() : StoreFileTest<T>(kDim) {}

  uint64_t generation() { return *ff::read_marker_generation(this->fs, this->paths.marker); }
};

using Types = ::testing::Types<float, f16, uint64_t>;
TYPED_TEST_SUITE(SaveTest, Types);

TYPED_TEST(SaveTest, FullRewriteThenAppendThenRewriteAfterUpdate) {
  using T = TypeParam;
  const uint64_t row = this->kDim * this->S;
  LogCapture cap("ruzorira::storage::vec_pool=debug");
  MemTable<T>& t = this->filled(3);
  ASSERT_TRUE(this->save(t).ok());
  EXPECT_EQ(size_of(this->paths.vec), 3 * row);
  EXPECT_TRUE(t.vectors().has_map());
  EXPECT_EQ(t.vectors().base_count(), 3u);
  EXPECT_TRUE(t.vectors().delta().empty());
  EXPECT_NE(cap.text().find("[VecPool] 全量重写 (full rewrite): 3 向量"), std::string::npos);

  fill(t, this->log, 4, 2);
  ASSERT_TRUE(this->save(t).ok());
  EXPECT_EQ(size_of(this->paths.vec), 5 * row);
  EXPECT_EQ(t.vectors().base_count(), 5u);
  EXPECT_NE(cap.text().find("[VecPool] 追加写入 (appended): +2 向量, 累计 5 向量"),
            std::string::npos);

  const auto v = seeded_vec<T>(this->kDim, 99);
  ASSERT_TRUE(t.update_vector(2, v).ok());
  ASSERT_TRUE(this->save(t).ok());
  EXPECT_EQ(LogCapture::count(cap.text(), "全量重写"), 2);
  const std::string file = read_bytes(this->paths.vec);
  const uint64_t s = *t.slot_of(2);
  EXPECT_EQ(0, std::memcmp(file.data() + s * row, v.data(), row));

  MemTable<T> back = load_ok<T>(this->fs, this->p);
  expect_same_content(t, back, "reopen");
  EXPECT_EQ(back.vectors().base_count(), 5u);
  EXPECT_TRUE(back.vectors().delta().empty());
}

TYPED_TEST(SaveTest, SaveWithoutChangesWritesNoVectorsAndRaisesGeneration) {
  using T = TypeParam;
  MemTable<T>& t = this->filled(4);
  ASSERT_TRUE(this->save(t).ok());
  EXPECT_EQ(this->generation(), 1u);
  FaultFs faults(default_fs());
  ASSERT_TRUE(ff::save(t, this->p, false, faults).ok());
  for (const auto& c : faults.calls()) {
    if (c.op == FsOp::Write || c.op == FsOp::Open) {
      EXPECT_EQ(c.path.find(this->paths.vec + ".tmp"), std::string::npos);
    }
    if (c.op == FsOp::Truncate) ADD_FAILURE() << "vector file touched";
  }
  EXPECT_EQ(this->generation(), 2u);
}

TYPED_TEST(SaveTest, EmptyStoreIsA66ByteFileWithoutVectorFile) {
  using T = TypeParam;
  MemTable<T>& t = this->filled(2);
  ASSERT_TRUE(this->save(t).ok());
  ASSERT_TRUE(exists(this->paths.vec));
  // Deleting keeps the slots; a fresh store has none.
  MemTable<T> empty(this->kDim);
  ASSERT_TRUE(this->save(empty).ok());
  EXPECT_FALSE(exists(this->paths.vec));
  EXPECT_EQ(size_of(this->p), 66u);
  auto m = ff::decode_flush_marker(span_of(read_bytes(this->paths.marker)));
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->vec_len, 0u);
  EXPECT_EQ(m->main_len, 66u);
  MemTable<T> back = load_ok<T>(this->fs, this->p);
  EXPECT_EQ(back.slot_count(), 0u);
  EXPECT_EQ(back.dim(), this->kDim);
}

TYPED_TEST(SaveTest, DeletedNodeKeepsItsSlotAndAZeroVector) {
  using T = TypeParam;
  MemTable<T>& t = this->filled(3);
  ASSERT_TRUE(t.remove(2).ok());
  ASSERT_TRUE(this->save(t).ok());
  const uint64_t row = this->kDim * this->S;
  EXPECT_EQ(size_of(this->paths.vec), 3 * row);
  const std::string file = read_bytes(this->paths.vec);
  EXPECT_EQ(file.substr(row, row), std::string(row, '\0'));
  MemTable<T> back = load_ok<T>(this->fs, this->p);
  EXPECT_EQ(back.slot_to_id(), (HugePageVector<uint64_t>{1, 0, 3}));
  EXPECT_EQ(back.free_slots(), (std::vector<uint64_t>{1}));
  EXPECT_EQ(back.fast_labels()[0], ~uint64_t{0});
  EXPECT_EQ(back.fast_labels()[1], 0u);
  expect_same_content(t, back, "reopen");
  // A node inserted after the open reuses the free slot.
  ASSERT_TRUE(back.insert_with_id(9, seeded_vec<T>(this->kDim, 9), js("{}")).ok());
  EXPECT_EQ(*back.slot_of(9), 1u);
}

TYPED_TEST(SaveTest, RomModeKeepsVectorsInlineAndRemovesVectorFiles) {
  using T = TypeParam;
  MemTable<T>& t = this->filled(5);
  ASSERT_TRUE(this->save(t).ok());
  ASSERT_TRUE(t.vectors().has_map());
  ASSERT_TRUE(this->save(t, /*rom=*/true).ok());
  EXPECT_FALSE(t.vectors().has_map());
  EXPECT_FALSE(exists(this->paths.vec));
  EXPECT_FALSE(exists(this->paths.marker));
  MemTable<T> back = load_ok<T>(this->fs, this->p);
  expect_same_content(t, back, "rom reopen");
  // A later Mmap save numbers its marker from 1 again.
  ASSERT_TRUE(this->save(back).ok());
  EXPECT_EQ(this->generation(), 1u);
}

TYPED_TEST(SaveTest, TornSaveMapsTheVectorFileAndNextSaveRewritesIt) {
  using T = TypeParam;
  MemTable<T>& t = this->filled(6);
  ASSERT_TRUE(this->save(t).ok());
  this->log.ops.clear();
  this->log.run(t, insert_op<T>(7, this->kDim));
  ASSERT_TRUE(this->save(t).ok());
  // Lose the marker: the pair can no longer be trusted.
  std::filesystem::remove(this->paths.marker);
  LogCapture cap("ruzorira::storage::file_format=warn");
  MemTable<T> back = load_ok<T>(this->fs, this->p);
  EXPECT_NE(cap.text().find("跨文件撕裂 (Cross-file tear detected)"), std::string::npos);
  EXPECT_TRUE(back.vectors().base_dirty());
  this->log.replay(back);
  expect_same_content(t, back, "after replay");
  // The next save rewrites the whole file; a reopen without any log has every vector.
  ASSERT_TRUE(this->save(back).ok());
  MemTable<T> again = load_ok<T>(this->fs, this->p);
  expect_same_content(t, again, "after the next save");
}

// A save writes and syncs the vector file for all its slots before it replaces the
// main file, so a vector file shorter than the slots is damage, not a torn save: the
// open is refused instead of reading the vectors as zeros.
TYPED_TEST(SaveTest, ShortVectorFileIsRefused) {
  using T = TypeParam;
  MemTable<T>& t = this->filled(3);
  ASSERT_TRUE(this->save(t).ok());
  const uint64_t one = this->kDim * this->S;
  std::filesystem::resize_file(this->paths.vec, one);
  LogCapture cap("ruzorira::storage::file_format=warn");
  auto r = ff::load<T>(this->fs, this->p, {});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(cap.text().find("跨文件撕裂"), std::string::npos);
  EXPECT_EQ(r.error().kind(), ErrorKind::CorruptedFile);
  EXPECT_EQ(
      r.error().text(),
      fmt::format("向量文件过短 (Vector file too short): {} 为 {} 字节，主文件的 3 个槽位需要 "
                  "{} 字节 ({} bytes, the main file's 3 slots need {})",
                  this->paths.vec, one, 3 * one, one, 3 * one));
  EXPECT_EQ(std::filesystem::file_size(this->paths.vec), one);
}

TYPED_TEST(SaveTest, AppendAfterFailedAppendLandsAtTheSlotOffset) {
  using T = TypeParam;
  MemTable<T>& t = this->filled(3);
  ASSERT_TRUE(this->save(t).ok());
  fill(t, this->log, 4, 2);
  {
    // The append's data reaches the file but its fsync fails.
    FaultFs faults(default_fs());
    faults.fail_nth_on(FsOp::Fsync, this->paths.vec, 1, EIO);
    EXPECT_FALSE(ff::save(t, this->p, false, faults).ok());
  }
  EXPECT_EQ(t.vectors().base_count(), 3u);
  fill(t, this->log, 6, 1);
  ASSERT_TRUE(this->save(t).ok());
  EXPECT_EQ(size_of(this->paths.vec), 6 * this->kDim * this->S);
  MemTable<T> back = load_ok<T>(this->fs, this->p);
  expect_same_content(t, back, "reopen");
}

// Another process removes the mapped vector file: each kind of save (append, nothing
// to write, the main file kept as it was, full rewrite) writes every vector again from
// the map, so the store reopens with all of them.
TYPED_TEST(SaveTest, VectorFileRemovedWhileMappedIsWrittenAgain) {
  using T = TypeParam;
  enum class Change { NewNodes, Nothing, NothingStamped, UpdatedVector };
  for (Change change :
       {Change::NewNodes, Change::Nothing, Change::NothingStamped, Change::UpdatedVector}) {
    SCOPED_TRACE(static_cast<int>(change));
    TempDir dir;
    const std::string p = dir.file("db");
    const ff::DataPaths paths(p);
    MemTable<T> t(this->kDim);
    Log<T> log;
    fill(t, log, 1, 3);
    ASSERT_TRUE(ff::save(t, p, false, this->fs).ok());
    std::optional<ff::MainFileStamp> stamp;
    if (change == Change::NothingStamped) stamp = ff::stamp_main_file(t, p, this->fs);
    if (change == Change::NewNodes) fill(t, log, 4, 2);
    if (change == Change::UpdatedVector) {
      ASSERT_TRUE(t.update_vector(2, seeded_vec<T>(this->kDim, 60)).ok());
    }
    std::filesystem::remove(paths.vec);
    ASSERT_TRUE(ff::save(t, p, false, this->fs, stamp).ok());
    EXPECT_EQ(size_of(paths.vec), t.slot_count() * this->kDim * this->S);
    expect_same_content(t, load_ok<T>(this->fs, p), "reopen");
  }
}

// Another process cuts the mapped vector file short: the vectors past its new end are
// gone from the map too, so the save fails rather than record zeros or a short file,
// and leaves the files as they were.
TYPED_TEST(SaveTest, VectorFileCutShortWhileMappedFailsTheSave) {
  using T = TypeParam;
  const uint64_t row = this->kDim * this->S;
  for (bool add : {true, false}) {
    SCOPED_TRACE(add);
    TempDir dir;
    const std::string p = dir.file("db");
    const ff::DataPaths paths(p);
    MemTable<T> t(this->kDim);
    Log<T> log;
    fill(t, log, 1, 3);
    ASSERT_TRUE(ff::save(t, p, false, this->fs).ok());
    const auto stamp = ff::stamp_main_file(t, p, this->fs);
    if (add) fill(t, log, 4, 2);
    const uint64_t main_len = size_of(p), marker_len = size_of(paths.marker);
    std::filesystem::resize_file(paths.vec, row);
    auto r = ff::save(t, p, false, this->fs, stamp);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::CorruptedFile);
    EXPECT_EQ(r.error().text(),
              fmt::format("向量文件在打开期间被截短 (Vector file cut short while open): {} 为 {} "
                          "字节，已映射的 3 个槽位需要 {} 字节 ({} bytes, the 3 mapped slots "
                          "need {})",
                          paths.vec, row, 3 * row, row, 3 * row));
    EXPECT_EQ(size_of(paths.vec), row);
    EXPECT_EQ(size_of(p), main_len);
    EXPECT_EQ(size_of(paths.marker), marker_len);
    EXPECT_EQ(*ff::read_marker_generation(this->fs, paths.marker), 1u);
  }
}

TYPED_TEST(SaveTest, FailedRewriteKeepsTheOldMapping) {
  using T = TypeParam;
  MemTable<T>& t = this->filled(3);
  ASSERT_TRUE(this->save(t).ok());
  ASSERT_TRUE(t.update_vector(1, seeded_vec<T>(this->kDim, 50)).ok());
  for (FsOp op : {FsOp::Rename, FsOp::Map}) {
    FaultFs faults(default_fs());
    faults.fail_nth(op, 1, EIO);
    auto r = ff::save(t, this->p, false, faults);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::Io);
    // Still consistent: every slot readable, the update still pending.
    EXPECT_TRUE(t.vectors().has_map());
    EXPECT_EQ(t.vectors().base_count(), 3u);
    EXPECT_TRUE(t.vectors().base_dirty());
    const auto want = seeded_vec<T>(this->kDim, 50);
    EXPECT_TRUE(same_vector(*t.get_vector(1), std::span<const T>(want)));
  }
  ASSERT_TRUE(this->save(t).ok());
  expect_same_content(t, load_ok<T>(this->fs, this->p), "reopen");
}

TYPED_TEST(SaveTest, ElementTypeIsRecordedAndAMismatchRefused) {
  using T = TypeParam;
  MemTable<T>& t = this->filled(2);
  ASSERT_TRUE(this->save(t).ok());
  const std::string mine = VectorType<T>::kName;
  EXPECT_EQ(read_bytes(this->paths.dtype), std::string("ORDT\x01", 5) + mine);
  auto wrong = [&]<class U>() {
    auto r = ff::load<U>(this->fs, this->p, {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::CorruptedFile);
    EXPECT_EQ(r.error().text(), "元素类型不匹配 (Element type mismatch): 数据库为 " + mine +
                                    "，打开时为 " + VectorType<U>::kName);
  };
  if constexpr (!std::is_same_v<T, float>) wrong.template operator()<float>();
  if constexpr (!std::is_same_v<T, f16>) wrong.template operator()<f16>();
  // A record that is not one is refused too.
  write_bytes(this->paths.dtype, "ORDT\x02" + mine);
  auto bad = ff::load<T>(this->fs, this->p, {});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(),
            OrvaneError::corrupted_file("元素类型文件无效 (Invalid element type file)"));
  // Stores saved before the record existed open with their own type; under another one
  // the vector file's length gives the type away.
  std::filesystem::remove(this->paths.dtype);
  EXPECT_TRUE(load_ok<T>(this->fs, this->p).contains(1));
  if constexpr (!std::is_same_v<T, float>) wrong.template operator()<float>();
  if constexpr (!std::is_same_v<T, f16>) wrong.template operator()<f16>();
  if constexpr (!std::is_same_v<T, uint64_t>) wrong.template operator()<uint64_t>();
}

class LoadTest : public StoreFileTest<float> {
 protected:
  LoadTest() : StoreFileTest<float>(4) {}
};

TEST_F(LoadTest, NoMainFileMeansNoStoreButAnUnreadableOneIsAnIoError) {
  auto none = ff::load<float>(default_fs(), p, {});
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  // A directory in the way cannot be read as a main file.
  std::filesystem::create_directory(dir.file("db2"));
  auto r = ff::load<float>(default_fs(), dir.file("db2"), {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Io);
  // Any open failure other than "does not exist" is reported the same way.
  FaultFs faults(default_fs());
  faults.fail_nth(FsOp::Open, 1, EACCES);
  auto denied = ff::load<float>(faults, p, {});
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.error().kind(), ErrorKind::Io);
}

TEST_F(LoadTest, FailedReadOfTheMainFileIsAnIoError) {
  MemTable<float>& t = filled(3);
  ASSERT_TRUE(save(t).ok());
  FaultFs probe(default_fs());
  ASSERT_TRUE(load_ok<float>(probe, p).contains(1));
  int reads = 0;
  for (const std::string& path : probe.paths_of(FsOp::Read)) reads += path == p;
  // The header and the signature count are read before the mapping is.
  ASSERT_EQ(reads, 2);
  for (int nth = 1; nth <= reads; ++nth) {
    SCOPED_TRACE(nth);
    FaultFs faults(default_fs());
    faults.fail_nth_on(FsOp::Read, p, nth, EIO);
    auto r = ff::load<float>(faults, p, {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::Io);
  }
}

TEST_F(LoadTest, HeaderDimensionWinsAndVectorFileGoneWithSlotsFails) {
  MemTable<float>& t = filled(3);
  ASSERT_TRUE(save(t).ok());
  EXPECT_EQ(load_ok<float>(default_fs(), p).dim(), 4u);
  std::filesystem::remove(p + ".vec");
  auto r = ff::load<float>(default_fs(), p, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "向量文件缺失 (Vector file missing): " + p +
                                  ".vec，主文件记录了 3 个槽位 (the main file holds 3 slots)");
}

TEST_F(LoadTest, LongerVectorFileIsMappedOnlyForTheSlots) {
  MemTable<float>& t = filled(3);
  ASSERT_TRUE(save(t).ok());
  write_bytes(p + ".vec", read_bytes(p + ".vec") + std::string(100, 'x'));
  ASSERT_TRUE(ff::write_flush_marker(default_fs(), paths).ok());
  MemTable<float> back = load_ok<float>(default_fs(), p);
  EXPECT_EQ(back.vectors().base_count(), 3u);
  EXPECT_FALSE(back.vectors().base_dirty());
  expect_same_content(t, back, "reopen");
}

TEST_F(LoadTest, MarkerMatchingAShorterVectorFileIsASizeMismatch) {
  MemTable<float>& t = filled(3);
  ASSERT_TRUE(save(t).ok());
  std::filesystem::resize_file(p + ".vec", 20);
  ASSERT_TRUE(ff::write_flush_marker(default_fs(), paths).ok());
  auto r = ff::load<float>(default_fs(), p, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(),
            "向量文件大小不匹配 (Vec file size mismatch): 文件 20 字节, 预期最少 48 字节");
}

}  // namespace save_test
}  // namespace
}  // namespace ruzorira::testing
