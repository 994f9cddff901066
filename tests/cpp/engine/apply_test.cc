// The applier's live lists with the index upkeep after the list: the store keeps every
// inserted vector, and an index present at the start takes each new node.

#include "engine/apply.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "document/payload.h"
#include "engine/replay.h"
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

// A detaching delete of a hub logs one unlink for each of its targets: applied live or
// replayed, the run reads the hub's list once, with the same graph as one unlink at a
// time.
TEST(ApplyRecords, UnlinksFromOneSourceReadItsEdgesOnce) {
  constexpr uint64_t kLeaves = 2000;
  auto make = [] {
    MemTable<float> t(4);
    for (uint64_t id = 1; id <= kLeaves + 2; ++id)
      EXPECT_TRUE(t.insert_with_id(id, seeded_vec<float>(4, id), js("{}")).ok());
    for (uint64_t j = 3; j <= kLeaves + 2; ++j) {
      EXPECT_TRUE(t.link(1, j, "a", 1.0f).ok());
      if (j % 3 == 0) {
        EXPECT_TRUE(t.link(1, j, "b", 2.0f).ok());
      }
      EXPECT_TRUE(t.link(j, 1, "c", 1.0f).ok());
      EXPECT_TRUE(t.link(2, j, "a", 1.0f).ok());
    }
    return t;
  };
  // Every target of 1 but the last, one twice and one that 1 does not point at, then a
  // run from another source, then the detaching delete's incoming side.
  std::vector<WalEntry<float>> records;
  for (uint64_t j = 3; j < kLeaves + 2; ++j) records.emplace_back(wal::Unlink{1, j});
  records.emplace_back(wal::Unlink{1, 5});
  records.emplace_back(wal::Unlink{1, 2});
  for (uint64_t j = 3; j <= 12; ++j) records.emplace_back(wal::Unlink{2, j});
  for (uint64_t j = 3; j <= 7; ++j) records.emplace_back(wal::Unlink{j, 1});

  MemTable<float> want = make();
  for (const WalEntry<float>& r : records) transaction::replay_entry(want, r);
  for (const bool live : {true, false}) {
    SCOPED_TRACE(live ? "live" : "replayed");
    MemTable<float> t = make();
    const uint64_t before = t.TEST_unlink_scanned();
    std::vector<WalEntry<float>> list = records;
    std::vector<Json> values(live ? list.size() : 0);
    apply_records<float>(t, list, values, live ? IndexUpkeep::AfterList : IndexUpkeep::PerChange);
    // One pass over each run's source (1 and 2) and one over each single unlink's.
    EXPECT_LE(t.TEST_unlink_scanned() - before, 4 * kLeaves);
    t.check_invariants();
    EXPECT_EQ(t.edge_count(), want.edge_count());
    EXPECT_EQ(t.mutation_version(), want.mutation_version());
    for (uint64_t id = 1; id <= kLeaves + 2; ++id) {
      const auto got = t.get_edges(id);
      const auto exp = want.get_edges(id);
      ASSERT_EQ(std::vector<Edge>(got.begin(), got.end()),
                std::vector<Edge>(exp.begin(), exp.end()))
          << id;
      EXPECT_EQ(t.in_degree(id), want.in_degree(id)) << id;
      EXPECT_EQ(t.in_neighbors(id), want.in_neighbors(id)) << id;
    }
    for (const char* label : {"a", "b", "c"})
      EXPECT_EQ(t.label_pairs(label), want.label_pairs(label));
  }
  EXPECT_EQ(want.get_edges(1).size(), 1u);  // the last target stays
  // Replay at open: the same graph, and each record (vector and payload included) let
  // go once applied, so that a long log is not held beside the store.
  MemTable<float> t = make();
  std::vector<WalEntry<float>> list = records;
  list.emplace_back(wal::Insert<float>{kLeaves + 3, seeded_vec<float>(4, 9), R"({"x":1})"});
  list.emplace_back(wal::Unlink{1, kLeaves + 2});
  for (size_t k = records.size(); k < list.size(); ++k) transaction::replay_entry(want, list[k]);
  transaction::replay_entries<float>(t, list);
  EXPECT_TRUE(t.contains(kLeaves + 3));
  EXPECT_EQ(*t.get_payload(kLeaves + 3), js(R"({"x":1})"));
  EXPECT_EQ(t.edge_count(), want.edge_count());
  EXPECT_TRUE(t.get_edges(1).empty());
  for (const WalEntry<float>& r : list) EXPECT_TRUE(std::holds_alternative<wal::TxCommit>(r));
}

}  // namespace apply_test
}  // namespace
}  // namespace ruzorira
