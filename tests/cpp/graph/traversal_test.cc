/*
 * Pins down how expand_graph moves score from seed hits along weighted links, using tables of at
 * most 20 nodes whose results can be worked out by hand. In each iteration the active nodes pass
 * their activation on, while the teleport part, and the activation of a node with no usable edge,
 * goes back to the seeds in proportion to their positive scores. What a node receives is added to
 * its score, so scores grow with depth. Fatigue flags live in the table itself and outlast a call,
 * so a test that needs a flagged node sets it up before expanding. Many expectations compare
 * floats exactly and repeat the arithmetic in float.
 */
#include "graph/traversal.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "storage/memtable_test_util.h"

namespace ruzorira {
namespace {
namespace traversal_test {

using testing::js;

// A table of nodes 1..n (dim 2), each payload {"n": id}.
template <class T = float>
MemTable<T> table_of(uint64_t n) {
  MemTable<T> t(2);
  for (uint64_t id = 1; id <= n; ++id) {
    Json p = Json::object();
    p["n"] = id;
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and can't be
    // used in a function that returns the table. The vectors are all equal, which doesn't matter
    // until a test sets a diffusion bias.
    EXPECT_TRUE(t.insert_with_id(id, testing::vec<T>({1, 1}), p).ok());
  }
  return t;
}

template <class T>
void link(MemTable<T>& t, uint64_t a, uint64_t b, float w, const std::string& label = "x") {
  // A fatal failure leaves only this helper, and the calling test carries on without the link.
  ASSERT_TRUE(t.link(a, b, label, w).ok());
}

// The payload "seed" differs from the stored {"n": id}, so a test can tell whether a result kept
// the seed's payload or took the table's.
SearchHit hit(uint64_t id, float score) { return SearchHit{id, score, js("\"seed\"")}; }

ExpansionParams params(uint64_t depth, float alpha) {
  ExpansionParams p;
  p.expand_depth = depth;
  p.teleport_alpha = alpha;
  return p;
}

// id -> score of a result; -1000 marks an absent id.
float score_of(const std::vector<SearchHit>& hits, uint64_t id) {
  // The first entry with the id wins. A NaN score is returned as it is, so it isn't mistaken for
  // an absent id.
  for (const SearchHit& h : hits)
    if (h.id == id) return h.score;
  return -1000.0f;
}

// A fresh RefractoryMap sees earlier marks because it works on state held by the table.
bool flagged(const MemTableBase& t, uint64_t id) { return RefractoryMap(t).is_refractory(id); }

// Two ways to have no work: depth 0 with seeds, and depth 3 without any. Both return before the
// payload lookup and the fatigue step, so unknown id 99 survives and no flag is written although
// fatigue is on.
TEST(Expansion, NothingToDoReturnsSeedsUnchanged) {
  MemTable<float> t = table_of(2);
  link(t, 1, 2, 1.0f);
  const std::vector<SearchHit> seeds{hit(1, 0.5f), hit(99, 0.25f)};
  for (uint64_t depth : {0u, 3u}) {
    ExpansionParams p = params(depth, 0.0f);
    p.enable_refractory_fatigue = true;
    const auto out = expand_graph(t, depth == 0 ? seeds : std::vector<SearchHit>{}, p);
    if (depth == 0) {
      ASSERT_EQ(out.size(), 2u);
      EXPECT_EQ(out[1].id, 99u);  // not stored, still there
      EXPECT_EQ(out[1].payload, js("\"seed\""));
    } else {
      EXPECT_TRUE(out.empty());
    }
  }
  EXPECT_EQ(RefractoryMap(t).size(), 0u);
}

// Node 1 has no edge, so its whole 0.5 returns to it in each of the three iterations: 0.5 + 3 *
// 0.5 = 2.0.
TEST(Expansion, LoneSeedGetsItsActivationBackEveryIteration) {
  MemTable<float> t = table_of(1);
  const auto out = expand_graph(t, {hit(1, 0.5f)}, params(3, 0.0f));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].score, 2.0f);
  EXPECT_EQ(out[0].payload, js(R"({"n":1})"));  // the stored payload, not the seed's
}

TEST(Expansion, NegativeSeedHasNoShareAndDoesNotSpread) {
  MemTable<float> t = table_of(2);
  const auto out = expand_graph(t, {hit(1, 1.0f), hit(2, -1.0f)}, params(1, 0.5f));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].id, 1u);
  EXPECT_EQ(out[0].score, 2.0f);
  EXPECT_EQ(out[1].id, 2u);
  EXPECT_EQ(out[1].score, -1.0f);
}

// Without a positive seed nothing spreads, yet damping, the payload lookup and sorting still
// apply. Flagged seed 2 goes from -1 to -0.15 and ranks ahead of seed 1 at -2.
TEST(Expansion, NonPositiveSeedsComeBackResorted) {
  MemTable<float> t = table_of(3);
  link(t, 1, 3, 1.0f);
  link(t, 2, 3, 1.0f);
  RefractoryMap(t).mark(std::vector<uint64_t>{2});
  ExpansionParams p = params(4, 0.2f);
  p.enable_refractory_fatigue = true;
  const auto out = expand_graph(t, {hit(1, -2.0f), hit(2, -1.0f), hit(99, 0.0f)}, p);
  ASSERT_EQ(out.size(), 2u);  // 99 is not stored; 3 received nothing
  EXPECT_EQ(out[0].id, 2u);
  EXPECT_EQ(out[0].score, 0.15f * -1.0f);
  EXPECT_EQ(out[1].id, 1u);
  EXPECT_EQ(out[1].score, -2.0f);
}

struct LabelCase {
  // Becomes the suffix of the test name, so it must be unique within the suite and hold only
  // letters, digits and underscores.
  const char* name;
  // No value means no filter, while an empty list lets no label through.
  std::optional<std::vector<std::string>> labels;
  bool passes;
};

class ExpansionLabels : public ::testing::TestWithParam<LabelCase> {};

TEST_P(ExpansionLabels, FilterDecidesWhetherTheSpreadLeaves) {
  MemTable<float> t = table_of(2);
  link(t, 1, 2, 1.0f, "x");
  ExpansionParams p = params(1, 0.0f);
  p.expand_labels = GetParam().labels;
  const auto out = expand_graph(t, {hit(1, 1.0f)}, p);
  if (GetParam().passes) {
    EXPECT_EQ(score_of(out, 2), 1.0f);
    EXPECT_EQ(score_of(out, 1), 1.0f);
  } else {
    EXPECT_EQ(score_of(out, 2), -1000.0f);
    EXPECT_EQ(score_of(out, 1), 2.0f);  // the spread went back to the seed
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ExpansionLabels,
                         ::testing::Values(LabelCase{"absent", std::nullopt, true},
                                           LabelCase{"other", std::vector<std::string>{"y"}, false},
                                           LabelCase{"empty", std::vector<std::string>{}, false},
                                           LabelCase{"listed", std::vector<std::string>{"y", "x"},
                                                     true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The weights are divided by their sum of 4, so 2 gets 1/4 and 3 gets 3/4. The seed keeps its
// starting 1.0, since spreading doesn't subtract from the score.
TEST(Expansion, SpreadSplitsByWeight) {
  MemTable<float> t = table_of(3);
  link(t, 1, 2, 1.0f);
  link(t, 1, 3, 3.0f);
  const auto out = expand_graph(t, {hit(1, 1.0f)}, params(1, 0.0f));
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].id, 1u);
  EXPECT_EQ(out[0].score, 1.0f);
  EXPECT_EQ(out[1].id, 3u);
  EXPECT_EQ(out[1].score, 0.75f);
  EXPECT_EQ(out[2].id, 2u);
  EXPECT_EQ(out[2].score, 0.25f);
}

struct InhibitCase {
  const char* name;
  const char* label;
  float weight;
};

class ExpansionInhibition : public ::testing::TestWithParam<InhibitCase> {};

// The label "inhibition" makes the edge subtract whatever the sign of its weight, and a negative
// weight does so under any other label. As the only edge out of 1 it carries the full share
// whatever its size, so 2 ends at -0.8 and not at -0.4.
TEST_P(ExpansionInhibition, TargetLosesTheSpreadAndStops) {
  MemTable<float> t = table_of(3);
  link(t, 1, 2, GetParam().weight, GetParam().label);
  link(t, 2, 3, 1.0f);
  const auto out = expand_graph(t, {hit(1, 0.8f)}, params(3, 0.0f));
  EXPECT_EQ(score_of(out, 2), -0.8f);
  EXPECT_EQ(score_of(out, 3), -1000.0f);  // 2 never spread
  EXPECT_EQ(score_of(out, 1), 0.8f);
}

INSTANTIATE_TEST_SUITE_P(Cases, ExpansionInhibition,
                         ::testing::Values(InhibitCase{"inhibition_positive", "inhibition", 0.5f},
                                           InhibitCase{"inhibition_negative", "inhibition", -0.5f},
                                           InhibitCase{"negative_weight", "likes", -0.5f}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Expansion, HubDampingByInDegreeLosesTheRest) {
  MemTable<float> t = table_of(5);
  link(t, 1, 2, 1.0f);
  for (uint64_t s : {3u, 4u, 5u}) link(t, s, 2, 1.0f);
  // The damping divisor depends on this count, so it is checked before the expansion.
  ASSERT_EQ(t.in_degree(2), 4u);
  ExpansionParams p = params(1, 0.0f);
  p.enable_degree_damping = true;
  // The single edge carries the full 1.0, divided by 4^0.55, so about 0.4665 arrives. The other
  // 0.5335 vanishes, unlike activation that finds no usable edge, which goes back to the seeds.
  const auto out = expand_graph(t, {hit(1, 1.0f)}, p);
  const float expected = 1.0f / std::pow(4.0f, 0.55f);
  // Checks the formula against a fixed number, so that the exact comparison below doesn't rest on
  // the formula alone.
  EXPECT_NEAR(expected, 0.4665f, 1e-4f);
  EXPECT_EQ(score_of(out, 2), expected);
  EXPECT_EQ(score_of(out, 1), 1.0f);  // nothing returned to the seed
  // A target whose only in-edge is the one followed gets the full share.
  MemTable<float> u = table_of(2);
  link(u, 1, 2, 1.0f);
  EXPECT_EQ(score_of(expand_graph(u, {hit(1, 1.0f)}, p), 2), 1.0f);
}

template <class T>
class ExpansionGate : public ::testing::Test {};
using ElementTypes = ::testing::Types<float, f16, uint64_t>;
// Covers float, half-precision and integer storage. The vectors use small whole numbers, which all
// three hold exactly, so one set of expected values fits each type.
TYPED_TEST_SUITE(ExpansionGate, ElementTypes);

TYPED_TEST(ExpansionGate, BiasGateOnTheTargetsVector) {
  using T = TypeParam;
  MemTable<T> t(2);
  for (uint64_t id = 1; id <= 3; ++id)
    ASSERT_TRUE(t.insert_with_id(id, testing::vec<T>({0, 0}), js("{}")).ok());
  // The nodes start with zero vectors and get their real ones here, so the gate has to read the
  // current vector. A leftover zero vector would give node 3 a gate of 0.5 too.
  ASSERT_TRUE(t.update_vector(2, testing::vec<T>({0, 2})).ok());
  ASSERT_TRUE(t.update_vector(3, testing::vec<T>({2, 0})).ok());
  link(t, 1, 2, 1.0f);
  link(t, 1, 3, 1.0f);
  ExpansionParams p = params(1, 0.0f);
  p.diffusion_bias = std::vector<float>{0.5f, 0.0f};
  const auto out = expand_graph(t, {hit(1, 1.0f)}, p);
  // Orthogonal to the bias: gate 0.5. Along it: dot 1, scale 1/sqrt(2).
  EXPECT_EQ(score_of(out, 2), 0.5f * 0.5f);
  // The sigmoid of 0.7071 is about 0.67. Two equal weights give each target half the spread, so 3
  // receives about 0.335.
  const float gate = 1.0f / (1.0f + std::exp(-1.0f * (1.0f / std::sqrt(2.0f))));
  EXPECT_EQ(score_of(out, 3), gate * 0.5f);
}

TEST(Expansion, GateThatUnderflowsDropsTheEdge) {
  MemTable<float> t(2);
  ASSERT_TRUE(t.insert_with_id(1, std::vector<float>{0, 0}, js("{}")).ok());
  ASSERT_TRUE(t.insert_with_id(2, std::vector<float>{1, 0}, js("{}")).ok());
  link(t, 1, 2, 1.0f);
  ExpansionParams p = params(1, 0.0f);
  // The scaled dot product is about -7e29, so the exponential overflows to infinity and the gate
  // becomes exactly 0. With its only edge gone, node 1 counts as having none and gets its 1.0
  // back.
  p.diffusion_bias = std::vector<float>{-1e30f, 0.0f};
  const auto out = expand_graph(t, {hit(1, 1.0f)}, p);
  EXPECT_EQ(score_of(out, 2), -1000.0f);
  EXPECT_EQ(score_of(out, 1), 2.0f);  // A's spread went back to it
}

TEST(Expansion, FrontierLimitKeepsTheLargest) {
  MemTable<float> t = table_of(5);
  link(t, 1, 2, 0.3f);
  link(t, 1, 3, 0.7f);
  link(t, 2, 4, 1.0f);
  link(t, 3, 5, 1.0f);
  ExpansionParams p = params(2, 0.0f);
  // After the first iteration 3 holds 0.7 and 2 holds 0.3, and only 3 may spread again. The limit
  // cuts who spreads and not who is reported, so 2 keeps its 0.3 but 4 receives nothing.
  p.max_frontier = 1;
  const auto out = expand_graph(t, {hit(1, 1.0f)}, p);
  EXPECT_EQ(score_of(out, 2), 0.3f);
  EXPECT_EQ(score_of(out, 3), 0.7f);
  EXPECT_EQ(score_of(out, 4), -1000.0f);
  EXPECT_EQ(score_of(out, 5), 0.7f);
}

// The scores add up to 0.8, but the later hit overwrites the share, leaving 0.2 / 0.8 = 0.25. Of
// the 0.8 that returns, only a quarter is credited, so the result is about 1.0 rather than 1.6.
TEST(Expansion, RepeatedSeedAccumulatesAndKeepsItsLastShare) {
  MemTable<float> t = table_of(1);
  const auto out = expand_graph(t, {hit(1, 0.6f), hit(1, 0.2f)}, params(1, 0.0f));
  ASSERT_EQ(out.size(), 1u);
  const float start = 0.6f + 0.2f;
  EXPECT_EQ(out[0].score, start + (0.2f / start) * start);
}

TEST(Expansion, FlaggedSeedIsDampedOnceAndRecovers) {
  MemTable<float> t = table_of(3);
  link(t, 1, 2, 1.0f);
  link(t, 1, 3, 1.0f);
  RefractoryMap(t).mark(std::vector<uint64_t>{1});
  ExpansionParams p = params(1, 0.0f);
  p.enable_refractory_fatigue = true;
  // Damping cuts the seed to 0.15 before it spreads, so each target gets half of that, 0.075.
  const auto out = expand_graph(t, {hit(1, 1.0f)}, p);
  EXPECT_EQ(score_of(out, 1), 0.15f);
  EXPECT_EQ(score_of(out, 2), 0.075f);
  EXPECT_FALSE(flagged(t, 1));
  EXPECT_TRUE(flagged(t, 2));
  EXPECT_TRUE(flagged(t, 3));
  // Recovery lowers the flag of 1 but keeps its entry, so the map counts three ids with two of
  // them flagged.
  EXPECT_EQ(RefractoryMap(t).size(), 3u);
}

TEST(Expansion, RefractoryMarksTheFirstFifteenThatWereNotDamped) {
  // Seed 1 spreads to 19 targets; target 3 was flagged before and ranks third.
  MemTable<float> t = table_of(20);
  link(t, 1, 2, 100.0f);
  link(t, 1, 3, 90.0f);
  // Weights fall from 13 to 5 in steps of 0.5, so no two targets tie. Target 3 keeps its rank even
  // when damped, since 90 * 0.15 = 13.5 is still above the 13 of target 4.
  for (uint64_t k = 4; k <= 20; ++k) link(t, 1, k, 13.0f - 0.5f * static_cast<float>(k - 4));
  RefractoryMap(t).mark(std::vector<uint64_t>{3});
  ExpansionParams p = params(1, 0.0f);
  p.enable_refractory_fatigue = true;
  const auto out = expand_graph(t, {hit(1, 1.0f)}, p);
  ASSERT_EQ(out.size(), 20u);
  ASSERT_EQ(out[2].id, 3u);
  uint64_t marked = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    // The damped hit uses up its place among the fifteen: the sixteenth isn't marked instead,
    // which leaves 14 flags.
    const bool expect = i < 15 && i != 2;
    EXPECT_EQ(flagged(t, out[i].id), expect) << "hit " << i + 1;
    marked += flagged(t, out[i].id);
  }
  EXPECT_EQ(marked, 14u);
}

TEST(Expansion, PoisonedRefractoryLockTurnsFatigueOff) {
  MemTable<float> t = table_of(3);
  link(t, 1, 2, 1.0f);
  link(t, 2, 3, 1.0f);
  try {
    // The exception must leave this block while the write guard is alive, since that is what
    // poisons the lock. The entry for 2 is written first, so working fatigue would damp node 2 and
    // make the two runs differ.
    auto g = t.search_state().write();
    (*g)[2] = 1;
    throw std::runtime_error("writer dies");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(t.search_state().is_poisoned());
  ExpansionParams off = params(3, 0.25f);
  ExpansionParams on = off;
  on.enable_refractory_fatigue = true;
  const auto a = expand_graph(t, {hit(1, 1.0f)}, off);
  const auto b = expand_graph(t, {hit(1, 1.0f)}, on);
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].id, b[i].id);
    EXPECT_EQ(a[i].score, b[i].score);
  }
  const auto g = t.search_state().read();
  // The entry is still the only one and unchanged, so the run with fatigue on neither marked nor
  // recovered any id.
  EXPECT_EQ(g->size(), 1u);
  EXPECT_EQ(g->at(2), 1);
}

// Id 77 is a valid positive seed but has no node in the table, so it is dropped from the result.
// At depth 0 such a seed would be kept.
TEST(Expansion, SeedWithoutPayloadIsLeftOut) {
  MemTable<float> t = table_of(2);
  const auto out = expand_graph(t, {hit(1, 1.0f), hit(77, 1.0f)}, params(1, 0.5f));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].id, 1u);
}

// The NaN seed is left out of the share total and doesn't spread, but its own score stays NaN. In
// the second iteration the 1.0 on node 3 returns to seed 2, so 3 doesn't grow further.
TEST(Expansion, NaNSeedAndAlphaDoNotPoisonTheResult) {
  MemTable<float> t = table_of(3);
  link(t, 1, 3, 1.0f);
  link(t, 2, 3, 1.0f);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const auto out =
      expand_graph(t, {hit(1, nan), hit(2, 1.0f)}, params(2, nan));  // alpha NaN counts 0
  EXPECT_EQ(score_of(out, 3), 1.0f);  // only 2's activation reached 3, and 3 has no edge
  EXPECT_TRUE(std::isnan(score_of(out, 1)));
}

// Plain arithmetic would give NaN for inf / inf and for inf * 0, so these exact values show that
// neither reaches a score. Seed 2 sends half of its 1.0 to node 3 and the other half teleports.
TEST(Expansion, InfiniteSeedStaysInfiniteAndPoisonsNothing) {
  MemTable<float> t = table_of(3);
  link(t, 2, 3, 1.0f);
  const float inf = std::numeric_limits<float>::infinity();
  const auto out = expand_graph(t, {hit(1, inf), hit(2, 1.0f)}, params(2, 0.5f));
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(score_of(out, 1), inf);
  EXPECT_EQ(score_of(out, 2), 1.0f);  // its share of the returns is 1 / inf = 0
  EXPECT_EQ(score_of(out, 3), 0.5f);
}

TEST(Expansion, EqualScoresInAscendingId) {
  MemTable<float> t = table_of(6);
  // Links are added out of id order, so ascending ids in the result come from the tie-break and
  // not from insertion. Each target gets 0.2, behind the seed's 1.0.
  for (uint64_t k : {6u, 3u, 5u, 2u, 4u}) link(t, 1, k, 1.0f);
  const auto out = expand_graph(t, {hit(1, 1.0f)}, params(1, 0.0f));
  ASSERT_EQ(out.size(), 6u);
  for (size_t i = 1; i < out.size(); ++i) EXPECT_EQ(out[i].id, i + 1);
}

TEST(Expansion, SpelledOutParametersMatch) {
  MemTable<float> t = table_of(3);
  link(t, 1, 2, 1.0f, "a");
  link(t, 1, 3, 1.0f, "b");
  ExpansionParams p = params(2, 0.3f);
  p.expand_labels = std::vector<std::string>{"a"};
  const auto a = expand_graph(t, {hit(1, 1.0f)}, p);
  // The arguments besides depth, alpha and labels have to equal the defaults that p leaves
  // untouched, otherwise the two calls would describe different expansions.
  const auto b = expand_graph_with_labels(t, {hit(1, 1.0f)}, 2, false, 0, 0.3f, false, std::nullopt,
                                          std::vector<std::string>{"a"});
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) EXPECT_EQ(a[i].score, b[i].score);
}

TEST(RefractoryMapTest, ClearEmptiesUnlessPoisoned) {
  MemTable<float> t = table_of(1);
  RefractoryMap m(t);
  m.mark(std::vector<uint64_t>{1, 2});
  // Id 2 was marked and loses its flag but keeps its entry. Id 3 was not marked, so nothing is
  // stored for it.
  m.recover(std::vector<uint64_t>{2, 3});
  EXPECT_TRUE(m.is_refractory(1));
  EXPECT_FALSE(m.is_refractory(2));
  EXPECT_EQ(m.size(), 2u);  // recover never creates an entry
  m.clear();
  EXPECT_EQ(m.size(), 0u);
}

}  // namespace traversal_test
}  // namespace
}  // namespace ruzorira
