// Recall of the default search over the data families that defeat a coarse walk, at a
// size past the automatic build's threshold: 20000 vectors a family, the index the
// first search builds, queries held out from the same distribution, through the
// vector recall with the search methods' settings at top_k 10 (recall_k 0). The
// recall grid of bench/run recall at a small size: a drop below 0.95 fails. Too slow
// under AddressSanitizer: the name holds "AtScale", which the asan test preset leaves
// out.

#include <limits>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/index_upkeep.h"
#include "families.h"
#include "pipeline/search_config.h"
#include "pipeline/vector_recall.h"
#include "storage/memtable_test_util.h"

namespace ruzorira {
namespace {
namespace recall_grid_test {

constexpr size_t kN = 20000;
constexpr size_t kQueries = 100;
constexpr size_t kTop = 10;
constexpr double kFloor = 0.95;

struct GridCase {
  const char* name;
  rzdata::Family family;
  size_t dim;
};

void PrintTo(const GridCase& c, std::ostream* os) { *os << c.family.name << " d" << c.dim; }

// The cells the default search holds at the floor. The few large tight clusters are
// the hard ones: their members share signature patterns, so the walk and the rows
// chosen by signature distance could not rank them; the rows are chosen by exact
// distance now.
std::vector<GridCase> held() {
  return {
      {"TightManyClusters", rzdata::mixture_family(1000, 0.1f, false), 64},
      {"TightNormalised", rzdata::mixture_family(100, 0.1f, true), 384},
      {"LooseSpread", rzdata::mixture_family(100, 1.0f, false), 128},
      {"SubspaceEighth", rzdata::subspace_family(8), 128},
      {"SubspaceQuarterWide", rzdata::subspace_family(4), 768},
      {"Duplicates", rzdata::duplicates_family(), 128},
      {"LooseFewClusters", rzdata::mixture_family(10, 1.0f, false), 128},
      {"PowerLawSizes", rzdata::powerlaw_family(), 64},
      {"TightFewClusters", rzdata::mixture_family(10, 0.1f, false), 128},
      {"MediumFewClusters", rzdata::mixture_family(10, 0.3f, false), 128},
  };
}

class RecallGridAtScaleTest : public ::testing::TestWithParam<GridCase> {};

TEST_P(RecallGridAtScaleTest, DefaultSearchKeepsRecall) {
  const GridCase& c = GetParam();
  const size_t dim = c.dim;
  const std::vector<float> data = rzdata::generate(c.family, kN, kQueries, dim, 0x7e57 + dim);
  const float* queries = data.data() + kN * dim;
  const rzdata::Truth truth = rzdata::exact_top(data.data(), kN, queries, kQueries, dim, kTop);

  RwLock<MemTable<float>> store{dim};
  {
    auto t = store.write();
    for (size_t i = 0; i < kN; ++i) {
      ASSERT_TRUE(t->insert_with_id(i + 1, std::span<const float>(data.data() + i * dim, dim),
                                    testing::js("{}"))
                      .ok());
    }
  }
  ASSERT_TRUE(auto_build_zevuza(store, std::make_shared<ZevuzaBuilds>(), 0).ok());
  auto t = store.read();
  ASSERT_NE(t->zevuza(), nullptr);

  // The search methods' settings; no score floor, since the exact top 10 is the
  // reference whatever its scores.
  SearchConfig config = SearchConfig::simple(kTop);
  config.min_score = -std::numeric_limits<float>::max();
  ASSERT_TRUE(sanitize_config(config, dim).ok());
  size_t hits = 0;
  RankedList dense;
  std::vector<float> got;
  for (size_t q = 0; q < kQueries; ++q) {
    dense.clear();
    recall_vector_ranked(*t, config, std::span<const float>(queries + q * dim, dim), dense);
    got.clear();
    for (size_t i = 0; i < std::min(kTop, dense.size()); ++i) got.push_back(dense[i].score);
    hits += rzdata::hits_at(truth, q, kTop, got);
  }
  const double recall = static_cast<double>(hits) / static_cast<double>(kQueries * kTop);
  EXPECT_GE(recall, kFloor) << c.family.name << " at dim " << dim;
}

INSTANTIATE_TEST_SUITE_P(Families, RecallGridAtScaleTest, ::testing::ValuesIn(held()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace recall_grid_test
}  // namespace
}  // namespace ruzorira
