#include "storage/vec_pool.h"

#include <fcntl.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/fault_fs.h"
#include "testing/temp_dir.h"

namespace ruzorira {
namespace {
namespace vec_pool_test {

template <class T>
T elem(int i) {
  if constexpr (std::is_same_v<T, f16>) {
    return f32_to_f16(static_cast<float>(i));
  } else {
    return static_cast<T>(i);
  }
}

// The vector of slot s: dim elements s*10 + 1, s*10 + 2, ...
template <class T>
std::vector<T> vec_of(int s, uint64_t dim, int salt = 0) {
  std::vector<T> v;
  for (uint64_t j = 0; j < dim; ++j) v.push_back(elem<T>(s * 10 + static_cast<int>(j) + 1 + salt));
  return v;
}

template <class T>
std::string bytes_of(const std::vector<T>& v) {
  return std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(T));
}

std::string read_file(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::string& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// A vector file of `count` slots.
template <class T>
std::string vector_file(const testing::TempDir& dir, int count, uint64_t dim) {
  std::string bytes;
  for (int s = 0; s < count; ++s) bytes += bytes_of(vec_of<T>(s, dim));
  const std::string p = dir.file("db.vec");
  write_file(p, bytes);
  return p;
}

template <class T>
bool same(std::optional<std::span<const T>> got, const std::vector<T>& want) {
  return got && bytes_of(std::vector<T>(got->begin(), got->end())) == bytes_of(want);
}

template <class T>
class VecPoolTyped : public ::testing::Test {};
using ElementTypes = ::testing::Types<float, f16, uint64_t>;
TYPED_TEST_SUITE(VecPoolTyped, ElementTypes);

TYPED_TEST(VecPoolTyped, InMemoryPool) {
  using T = TypeParam;
  VecPool<T> pool(3);
  EXPECT_EQ(pool.append(vec_of<T>(0, 3)), 0u);
  EXPECT_EQ(pool.append(vec_of<T>(1, 3)), 1u);
  EXPECT_EQ(pool.slot_count(), 2u);
  EXPECT_TRUE(same(pool.get(1), vec_of<T>(1, 3)));
  EXPECT_FALSE(pool.get(2));
  EXPECT_FALSE(pool.get(~0ull));
  pool.update(0, vec_of<T>(7, 3));
  EXPECT_TRUE(same(pool.get(0), vec_of<T>(7, 3)));
  EXPECT_FALSE(pool.base_dirty());
  EXPECT_FALSE(pool.has_map());
}

// Each step of a mapped pool's life, with the flags it must leave behind.
TYPED_TEST(VecPoolTyped, StateTable) {
  using T = TypeParam;
  constexpr uint64_t dim = 5;
  testing::TempDir dir;
  const std::string path = vector_file<T>(dir, 4, dim);
  const std::string file_before = read_file(path);
  VecPool<T> pool(dim);
  ASSERT_TRUE(pool.attach_file(default_fs(), path, 4).ok());
  EXPECT_EQ(pool.path(), path);

  // What every slot should hold after each step.
  std::vector<std::vector<T>> want;
  for (int s = 0; s < 4; ++s) want.push_back(vec_of<T>(s, dim));

  struct Step {
    const char* what;
    std::function<void()> run;
    bool merged_valid, base_dirty;
  };
  const std::vector<Step> steps = {
      {"attached", [] {}, false, false},
      {"rebuild", [&] { pool.rebuild_merged_cache(); }, true, false},
      {"append",
       [&] {
         want.push_back(vec_of<T>(4, dim));
         EXPECT_EQ(pool.append(want.back()), 4u);
       },
       false, false},
      {"rebuild", [&] { pool.rebuild_merged_cache(); }, true, false},
      {"update delta slot",
       [&] {
         want[4] = vec_of<T>(4, dim, 50);
         pool.update(4, want[4]);
       },
       false, false},
      {"rebuild", [&] { pool.rebuild_merged_cache(); }, true, false},
      {"update mapped slot",
       [&] {
         want[1] = vec_of<T>(1, dim, 70);
         pool.update(1, want[1]);
       },
       false, true},
      {"rebuild", [&] { pool.rebuild_merged_cache(); }, true, true},
      {"zero mapped slot",
       [&] {
         want[2] = std::vector<T>(dim, VectorType<T>::zero());
         pool.zero_slot(2);
       },
       false, true},
      {"zero delta slot",
       [&] {
         want[4] = std::vector<T>(dim, VectorType<T>::zero());
         pool.zero_slot(4);
       },
       false, true},
      {"rebuild", [&] { pool.rebuild_merged_cache(); }, true, true},
  };
  for (const auto& step : steps) {
    step.run();
    SCOPED_TRACE(step.what);
    EXPECT_EQ(pool.merged_valid(), step.merged_valid);
    EXPECT_EQ(pool.base_dirty(), step.base_dirty);
    ASSERT_EQ(pool.slot_count(), want.size());
    for (size_t s = 0; s < want.size(); ++s) EXPECT_TRUE(same(pool.get(s), want[s])) << s;
    if (pool.merged_valid()) {
      std::string all;
      for (const auto& v : want) all += bytes_of(v);
      const auto m = pool.merged();
      EXPECT_EQ(bytes_of(std::vector<T>(m.begin(), m.end())), all);
    } else {
      EXPECT_THROW((void)pool.merged(), InvariantViolation);
    }
  }
  // Mapped slots are served from the map, later ones from the delta.
  const auto* map_start =
      static_cast<const unsigned char*>(static_cast<const void*>(pool.mapped().data()));
  const auto* slot3 = reinterpret_cast<const unsigned char*>(pool.get(3)->data());
  EXPECT_EQ(slot3, map_start + 3 * dim * sizeof(T));
  EXPECT_EQ(pool.get(4)->data(), pool.delta().data());
  // Copy-on-write: the file never changed.
  EXPECT_EQ(read_file(path), file_before);
}

TYPED_TEST(VecPoolTyped, AttachEmptiesTheDeltaAndInMemoryKeepsEveryVector) {
  using T = TypeParam;
  testing::TempDir dir;
  const std::string path = vector_file<T>(dir, 2, 3);
  VecPool<T> pool(3);
  pool.append(vec_of<T>(9, 3));
  pool.rebuild_merged_cache();
  ASSERT_TRUE(pool.attach_file(default_fs(), path, 2).ok());
  EXPECT_EQ(pool.slot_count(), 2u);
  EXPECT_TRUE(pool.delta().empty());
  EXPECT_FALSE(pool.merged_valid());
  pool.append(vec_of<T>(2, 3));
  pool.update(0, vec_of<T>(0, 3, 5));
  pool.advise_random();
  pool.make_in_memory();
  EXPECT_FALSE(pool.has_map());
  EXPECT_FALSE(pool.path());
  EXPECT_EQ(pool.base_count(), 0u);
  EXPECT_FALSE(pool.base_dirty());
  EXPECT_EQ(pool.slot_count(), 3u);
  EXPECT_TRUE(same(pool.get(0), vec_of<T>(0, 3, 5)));
  EXPECT_TRUE(same(pool.get(2), vec_of<T>(2, 3)));
  pool.detach();
  EXPECT_EQ(pool.slot_count(), 0u);
}

TEST(VecPool, AttachRefusesShortOrMissingFiles) {
  testing::TempDir dir;
  const std::string path = vector_file<float>(dir, 3, 4);  // 48 bytes
  VecPool<float> pool(4);
  pool.append(std::vector<float>{1, 2, 3, 4});

  auto r = pool.attach_file(default_fs(), path, 4);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::CorruptedFile);
  EXPECT_EQ(r.error().text(),
            "向量文件大小不匹配 (Vec file size mismatch): 文件 48 字节, 预期最少 64 字节");
  // A refused attach leaves the pool as it was.
  EXPECT_EQ(pool.slot_count(), 1u);
  EXPECT_FALSE(pool.has_map());

  r = pool.attach_file(default_fs(), path, 1ull << 62);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "向量元素数量溢出 (Vector element count overflow)");

  r = pool.attach_file(default_fs(), dir.file("missing.vec"), 1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Io);

  // Also through attach(): a map shorter than the slots it must serve.
  auto m = PrivateMap::map_file(default_fs(), path, 48);
  ASSERT_TRUE(m.ok());
  r = pool.attach(std::move(*m), 4, path);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::CorruptedFile);

  // A longer file is fine: only what the slots need is mapped.
  ASSERT_TRUE(pool.attach_file(default_fs(), path, 2).ok());
  EXPECT_EQ(pool.mapped().size(), 8u);
}

TEST(VecPool, ZeroLengthFileMeansNoMap) {
  testing::TempDir dir;
  const std::string path = dir.file("empty.vec");
  write_file(path, "");
  testing::FaultFs fs;
  VecPool<float> pool(4);
  ASSERT_TRUE(pool.attach_file(fs, path, 0).ok());
  EXPECT_FALSE(pool.has_map());
  EXPECT_TRUE(fs.paths_of(testing::FsOp::Map).empty());
  auto r = pool.attach_file(fs, path, 2);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(),
            "向量文件大小不匹配 (Vec file size mismatch): 文件 0 字节, 预期最少 32 字节");
}

TEST(VecPool, MapsThroughTheFileSystemAndReportsItsFailures) {
  testing::TempDir dir;
  const std::string path = vector_file<float>(dir, 2, 4);
  testing::FaultFs fs;
  VecPool<float> pool(4);
  fs.fail_nth(testing::FsOp::Map, 1, ENOMEM);
  auto r = pool.attach_file(fs, path, 2);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Io);
  EXPECT_FALSE(pool.has_map());
  ASSERT_TRUE(pool.attach_file(fs, path, 2).ok());
  EXPECT_EQ(fs.paths_of(testing::FsOp::Map), (std::vector<std::string>{path, path}));
  EXPECT_TRUE(same(pool.get(1), vec_of<float>(1, 4)));
}

// A rewrite copies the slots this process never wrote from the file (read into a
// buffer, patched, written in large pieces) and writes the others from memory: the
// file must hold exactly what the pool serves, whatever the pattern of written slots
// (word edges, runs, the first and last slot).
class VecPoolRewrite : public ::testing::TestWithParam<bool> {};

TEST_P(VecPoolRewrite, FileHoldsWhatThePoolServes) {
  constexpr uint64_t dim = 3;
  constexpr int count = 300;
  testing::TempDir dir;
  const std::string path = vector_file<float>(dir, count, dim);
  testing::FaultFs fault;
  FileSystem& fs = GetParam() ? static_cast<FileSystem&>(fault) : default_fs();
  VecPool<float> pool(dim);
  ASSERT_TRUE(pool.attach_file(fs, path, count).ok());
  const auto expected = [&] {
    std::string all;
    for (uint64_t s = 0; s < pool.slot_count(); ++s) {
      const auto v = pool.get(s);
      all += bytes_of(std::vector<float>(v->begin(), v->end()));
    }
    return all;
  };
  // No slot written: everything is copied from the file.
  pool.mark_base_dirty();
  ASSERT_TRUE(pool.flush_rewrite(fs, path).ok());
  EXPECT_EQ(read_file(path), expected());
  for (int s : {0, 63, 64, 65, 127, 128, 200, 299}) pool.update(s, vec_of<float>(s, dim, 1000));
  for (int s = 130; s < 140; ++s) pool.zero_slot(s);
  pool.append(vec_of<float>(count, dim, 7));
  const std::string want = expected();
  ASSERT_TRUE(pool.flush_rewrite(fs, path).ok());
  EXPECT_EQ(read_file(path), want);
  EXPECT_EQ(expected(), want);
  EXPECT_FALSE(pool.base_dirty());
  // Every slot written: nothing is copied.
  for (int s = 0; s <= count; ++s) pool.update(s, vec_of<float>(s, dim, 3));
  const std::string all_new = expected();
  ASSERT_TRUE(pool.flush_rewrite(fs, path).ok());
  EXPECT_EQ(read_file(path), all_new);
}

INSTANTIATE_TEST_SUITE_P(FileSystems, VecPoolRewrite, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "fault_fs" : "posix"; });

// Kilobytes of `addr`'s mapping that the kernel maps with 2 MiB pages (FilePmdMapped
// in /proc/self/smaps), after reading a byte of every page.
uint64_t pmd_mapped_kb(const void* addr, size_t len) {
  const auto* p = static_cast<const volatile unsigned char*>(addr);
  unsigned sum = 0;
  for (size_t i = 0; i < len; i += 4096) sum += p[i];
  (void)sum;
  std::ifstream smaps("/proc/self/smaps");
  const auto at = reinterpret_cast<uintptr_t>(addr);
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    uintptr_t lo = 0, hi = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx ", &lo, &hi) == 2 && line.find(':') > line.find(' ')) {
      inside = lo <= at && at < hi;
    } else if (inside && line.rfind("FilePmdMapped:", 0) == 0) {
      return std::strtoull(line.c_str() + 14, nullptr, 10);
    }
  }
  return 0;
}

// A rewritten vector file is cached the way a file written in large pieces is: where
// the kernel maps such a file with 2 MiB pages, the pool's map of the rewritten file
// gets them too. (Copied inside the kernel, the new file was cached in 4 KiB pages,
// and every search of a later open paid for that in TLB misses.)
TEST(VecPool, RewrittenFileIsMappedInHugePagesWhereTheKernelOffersThem) {
  constexpr uint64_t dim = 128;
  constexpr int count = 24 * 1024;  // 12 MiB
  testing::TempDir dir;
  // The control: one large write at offset 0, mapped as the pool maps its file.
  std::string control(size_t{count} * dim * sizeof(float), '\x5a');
  const std::string control_path = dir.file("control.vec");
  {
    auto fd = default_fs().open(control_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_TRUE(fd.ok());
    ASSERT_TRUE(default_fs().pwrite(*fd, control.data(), control.size(), 0).ok());
    ASSERT_TRUE(default_fs().close(*fd).ok());
  }
  auto map = PrivateMap::map_file(default_fs(), control_path, control.size());
  ASSERT_TRUE(map.ok());
  map->advise_huge_pages();
  if (pmd_mapped_kb(map->data(), map->size()) == 0) {
    GTEST_SKIP() << "this kernel or file system maps no file with 2 MiB pages";
  }
  // The pool's file written in small pieces (cached in small pages), then rewritten.
  const std::string path = vector_file<float>(dir, count, dim);
  VecPool<float> pool(dim);
  ASSERT_TRUE(pool.attach_file(default_fs(), path, count).ok());
  pool.update(5, vec_of<float>(5, dim, 1));
  ASSERT_TRUE(pool.flush_rewrite(default_fs(), path).ok());
  const std::span<const unsigned char> bytes = pool.mapped_bytes();
  ASSERT_EQ(bytes.size(), size_t{count} * dim * sizeof(float));
  EXPECT_GT(pmd_mapped_kb(bytes.data(), bytes.size()), 0u);
  EXPECT_TRUE(same(pool.get(5), vec_of<float>(5, dim, 1)));
  EXPECT_TRUE(same(pool.get(count - 1), vec_of<float>(count - 1, dim)));
}

TEST(VecPool, BrokenInvariantsThrow) {
  VecPool<float> pool(2);
  pool.append(std::vector<float>{1, 2});
  EXPECT_THROW(pool.update(0, std::vector<float>{1}), InvariantViolation);
  EXPECT_THROW(pool.update(1, std::vector<float>{1, 2}), InvariantViolation);
  EXPECT_THROW(pool.zero_slot(1), InvariantViolation);
  EXPECT_THROW(pool.append(std::vector<float>{1, 2, 3}), InvariantViolation);
  EXPECT_THROW((void)pool.merged(), InvariantViolation);
  EXPECT_EQ(pool.slot_count(), 1u);
}

TEST(VecPool, SpareRoomAndReservation) {
  VecPool<float> pool(4);
  EXPECT_EQ(pool.spare_room(), 0u);
  ASSERT_TRUE(pool.try_reserve_nodes(10).ok());
  EXPECT_GE(pool.spare_room(), 10u);
  ASSERT_TRUE(pool.try_reserve_nodes(0).ok());

  auto r = pool.try_reserve_nodes(1ull << 63);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::CapacityAllocationFailed);
  EXPECT_EQ(r.error().text(), "向量容量计算溢出");

  r = pool.try_reserve_nodes(1ull << 60);  // 2^62 elements: beyond any vector
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text().rfind("向量增量层预留失败: ", 0), 0u);
}

// A map whose start is not aligned for the element type cannot come from the OS; the
// pool refuses to hand out views of it but still copies it correctly.
TEST(VecPool, MisalignedMapIsABrokenInvariant) {
  const size_t page = 4096;
  void* region =
      ::mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(region, MAP_FAILED);
  auto* bytes = static_cast<unsigned char*>(region);
  const std::vector<float> v = {1.5f, -2.0f, 3.25f};
  std::memcpy(bytes + 1, v.data(), sizeof(float) * 3);
  VecPool<float> pool(3);
  {
    // Owned by a file system whose unmap is a no-op; the region is released below.
    struct NoUnmapFs : FileSystem {
      IoResult<int> open(const std::string&, int, mode_t) override { return -1; }
      IoResult<void> close(int) override { return {}; }
      IoResult<size_t> pread(int, void*, size_t, uint64_t) override { return size_t{0}; }
      IoResult<void> pwrite(int, const void*, size_t, uint64_t) override { return {}; }
      IoResult<void> write(int, const void*, size_t) override { return {}; }
      IoResult<void> fsync(int) override { return {}; }
      IoResult<void> fdatasync(int) override { return {}; }
      IoResult<void> ftruncate(int, uint64_t) override { return {}; }
      IoResult<uint64_t> file_size(int) override { return uint64_t{0}; }
      IoResult<void> rename(const std::string&, const std::string&) override { return {}; }
      IoResult<void> remove(const std::string&) override { return {}; }
      IoResult<bool> exists(const std::string&) override { return false; }
      IoResult<std::optional<std::string>> read_link(const std::string&) override {
        return std::optional<std::string>();
      }
      IoResult<void> mkdir_all(const std::string&) override { return {}; }
      IoResult<void> lock_exclusive(int) override { return {}; }
      IoResult<void*> map_private(int, size_t) override { return nullptr; }
      void unmap(void*, size_t) override {}
    };
    static NoUnmapFs fs;
    ASSERT_TRUE(pool.attach(PrivateMap(fs, bytes + 1, 12), 1, "x.vec").ok());
    try {
      (void)pool.get(0);
      FAIL() << "misaligned map accepted";
    } catch (const InvariantViolation& e) {
      EXPECT_STREQ(e.what(), "mmap 对齐异常，这不应该发生在正常的 OS 页映射中");
    }
    EXPECT_THROW((void)pool.mapped(), InvariantViolation);
    EXPECT_EQ(pool.mapped_bytes().size(), 12u);
    pool.rebuild_merged_cache();
    const auto m = pool.merged();
    EXPECT_EQ(std::vector<float>(m.begin(), m.end()), v);
    pool.detach();
  }
  ::munmap(region, 2 * page);
}

}  // namespace vec_pool_test
}  // namespace
}  // namespace ruzorira
