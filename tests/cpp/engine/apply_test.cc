// The applier's live lists with the index upkeep after the list: the store keeps every
// inserted vector, and an index present at the start takes each new node.

#include "engine/apply.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "document/payload.h"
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

// A live insert or payload update keeps the logged text alone (its parsed value takes
// several times the bytes) and reads back, on first use, what a restart would: the value
// with non-finite numbers as null. The slot's fast labels and the property index are
// those of the value.
TEST(ApplyRecords, LivePayloadsAreKeptAsTextAndReadBackAsWritten) {
  constexpr uint64_t kDim = 4;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct Case {
    const char* name;
    Json value;
    Json read_back;
  } cases[] = {
      {"object", js(R"({"cat":3,"row":123456,"tag":"x"})"),
       js(R"({"cat":3,"row":123456,"tag":"x"})")},
      {"numbers", js(R"({"cat":-7,"f":0.1,"z":-0.0,"big":18446744073709551615,"e":1e300})"),
       js(R"({"cat":-7,"f":0.1,"z":-0.0,"big":18446744073709551615,"e":1e300})")},
      {"nested and text", js(R"({"cat":[1,{"a":null,"b":true}],"s":"é\u0000\n"})"),
       js(R"({"cat":[1,{"a":null,"b":true}],"s":"é\u0000\n"})")},
      {"non-finite", Json{{"cat", nan}, {"v", std::vector<double>{1.5, nan}}},
       js(R"({"cat":null,"v":[1.5,null]})")},
      {"not an object", js("12"), js("12")},
  };
  for (const bool update : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (update ? ", updated" : ", inserted"));
      MemTable<float> t(kDim);
      t.create_index("cat");
      const std::vector<float> v = seeded_vec<float>(kDim, 1);
      auto text = payload_text(c.value);
      ASSERT_TRUE(text.ok());
      std::vector<WalEntry<float>> records;
      std::vector<Json> values;
      if (update) {
        ASSERT_TRUE(t.insert_with_id(1, v, js(R"({"cat":"old"})")).ok());
        records.push_back(wal::UpdatePayload{1, text.value()});
      } else {
        records.push_back(wal::Insert<float>{1, v, text.value()});
      }
      values.push_back(c.value);
      apply_records<float>(t, records, values, IndexUpkeep::AfterList);

      const PayloadEntry* e = t.payload_entry(1);
      ASSERT_NE(e, nullptr);
      EXPECT_FALSE(e->is_parsed());
      EXPECT_EQ(e->raw(), text.value());
      ASSERT_EQ(t.fast_labels().size(), 1u);
      EXPECT_EQ(t.fast_labels()[0], fast_label_mask(c.read_back));
      EXPECT_TRUE(json_equal(e->get(), c.read_back)) << e->get().dump();
      if (c.read_back.is_object() && c.read_back.contains("cat")) {
        const auto found = t.find_by_property_index("cat", c.read_back["cat"]);
        ASSERT_TRUE(found.has_value());
        EXPECT_EQ(*found, std::vector<uint64_t>{1});
      }
      if (update) {
        const auto old = t.find_by_property_index("cat", js(R"("old")"));
        EXPECT_TRUE(!old.has_value() || old->empty());
      }
    }
  }
}

}  // namespace apply_test
}  // namespace
}  // namespace ruzorira
