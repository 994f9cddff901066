// Residual recall and diversity selection step aside when an allocation fails: a
// WARN line, and the search goes on with what it had before the stage. Every
// allocation the stage makes is failed in turn.

#include <algorithm>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "engine/search_handle.h"
#include "pipeline/diversity.h"
#include "pipeline/pipeline.h"
#include "pipeline/residual.h"
#include "storage/memtable_test_util.h"
#include "testing/alloc_fault.h"
#include "testing/log_capture.h"

namespace ruzorira {
namespace {
namespace rerank_decline_test {

using testing::js;
using testing::LogCapture;

// Cosines to the query (1, 0, 0): 2 0.396, 1 0.371, 3 0.339, 4 0. 2 and 1 point
// nearly the same way; the part of the query they cannot explain points towards 3,
// and its rank credit (about 0.49) outweighs these cosines.
void fill(MemTable<float>& t) {
  const std::vector<std::vector<float>> vs{
      {1, 2.5f, 0}, {1, 2.3f, 0.3f}, {0.9f, -2.5f, 0}, {0, -1, 0}};
  for (uint64_t id = 1; id <= vs.size(); ++id)
    ASSERT_TRUE(t.insert_with_id(id, vs[id - 1], js("{}")).ok());
}

const std::vector<float> kQuery{1, 0, 0};

// What the search goes on with after the stage, as (id, score) in order.
using Outcome = std::vector<std::pair<uint64_t, float>>;

// Fails the nth allocation on this thread while alive (none when nth is 0).
struct Fault {
  explicit Fault(uint64_t nth) {
    if (nth != 0) fail.emplace(nth);
  }
  bool fired() const { return fail && fail->fired(); }
  std::optional<testing::FailNthAllocation> fail;
};

struct StageCase {
  const char* name;
  const char* warn;
  // The settings with the stage on; `on` false turns the stage off.
  std::function<SearchConfig(bool on)> config;
  // Runs the stage alone on fixed input, failing its nth allocation; sets `fired`.
  std::function<Outcome(const MemTable<float>&, const SearchConfig&, uint64_t nth, bool& fired)>
      stage;
};

SearchConfig with(uint64_t top_k, uint64_t recall_k, bool residual, bool dpp) {
  SearchConfig c = SearchConfig::simple(top_k);
  c.recall_k = recall_k;
  c.force_brute_force = true;
  c.enable_advanced_pipeline = true;
  c.enable_sparse_residual = residual;
  c.enable_dpp = dpp;
  c.fista_threshold = 0.0f;
  EXPECT_TRUE(sanitize_config(c, 3).ok());
  return c;
}

template <class F>
void run_faulted(uint64_t nth, bool& fired, F&& f) {
  bool escaped = false;
  {
    Fault fault(nth);
    try {
      f();
    } catch (const std::bad_alloc&) {
      escaped = true;
    }
    fired = fault.fired();
  }
  EXPECT_FALSE(escaped) << "allocation " << nth << " escaped the stage";
}

const StageCase kCases[] = {
    {"Residual", "残差召回内存不足，已跳过 (sparse residual recall declined: out of memory)",
     [](bool on) { return with(2, 2, on, false); },
     [](const MemTable<float>& t, const SearchConfig& c, uint64_t nth, bool& fired) {
       FusedScores fused{{2, 1.0f / 61}, {1, 1.0f / 62}};
       run_faulted(nth, fired, [&] { recall_residual<float>(t, c, kQuery, fused); });
       Outcome out(fused.begin(), fused.end());
       std::sort(out.begin(), out.end());
       return out;
     }},
    {"Diversity", "多样性选择内存不足，改为截断 (diversity selection declined: out of memory)",
     [](bool on) { return with(2, 4, false, on); },
     [](const MemTable<float>& t, const SearchConfig& c, uint64_t nth, bool& fired) {
       const std::vector<SearchHit> hits{
           {2, 0.741f, js("{}")}, {1, 0.707f, js("{}")}, {3, 0.669f, js("{}")}, {4, 0, js("{}")}};
       std::optional<std::vector<SearchHit>> picked;
       // As the driver: a stage that is off or declines leaves the cut to top_k.
       if (c.enable_dpp) run_faulted(nth, fired, [&] { picked = apply_dpp<float>(t, c, hits); });
       Outcome out;
       for (size_t i = 0; i < (picked ? picked->size() : c.top_k); ++i) {
         const SearchHit& h = picked ? (*picked)[i] : hits[i];
         out.emplace_back(h.id, h.score);
       }
       return out;
     }},
};

class StageDecline : public ::testing::TestWithParam<StageCase> {
 protected:
  void SetUp() override { fill(*store.write()); }
  RwLock<MemTable<float>> store{3};
};

TEST_P(StageDecline, EveryFailedAllocationLeavesTheInputAsItWas) {
  const StageCase& c = GetParam();
  const SearchConfig on = c.config(true);
  auto t = store.read();
  bool fired = false;
  const Outcome skipped = c.stage(*t, c.config(false), 0, fired);
  const Outcome full = c.stage(*t, on, 0, fired);
  ASSERT_NE(full, skipped) << "the stage must change something here";
  LogCapture log("ruzorira::database::pipeline=warn");
  int warned = 0;
  size_t declined = 0;
  for (uint64_t nth = 1;; ++nth) {
    const Outcome got = c.stage(*t, on, nth, fired);
    const int warns = LogCapture::count(log.text(), c.warn);
    if (!fired) {
      EXPECT_EQ(got, full);
      EXPECT_EQ(warns, warned);
      break;
    }
    // A failure absorbed below the stage (a sort without its buffer) may still let it
    // complete; any other declines it.
    if (got == full && warns == warned) continue;
    ++declined;
    EXPECT_EQ(got, skipped) << "allocation " << nth;
    EXPECT_EQ(warns, warned + 1) << "allocation " << nth;
    warned = warns;
  }
  EXPECT_GT(declined, 5u);
}

// Arms a fault when the rerank hook runs, just before diversity selection (the
// driver's bookkeeping in between allocates nothing in this search).
class FaultAfterRerank final : public SearchHook {
 public:
  std::optional<std::vector<SearchHit>> on_rerank(std::span<const SearchHit>,
                                                  HookContext&) override {
    fault.emplace(nth);
    return std::nullopt;
  }
  uint64_t nth = 0;
  std::optional<Fault> fault;
};

// A whole search: each allocation from diversity selection on fails in turn. (Not
// the residual recall: an allocation failing while an absl flat_hash_map grows, as
// fusion's can before it, leaves the map broken.)
TEST(DiversityDecline, ADecliningStageLeavesTheSearchUnReRanked) {
  const StageCase& c = kCases[1];
  RwLock<MemTable<float>> store{3};
  fill(*store.write());
  const auto builds = std::make_shared<ZevuzaBuilds>();
  const auto hook = std::make_shared<FaultAfterRerank>();
  // nullopt when the search fails or throws.
  const auto search = [&](const SearchConfig& cfg, uint64_t nth, bool& fired) {
    std::optional<Outcome> out;
    hook->nth = nth;
    try {
      HookContext ctx;
      auto r = execute_pipeline_with_limit<float>(store, builds, 0, hook, std::nullopt, kQuery, cfg,
                                                  ctx);
      if (r.ok()) {
        out.emplace();
        for (const SearchHit& h : *r) out->emplace_back(h.id, h.score);
      }
    } catch (const std::bad_alloc&) {
      out.reset();  // after the stage, where nothing steps aside
    }
    fired = hook->fault && hook->fault->fired();
    hook->fault.reset();
    return out;
  };
  bool fired = false;
  const std::optional<Outcome> skipped = search(c.config(false), 0, fired);
  const std::optional<Outcome> full = search(c.config(true), 0, fired);
  ASSERT_TRUE(skipped && full);
  ASSERT_NE(*full, *skipped) << "the stage must change the result here";
  LogCapture log("ruzorira::database::pipeline=warn");
  int warned = 0;
  size_t declined = 0;
  for (uint64_t nth = 1;; ++nth) {
    const std::optional<Outcome> got = search(c.config(true), nth, fired);
    const int warns = LogCapture::count(log.text(), c.warn);
    if (!fired) {
      EXPECT_EQ(got, full);
      break;
    }
    if (warns == warned) continue;
    warned = warns;
    ++declined;
    EXPECT_EQ(got, skipped) << "allocation " << nth;
  }
  EXPECT_GT(declined, 5u);
}

INSTANTIATE_TEST_SUITE_P(Stages, StageDecline, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace rerank_decline_test
}  // namespace
}  // namespace ruzorira
