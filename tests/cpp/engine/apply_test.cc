// The applier's live lists with the index upkeep after the list: the store keeps every
// inserted vector, and an index present at the start takes each new node.

#include "engine/apply.h"

#include <gtest/gtest.h>

#include "storage/memtable_test_util.h"

namespace ruzorira {
namespace {
namespace apply_test {

using testing::build_index;
using testing::js;
using testing::seeded_vec;

TEST(ApplyRecords, LiveListKeepsItsVectorsForTheStoreAndTheIndex) {
  constexpr uint64_t kDim = 8;
  for (const bool indexed : {false, true}) {
    SCOPED_TRACE(indexed ? "with an index" : "without an index");
    MemTable<float> t(kDim);
    for (uint64_t id = 1; id <= 8; ++id) {
      ASSERT_TRUE(t.insert_with_id(id, seeded_vec<float>(kDim, id), js("{}")).ok());
    }
    if (indexed) {
      ASSERT_TRUE(t.install_zevuza(build_index(t)));
    }
    // One insert: under a quarter of the index, so it is added rather than rebuilt.
    const std::vector<float> v = seeded_vec<float>(kDim, 9);
    std::vector<WalEntry<float>> records{wal::Insert<float>{9, v, "{}"}};
    std::vector<Json> values{js("{}")};
    apply_records<float>(t, records, values, IndexUpkeep::AfterList);

    const auto got = t.get_vector(9);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(std::vector<float>(got->begin(), got->end()), v);
    if (indexed) {
      ASSERT_NE(t.zevuza(), nullptr);
      EXPECT_EQ(t.zevuza()->num_nodes(), 9u);
      EXPECT_EQ(t.zevuza()->dirty_count(), 1u);
    } else {
      EXPECT_EQ(t.zevuza(), nullptr);
    }
  }
}

}  // namespace apply_test
}  // namespace
}  // namespace ruzorira
