#include "base/heap.h"

#include <atomic>
#include <cstdint>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.h"

namespace ruzorira {
namespace {
namespace heap_test {

// The first trims of a process started together, as the first searches of several
// threads do: under a sanitizer's allocator they once crashed in the C library.
TEST(ReleaseFreeHeap, ConcurrentFirstCallsAreSafe) {
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      ready.fetch_add(1);
      while (ready.load() < 8) {
      }
      for (int i = 0; i < 20; ++i) release_free_heap();
    });
  }
  for (auto& th : threads) th.join();
  SUCCEED();
}

// Sizes around the point where blocks are mapped on their own (1 MiB), and zero.
class UnsetArraySizes : public ::testing::TestWithParam<size_t> {};

TEST_P(UnsetArraySizes, HoldsWhatIsWrittenAndReleasesEitherWay) {
  const size_t n = GetParam();
  for (const bool later : {false, true}) {
    SCOPED_TRACE(later);
    UnsetArray<uint64_t> a(n);
    ASSERT_EQ(a.size(), n);
    if (n == 0) {
      EXPECT_EQ(a.data(), nullptr);
    } else {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(a.data()) % 16, 0u);
    }
    for (size_t i = 0; i < n; ++i) a[i] = i * 0x9E3779B97F4A7C15ull;
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(a[i], i * 0x9E3779B97F4A7C15ull);
    if (later) {
      a.release_later();
      EXPECT_EQ(a.data(), nullptr);
      EXPECT_EQ(a.size(), 0u);
      a.release_later();  // a second time does nothing
    }
  }
  wait_for_released_files();
}

INSTANTIATE_TEST_SUITE_P(Heap, UnsetArraySizes,
                         ::testing::Values(size_t{0}, size_t{1}, size_t{1000},
                                           (size_t{1} << 17) - 1, size_t{1} << 17,
                                           (size_t{1} << 17) + 1, (size_t{3} << 20) + 7));

TEST(UnsetArray, MovesHandTheBlockOnAndLeaveTheSourceEmpty) {
  for (const size_t n : {size_t{100}, size_t{1} << 18}) {
    SCOPED_TRACE(n);
    UnsetArray<uint32_t> a(n);
    for (size_t i = 0; i < n; ++i) a[i] = static_cast<uint32_t>(i ^ 0x5555);
    const uint32_t* block = a.data();
    UnsetArray<uint32_t> b(std::move(a));
    EXPECT_EQ(a.data(), nullptr);  // NOLINT(bugprone-use-after-move): moved-from state
    EXPECT_EQ(a.size(), 0u);
    EXPECT_EQ(b.data(), block);
    UnsetArray<uint32_t> c(3);
    c = std::move(b);              // c's own block is released
    EXPECT_EQ(b.data(), nullptr);  // NOLINT(bugprone-use-after-move)
    ASSERT_EQ(c.size(), n);
    EXPECT_EQ(c.data(), block);
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(c[i], static_cast<uint32_t>(i ^ 0x5555));
    c.release_later();
    EXPECT_EQ(c.data(), nullptr);
  }
  wait_for_released_files();
}

TEST(UnsetArray, RefusedSizesThrow) {
  EXPECT_THROW(UnsetArray<uint64_t>(SIZE_MAX / 4), std::bad_alloc);  // bytes overflow
}

}  // namespace heap_test
}  // namespace
}  // namespace ruzorira
