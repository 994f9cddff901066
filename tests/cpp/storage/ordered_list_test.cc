#include "storage/ordered_list.h"

#include <algorithm>
#include <random>

#include <gtest/gtest.h>

namespace ruzorira {
namespace {
namespace ordered_list_test {

// Against a plain vector, across the switch to a position map and compactions.
TEST(OrderedList, MatchesAPlainListUnderChurn) {
  std::mt19937_64 rng(7);
  OrderedList<uint64_t> l;
  std::vector<uint64_t> ref;
  for (int step = 0; step < 5000; ++step) {
    const uint64_t k = 1 + rng() % 64;
    if (rng() % 2) {
      const bool fresh = std::find(ref.begin(), ref.end(), k) == ref.end();
      EXPECT_EQ(l.push_back(k), fresh);
      if (fresh) ref.push_back(k);
    } else {
      const auto it = std::find(ref.begin(), ref.end(), k);
      EXPECT_EQ(l.erase(k), it != ref.end());
      if (it != ref.end()) ref.erase(it);
    }
    ASSERT_EQ(l.to_vector(), ref);
    ASSERT_EQ(l.size(), ref.size());
  }
  const OrderedList<uint64_t> copy = l;
  EXPECT_EQ(copy.to_vector(), ref);
  EXPECT_THROW(l.push_back(0), InvariantViolation);
}

}  // namespace ordered_list_test
}  // namespace
}  // namespace ruzorira
