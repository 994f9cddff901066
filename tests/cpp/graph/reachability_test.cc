/*
 * Checks the bounded graph walk from a start node: which nodes it reports, at what depth, by which
 * path and steps, and in which order. Tests build a small table with table_with, describe the walk
 * with cfg, and call traverse for full results; walk gives the same nodes without their paths.
 * Limits get their own tests: the budget of visited nodes, the total length of reported paths, and
 * the number of edges read. The last part replays generated queries with known distances and
 * checks that each returned path really exists in the graph.
 */
#include "graph/reachability.h"

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "storage/memtable_test_util.h"

namespace ruzorira {
namespace {
namespace reachability_test {

using reachability::traverse;
using testing::js;

struct E {
  uint64_t from, to;
  std::string label;
};

// Nodes go in before edges so that each link finds both its ends. The checks are EXPECT and not
// ASSERT because ASSERT cannot be used in a function that returns a value.
MemTable<float> table_with(const std::vector<uint64_t>& ids, const std::vector<E>& edges) {
  MemTable<float> t(1);
  for (uint64_t id : ids) EXPECT_TRUE(t.insert_with_id(id, std::vector<float>{1}, js("{}")).ok());
  for (const E& e : edges) EXPECT_TRUE(t.link(e.from, e.to, e.label, 1.0f).ok());
  return t;
}

// Leaving the labels as nullopt, which is also what {} means for this parameter, puts no
// restriction on them. An empty list is different and permits no label.
ReachabilityConfig cfg(uint64_t min_depth, uint64_t max_depth,
                       ReachabilityDirection dir = ReachabilityDirection::Outgoing,
                       std::optional<std::vector<std::string>> labels = std::nullopt,
                       uint64_t budget = 10000) {
  ReachabilityConfig c;
  c.labels = std::move(labels);
  c.min_depth = min_depth;
  c.max_depth = max_depth;
  c.max_visited_nodes = budget;
  c.direction = dir;
  return c;
}

// Keeps the order of the results, so comparing the ids also checks how they are sorted.
std::vector<uint64_t> targets(const std::vector<ReachabilityResult>& rs) {
  std::vector<uint64_t> out;
  for (const auto& r : rs) out.push_back(r.target_id);
  return out;
}

// With a minimum depth of 0 the start itself is a result: a path of one node, no steps, depth 0.
// Its self-loop and its edge to 2 add nothing at a maximum depth of 0.
TEST(Reachability, DepthZeroReportsTheStartAlone) {
  const auto t = table_with({1, 2}, {{1, 2, "a"}, {1, 1, "a"}});
  const auto r = traverse(t, 1, cfg(0, 0));
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0], (ReachabilityResult{{1}, {}, 1, 1, 0}));
}

// The only edge points at the start, and the default config neither follows it backwards nor
// reports the start itself.
TEST(Reachability, DefaultsOnANodeWithoutOutEdges) {
  const auto t = table_with({1, 2}, {{2, 1, "a"}});
  const auto r = traverse(t, 1, ReachabilityConfig{});
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->empty());
}

struct ErrorCase {
  const char* name;
  uint64_t start;
  ReachabilityConfig config;
  const char* message;
};

class ReachabilityErrors : public ::testing::TestWithParam<ErrorCase> {};

// The cases stack their faults: the first has a missing node, min above max and a zero budget, and
// each following one removes the fault reported before. The expected messages therefore fix the
// order of the checks.
TEST_P(ReachabilityErrors, ChecksInOrder) {
  const auto t = table_with({1, 2}, {{1, 2, "a"}});
  const auto r = traverse(t, GetParam().start, GetParam().config);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), GetParam().message);
}

// In the last case the start uses up the budget of 1, so recording node 2 exceeds it. The name
// field becomes part of the gtest name, which allows only letters, digits and underscores here.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReachabilityErrors,
    ::testing::Values(
        ErrorCase{"missing_first", 9, cfg(3, 1, ReachabilityDirection::Outgoing, {}, 0),
                  "节点不存在 (Node not found): 9"},
        ErrorCase{"min_above_max", 1, cfg(3, 1, ReachabilityDirection::Outgoing, {}, 0),
                  "无效输入 (Invalid input): Reachability min_depth 不能大于 max_depth"},
        ErrorCase{"zero_budget", 1, cfg(1, 1, ReachabilityDirection::Outgoing, {}, 0),
                  "无效输入 (Invalid input): Reachability max_visited_nodes 必须大于 0"},
        ErrorCase{"budget_one", 1, cfg(1, 1, ReachabilityDirection::Outgoing, {}, 1),
                  "查询执行错误 (Query execution error): Reachability 超过最大访问节点预算 1"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Reachability, BudgetCountsRecordedNodesOnly) {
  // Budget 1 without a qualifying neighbour succeeds; the failure returns nothing
  // even though results had been collected.
  const auto t = table_with({1, 2, 3, 4}, {{1, 2, "a"}, {1, 3, "b"}, {3, 4, "a"}});
  // Node 4 has no out-edges, so the start is the one node recorded and a budget of 1 is enough.
  EXPECT_TRUE(traverse(t, 4, cfg(0, 5, ReachabilityDirection::Outgoing, {}, 1)).ok());
  EXPECT_TRUE(
      traverse(t, 1, cfg(1, 3, ReachabilityDirection::Outgoing, std::vector<std::string>{"c"}, 1))
          .ok());
  // Within two steps the walk records 1, 2, 3 and 4. The start counts, so 4 passes and 3 fails.
  EXPECT_TRUE(traverse(t, 1, cfg(0, 2, ReachabilityDirection::Outgoing, {}, 4)).ok());
  const auto r = traverse(t, 1, cfg(0, 2, ReachabilityDirection::Outgoing, {}, 3));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "Reachability 超过最大访问节点预算 3");
  // Depth 1 holds three nodes with the start: budget 3 is enough.
  EXPECT_TRUE(traverse(t, 1, cfg(1, 1, ReachabilityDirection::Outgoing, {}, 3)).ok());
}

// No edge can match an empty list, so only the start is left, and it is reported only when the
// minimum depth is 0.
TEST(Reachability, EmptyLabelListWalksNoEdge) {
  const auto t = table_with({1, 2}, {{1, 2, "a"}});
  const auto none = std::vector<std::string>{};
  const auto a = traverse(t, 1, cfg(0, 3, ReachabilityDirection::Both, none));
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(targets(*a), std::vector<uint64_t>{1});
  const auto b = traverse(t, 1, cfg(1, 3, ReachabilityDirection::Both, none));
  ASSERT_TRUE(b.ok());
  EXPECT_TRUE(b->empty());
}

// Both the self-loop and the way back through 2 lead to the start again. It is already visited at
// depth 0, so it does not appear at a later depth.
TEST(Reachability, StartIsNotReportedAgain) {
  const auto t = table_with({1, 2}, {{1, 2, "a"}, {2, 1, "a"}, {1, 1, "a"}});
  const auto r = traverse(t, 1, cfg(1, 3));
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0], (ReachabilityResult{{1, 2}, {{"a", 1, 2}}, 1, 2, 1}));
}

// The step is written in walking order, from 1 to 7, although the stored edge runs from 7 to 1. A
// caller must know the direction to map a step back to its edge.
TEST(Reachability, IncomingStepRunsAgainstTheEdge) {
  const auto t = table_with({1, 7}, {{7, 1, "L"}});
  const auto r = traverse(t, 1, cfg(1, 1, ReachabilityDirection::Incoming));
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0], (ReachabilityResult{{1, 7}, {{"L", 1, 7}}, 1, 7, 1}));
}

TEST(Reachability, BothDirectionsGiveOneStepWithTheSmallestLabel) {
  for (const auto& [out_label, in_label] :
       std::vector<std::pair<std::string, std::string>>{{"a", "a"}, {"b", "a"}}) {
    const auto t = table_with({1, 5}, {{1, 5, out_label}, {5, 1, in_label}});
    // Equal labels in both directions collapse into one step. Different ones stay as two, sorted
    // by label, although the outgoing edge here carries the larger label "b".
    const auto steps = reachability::collect_steps(t, 1, cfg(1, 1, ReachabilityDirection::Both));
    const std::vector<ReachabilityStep> expected =
        out_label == in_label ? std::vector<ReachabilityStep>{{"a", 1, 5}}
                              : std::vector<ReachabilityStep>{{"a", 1, 5}, {"b", 1, 5}};
    EXPECT_EQ(steps, expected);
    const auto r = traverse(t, 1, cfg(1, 1, ReachabilityDirection::Both));
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->size(), 1u);
    // The path uses the first of the collected steps, which is why the label is "a" in both
    // rounds.
    EXPECT_EQ((*r)[0].steps, (std::vector<ReachabilityStep>{{"a", 1, 5}}));
  }
}

// Node 30 can be reached through 10 or 20. The edge to 20 was added first, but 10 has the smaller
// id and is expanded first, so it becomes the parent. Of the two edges from 10 to 30, the label
// "a" wins over the earlier "b".
TEST(Reachability, PathGoesThroughTheParentQueuedFirst) {
  const auto t = table_with(
      {1, 10, 20, 30}, {{1, 20, "x"}, {1, 10, "x"}, {20, 30, "a"}, {10, 30, "b"}, {10, 30, "a"}});
  const auto r = traverse(t, 1, cfg(2, 2));
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].path, (std::vector<uint64_t>{1, 10, 30}));
  EXPECT_EQ((*r)[0].steps[1], (ReachabilityStep{"a", 10, 30}));
}

TEST(Reachability, OrderedByDepthThenTarget) {
  const auto t = table_with({1, 3, 9, 100}, {{100, 9, "e"}, {100, 3, "e"}, {9, 1, "e"}});
  const auto r = traverse(t, 100, cfg(1, 2));
  ASSERT_TRUE(r.ok());
  // Depth comes before id: node 1 has the smallest id but lies two steps away, so it follows 3 and
  // 9.
  EXPECT_EQ(targets(*r), (std::vector<uint64_t>{3, 9, 1}));
  EXPECT_EQ((*r)[2].path, (std::vector<uint64_t>{100, 9, 1}));
}

TEST(Reachability, WalkWithoutPathsAgrees) {
  const auto t = table_with({1, 2, 3, 4}, {{1, 2, "a"}, {2, 3, "a"}, {3, 4, "a"}, {4, 1, "a"}});
  const auto tree = reachability::walk(t, 2, cfg(0, 10));
  ASSERT_TRUE(tree.ok());
  EXPECT_EQ(tree->visited_count(), 4u);
  // The step total is the sum of the depths, 6 for this cycle of four nodes.
  EXPECT_EQ(tree->total_steps(), 0u + 1 + 2 + 3);
  const auto r = traverse(t, 2, cfg(0, 10));
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(tree->size(), r->size());
  for (size_t i = 0; i < r->size(); ++i) {
    EXPECT_EQ(tree->target_id(i), (*r)[i].target_id);
    EXPECT_EQ(tree->depth(i), (*r)[i].depth);
  }
}

TEST(Reachability, PathsBeyondTheReportLimitFailInsteadOfExhaustingMemory) {
  // A chain long enough that its reported paths exceed the limit.
  const uint64_t n = 12000;
  // Node k of the chain lies k - 1 steps from the start, so full paths would need 12000 * 11999 /
  // 2 = 71994000 steps. If the limit is raised above that, this assertion fails at compile time
  // and the chain has to grow.
  static_assert(reachability::kMaxReportedSteps < 12000ull * 11999 / 2);
  MemTable<float> t(1);
  for (uint64_t id = 1; id <= n; ++id)
    ASSERT_TRUE(t.insert_with_id(id, std::vector<float>{1}, js("{}")).ok());
  for (uint64_t id = 1; id < n; ++id) ASSERT_TRUE(t.link(id, id + 1, "", 1.0f).ok());
  const ReachabilityConfig c = cfg(1, n, ReachabilityDirection::Outgoing, {}, n);
  // The walk alone succeeds on the same config, so neither the budget of n nodes nor the depth
  // causes the failure below; it comes from writing out the paths.
  const auto tree = reachability::walk(t, 1, c);
  ASSERT_TRUE(tree.ok());
  EXPECT_EQ(tree->size(), n - 1);
  EXPECT_EQ(tree->depth(n - 2), n - 1);
  const auto r = traverse(t, 1, c);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "Reachability 结果路径总长度超过上限 67108864");
  // A shorter range of the same chain is reported in full.
  const auto part = traverse(t, 1, cfg(1, 500, ReachabilityDirection::Outgoing, {}, n));
  ASSERT_TRUE(part.ok());
  EXPECT_EQ(part->back().path.size(), 501u);
}

// A hub's leaves reached over incoming edges: the hub's list is read once per walk,
// not once for each leaf expanded.
TEST(Reachability, LeavesOfAHubReadItsListOnce) {
  const uint64_t n = 3000;
  MemTable<float> t(1);
  for (uint64_t id = 1; id <= n + 1; ++id)
    ASSERT_TRUE(t.insert_with_id(id, std::vector<float>{1}, js("{}")).ok());
  // Node 1 is the hub. It has an "a" edge to each of the 3000 leaves and a "b" edge to the 1500
  // even ones, and each leaf has a "c" edge back: 7500 edges in total.
  for (uint64_t j = 2; j <= n + 1; ++j) {
    ASSERT_TRUE(t.link(1, j, "a", 1.0f).ok());
    if (j % 2 == 0) {
      ASSERT_TRUE(t.link(1, j, "b", 1.0f).ok());
    }
    ASSERT_TRUE(t.link(j, 1, "c", 1.0f).ok());
  }
  const uint64_t edges = t.edge_count();
  const struct Case {
    uint64_t start;
    ReachabilityConfig config;
    // Holds the expected ids only where the loop below does not build them: the lists for the hub
    // start and for depth 3 are too long to write out.
    std::vector<uint64_t> reached;
    std::string first_label;
  } cases[] = {
      {1, cfg(1, 2, ReachabilityDirection::Both, std::nullopt, 2 * n), {}, "a"},
      {1, cfg(1, 2, ReachabilityDirection::Both, std::vector<std::string>{"b"}, 2 * n), {}, "b"},
      {4, cfg(1, 1, ReachabilityDirection::Incoming), {1}, "a"},
      {4, cfg(1, 1, ReachabilityDirection::Incoming, std::vector<std::string>{"b"}), {1}, "b"},
      {3, cfg(1, 1, ReachabilityDirection::Incoming, std::vector<std::string>{"b"}), {}, ""},
      {3,
       cfg(1, 3, ReachabilityDirection::Incoming, std::vector<std::string>{"a", "c"}, 2 * n),
       {},
       "a"},
  };
  // The expected targets are in ascending order within each depth, as traverse returns them, so
  // they are compared without sorting.
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "start " << c.start << " dir " << static_cast<int>(c.config.direction));
    std::vector<uint64_t> want = c.reached;
    // With first_label "a" each leaf qualifies. With "b" only the even ones do, since odd leaves
    // have no such edge.
    if (c.start == 1) {  // every leaf the labels allow, at depth 1
      for (uint64_t j = 2; j <= n + 1; ++j)
        if (c.first_label == "a" || j % 2 == 0) want.push_back(j);
    } else if (c.config.max_depth == 3) {  // the hub, then every other leaf
      // From leaf 3 the walk goes back along "a" to the hub at depth 1, then back along the "c"
      // edges to the other leaves at depth 2. The start is not reported again.
      want = {1};
      for (uint64_t j = 2; j <= n + 1; ++j)
        if (j != c.start) want.push_back(j);
    }
    const auto tree = reachability::walk(t, c.start, c.config);
    ASSERT_TRUE(tree.ok());
    // Allows 4 * 7500 = 30000 edge reads. Reading the hub's 4500 out-edges again for each of 3000
    // leaves would take 13.5 million, so the bound catches that clearly.
    EXPECT_LE(tree->TEST_edges_read(), 4 * edges);
    const auto r = traverse(t, c.start, c.config);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(targets(*r), want);
    // One case has no result at all: leaf 3 is odd, so no "b" edge leads to it and there is no
    // first step to look at.
    if (!r->empty()) {
      EXPECT_EQ(r->front().steps.front().label, c.first_label);
    }
  }
}

// ---- against networkx ----------------------------------------------------------------

struct NxEdge {
  uint64_t from, to;
  const char* label;
};
struct NxQuery {
  uint64_t start;
  // Converted straight to ReachabilityDirection with a cast, so the generated numbers have to
  // follow the values of that enum.
  int direction;
  std::optional<std::vector<std::string>> labels;
  uint64_t min_depth, max_depth, budget;
  // When set, the query must run out of budget, and reached is not looked at.
  bool fails;
  std::vector<std::pair<uint64_t, uint64_t>> reached;  // (node, depth) in result order
};
struct NxGraph {
  std::vector<uint64_t> ids;
  std::vector<NxEdge> edges;
  std::vector<NxQuery> queries;
};

#include "graph/reachability_nx_cases.inc"

// Looks for one edge with this exact label among the out-edges of from. The opposite direction
// needs a second call with the ends swapped.
bool has_edge(const MemTableBase& t, uint64_t from, uint64_t to, const std::string& label) {
  for (const Edge& e : t.get_edges(from))
    if (e.target_id == to && e.label == label) return true;
  return false;
}

// Targets and depths must match the recorded ones exactly. The paths are not compared with
// recorded ones but checked for being valid: right ends, right length, allowed labels, and an
// existing edge behind each step.
TEST(Reachability, MatchesNetworkxOnRandomGraphs) {
  size_t queries = 0, failures = 0;
  for (const NxGraph& g : kNxGraphs) {
    MemTable<float> t(1);
    for (uint64_t id : g.ids)
      ASSERT_TRUE(t.insert_with_id(id, std::vector<float>{1}, js("{}")).ok());
    for (const NxEdge& e : g.edges) ASSERT_TRUE(t.link(e.from, e.to, e.label, 1.0f).ok());
    for (const NxQuery& q : g.queries) {
      ++queries;
      const auto dir = static_cast<ReachabilityDirection>(q.direction);
      const auto r = traverse(t, q.start, cfg(q.min_depth, q.max_depth, dir, q.labels, q.budget));
      SCOPED_TRACE(::testing::Message() << "start " << q.start << " dir " << q.direction);
      if (q.fails) {
        ++failures;
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().text(),
                  "Reachability 超过最大访问节点预算 " + std::to_string(q.budget));
        // A failed traversal carries no results, so the checks below do not apply to it.
        continue;
      }
      ASSERT_TRUE(r.ok());
      ASSERT_EQ(r->size(), q.reached.size());
      for (size_t i = 0; i < r->size(); ++i) {
        const ReachabilityResult& res = (*r)[i];
        EXPECT_EQ(res.target_id, q.reached[i].first);
        EXPECT_EQ(res.depth, q.reached[i].second);  // networkx's shortest distance
        EXPECT_EQ(res.source_id, q.start);
        // A result at depth d has d + 1 nodes and d steps. These are ASSERTs because the loop
        // below indexes path[k + 1].
        ASSERT_EQ(res.path.size(), res.depth + 1);
        ASSERT_EQ(res.steps.size(), res.depth);
        EXPECT_EQ(res.path.front(), q.start);
        EXPECT_EQ(res.path.back(), res.target_id);
        for (size_t k = 0; k < res.steps.size(); ++k) {
          const ReachabilityStep& s = res.steps[k];
          // Step k must join path nodes k and k + 1, so the steps form one unbroken chain from the
          // start to the target.
          EXPECT_EQ(s.from_id, res.path[k]);
          EXPECT_EQ(s.to_id, res.path[k + 1]);
          if (q.labels) {
            EXPECT_NE(std::find(q.labels->begin(), q.labels->end(), s.label), q.labels->end());
          }
          // Steps are in walking order, so an incoming walk finds its stored edge with the ends
          // swapped. For a walk in both directions either orientation will do.
          const bool out = has_edge(t, s.from_id, s.to_id, s.label);
          const bool in = has_edge(t, s.to_id, s.from_id, s.label);
          switch (dir) {
            case ReachabilityDirection::Outgoing:
              EXPECT_TRUE(out);
              break;
            case ReachabilityDirection::Incoming:
              EXPECT_TRUE(in);
              break;
            case ReachabilityDirection::Both:
              EXPECT_TRUE(out || in);
              break;
          }
        }
      }
    }
  }
  EXPECT_GT(failures, 5u);  // the budget side was reached
  // Together with the line above, this keeps the test from passing on too few cases of either kind
  // if the generated data changes.
  EXPECT_GT(queries - failures, 50u);
}

}  // namespace reachability_test
}  // namespace
}  // namespace ruzorira
