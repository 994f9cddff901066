/*
 * Checks that copying a node record shares no storage with its source, and that the tag of each
 * log entry equals its place in the variant.
 */
#include "document/node.h"

#include <gtest/gtest.h>

#include "durability/wal_entry.h"
#include "vector/vector.h"

namespace ruzorira {
namespace {
namespace node_test {

// Checked at compile time for f16, as the entries below use float.
static_assert(wal::detail::tags_fixed<f16>());

TEST(Records, CopiesAreDeep) {
  NodeView<float> a{7, {1.0f, 2.0f}, Json{{"k", Json::array({1})}}, {Edge{2, "", 0.5f}}};
  NodeView<float> b = a;
  // Vector, payload and edges are each changed in the copy, since any of them could be shared.
  b.vector[0] = 9.0f;
  b.payload["k"].push_back(2);
  b.edges[0].label = "x";
  EXPECT_EQ(a.vector[0], 1.0f);
  EXPECT_EQ(a.payload["k"].size(), 1u);
  EXPECT_EQ(a.edges[0].label, "");
}

TEST(Records, WalTagsFollowTheVariantOrder) {
  const WalEntry<float> entries[] = {
      wal::TxBegin{0},
      wal::TxCommit{0},
      wal::Insert<float>{1, {1.0f}, "{}"},
      wal::Link{1, 2, "l", 1.0f},
      wal::Delete{1},
      wal::Unlink{1, 2},
      wal::UpdatePayload{1, "null"},
      wal::UpdateVector<float>{1, {2.0f}},
      wal::UnlinkLabel{1, 2, "l"},
  };
  for (size_t i = 0; i < std::size(entries); ++i)
    EXPECT_EQ(static_cast<size_t>(wal_tag(entries[i])), i);
  // Ties the last position to a named tag, not just to a number.
  EXPECT_EQ(wal_tag(entries[8]), WalTag::UnlinkLabel);
}

}  // namespace node_test
}  // namespace
}  // namespace ruzorira
