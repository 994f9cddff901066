/*
 * Checks that a table of fixed-width records is reordered in place, so that record k ends up
 * holding what record order[k] held. The orders cover different cycle shapes, each tried at
 * several record widths against an untouched copy. An order that is not a permutation must throw
 * and leave the table as it was.
 */
#include "base/permute.h"

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"

namespace ruzorira {
namespace {
namespace permute_test {

// Records of `width` bytes, record r filled with bytes derived from r.
std::vector<uint8_t> table(size_t n, size_t width) {
  std::vector<uint8_t> t(n * width);
  for (size_t r = 0; r < n; ++r) {
    // The byte wraps modulo 256, but 31 is odd, so any 256 records in a row start with different
    // bytes.
    for (size_t b = 0; b < width; ++b) t[r * width + b] = static_cast<uint8_t>(r * 31 + b * 7);
  }
  return t;
}

std::vector<uint32_t> iota(size_t n) {
  std::vector<uint32_t> v(n);
  std::iota(v.begin(), v.end(), 0u);
  return v;
}

struct Case {
  std::string name;
  std::vector<uint32_t> order;
};

std::vector<Case> orders() {
  std::vector<Case> out;
  out.push_back({"empty", {}});
  out.push_back({"one", {0}});
  out.push_back({"identity", iota(9)});
  auto reversed = iota(10);
  std::reverse(reversed.begin(), reversed.end());
  out.push_back({"reversed (swaps and a fixed point)", reversed});
  auto rotated = iota(7);
  // Gives 1, 2, 3, 4, 5, 6, 0: following the order from any record visits all seven.
  std::rotate(rotated.begin(), rotated.begin() + 1, rotated.end());
  out.push_back({"one cycle through all", rotated});
  // Holds a swap (0, 1), a cycle of three (2, 3, 4), a fixed record 5 and a cycle of four (6, 9,
  // 8, 7).
  out.push_back({"cycles of several lengths", {1, 0, 3, 4, 2, 5, 9, 6, 7, 8}});
  auto shuffled = iota(1000);
  // The fixed seed repeats the same order on each run, so a failure can be reproduced.
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937_64(5));
  out.push_back({"shuffled", shuffled});
  return out;
}

TEST(PermuteRecordsTest, RecordKHoldsWhatRecordOrderKHeld) {
  for (const Case& c : orders()) {
    for (size_t width : {1u, 3u, 16u}) {
      const size_t n = c.order.size();
      const auto before = table(n, width);
      auto t = before;
      permute_records(t.data(), width, c.order);
      for (size_t k = 0; k < n; ++k) {
        ASSERT_TRUE(std::equal(t.begin() + k * width, t.begin() + (k + 1) * width,
                               before.begin() + c.order[k] * width))
            << c.name << ", width " << width << ", record " << k;
      }
    }
  }
}

TEST(PermuteRecordsTest, AnOrderThatIsNoPermutationMovesNothing) {
  const std::vector<std::vector<uint32_t>> bad = {
      {0, 1, 1, 3},  // repeated, so record 2 would be lost
      {0, 1, 2, 4},  // out of range
  };
  for (size_t i = 0; i < bad.size(); ++i) {
    auto t = table(4, 5);
    const auto before = t;
    EXPECT_THROW(permute_records(t.data(), 5, bad[i]), InvariantViolation) << i;
    // The check has to come before the first move: the valid entries at the front must not have
    // been applied when the bad one is found.
    EXPECT_EQ(t, before) << i;
  }
}

}  // namespace permute_test
}  // namespace
}  // namespace ruzorira
