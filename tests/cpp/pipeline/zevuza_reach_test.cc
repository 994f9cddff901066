// Reachability of every ZeVUza build path at benchmark size: 20000 256-d vectors in
// three tight clusters from the benchmarks' generator. A live node that no layer-0
// walk from the entry point reaches is one no search can return; before prunes were
// made to keep a node's last incoming edge, each path left a few such nodes here. Too
// slow under AddressSanitizer: the name holds "AtScale", which the asan test preset
// leaves out.

#include <algorithm>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ann_data.h"
#include "engine/index_upkeep.h"
#include "index/zevuza.h"
#include "index/zevuza_testing.h"
#include "storage/memtable_test_util.h"

namespace ruzorira {
namespace {
namespace zevuza_reach_test {

using testing::iota_ids;
using testing::js;

constexpr size_t kN = 20000;
constexpr size_t kDim = 256;

const std::vector<float>& data() {
  static const std::vector<float> d = rzbench::mixture(kN, kDim, 3, 1.0f, 7 + kDim);
  return d;
}
std::span<const float> row(size_t i) {
  return std::span<const float>(data()).subspan(i * kDim, kDim);
}

// "" when every live node is reachable, else how many are not and the first few.
std::string unreachable_live(const ZeVUza& z) {
  const std::vector<bool> seen = z.reachable_nodes();
  size_t missing = 0;
  std::string first;
  for (size_t i = 0; i < z.num_nodes(); ++i) {
    if (z.tombstones()[i] || seen[i]) continue;
    if (++missing <= 5) first += " " + std::to_string(i);
  }
  if (missing == 0) return "";
  return std::to_string(missing) + " of " + std::to_string(z.num_nodes()) +
         " nodes unreachable:" + first;
}

void insert_rows(ZeVUza& z, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i) {
    uint64_t rng = memtable::zevuza_seed(i + 1);
    ASSERT_TRUE(z.insert(row(i), i + 1, i, rng));
  }
}

void insert_into_table(MemTable<float>& t, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i) ASSERT_TRUE(t.insert_with_id(i + 1, row(i), js("{}")).ok());
}

enum class BuildPath {
  Incremental,          // ZeVUza::insert from empty
  Bulk,                 // batch_build_experimental_v2
  BulkFromStore,        // batch_build_from_store
  BulkThenIncremental,  // inserts on top of a bulk-built half
  TableUpkeep,          // the node table's inserts, updates and deletes on its index
  TableRebuild,         // the node table's rebuild after a transaction past a quarter
  AutoBuild,            // the retrieval pipeline's automatic build
};

struct PathCase {
  const char* name;
  BuildPath path;
};

const PathCase kPaths[] = {
    {"Incremental", BuildPath::Incremental},
    {"Bulk", BuildPath::Bulk},
    {"BulkFromStore", BuildPath::BulkFromStore},
    {"BulkThenIncremental", BuildPath::BulkThenIncremental},
    {"TableUpkeep", BuildPath::TableUpkeep},
    {"TableRebuild", BuildPath::TableRebuild},
    {"AutoBuild", BuildPath::AutoBuild},
};

class ZevuzaReachabilityAtScaleTest : public ::testing::TestWithParam<PathCase> {};

TEST_P(ZevuzaReachabilityAtScaleTest, EveryLiveNodeIsReachable) {
  ZeVUza z(kDim, ZevuzaConfig{});
  RwLock<MemTable<float>> store{kDim};
  const ZeVUza* index = &z;
  size_t want_live = kN;
  const BuildPath path = GetParam().path;
  switch (path) {
    case BuildPath::Incremental:
      insert_rows(z, 0, kN);
      break;
    case BuildPath::Bulk:
      ASSERT_TRUE(z.batch_build_experimental_v2(data(), iota_ids(kN, 1), iota_ids(kN, 0)));
      break;
    case BuildPath::BulkFromStore: {
      Bq2Store sigs(kDim);
      for (size_t i = 0; i < kN; ++i) sigs.push_from_vector(row(i));
      ASSERT_TRUE(z.batch_build_from_store(iota_ids(kN, 1), iota_ids(kN, 0), std::move(sigs)));
      break;
    }
    case BuildPath::BulkThenIncremental:
      ASSERT_TRUE(z.batch_build_experimental_v2(std::span<const float>(data()).first(kN / 2 * kDim),
                                                iota_ids(kN / 2, 1), iota_ids(kN / 2, 0)));
      insert_rows(z, kN / 2, kN);
      break;
    case BuildPath::TableUpkeep: {
      // A fifth of the nodes arrive after the build, within the 25 % rule; then some
      // vectors move to another node's place and some nodes go.
      auto t = store.write();
      const size_t first = kN * 4 / 5;
      insert_into_table(*t, 0, first);
      ASSERT_TRUE(t->install_zevuza(testing::build_index(*t)));
      insert_into_table(*t, first, kN);
      for (size_t i = 0; i < 200; ++i) {
        ASSERT_TRUE(t->update_vector(i * 7 + 1, row(kN - 1 - i * 11)).ok());
        ASSERT_TRUE(t->remove(kN / 2 + i * 13).ok());
      }
      want_live = kN - 200;
      break;
    }
    case BuildPath::TableRebuild: {
      // The transaction deletes every node the index was built over and inserts the
      // data: past a quarter the index goes, and the end of the pass rebuilds it.
      auto t = store.write();
      const size_t old = 1000;
      for (size_t i = 0; i < old; ++i)
        ASSERT_TRUE(t->insert_with_id(kN + 1 + i, row(i), js("{}")).ok());
      ASSERT_TRUE(t->install_zevuza(testing::build_index(*t)));
      t->set_zevuza_suspended(true);
      testing::VectorChanges<float> tx;
      for (size_t i = 0; i < old; ++i) {
        ASSERT_TRUE(t->remove(kN + 1 + i).ok());
        tx.deleted(kN + 1 + i);
      }
      insert_into_table(*t, 0, kN);
      for (size_t i = 0; i < kN; ++i) tx.inserted(i + 1, row(i));
      t->set_zevuza_suspended(false);
      t->zevuza_sync_changes(tx.list());
      break;
    }
    case BuildPath::AutoBuild: {
      insert_into_table(*store.write(), 0, kN);
      const auto builds = std::make_shared<ZevuzaBuilds>();
      ASSERT_TRUE(auto_build_zevuza(store, builds, 0).ok());
      break;
    }
  }
  auto t = store.read();
  if (path >= BuildPath::TableUpkeep) {
    index = t->zevuza();
    ASSERT_NE(index, nullptr);
    EXPECT_EQ(t->node_count(), want_live);
  }
  const size_t live = static_cast<size_t>(
      std::count(index->tombstones().begin(), index->tombstones().end(), false));
  EXPECT_EQ(live, want_live);
  EXPECT_EQ(unreachable_live(*index), "");
}

INSTANTIATE_TEST_SUITE_P(Paths, ZevuzaReachabilityAtScaleTest, ::testing::ValuesIn(kPaths),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace zevuza_reach_test
}  // namespace
}  // namespace ruzorira
