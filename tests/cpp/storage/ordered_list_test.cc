#include "storage/ordered_list.h"

#include <algorithm>
#include <random>
#include <utility>
#include <vector>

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

// A list long enough for its position map to be filled in hash order (a loader's
// label lists): every key is found at its place, and removals keep the order.
TEST(OrderedList, LongListFromDistinctKeepsPositions) {
  using Pair = std::pair<uint64_t, uint64_t>;
  std::vector<Pair> pairs;
  for (uint64_t i = 1; i <= 100000; ++i) pairs.emplace_back(i, i * 3 + 1);
  OrderedList<Pair> l = OrderedList<Pair>::from_distinct(pairs);
  // Before its first change (no position map yet) a lookup still finds every key.
  EXPECT_TRUE(l.contains(pairs[77777]));
  EXPECT_FALSE(l.contains({1, 1}));
  EXPECT_EQ(OrderedList<Pair>(l).to_vector(), pairs);
  EXPECT_FALSE(l.push_back(pairs[4242]));
  for (size_t i = 0; i < pairs.size(); i += 2) ASSERT_TRUE(l.erase(pairs[i])) << i;
  std::vector<Pair> rest;
  for (size_t i = 1; i < pairs.size(); i += 2) rest.push_back(pairs[i]);
  EXPECT_EQ(l.to_vector(), rest);
  EXPECT_TRUE(l.push_back(pairs[0]));
  EXPECT_FALSE(l.contains(pairs[2]));
}

}  // namespace ordered_list_test
}  // namespace
}  // namespace ruzorira
