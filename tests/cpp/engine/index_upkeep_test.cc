/*
 * Checks when a store gets its ZeVUza index built automatically, and the memory estimate that can
 * stop it. A test fills a locked MemTable around kAutoBuildMinNodes, calls auto_build_zevuza with
 * a ZevuzaBuilds object and a byte limit, then looks in the store for the index. That look is
 * needed because skipped and discarded builds return ok as well. The callback set on ZevuzaBuilds
 * runs just before the graph is built, so a test can hold a build there or change the store under
 * it. The last test reaches the same build through Database searches.
 */
#include "engine/index_upkeep.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include "engine/database.h"
#include "engine/engine_test_util.h"
#include "index/zevuza_table.h"
#include "index/zevuza_testing.h"
#include "pipeline/hook.h"
#include "storage/memtable_test_util.h"
#include "testing/temp_dir.h"

namespace ruzorira {
namespace {
namespace auto_build_test {

using testing::js;

// Vectors are seeded by id, so equal id ranges give equal stores. A failed ASSERT leaves only this
// function, and the calling test goes on.
template <class T>
void fill(RwLock<MemTable<T>>& store, uint64_t from, uint64_t to) {
  // One write lock covers the whole loop, so the caller must not hold a lock on the store.
  auto t = store.write();
  for (uint64_t id = from; id <= to; ++id)
    ASSERT_TRUE(t->insert_with_id(id, testing::seeded_vec<T>(t->dim(), id), js("{}")).ok());
}

bool has_index(RwLock<MemTable<float>>& store) { return store.read()->zevuza() != nullptr; }

TEST(AutoBuildPeak, FourTermsSaturating) {
  // n = 10000, d = 768 (12 words): 1920000 + 5200000 + 450000 + 80000 bytes.
  EXPECT_EQ(auto_build_peak_bytes(1 << 20, 10000, 768), (1u << 20) + 7650000u);
  // The last term is 64 bytes for each started group of 8 nodes: 9 nodes need 2 groups, and the
  // 10000 above need 1250, which gives 80000. Zero dimensions are still charged one word, 16 bytes
  // a node.
  EXPECT_EQ(auto_build_peak_bytes(0, 9, 0), 9u * 16 + 9 * 520 + 9 * 45 + 2 * 64);
  // Here the final addition overflows.
  EXPECT_EQ(auto_build_peak_bytes(UINT64_MAX - 1, 1, 1), UINT64_MAX);
  // Here the products overflow before anything is added. Both must stop at the maximum, since a
  // wrapped, small sum would pass the limit check.
  EXPECT_EQ(auto_build_peak_bytes(0, uint64_t{1} << 62, uint64_t{1} << 40), UINT64_MAX);
}

class AutoBuild : public ::testing::Test {
 protected:
  // Eight dimensions; the vectors and the peak estimates in the tests below have to match this.
  RwLock<MemTable<float>> store{8};
  std::shared_ptr<ZevuzaBuilds> builds = std::make_shared<ZevuzaBuilds>();
};

TEST_F(AutoBuild, BuildsFromTenThousandNodes) {
  fill(store, 1, kAutoBuildMinNodes - 1);
  // A limit of 0 means no limit. One node short of the threshold, the call succeeds without
  // building.
  ASSERT_TRUE(auto_build_zevuza(store, builds, 0).ok());
  EXPECT_FALSE(has_index(store));
  fill(store, kAutoBuildMinNodes, kAutoBuildMinNodes);
  ASSERT_TRUE(auto_build_zevuza(store, builds, 0).ok());
  ASSERT_TRUE(has_index(store));
  EXPECT_EQ(store.read()->zevuza()->stats().num_nodes, kAutoBuildMinNodes);
  // A finished build does not leave its key, the vector version, registered as running.
  EXPECT_FALSE(builds->contains(store.read()->vector_version()));
}

TEST_F(AutoBuild, NeverWhenAutomaticBuildsAreOff) {
  fill(store, 1, kAutoBuildMinNodes);
  store.write()->set_zevuza_auto(false);
  ASSERT_TRUE(auto_build_zevuza(store, builds, 0).ok());
  EXPECT_FALSE(has_index(store));
}

// The limit is inclusive: a peak equal to it builds, one byte more is refused. The message shifts
// both figures down to whole MB, so they can read the same although the peak is higher.
TEST_F(AutoBuild, RefusesAboveTheMemoryLimit) {
  fill(store, 1, kAutoBuildMinNodes);
  const uint64_t estimate = store.read()->estimated_memory_bytes();
  const uint64_t peak = auto_build_peak_bytes(estimate, kAutoBuildMinNodes, 8);
  auto r = auto_build_zevuza(store, builds, peak - 1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "无效输入 (Invalid input): ZeVUza 自动构建预计峰值 " +
                                     std::to_string(peak >> 20) + "MB 超过内存上限 " +
                                     std::to_string((peak - 1) >> 20) + "MB");
  EXPECT_FALSE(has_index(store));
  ASSERT_TRUE(auto_build_zevuza(store, builds, peak).ok());
  EXPECT_TRUE(has_index(store));
}

TEST_F(AutoBuild, ExactlyOneBuildUnderConcurrentFirstSearches) {
  fill(store, 1, kAutoBuildMinNodes);
  constexpr int kThreads = 8;
  std::atomic<int> builds_started{0}, returned{0};
  // Runs on the thread that won the build. It waits until the 7 others have returned, so none of
  // them can arrive late and find the index already there.
  builds->TEST_set_before_build([&](uint64_t) {
    builds_started.fetch_add(1);
    // Hold the gate until every other searcher has gone on without waiting.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The deadline keeps the test from hanging should another searcher block on the build.
    while (returned.load() < kThreads - 1 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      EXPECT_TRUE(auto_build_zevuza(store, builds, 0).ok());
      returned.fetch_add(1);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(builds_started.load(), 1);
  EXPECT_EQ(returned.load(), kThreads);
  EXPECT_TRUE(has_index(store));
}

struct ChangeCase {
  const char* name;
  bool vector_change;
  bool installed;
};

class AutoBuildChange : public AutoBuild, public ::testing::WithParamInterface<ChangeCase> {};

// The callback changes row 7 between the snapshot and the install. A new vector makes the built
// graph stale, so it is dropped; a new payload does not touch what the graph was built from, so it
// is kept.
TEST_P(AutoBuildChange, InstallsOnlyWhenNoVectorChanged) {
  fill(store, 1, kAutoBuildMinNodes);
  const bool vector_change = GetParam().vector_change;
  builds->TEST_set_before_build([&](uint64_t) {
    // Taking the write lock here would deadlock if the builder still held a lock on the store.
    auto t = store.write();  // no store lock is held while the graph is built
    if (vector_change) {
      ASSERT_TRUE(t->update_vector(7, testing::seeded_vec<float>(8, 99)).ok());
    } else {
      ASSERT_TRUE(t->update_payload(7, js("{\"x\":1}")).ok());
    }
  });
  // A dropped build also returns ok; only the missing index shows it.
  ASSERT_TRUE(auto_build_zevuza(store, builds, 0).ok());
  EXPECT_EQ(has_index(store), GetParam().installed);
  // The next search sees the new state and builds under a new key.
  builds->TEST_set_before_build(nullptr);
  // The callback had to be cleared first, or it would replace the vector again and this build
  // would be dropped too. In the payload case the index is already in place.
  ASSERT_TRUE(auto_build_zevuza(store, builds, 0).ok());
  EXPECT_TRUE(has_index(store));
}

INSTANTIATE_TEST_SUITE_P(Cases, AutoBuildChange,
                         ::testing::Values(ChangeCase{"vector_update", true, false},
                                           ChangeCase{"payload_update", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The automatic build reads the signatures again after it has chosen the rows: the
// index is the one rows and signatures taken together give, over the same live nodes
// (removed ones leave free slots between them). Both on one thread, where a build is
// reproducible.
TEST_F(AutoBuild, IndexEqualsTheBuildFromOneSnapshot) {
  tbb::task_arena one(1);
  fill(store, 1, kAutoBuildMinNodes + 40);
  for (uint64_t id : {2, 3, 500, 9000}) ASSERT_TRUE(store.write()->remove(id).ok());
  ZeVUza expect(8, ZevuzaConfig{});
  {
    auto t = store.read();
    Bq2Store sigs(8);
    std::vector<uint64_t> ids, slots;
    ZevuzaRows rows;
    // Ids, slots, signatures and rows are filled in one pass, so position i means the same node in
    // all four. The slots differ from the positions once rows have been removed.
    for_each_zevuza_source<float>(*t, [&](uint64_t id, uint64_t s, std::span<const float> v) {
      sigs.push_from_vector(v);
      ids.push_back(id);
      slots.push_back(s);
      rows.resize(rows.size() + zevuza_row_bytes(8));
      // The target is the tail just added. Its address is taken after the resize, which may move
      // the buffer.
      unit_row_i8(v, rows.data() + rows.size() - zevuza_row_bytes(8));
    });
    one.execute(
        [&] { ASSERT_TRUE(expect.batch_build_from_store(ids, slots, std::move(sigs), rows)); });
  }
  // The read lock above ended with its block; installing the index changes the store and could not
  // go ahead under it.
  one.execute([&] { ASSERT_TRUE(auto_build_zevuza(store, builds, 0).ok()); });
  auto t = store.read();
  const ZeVUza* got = t->zevuza();
  ASSERT_NE(got, nullptr);
  // 40 extra nodes less the 4 removed.
  EXPECT_EQ(got->num_nodes(), kAutoBuildMinNodes + 36);
  EXPECT_EQ(got->l0(), expect.l0());
  EXPECT_EQ(testing::ZevuzaAccess::ids(*got), testing::ZevuzaAccess::ids(expect));
  EXPECT_EQ(testing::ZevuzaAccess::slots(*got), testing::ZevuzaAccess::slots(expect));
  EXPECT_EQ(got->bq().pos_plane(), expect.bq().pos_plane());
  EXPECT_EQ(got->bq().strong_plane(), expect.bq().strong_plane());
  EXPECT_EQ(got->id_to_node(), expect.id_to_node());
}

// The outer read lock stays held on this thread, so a build here would wait for itself when it
// came to install. Inside a hook the call returns ok and leaves the store alone.
TEST_F(AutoBuild, SkippedOnAThreadInsideAHook) {
  fill(store, 1, kAutoBuildMinNodes);
  auto outer = store.read();  // the search's read lock further up the stack
  {
    HookDepthScope depth;
    ASSERT_TRUE(auto_build_zevuza(store, builds, 0).ok());
  }
  EXPECT_EQ(outer->zevuza(), nullptr);
}

TEST(AutoBuildElements, F16AndU64StoresBuild) {
  auto builds = std::make_shared<ZevuzaBuilds>();
  RwLock<MemTable<f16>> h(4);
  fill(h, 1, kAutoBuildMinNodes);
  // The same builder is used for other element types, each store crossing the same node threshold.
  ASSERT_TRUE(auto_build_zevuza(h, builds, 0).ok());
  EXPECT_NE(h.read()->zevuza(), nullptr);
  RwLock<MemTable<uint64_t>> u(2);
  fill(u, 1, kAutoBuildMinNodes);
  ASSERT_TRUE(auto_build_zevuza(u, builds, 0).ok());
  EXPECT_NE(u.read()->zevuza(), nullptr);
}

// A u64 store's searches scan, so a build over the limit is skipped, not an error.
TEST(AutoBuildElements, U64StoreSkipsABuildAboveTheMemoryLimit) {
  auto builds = std::make_shared<ZevuzaBuilds>();
  RwLock<MemTable<uint64_t>> u(2);
  fill(u, 1, kAutoBuildMinNodes);
  const uint64_t peak =
      auto_build_peak_bytes(u.read()->estimated_memory_bytes(), kAutoBuildMinNodes, 2);
  // The float store above returns an error for the same limit of peak - 1; here the result is ok
  // and only the index is absent.
  ASSERT_TRUE(auto_build_zevuza(u, builds, peak - 1).ok());
  EXPECT_EQ(u.read()->zevuza(), nullptr);
  ASSERT_TRUE(auto_build_zevuza(u, builds, peak).ok());
  EXPECT_NE(u.read()->zevuza(), nullptr);
}

// The whole search road on a database: concurrent first searches (single and batch)
// while payloads change, which leaves the vector version alone. One of them builds
// and installs the index before it returns; none fails or waits for the build.
TEST(SearchRoad, ConcurrentFirstSearchesInstallTheIndexWhilePayloadsChange) {
  testing::TempDir dir;
  OpenConfig config = testing::db_config(8);
  config.sync_mode = SyncMode::Off;
  auto db = testing::open_test_db(dir.file("db"), config);
  ASSERT_NE(db, nullptr);
  for (uint64_t id = 1; id <= kAutoBuildMinNodes; ++id)
    ASSERT_TRUE(db->insert(testing::seeded_vec<float>(8, id), js("{}")).ok());

  std::atomic<bool> stop{false};
  std::thread writer([&] {
    // Cycles through ids 1 to 100 until the searches are done.
    for (uint64_t n = 0; !stop.load(); ++n)
      ASSERT_TRUE(db->update_payload(1 + n % 100, Json{{"n", n}}).ok());
  });
  std::vector<std::thread> searchers;
  for (uint64_t t = 0; t < 4; ++t) {
    searchers.emplace_back([&, t] {
      const std::vector<float> q = testing::seeded_vec<float>(8, 100000 + t);
      auto hits = db->search_hybrid(std::nullopt, q, SearchConfig::simple(5));
      ASSERT_TRUE(hits.ok()) << testing::msg(hits);
      // The batch follows the single search on the same thread, so it may run with or without the
      // index and must succeed either way.
      auto batch = db->search_batch({q, q, q}, SearchConfig::simple(5), 2);
      ASSERT_TRUE(batch.ok()) << testing::msg(batch);
    });
  }
  for (auto& t : searchers) t.join();
  // The writer stops only after all searchers have joined, so payload changes can overlap the
  // whole build.
  stop.store(true);
  writer.join();
  auto store = db->store()->read();
  ASSERT_NE(store->zevuza(), nullptr);
  EXPECT_EQ(store->zevuza()->stats().num_nodes, kAutoBuildMinNodes);
}

}  // namespace auto_build_test
}  // namespace
}  // namespace ruzorira
