#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include "ann_data.h"
#include "base/fs.h"
#include "index/zevuza.h"
#include "index/zevuza_internal.h"
#include "index/zevuza_testing.h"
#include "testing/scale.h"
#include "testing/temp_dir.h"
#include "vector/vector.h"

namespace ruzorira {
namespace {
namespace zevuza_build_test {

using testing::check_invariants;
using testing::clustered;
using testing::iota_ids;
using testing::node_of_input;
using testing::ZevuzaAccess;

// Sets an environment variable for the lifetime of the guard.
class EnvGuard {
 public:
  EnvGuard(const char* name, const char* value) : name_(name) { ::setenv(name, value, 1); }
  ~EnvGuard() { ::unsetenv(name_); }

 private:
  const char* name_;
};

ZeVUza bulk(size_t n, size_t dim, uint64_t seed, ZevuzaConfig cfg = {}) {
  ZeVUza z(dim, cfg);
  const auto data = rzbench::mixture(n, dim, 8, 1.0f, seed);
  EXPECT_TRUE(z.batch_build_experimental_v2(data, iota_ids(n, 100), iota_ids(n, 0)));
  return z;
}

class ZevuzaBulkSizeTest : public ::testing::TestWithParam<size_t> {};

TEST_P(ZevuzaBulkSizeTest, RowsPassTheSelfCheck) {
  const size_t n = GetParam();
  EnvGuard validate("ORVANE_BQ_VAMANA_VALIDATE", "1");
  // Default parameters at every size: with smaller rows and beams (m 8, ef 32) a few
  // of 20000 nodes end unreachable, which the self-check reports.
  const ZevuzaConfig cfg{};
  ZeVUza z = bulk(n, 48, n, cfg);
  EXPECT_EQ(z.num_nodes(), n);
  EXPECT_EQ(z.max_level(), 0u);
  EXPECT_TRUE(z.upper().empty());
  EXPECT_EQ(z.entry_point(), 0u);
  EXPECT_EQ(z.dirty_count(), 0u);
  EXPECT_EQ(z.levels().size(), n);
  EXPECT_EQ(check_invariants(z, z.m0()), "");
  if (n == 1) {
    EXPECT_TRUE(z.l0_neighbors(0).empty());
  }
  if (n == 2) {
    EXPECT_EQ(z.l0_neighbors(0)[0], 1u);
    EXPECT_EQ(z.l0_neighbors(1)[0], 0u);
  }
  if (n >= 2) {
    EXPECT_FALSE(z.search(clustered(1, 48, 5), 10).empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, ZevuzaBulkSizeTest,
                         ::testing::Values(0, 1, 2, 255, 256, 257, 1000,
                                           testing::scaled(20000, 4000)));

TEST(ZevuzaBulkTest, SingleThreadBuildsAreByteIdentical) {
  testing::TempDir dir;
  std::string bytes[2];
  for (int i = 0; i < 2; ++i) {
    tbb::task_arena one(1);
    ZeVUza z(64, ZevuzaConfig{});
    one.execute([&] { z = bulk(600, 64, 21); });
    const auto path = dir.file("b" + std::to_string(i) + ".zevuza");
    ASSERT_TRUE(z.save_to_file(path, default_fs()).ok());
    bytes[i] = *read_whole_file(path, default_fs());
  }
  EXPECT_EQ(bytes[0], bytes[1]);
}

// Renumbering moves every per-node table and rewrites every neighbour list: the same
// graph under new numbers, on layer 0 (compact or counted rows) and the upper layers.
TEST(ZevuzaBulkTest, RenumberingKeepsTheGraph) {
  const size_t dim = 32;
  ZeVUza inserted(dim, ZevuzaConfig{});
  const auto data = clustered(400, dim, 12);
  for (size_t i = 0; i < 400; ++i) {
    uint64_t rng = i * 0x9e3779b97f4a7c15ULL + 1;
    ASSERT_TRUE(
        inserted.insert(std::span<const float>(data).subspan(i * dim, dim), i % 350, i, rng));
  }
  inserted.soft_delete(7);
  ASSERT_GT(inserted.max_level(), 0u);
  ZeVUza counted = bulk(300, dim, 4);
  ZevuzaAccess::widen(counted);
  for (const ZeVUza* before : {&inserted, &counted}) {
    const size_t n = before->num_nodes();
    ZeVUza z = *before;
    std::vector<uint32_t> order(n);
    for (uint32_t k = 0; k < n; ++k) order[k] = k;
    std::shuffle(order.begin(), order.end(), std::mt19937_64(n));
    std::vector<uint32_t> now(n);
    for (uint32_t k = 0; k < n; ++k) now[order[k]] = k;
    ZevuzaAccess::renumber(z, order);
    EXPECT_EQ(check_invariants(z, 2 * z.m0()), "");
    EXPECT_EQ(z.entry_point(), now[before->entry_point()]);
    auto renamed = [&](std::span<const uint32_t> list) {
      std::vector<uint32_t> out;
      for (uint32_t x : list) out.push_back(now[x]);
      return out;
    };
    for (uint32_t k = 0; k < n; ++k) {
      const uint32_t was = order[k];
      ASSERT_EQ(z.node_id(k), before->node_id(was)) << k;
      ASSERT_EQ(z.node_slot(k), before->node_slot(was)) << k;
      ASSERT_EQ(z.levels()[k], before->levels()[was]) << k;
      ASSERT_EQ(z.tombstones()[k], before->tombstones()[was]) << k;
      ASSERT_TRUE(std::ranges::equal(z.bq().pos_of(k), before->bq().pos_of(was))) << k;
      ASSERT_TRUE(std::ranges::equal(z.bq().strong_of(k), before->bq().strong_of(was))) << k;
      ASSERT_EQ(std::vector<uint32_t>(z.l0_neighbors(k).begin(), z.l0_neighbors(k).end()),
                renamed(before->l0_neighbors(was)))
          << k;
      for (size_t L = 0; L < before->upper().size(); ++L) {
        ASSERT_EQ(z.upper()[L][k], renamed(before->upper()[L][was])) << k << " at layer " << L + 1;
      }
    }
    ASSERT_EQ(z.id_to_node().size(), before->id_to_node().size());
    for (const auto& [id, node] : before->id_to_node()) EXPECT_EQ(z.id_to_node().at(id), now[node]);
  }
  // Not a permutation: refused before anything moves.
  ZeVUza z = counted;
  std::vector<uint32_t> twice(z.num_nodes(), 0);
  EXPECT_THROW(ZevuzaAccess::renumber(z, twice), InvariantViolation);
  EXPECT_EQ(z.l0(), counted.l0());
}

// A walk's nodes lie close together in space; a bulk build numbers them close together
// too (nodes added in any order), the entry point first.
TEST(ZevuzaBulkTest, ABulkBuildNumbersNeighbourhoodsTogether) {
  const size_t n = 20000, dim = 32;
  ZeVUza z(dim, ZevuzaConfig{});
  const auto data = rzbench::mixture(n, dim, 200, 0.3f, 31);
  ASSERT_TRUE(z.batch_build_experimental_v2(data, iota_ids(n, 1), iota_ids(n, 0)));
  EXPECT_EQ(check_invariants(z, z.m0()), "");
  EXPECT_EQ(z.entry_point(), 0u);
  // Numbered as added, about 2 * 1024 / n of the edges (0.1) would be this short.
  size_t edges = 0, near = 0;
  for (uint32_t v = 0; v < n; ++v) {
    for (uint32_t y : z.l0_neighbors(v)) {
      ++edges;
      near += (v > y ? v - y : y - v) < 1024;
    }
  }
  const double share = static_cast<double>(near) / static_cast<double>(edges);
  EXPECT_GT(share, 0.35);
}

TEST(ZevuzaBulkTest, EagerPruneKeepsRowsWithinTheLimit) {
  EnvGuard eager("ORVANE_EAGER_PRUNE", "1");
  EnvGuard validate("ORVANE_BQ_VAMANA_VALIDATE", "1");
  ZeVUza z = bulk(700, 32, 8);
  EXPECT_EQ(check_invariants(z, z.m0()), "");
}

TEST(ZevuzaBulkTest, LevelsComeFromTheFixedSeed) {
  ZeVUza z = bulk(300, 16, 2);
  const auto node = node_of_input(z, 0);
  uint64_t rng = 12345;
  for (size_t i = 0; i < 300; ++i) {
    EXPECT_EQ(z.levels()[node[i]], static_cast<uint8_t>(ZeVUza::draw_level(rng, z.ml()))) << i;
  }
}

TEST(ZevuzaBulkTest, FromStoreTakesTheSignaturesOver) {
  const size_t n = 400, dim = 64;
  const auto data = clustered(n, dim, 3);
  Bq2Store sigs(dim);
  for (size_t i = 0; i < n; ++i) {
    sigs.push_from_vector(std::span<const float>(data).subspan(i * dim, dim));
  }
  auto ids = iota_ids(n, 0);
  ids[10] = ids[20] = 999;  // a repeated id maps to its last position
  ZeVUza a(dim, ZevuzaConfig{});
  ASSERT_TRUE(a.batch_build_from_store(ids, iota_ids(n, 0), sigs));
  const auto a_node = node_of_input(a, 0);
  EXPECT_EQ(a.id_to_node().at(999), a_node[20]);
  EXPECT_EQ(check_invariants(a, a.m0()), "");
  ZeVUza b(dim, ZevuzaConfig{});
  ASSERT_TRUE(b.batch_build_experimental_v2(data, ids, iota_ids(n, 0)));
  const auto b_node = node_of_input(b, 0);
  for (size_t i = 0; i < n; ++i) {
    ASSERT_TRUE(std::ranges::equal(a.bq().pos_of(a_node[i]), sigs.pos_of(i))) << i;
    ASSERT_TRUE(std::ranges::equal(a.bq().strong_of(a_node[i]), sigs.strong_of(i))) << i;
    ASSERT_TRUE(std::ranges::equal(b.bq().pos_of(b_node[i]), sigs.pos_of(i))) << i;
    ASSERT_TRUE(std::ranges::equal(b.bq().strong_of(b_node[i]), sigs.strong_of(i))) << i;
  }

  // Zero nodes: from signatures the index stays as it was; from vectors it empties.
  ASSERT_TRUE(a.batch_build_from_store({}, {}, Bq2Store(dim)));
  EXPECT_EQ(a.num_nodes(), n);
  ASSERT_TRUE(a.batch_build_experimental_v2({}, {}, {}));
  EXPECT_EQ(a.num_nodes(), 0u);
  EXPECT_TRUE(a.l0().empty());
  EXPECT_TRUE(a.id_to_node().empty());
  EXPECT_TRUE(a.search(std::vector<float>(dim, 1.0f), 5).empty());

  try {
    (void)b.batch_build_from_store(iota_ids(3, 0), iota_ids(3, 0), Bq2Store(dim));
    FAIL() << "no exception";
  } catch (const InvariantViolation& e) {
    EXPECT_STREQ(e.what(), "Bq2Store 长度必须与 ids 长度一致");
  }
  EXPECT_THROW((void)b.batch_build_experimental_v2(std::vector<float>(dim + 1), iota_ids(1, 0),
                                                   iota_ids(1, 0)),
               InvariantViolation);
  EXPECT_THROW((void)b.batch_build_from_store(iota_ids(1, 0), iota_ids(2, 0), Bq2Store(dim)),
               InvariantViolation);
  EXPECT_EQ(b.num_nodes(), n);
}

void exact_build_asks_for_signatures_later() {
  const size_t n = 700, dim = 96;
  const auto data = clustered(n, dim, 5);
  const std::span<const float> all(data);
  auto ids = iota_ids(n, 50);
  ids[3] = ids[9] = 4242;
  const auto slots = iota_ids(n, 7);
  Bq2Store sigs(dim);
  ZevuzaRows rows(n * zevuza_row_bytes(dim));
  for (size_t i = 0; i < n; ++i) {
    sigs.push_from_vector(all.subspan(i * dim, dim));
    unit_row_i8(all.subspan(i * dim, dim), &rows[i * zevuza_row_bytes(dim)]);
  }
  ZeVUza a(dim, ZevuzaConfig{});
  ASSERT_TRUE(a.batch_build_from_store(ids, slots, sigs, rows));

  int calls = 0;
  const ZeVUza::NodeSource give = [&] {
    ++calls;
    return std::optional<ZeVUza::BuildNodes>(ZeVUza::BuildNodes{ids, slots, sigs});
  };
  ZeVUza b(dim, ZevuzaConfig{});
  ASSERT_TRUE(b.batch_build_exact(n, rows, give));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(b.num_nodes(), n);
  EXPECT_EQ(b.l0(), a.l0());
  EXPECT_EQ(b.levels(), a.levels());
  EXPECT_EQ(ZevuzaAccess::ids(b), ZevuzaAccess::ids(a));
  EXPECT_EQ(ZevuzaAccess::slots(b), ZevuzaAccess::slots(a));
  EXPECT_EQ(b.id_to_node(), a.id_to_node());
  const uint32_t last_4242 = node_of_input(b, 7)[9];
  EXPECT_EQ(b.id_to_node().at(4242), last_4242);
  EXPECT_EQ(b.bq().pos_plane(), a.bq().pos_plane());
  EXPECT_EQ(b.bq().strong_plane(), a.bq().strong_plane());
  EXPECT_EQ(check_invariants(b, b.m0()), "");
  const std::vector<float> q(all.begin() + 11 * dim, all.begin() + 12 * dim);
  EXPECT_EQ(b.search(q, 10), a.search(q, 10));

  // No nodes: given up, the index as it was (here: the one just built).
  const ZeVUza::NodeSource none = [&] {
    ++calls;
    return std::optional<ZeVUza::BuildNodes>();
  };
  EXPECT_FALSE(b.batch_build_exact(n, rows, none));
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(b.num_nodes(), n);
  EXPECT_EQ(b.l0(), a.l0());
  EXPECT_EQ(b.id_to_node().at(4242), last_4242);

  // Nodes or signatures that do not fit the rows are the caller's fault.
  const ZeVUza::NodeSource short_by_one = [&] {
    Bq2Store s(dim);
    for (size_t i = 0; i + 1 < n; ++i) s.push_from_vector(all.subspan(i * dim, dim));
    return std::optional<ZeVUza::BuildNodes>(ZeVUza::BuildNodes{ids, slots, std::move(s)});
  };
  const ZeVUza::NodeSource ids_short = [&] {
    return std::optional<ZeVUza::BuildNodes>(
        ZeVUza::BuildNodes{std::vector<uint64_t>(ids.begin(), ids.end() - 1), slots, sigs});
  };
  EXPECT_THROW((void)b.batch_build_exact(n, rows, short_by_one), InvariantViolation);
  EXPECT_THROW((void)b.batch_build_exact(n, rows, ids_short), InvariantViolation);
  EXPECT_THROW((void)b.batch_build_exact(n, ZevuzaRows(dim), give), InvariantViolation);
  EXPECT_EQ(b.l0(), a.l0());
}

// The exact build that frees its rows before it asks for its nodes and their
// signatures gives the index the build with rows and signatures together gives, cell
// for cell (on one thread, where a build is reproducible); a source with no nodes gives
// the build up and leaves the index as it was.
TEST(ZevuzaBulkTest, ExactBuildAsksForSignaturesLater) {
  tbb::task_arena one(1);
  one.execute([] { exact_build_asks_for_signatures_later(); });
}

// Rows of three-byte cells (every build below 2^24 nodes) give the index that rows of
// four-byte cells give, cell for cell (on one thread, where a build is reproducible),
// choosing rows by exact and by signature distances.
TEST(ZevuzaBulkTest, NarrowBuildCellsGiveTheWideCellsIndex) {
  struct Wide {
    Wide() { zevuza_detail::TEST_force_wide_build_cells(true); }
    ~Wide() { zevuza_detail::TEST_force_wide_build_cells(false); }
  };
  tbb::task_arena one(1);
  one.execute([] {
    const size_t n = 1500, dim = 48;
    const auto data = rzbench::mixture(n, dim, 6, 1.0f, 21);
    for (const bool exact : {true, false}) {
      ZeVUza narrow(dim, ZevuzaConfig{});
      ASSERT_TRUE(
          narrow.batch_build_experimental_v2(data, iota_ids(n, 100), iota_ids(n, 0), exact));
      ZeVUza wide(dim, ZevuzaConfig{});
      {
        Wide on;
        ASSERT_TRUE(
            wide.batch_build_experimental_v2(data, iota_ids(n, 100), iota_ids(n, 0), exact));
      }
      EXPECT_TRUE(narrow.l0_compact());
      EXPECT_EQ(narrow.l0_stride(), wide.l0_stride());
      EXPECT_EQ(narrow.l0(), wide.l0()) << "exact " << exact;
      EXPECT_EQ(check_invariants(narrow, narrow.m0()), "");
      const std::vector<float> q(data.begin() + 7 * dim, data.begin() + 8 * dim);
      EXPECT_EQ(narrow.search(q, 10), wide.search(q, 10));
    }
  });
}

TEST(ZevuzaBulkTest, ProfileReportGoesToStandardError) {
  EnvGuard profile("ORVANE_BUILD_PROFILE", "1");
  ::testing::internal::CaptureStderr();
  (void)bulk(300, 16, 4);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("================ 构图性能探针 (ORVANE_BUILD_PROFILE) ================\n", 0),
            0u);
  EXPECT_NE(err.find("节点数=299  线程数="), std::string::npos);
  for (const char* row :
       {"  Bitset分配               累计CPU ", "  beam search寻路          累计CPU ",
        "  前向选边                   累计CPU ", "  反向剪枝-锁等待               累计CPU ",
        "  反向剪枝-锁内做活              累计CPU "}) {
    EXPECT_NE(err.find(row), std::string::npos) << row;
  }
  EXPECT_NE(err.find("\n" + std::string(68, '=') + "\n"), std::string::npos);

  // The exact row format, from fixed counters.
  zevuza_detail::BuildProfile p;
  p.bitset_ns = 1'000'000;
  p.beam_ns = 3'000'000;
  p.nodes = 4;
  EXPECT_EQ(p.render(2, 1.5),
            "================ 构图性能探针 (ORVANE_BUILD_PROFILE) ================\n"
            "节点数=4  线程数=2  墙钟=1.50s  累计CPU时间=4.0ms\n"
            "  Bitset分配               累计CPU        1.0ms ( 25.0%)  每节点 250000.0ns\n"
            "  beam search寻路          累计CPU        3.0ms ( 75.0%)  每节点 750000.0ns\n"
            "  前向选边                   累计CPU        0.0ms (  0.0%)  每节点      0.0ns\n"
            "  反向剪枝-锁等待               累计CPU        0.0ms (  0.0%)  每节点      0.0ns\n"
            "  反向剪枝-锁内做活              累计CPU        0.0ms (  0.0%)  每节点      0.0ns\n" +
                std::string(68, '=') + "\n");
  ::unsetenv("ORVANE_BUILD_PROFILE");
  ::testing::internal::CaptureStderr();
  (void)bulk(50, 16, 4);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// A damage to a well-formed index's rows and the self-check's message for it; no
// message stands for the duplicate-neighbour one, which names the neighbour repeated.
struct SelfCheckCase {
  std::function<void(ZeVUza&)> damage;
  const char* want;
};

// Each case on a copy of z: the self-check names what the damage broke; z passes. The
// duplicate neighbour sits at cell dup_cell of the damaged rows.
void expect_self_check_messages(const ZeVUza& z, std::span<const SelfCheckCase> cases,
                                size_t dup_cell) {
  for (const SelfCheckCase& c : cases) {
    ZeVUza x = z;
    c.damage(x);
    const std::string want =
        c.want ? c.want
               : fmt::format("L0 节点 6 出现重复邻居 {}", testing::ZevuzaAccess::l0(x)[dup_cell]);
    try {
      zevuza_detail::validate_l0_rows(x);
      ADD_FAILURE() << "no exception for " << want;
    } catch (const InvariantViolation& e) {
      EXPECT_EQ(std::string(e.what()), want);
    }
  }
  EXPECT_NO_THROW(zevuza_detail::validate_l0_rows(z));
}

TEST(ZevuzaBulkTest, SelfCheckNamesTheFirstBrokenRow) {
  ZeVUza z = bulk(10, 16, 6);
  ASSERT_TRUE(z.l0_compact());
  // Counted rows here; compact rows in the test after this one.
  testing::ZevuzaAccess::widen(z);
  const size_t s = z.l0_stride();
  ASSERT_EQ(s, 2 * z.m0() + 1);
  auto L0 = [](ZeVUza& x) -> ZevuzaCells& { return testing::ZevuzaAccess::l0(x); };
  const SelfCheckCase cases[] = {
      {[&](ZeVUza& x) {
         L0(x)[3 * s] = static_cast<uint32_t>(s);
       },
       "L0 节点 3 度数 65 超过 stride 65"},
      {[&](ZeVUza& x) {
         L0(x)[2 * s + 1] = kZevuzaEmpty;
       },
       "L0 节点 2 有效邻居区出现空槽"},
      {[&](ZeVUza& x) {
         L0(x)[4 * s + 1] = 10;
       },
       "L0 节点 4 邻居 10 越界，n=10"},
      {[&](ZeVUza& x) {
         L0(x)[5 * s + 1] = 5;
       },
       "L0 节点 5 出现自环"},
      {[&](ZeVUza& x) {
         L0(x)[6 * s + 2] = L0(x)[6 * s + 1];
       },
       nullptr},
      {[&](ZeVUza& x) {
         L0(x)[7 * s + s - 1] = 1;
       },
       "L0 节点 7 无效邻居区出现非空槽"},
      {[&](ZeVUza& x) {
         // Every edge into node 9 removed: the rows stay well formed.
         for (uint32_t v = 0; v < 9; ++v) {
           uint32_t* row = L0(x).data() + v * s;
           uint32_t* end = std::remove(row + 1, row + 1 + row[0], 9u);
           std::fill(end, row + s, kZevuzaEmpty);
           row[0] = static_cast<uint32_t>(end - row - 1);
         }
       },
       "L0 节点 9 从入口点不可达 (可达 9/10)"},
  };
  expect_self_check_messages(z, cases, 6 * s + 1);
}

// The same checks over compact rows, which have no count: the neighbours end at the
// first empty cell, so an empty cell inside them shows as a filled cell after the end.
TEST(ZevuzaBulkTest, SelfCheckReadsCompactRows) {
  const ZeVUza z = bulk(10, 16, 6);
  ASSERT_TRUE(z.l0_compact());
  const size_t s = z.l0_stride();
  ASSERT_EQ(s, z.m0());
  auto L0 = [](ZeVUza& x) -> ZevuzaCells& { return testing::ZevuzaAccess::l0(x); };
  ASSERT_GE(z.l0_neighbors(2).size(), 2u);
  ASSERT_GE(z.l0_neighbors(6).size(), 2u);
  ASSERT_LT(z.l0_neighbors(7).size(), s);
  const SelfCheckCase cases[] = {
      {[&](ZeVUza& x) {
         L0(x)[2 * s] = kZevuzaEmpty;
       },
       "L0 节点 2 无效邻居区出现非空槽"},
      {[&](ZeVUza& x) {
         L0(x)[4 * s] = 10;
       },
       "L0 节点 4 邻居 10 越界，n=10"},
      {[&](ZeVUza& x) {
         L0(x)[5 * s] = 5;
       },
       "L0 节点 5 出现自环"},
      {[&](ZeVUza& x) {
         L0(x)[6 * s + 1] = L0(x)[6 * s];
       },
       nullptr},
      {[&](ZeVUza& x) {
         L0(x)[7 * s + s - 1] = 1;
       },
       "L0 节点 7 无效邻居区出现非空槽"},
      {[&](ZeVUza& x) {
         for (uint32_t v = 0; v < 9; ++v) {
           uint32_t* row = L0(x).data() + v * s;
           uint32_t* end = std::remove(row, row + x.l0_neighbors(v).size(), 9u);
           std::fill(end, row + s, kZevuzaEmpty);
         }
       },
       "L0 节点 9 从入口点不可达 (可达 9/10)"},
  };
  expect_self_check_messages(z, cases, 6 * s);
}

TEST(ZevuzaBulkTest, IncrementalInsertsGoOnTopOfABulkIndex) {
  ZeVUza z = bulk(500, 32, 9);
  const auto more = clustered(200, 32, 10);
  for (size_t i = 0; i < 200; ++i) {
    uint64_t rng = i * 0x9e3779b97f4a7c15ULL;
    ASSERT_TRUE(z.insert(std::span<const float>(more).subspan(i * 32, 32), 5000 + i, 500 + i, rng));
  }
  EXPECT_EQ(check_invariants(z, 2 * z.m0()), "");
}

// One tight cluster: members differ by a tenth of the centre's scale, so most share
// one signature pattern with many others. Rows chosen by exact distance still hold
// each node's nearest neighbour; rows chosen by signature distance mostly cannot.
TEST(ZevuzaBulkTest, ExactRowsHoldTheNearestNeighbourInATightCluster) {
  const size_t n = 1500, dim = 64;
  const auto data = rzbench::mixture(n, dim, 1, 0.1f, 77);
  const std::span<const float> all(data);
  std::vector<uint32_t> nearest(n);
  for (size_t i = 0; i < n; ++i) {
    float best = -2.0f;
    for (size_t j = 0; j < n; ++j) {
      if (j == i) continue;
      const float c = cosine_similarity_f32(all.subspan(i * dim, dim), all.subspan(j * dim, dim));
      if (c > best) {
        best = c;
        nearest[i] = static_cast<uint32_t>(j);
      }
    }
  }
  auto share_held = [&](bool exact) {
    ZeVUza z(dim, ZevuzaConfig{});
    EXPECT_TRUE(z.batch_build_experimental_v2(all, iota_ids(n, 1), iota_ids(n, 0), exact));
    EXPECT_EQ(check_invariants(z, z.m0()), "");
    const auto node = node_of_input(z, 0);
    size_t held = 0;
    for (uint32_t i = 0; i < n; ++i) {
      const auto row = z.l0_neighbors(node[i]);
      held += std::find(row.begin(), row.end(), node[nearest[i]]) != row.end();
    }
    return static_cast<double>(held) / static_cast<double>(n);
  };
  const double exact = share_held(true);
  const double by_signature = share_held(false);
  EXPECT_GE(exact, 0.97);
  EXPECT_LT(by_signature, exact - 0.2);
}

// Every build path must give a graph whose nodes a search can reach. On this data
// (three tight 256-d clusters from the benchmarks' generator) a neighbour rule that
// keeps only near-duplicates splits the graph into per-cluster islands: before the
// rule was mended a bulk build reached 0.317 of the nodes from its entry point.
enum class BuildPath {
  Incremental,
  Bulk,
  BulkBySignature,
  BulkFromStore,
  BulkFromStoreWithRows,
  BulkThenIncremental
};

std::string path_name(BuildPath p) {
  switch (p) {
    case BuildPath::Incremental:
      return "Incremental";
    case BuildPath::Bulk:
      return "Bulk";
    case BuildPath::BulkBySignature:
      return "BulkBySignature";
    case BuildPath::BulkFromStore:
      return "BulkFromStore";
    case BuildPath::BulkFromStoreWithRows:
      return "BulkFromStoreWithRows";
    case BuildPath::BulkThenIncremental:
      return "BulkThenIncremental";
  }
  return "";
}

class ZevuzaReachabilityTest : public ::testing::TestWithParam<BuildPath> {};

TEST_P(ZevuzaReachabilityTest, EveryNodeIsReachableFromTheEntryPoint) {
  const size_t n = 600, dim = 256;
  const auto data = rzbench::mixture(n, dim, 3, 1.0f, 7 + dim);
  const std::span<const float> all(data);
  ZeVUza z(dim, ZevuzaConfig{});
  const size_t first = GetParam() == BuildPath::BulkThenIncremental ? n / 2 : n;
  switch (GetParam()) {
    case BuildPath::Incremental:
      break;
    case BuildPath::Bulk:
    case BuildPath::BulkThenIncremental:
      ASSERT_TRUE(z.batch_build_experimental_v2(all.subspan(0, first * dim), iota_ids(first, 0),
                                                iota_ids(first, 0)));
      break;
    case BuildPath::BulkBySignature:
      ASSERT_TRUE(z.batch_build_experimental_v2(all, iota_ids(n, 0), iota_ids(n, 0), false));
      break;
    case BuildPath::BulkFromStore:
    case BuildPath::BulkFromStoreWithRows: {
      Bq2Store sigs(dim);
      for (size_t i = 0; i < n; ++i) sigs.push_from_vector(all.subspan(i * dim, dim));
      ZevuzaRows rows;
      if (GetParam() == BuildPath::BulkFromStoreWithRows) {
        rows.resize(n * zevuza_row_bytes(dim));
        for (size_t i = 0; i < n; ++i)
          unit_row_i8(all.subspan(i * dim, dim), &rows[i * zevuza_row_bytes(dim)]);
      }
      ASSERT_TRUE(z.batch_build_from_store(iota_ids(n, 0), iota_ids(n, 0), std::move(sigs), rows));
      break;
    }
  }
  for (size_t i = GetParam() == BuildPath::Incremental ? 0 : first; i < n; ++i) {
    uint64_t rng = i * 0x9e3779b97f4a7c15ULL;
    ASSERT_TRUE(z.insert(all.subspan(i * dim, dim), i, i, rng));
  }
  const auto seen = z.reachable_nodes();
  EXPECT_EQ(static_cast<size_t>(std::count(seen.begin(), seen.end(), true)), n);
}

INSTANTIATE_TEST_SUITE_P(Paths, ZevuzaReachabilityTest,
                         ::testing::Values(BuildPath::Incremental, BuildPath::Bulk,
                                           BuildPath::BulkBySignature, BuildPath::BulkFromStore,
                                           BuildPath::BulkFromStoreWithRows,
                                           BuildPath::BulkThenIncremental),
                         [](const auto& info) { return path_name(info.param); });

// Data whose rows and signatures tie nearly everywhere: directions in a plane, or
// groups of identical vectors larger than a row. Every unreached node's walk then ends
// at the same few rows, and adopting nodes there used to replace the links between the
// reached rows, until a few hundred of 4000 nodes stayed reachable.
struct TiedData {
  const char* name;
  size_t dim;
  size_t group;  // consecutive nodes sharing one vector
  size_t m;
  bool exact_rows;
};

class ZevuzaTiedReachabilityTest : public ::testing::TestWithParam<TiedData> {};

TEST_P(ZevuzaTiedReachabilityTest, EveryNodeIsReachableFromTheEntryPoint) {
  const TiedData& c = GetParam();
  const size_t n = 4000;
  std::mt19937_64 g(11);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> data(n * c.dim);
  for (size_t i = 0; i < n; ++i) {
    float* x = data.data() + i * c.dim;
    if (i % c.group == 0) {
      for (size_t j = 0; j < c.dim; ++j) x[j] = normal(g);
    } else {
      std::copy(x - c.dim, x, x);
    }
  }
  ZeVUza z(c.dim, ZevuzaConfig{c.m, 16});
  ASSERT_TRUE(z.batch_build_experimental_v2(data, iota_ids(n, 0), iota_ids(n, 0), c.exact_rows));
  EXPECT_EQ(check_invariants(z, z.m0()), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, ZevuzaTiedReachabilityTest,
                         ::testing::Values(TiedData{"Plane", 2, 1, 4, true},
                                           TiedData{"PlaneBySignature", 2, 1, 4, false},
                                           TiedData{"Groups", 8, 8, 2, true},
                                           TiedData{"GroupsBySignature", 8, 8, 2, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Groups of identical vectors larger than a row (a text model maps many texts to one
// vector): each copy's row must keep edges out of its group, or a walk that enters the
// group never leaves it.
TEST(ZevuzaBuildTest, RowsOfIdenticalVectorsKeepEdgesOutOfTheirGroup) {
  const size_t dim = 32, n = 4000, groups = 20, size = 100;
  std::mt19937_64 g(5);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> data(n * dim);
  for (float& x : data) x = normal(g);
  // Ids below groups * size: group id / size, each a copy of its first row.
  for (size_t i = 0; i < groups * size; ++i)
    std::copy_n(data.data() + (i - i % size) * dim, dim, data.data() + i * dim);
  ZeVUza z(dim, ZevuzaConfig{16, 64});
  ASSERT_TRUE(z.batch_build_experimental_v2(data, iota_ids(n, 0), iota_ids(n, 0), true));
  EXPECT_EQ(check_invariants(z, z.m0()), "");
  auto group = [&](uint32_t node) {
    const uint64_t id = z.node_id(node);
    return id < groups * size ? static_cast<int64_t>(id / size) : -1;
  };
  size_t members = 0, closed = 0;
  for (uint32_t v = 0; v < z.num_nodes(); ++v) {
    const int64_t own = group(v);
    if (own < 0) continue;
    ++members;
    const auto row = z.l0_neighbors(v);
    closed += std::all_of(row.begin(), row.end(), [&](uint32_t y) { return group(y) == own; });
  }
  EXPECT_EQ(members, groups * size);
  EXPECT_EQ(closed, 0u) << "rows naming only copies of their node";
}

}  // namespace zevuza_build_test
}  // namespace
}  // namespace ruzorira
