/*
 * Checks how links, re-weights, unlinks and node removals show up in a table's out lists, reverse
 * lists, in-degrees, label pairs and mutation version. The small cases share a fixture of nine
 * nodes, the hub cases give one source a long edge list, and the batch cases replay one random
 * edge list through link, link_batch and link_loaded on three tables that must agree. List order
 * is part of what is compared: a new edge goes to the end, a re-weight stays in place and a
 * removal closes the gap. Many cases finish with check_invariants, which looks at the whole table
 * rather than the few values read by hand.
 */
#include <functional>
#include <limits>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "storage/memtable.h"
#include "storage/memtable_test_util.h"
#include "testing/scale.h"

namespace ruzorira {
namespace {
namespace memtable_edges_test {

using testing::js;

// Starts each test with live nodes 1 to 9 and no edges, so any id outside that range, such as 100,
// stands for a missing node.
class Edges : public ::testing::Test {
 protected:
  // A failed assertion here makes gtest skip the test body, so the tests can rely on all nine
  // nodes being present.
  void SetUp() override {
    for (uint64_t id = 1; id <= 9; ++id)
      ASSERT_TRUE(t.insert_with_id(id, std::vector<float>{1}, js("{}")).ok());
  }
  MemTable<float> t{1};
};

TEST_F(Edges, RelinkReweightsInPlace) {
  // Taken after the nine inserts, so the differences below count edge changes alone.
  const uint64_t v0 = t.mutation_version();
  ASSERT_TRUE(t.link(1, 2, "a", 0.5f).ok());
  ASSERT_TRUE(t.link(1, 2, "a", 0.7f).ok());
  ASSERT_EQ(t.get_edges(1).size(), 1u);
  EXPECT_EQ(t.get_edges(1)[0].weight, 0.7f);
  EXPECT_EQ(t.in_degree(2), 1u);
  EXPECT_EQ(t.label_pairs("a").size(), 1u);
  // The new edge and the change from 0.5 to 0.7 count as one mutation each.
  EXPECT_EQ(t.mutation_version(), v0 + 2);
  // Linking again with the weight already stored succeeds but is no mutation, so the version stays
  // where it was.
  ASSERT_TRUE(t.link(1, 2, "a", 0.7f).ok());
  EXPECT_EQ(t.mutation_version(), v0 + 2);
  // The nine inserts account for the whole vector version; edge changes must leave it alone.
  EXPECT_EQ(t.vector_version(), 9u);
  t.check_invariants();
}

TEST_F(Edges, LabelsCountSeparately) {
  ASSERT_TRUE(t.link(1, 2, "a", 1).ok());
  ASSERT_TRUE(t.link(1, 2, "b", 1).ok());
  // The in-degree counts edges, so two labels from node 1 give 2, while the reverse list names
  // each source once.
  EXPECT_EQ(t.in_degree(2), 2u);
  EXPECT_EQ(t.in_neighbors(2), std::vector<uint64_t>{1});
  // Node 1 must stay in the reverse list while the edge labelled "b" still joins it to node 2, and
  // leave it only with the last edge.
  ASSERT_TRUE(t.unlink_label(1, 2, "a").ok());
  EXPECT_EQ(t.in_degree(2), 1u);
  EXPECT_EQ(t.in_neighbors(2), std::vector<uint64_t>{1});
  ASSERT_TRUE(t.unlink_label(1, 2, "b").ok());
  EXPECT_TRUE(t.in_neighbors(2).empty());
  t.check_invariants();
}

TEST_F(Edges, UnlinkRemovesEveryLabel) {
  ASSERT_TRUE(t.link(1, 2, "a", 1).ok());
  ASSERT_TRUE(t.link(1, 2, "b", 1).ok());
  ASSERT_TRUE(t.link(1, 3, "a", 1).ok());
  ASSERT_TRUE(t.unlink(1, 2).ok());
  EXPECT_EQ(t.in_degree(2), 0u);
  EXPECT_EQ(t.label_pairs("a"), (std::vector<EdgePair>{{1, 3}}));
  const uint64_t v = t.mutation_version();
  // The pair has no edge left, so a second unlink succeeds without moving the version.
  ASSERT_TRUE(t.unlink(1, 2).ok());
  EXPECT_EQ(t.mutation_version(), v);
  EXPECT_TRUE(t.unlink(5, 6).ok());  // live, no edges
  // Only a source that does not exist is an error. A live source without a matching edge, as 5 to
  // 6 above, is not.
  EXPECT_EQ(t.unlink(100, 1).error(), OrvaneError::node_not_found(100));
  EXPECT_EQ(t.unlink_label(100, 1, "a").error(), OrvaneError::node_not_found(100));
  t.check_invariants();
}

TEST_F(Edges, IncomingEdgesAreSortedBySourceThenLabel) {
  // Linked out of order on purpose: the result must come back as 4/"a", 4/"ab", 4/"b", 9/"x", so
  // returning the edges in link order would fail.
  ASSERT_TRUE(t.link(9, 1, "x", 1).ok());
  ASSERT_TRUE(t.link(4, 1, "b", 2).ok());
  ASSERT_TRUE(t.link(4, 1, "a", 3).ok());
  ASSERT_TRUE(t.link(4, 1, "ab", 4).ok());
  const auto all = t.get_incoming_edges(1);
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0], (IncomingEdge{4, 1, "a", 3}));
  EXPECT_EQ(all[1], (IncomingEdge{4, 1, "ab", 4}));
  EXPECT_EQ(all[2], (IncomingEdge{4, 1, "b", 2}));
  EXPECT_EQ(all[3], (IncomingEdge{9, 1, "x", 1}));
  const auto b = t.get_incoming_edges(1, "b");
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].source_id, 4u);
  // An unknown target yields an empty list, not an error.
  EXPECT_TRUE(t.get_incoming_edges(12345).empty());
  // A self-loop with an empty label is an ordinary edge and appears among the node's own incoming
  // edges.
  ASSERT_TRUE(t.link(3, 3, "", 1).ok());
  EXPECT_EQ(t.get_incoming_edges(3), (std::vector<IncomingEdge>{{3, 3, "", 1}}));
}

TEST_F(Edges, ReverseListOrderFollowsRelinks) {
  ASSERT_TRUE(t.link(1, 5, "a", 1).ok());
  ASSERT_TRUE(t.link(2, 5, "a", 1).ok());
  ASSERT_TRUE(t.link(3, 5, "a", 1).ok());
  // Dropping and relinking the edge loses its old place: the sources go from 1, 2, 3 to 2, 3 and
  // then 2, 3, 1, and the label's pairs move the same way.
  ASSERT_TRUE(t.unlink(1, 5).ok());
  ASSERT_TRUE(t.link(1, 5, "a", 1).ok());
  EXPECT_EQ(t.in_neighbors(5), (std::vector<uint64_t>{2, 3, 1}));
  EXPECT_EQ(t.label_pairs("a"), (std::vector<EdgePair>{{2, 5}, {3, 5}, {1, 5}}));
}

// One call to link that must fail, with the error it must give. The label is built as label_len
// copies of one character.
struct LinkCase {
  uint64_t src, dst;
  float weight;
  size_t label_len;
  OrvaneError want;
};
class LinkFailures : public ::testing::TestWithParam<LinkCase> {};
TEST_P(LinkFailures, NothingChanges) {
  MemTable<float> t(1);
  for (uint64_t id = 1; id <= 2; ++id)
    ASSERT_TRUE(t.insert_with_id(id, std::vector<float>{1}, js("{}")).ok());
  const LinkCase c = GetParam();
  // The version is read after the inserts, so a rejected link that counted as a mutation would
  // show.
  const uint64_t v = t.mutation_version();
  auto r = t.link(c.src, c.dst, std::string(c.label_len, 'x'), c.weight);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), c.want);
  EXPECT_EQ(t.mutation_version(), v);
  EXPECT_TRUE(t.get_edges(1).empty());
  t.check_invariants();
}
const float kNan = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();
const OrvaneError kBadWeight =
    OrvaneError::invalid_input("边权重必须是有限浮点数 (Edge weight must be finite)");
const OrvaneError kLongLabel = OrvaneError::invalid_input(
    "边标签超过 65535 字节，无法存储 (Edge label longer than 65535 bytes cannot be stored)");
// The first three cases break several rules at once, so the error returned reveals the order of
// the checks: source, target, weight, then label length. With 7 and 8 both missing, a NaN weight
// and a 70000-byte label, the error must name node 7. The last case has a single fault, a label
// one byte over the limit of 65535.
INSTANTIATE_TEST_SUITE_P(
    Order, LinkFailures,
    ::testing::Values(LinkCase{7, 8, kNan, 70000, OrvaneError::node_not_found(7)},
                      LinkCase{1, 8, kNan, 70000, OrvaneError::node_not_found(8)},
                      LinkCase{1, 2, kNan, 70000, kBadWeight}, LinkCase{1, 2, kInf, 1, kBadWeight},
                      LinkCase{1, 2, 1.0f, 65536, kLongLabel}));

// Both limits are inclusive: 65535 bytes and the largest finite float must pass, which guards
// against an off-by-one in the checks.
TEST_F(Edges, LargestFiniteWeightAndLongestLabelAreAccepted) {
  ASSERT_TRUE(t.link(1, 2, std::string(65535, 'x'), std::numeric_limits<float>::max()).ok());
  t.check_invariants();
}

TEST_F(Edges, RemovalFromASharedLabelKeepsOrder) {
  // Enough pairs under one label for the list to keep a position map.
  for (uint64_t s = 1; s <= 9; ++s)
    for (uint64_t d = 1; d <= 9; ++d) ASSERT_TRUE(t.link(s, d, "hub", 1).ok());
  // Node 5 is source or target of 17 of the 81 pairs (9 + 9, less the self-loop counted twice), so
  // 64 must remain in their old order.
  ASSERT_TRUE(t.remove(5).ok());
  std::vector<EdgePair> want;
  for (uint64_t s = 1; s <= 9; ++s)
    for (uint64_t d = 1; d <= 9; ++d)
      if (s != 5 && d != 5) want.push_back({s, d});
  EXPECT_EQ(t.label_pairs("hub"), want);
  EXPECT_EQ(t.in_neighbors(1), (std::vector<uint64_t>{1, 2, 3, 4, 6, 7, 8, 9}));
  t.check_invariants();
}

}  // namespace memtable_edges_test
}  // namespace
}  // namespace ruzorira

namespace ruzorira {
namespace {
namespace memtable_edges_test {

// A source with far more edges than the short-list limit: relinking re-weights,
// removals of every kind keep the others' order.
TEST(HubEdges, LongListsBehaveLikeShortOnes) {
  MemTable<float> t(1);
  for (uint64_t id = 1; id <= 101; ++id)
    ASSERT_TRUE(t.insert_with_id(id, std::vector<float>{1}, testing::js("{}")).ok());
  // Mirrors node 1's out list in link order: targets 2 to 101 with labels "x" and "y", 200 edges
  // in all.
  std::vector<Edge> want;
  for (uint64_t d = 2; d <= 101; ++d) {
    for (const char* l : {"x", "y"}) {
      ASSERT_TRUE(t.link(1, d, l, 1.0f).ok());
      want.push_back(Edge{d, l, 1.0f});
    }
  }
  const uint64_t v = t.mutation_version();
  ASSERT_TRUE(t.link(1, 50, "y", 1.0f).ok());  // same weight: nothing
  EXPECT_EQ(t.mutation_version(), v);
  ASSERT_TRUE(t.link(1, 50, "y", 2.0f).ok());
  for (Edge& e : want)
    if (e.target_id == 50 && e.label == "y") e.weight = 2.0f;
  // The three removals take one edge, then both edges to 70, then both edges to 80 through the
  // deletion of their target, leaving 195 of the 200.
  ASSERT_TRUE(t.unlink_label(1, 60, "x").ok());
  ASSERT_TRUE(t.unlink(1, 70).ok());
  ASSERT_TRUE(t.remove(80).ok());
  std::erase_if(want, [](const Edge& e) {
    return (e.target_id == 60 && e.label == "x") || e.target_id == 70 || e.target_id == 80;
  });
  // The edge comes back at the end of the list, not at its former place between its neighbours, so
  // the mirror appends it too.
  ASSERT_TRUE(t.link(1, 60, "x", 3.0f).ok());
  want.push_back(Edge{60, "x", 3.0f});
  const auto got = t.get_edges(1);
  EXPECT_EQ(std::vector<Edge>(got.begin(), got.end()), want);
  // Every edge in this table starts at node 1, so the total must equal the length of its list, and
  // removing node 1 below must bring it to zero.
  EXPECT_EQ(t.edge_count(), want.size());
  t.check_invariants();
  ASSERT_TRUE(t.remove(1).ok());
  EXPECT_EQ(t.edge_count(), 0u);
  t.check_invariants();
}

// Re-weighting the edges of a long list one by one finds each edge without walking
// the list, also after removals (from the list itself, or of a target node) moved
// the edges behind them; the weights land on the right edges.
TEST(HubEdges, ReweightingDoesNotScanTheList) {
  // Targets are 2 to 2001, all linked from node 1.
  constexpr uint64_t kLeaves = 2000;
  MemTable<float> t(1);
  for (uint64_t id = 1; id <= kLeaves + 1; ++id)
    ASSERT_TRUE(t.insert_with_id(id, std::vector<float>{1}, testing::js("{}")).ok());
  std::vector<MemTableBase::EdgeRecord> batch;
  for (uint64_t d = 2; d <= kLeaves + 1; ++d) batch.push_back({1, d, "x", 1.0f});
  ASSERT_TRUE(t.link_batch(batch).ok());
  struct Step {
    const char* name;
    std::function<void()> change;
  };
  // The steps run in order on the same table and build on each other. Some nodes deleted in the
  // last step have already lost their edge: 37 is both 2 + 5 * 7 and 4 + 3 * 11.
  const std::vector<Step> steps = {
      {"as linked", [] {}},
      {"after unlinks",
       [&] {
         for (uint64_t d = 2; d <= kLeaves + 1; d += 7) ASSERT_TRUE(t.unlink(1, d).ok());
       }},
      {"after a label's unlink", [&] { ASSERT_TRUE(t.unlink_label(1, 3, "x").ok()); }},
      {"after node deletes",
       [&] {
         for (uint64_t d = 4; d <= kLeaves + 1; d += 11) ASSERT_TRUE(t.remove(d).ok());
       }},
  };
  float w = 1.0f;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    // A new weight in every round makes each link a real change and lets the check below tell
    // fresh weights from those of the round before.
    w += 1.0f;
    const uint64_t before = t.TEST_link_scanned();
    const auto edges = t.get_edges(1);
    // Copied first, so the targets to visit and their order stay fixed while the links below
    // change the stored edges.
    const std::vector<Edge> targets(edges.begin(), edges.end());
    for (const Edge& e : targets) ASSERT_TRUE(t.link(1, e.target_id, "x", w).ok());
    // The counter is compared as a difference, so scans made by the step's own removals do not
    // count; the re-weights alone must add nothing.
    EXPECT_EQ(t.TEST_link_scanned() - before, 0u);
    const auto after = t.get_edges(1);
    ASSERT_EQ(after.size(), targets.size());
    for (size_t i = 0; i < after.size(); ++i) {
      EXPECT_EQ(after[i].target_id, targets[i].target_id);
      EXPECT_EQ(after[i].weight, w);
    }
    t.check_invariants();
  }
}

// link_batch must leave exactly what link() gives edge by edge: the out lists (order,
// weights), reverse lists, in-degrees, label pairs, counts and the version; and stop
// at the same edge with the same error. link_loaded (a loader's bulk path) must leave
// the same on an empty table, and on an error give the same error with nothing linked.
struct BatchCase {
  const char* name;
  // Live ids run from 1 to this number, so nodes + 5 is certain to be missing.
  uint64_t nodes;
  uint64_t edges;
  // Named labels l0, l1 and on; the empty label is drawn as well and is not counted here.
  uint64_t labels;
  bool grouped;   // a source's edges together, as a file lists them
  bool bad_edge;  // one edge to a missing node, one with a NaN weight
};

class LinkBatch : public ::testing::TestWithParam<BatchCase> {};

// Compares lists element by element, order included, and the versions too, so both tables must
// have gone through the same number of effective mutations. An ASSERT that fails here ends this
// helper only, not the calling test.
void expect_same_edges(const MemTable<float>& a, const MemTable<float>& b, uint64_t nodes,
                       uint64_t labels) {
  ASSERT_EQ(a.edge_count(), b.edge_count());
  ASSERT_EQ(a.mutation_version(), b.mutation_version());
  for (uint64_t id = 1; id <= nodes; ++id) {
    const auto ea = a.get_edges(id), eb = b.get_edges(id);
    ASSERT_EQ(ea.size(), eb.size()) << id;
    for (size_t k = 0; k < ea.size(); ++k) {
      ASSERT_EQ(ea[k].target_id, eb[k].target_id);
      ASSERT_EQ(ea[k].label, eb[k].label);
      ASSERT_EQ(ea[k].weight, eb[k].weight);
    }
    ASSERT_EQ(a.in_neighbors(id), b.in_neighbors(id)) << id;
    // A node no edge reaches has no reverse list at all, not an empty one.
    ASSERT_EQ(a.in_neighbor_list(id) == nullptr, b.in_neighbor_list(id) == nullptr) << id;
    ASSERT_EQ(a.in_degree(id), b.in_degree(id)) << id;
  }
  for (uint64_t l = 0; l < labels; ++l) {
    const std::string name = "l" + std::to_string(l);
    ASSERT_EQ(a.label_pairs(name), b.label_pairs(name)) << name;
  }
}

TEST_P(LinkBatch, EqualsLinkingEdgeByEdge) {
  const BatchCase c = GetParam();
  // One draw under a sanitizer: the same paths, at a third of its time there.
  for (uint64_t seed = 1; seed <= testing::scaled(3, 1); ++seed) {
    // The seed fixes the whole graph, so a failing draw can be repeated.
    std::mt19937_64 rng(seed);
    MemTable<float> one(1), batch(1), bulk(1);
    for (uint64_t id = 1; id <= c.nodes; ++id) {
      ASSERT_TRUE(one.insert_with_id(id, std::vector<float>{1}, js("{}")).ok());
      ASSERT_TRUE(batch.insert_with_id(id, std::vector<float>{1}, js("{}")).ok());
      ASSERT_TRUE(bulk.insert_with_id(id, std::vector<float>{1}, js("{}")).ok());
    }
    std::vector<std::string> names;
    for (uint64_t l = 0; l < c.labels; ++l) names.push_back("l" + std::to_string(l));
    names.push_back("");
    std::vector<MemTableBase::EdgeRecord> recs;
    uint64_t src = 1 + rng() % c.nodes;
    for (uint64_t i = 0; i < c.edges; ++i) {
      // With grouping, a source is kept for about 40 records on average; otherwise each record
      // draws its own.
      if (!c.grouped || rng() % 40 == 0) src = 1 + rng() % c.nodes;
      // Few targets and labels per source: many repeats and relinks.
      const uint64_t dst = 1 + (src * 7 + rng() % 50) % c.nodes;
      const std::string& label = names[rng() % names.size()];
      // Only four weights exist (0, 0.25, 0.5, 0.75), so some repeated edges carry the same weight
      // and must not move the version, while others re-weight.
      recs.push_back({src, dst, label, static_cast<float>(rng() % 4) * 0.25f});
    }
    if (c.bad_edge) {
      // The missing node comes at the halfway record and the NaN at three quarters, for example
      // 3000 and 4500 of 6000. Linking must stop at the first of them, so the error is the missing
      // node.
      recs[recs.size() / 2].dst = c.nodes + 5;
      recs[recs.size() * 3 / 4].weight = std::numeric_limits<float>::quiet_NaN();
    }
    Result<void> want;
    // The reference stops at the first error and keeps the edges linked before it; link_batch has
    // to end with that same prefix in place.
    for (const auto& r : recs) {
      want = one.link(r.src, r.dst, r.label, r.weight);
      if (!want.ok()) break;
    }
    const Result<void> got = batch.link_batch(recs);
    ASSERT_EQ(got.ok(), want.ok());
    if (!want.ok()) {
      EXPECT_EQ(got.error(), want.error());
    }
    expect_same_edges(one, batch, c.nodes, c.labels);
    batch.check_invariants();
    const uint64_t version = bulk.mutation_version();
    const Result<void> loaded = bulk.link_loaded(recs);
    ASSERT_EQ(loaded.ok(), want.ok());
    if (want.ok()) {
      expect_same_edges(one, bulk, c.nodes, c.labels);
      EXPECT_EQ(bulk.estimated_memory_bytes(), one.estimated_memory_bytes());
      EXPECT_EQ(bulk.estimated_memory_bytes(), bulk.estimated_memory_bytes_full());
      bulk.check_invariants();
      // The same link and unlink is applied to the reference table further down. Both are needed,
      // since the comparison after the removals also compares versions. No record has weight 9, so
      // the link is a change even where the edge exists.
      ASSERT_TRUE(bulk.link(1, 2, "l0", 9.0f).ok());
      ASSERT_TRUE(bulk.unlink(1, 2).ok());
    } else {
      EXPECT_EQ(loaded.error(), want.error());
      // Unlike link_batch, which keeps the prefix, a failed link_loaded leaves the table without
      // edges and with its version unmoved.
      EXPECT_EQ(bulk.edge_count(), 0u);
      EXPECT_EQ(bulk.mutation_version(), version);
    }
    // Later single links see the same structures.
    ASSERT_TRUE(batch.link(1, 2, "l0", 9.0f).ok());
    ASSERT_TRUE(one.link(1, 2, "l0", 9.0f).ok());
    ASSERT_TRUE(batch.unlink(1, 2).ok());
    ASSERT_TRUE(one.unlink(1, 2).ok());
    expect_same_edges(one, batch, c.nodes, c.labels);
    // After an error the bulk table is empty while the reference holds a prefix, so they can be
    // compared only when loading succeeded.
    if (want.ok()) {
      // Removing every node walks each structure link_loaded built.
      for (uint64_t id = 1; id <= c.nodes; id += 3) {
        ASSERT_TRUE(one.remove(id).ok());
        ASSERT_TRUE(bulk.remove(id).ok());
      }
      expect_same_edges(one, bulk, c.nodes, c.labels);
      bulk.check_invariants();
    }
  }
}

// The shapes vary what repeats: "long_lists" has 20 nodes and three labels counting the empty one,
// so a source has at most 60 distinct edges and most of the 8000 records are relinks.
INSTANTIATE_TEST_SUITE_P(
    Graphs, LinkBatch,
    ::testing::Values(BatchCase{"grouped", 300, 6000, 3, true, false},
                      BatchCase{"scattered", 300, 6000, 3, false, false},
                      BatchCase{"many_labels", 200, 8000, 20, true, false},
                      BatchCase{"long_lists", 20, 8000, 2, true, false},
                      BatchCase{"bad_edges", 300, 6000, 3, true, true},
                      // Targets over several blocks of the reverse
                      // grouping, records over several of its runs.
                      BatchCase{"wide", 9000, 70000, 5, true, false},
                      BatchCase{"wide_scattered", 9000, 70000, 5, false, false},
                      // Labels first met in later chunks of the
                      // label numbering, in another order in each.
                      BatchCase{"wide_many_labels", 9000, 140000, 300, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace memtable_edges_test
}  // namespace
}  // namespace ruzorira
