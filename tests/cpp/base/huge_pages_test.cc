/*
 * Exercises an allocator for large arrays, by direct calls and through a vector that grows past
 * kHugePageBytes. Blocks must be 64-byte aligned and keep what is written, and outside the address
 * sanitizer those of kHugePageBytes or more must start on a multiple of that size. Sizes that
 * cannot be served must throw std::bad_alloc.
 */
#include "base/huge_pages.h"

#include <cstdint>
#include <new>
#include <vector>

#include <gtest/gtest.h>

namespace ruzorira {
namespace {
namespace huge_pages_test {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kHeapOnly = true;
#else
constexpr bool kHeapOnly = false;
#endif

uintptr_t address(const void* p) { return reinterpret_cast<uintptr_t>(p); }

TEST(HugePageAllocatorTest, BlocksAreAlignedAndHoldWhatIsWritten) {
  HugePageAllocator<uint64_t> alloc;
  // The element count that fills exactly kHugePageBytes, so the sizes below fall one under, on and
  // one over the threshold.
  const size_t mib2 = kHugePageBytes / sizeof(uint64_t);
  for (const size_t n :
       {size_t{0}, size_t{1}, size_t{7}, size_t{513}, mib2 - 1, mib2, mib2 + 1, 3 * mib2 + 5}) {
    SCOPED_TRACE(n);
    uint64_t* p = alloc.allocate(n);
    // Holds for n = 0 too: an empty request still gets a pointer that goes back through
    // deallocate.
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(address(p) % 64, 0u);
    if (!kHeapOnly && n >= mib2) {
      EXPECT_EQ(address(p) % kHugePageBytes, 0u);
    }
    for (size_t i = 0; i < n; ++i) p[i] = i * 0x9E3779B97F4A7C15ull;
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(p[i], i * 0x9E3779B97F4A7C15ull);
    alloc.deallocate(p, n);
  }
}

TEST(HugePageAllocatorTest, VectorGrowsAcrossTheHugePageSizeKeepingItsElements) {
  std::vector<uint32_t, HugePageAllocator<uint32_t>> v;
  const size_t n = 3 * kHugePageBytes / sizeof(uint32_t) + 11;
  for (size_t i = 0; i < n; ++i) v.push_back(static_cast<uint32_t>(i * 2654435761u));
  for (size_t i = 0; i < n; ++i) ASSERT_EQ(v[i], static_cast<uint32_t>(i * 2654435761u));
  v.resize(10);
  v.shrink_to_fit();
  EXPECT_EQ(v[9], static_cast<uint32_t>(9 * 2654435761u));
}

TEST(HugePageAllocatorTest, RefusedSizesThrowBadAlloc) {
  HugePageAllocator<uint64_t> alloc;
  EXPECT_THROW((void)alloc.allocate(SIZE_MAX / 4), std::bad_alloc);  // bytes overflow
  // The sanitizer's heap reports a size beyond its limit instead of throwing.
  if (!kHeapOnly) {
    // 2^58 elements of 8 bytes are 2^61 bytes, which fits a 64-bit size_t, so the overflow case
    // above does not cover this refusal.
    EXPECT_THROW((void)alloc.allocate(size_t{1} << 58), std::bad_alloc);
  }
}

}  // namespace huge_pages_test
}  // namespace
}  // namespace ruzorira
