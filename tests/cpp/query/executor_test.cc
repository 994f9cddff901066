// The read-query executor over a small graph with a cycle, a self-loop, parallel
// edges and a null payload: query text -> rows, budgets, EXPLAIN texts.

#include "query/executor.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "query/order.h"
#include "query/parser.h"
#include "query/pattern.h"
#include "storage/memtable_test_util.h"

namespace ruzorira {
namespace {
namespace executor_test {

using testing::js;

// 1 -knows-> 2, 1 -likes-> 2, 2 -knows-> 3, 3 -knows-> 1 (cycle), 4 -knows-> 4
// (self-loop), 5 -knows-> 1; node 5 has a null payload.
MemTable<float> fixture() {
  MemTable<float> t(2);
  struct N {
    uint64_t id;
    std::vector<float> v;
    const char* payload;
  };
  const std::vector<N> nodes = {
      {1, {1, 0}, R"j({"name":"Ann","age":30,"city":"Oslo"})j"},
      {2, {0, 1}, R"j({"name":"Bob","age":25,"city":"Rome"})j"},
      {3, {1, 1}, R"j({"name":"Cy","age":30.0,"city":"Oslo"})j"},
      {4, {-1, 0}, R"j({"name":"Dee","age":12.5})j"},
      {5, {1, 0.1f}, "null"},
      {6, {0, -1}, R"j({"name":"zed","city":null})j"},
  };
  for (const N& n : nodes) EXPECT_TRUE(t.insert_with_id(n.id, n.v, js(n.payload)).ok());
  struct E {
    uint64_t a, b;
    const char* label;
  };
  for (const E& e : std::vector<E>{{1, 2, "knows"},
                                   {1, 2, "likes"},
                                   {2, 3, "knows"},
                                   {3, 1, "knows"},
                                   {4, 4, "knows"},
                                   {5, 1, "knows"}})
    EXPECT_TRUE(t.link(e.a, e.b, e.label, 1.0f).ok());
  return t;
}

std::string render(const std::vector<IdRow>& rows, bool sorted) {
  std::vector<std::string> texts;
  for (const IdRow& row : rows) {
    std::string s;
    for (const auto& [key, cell] : row) {
      if (!s.empty()) s += ",";
      s += key + "=";
      if (cell.computed)
        s += to_compact_json(*cell.computed).value();
      else
        s += std::to_string(cell.id);
    }
    texts.push_back(s);
  }
  if (sorted) std::sort(texts.begin(), texts.end());
  std::string out;
  for (size_t i = 0; i < texts.size(); ++i) out += (i ? "|" : "") + texts[i];
  return out;
}

Result<std::vector<IdRow>> run(const MemTable<float>& t, const std::string& text) {
  auto q = parse_oql(text);
  EXPECT_TRUE(q.ok()) << text << ": " << (q.ok() ? "" : q.error().message);
  if (!q.ok()) return OrvaneError::query_parse(q.error().message);
  return execute_oql_ids(*q, t);
}

struct QueryCase {
  const char* text;
  const char* rows;
  bool unordered = false;  // full scans have no defined order: compare as a set
};

class QueryRows : public ::testing::TestWithParam<QueryCase> {};

TEST_P(QueryRows, Match) {
  const MemTable<float> t = fixture();
  auto rows = run(t, GetParam().text);
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  EXPECT_EQ(render(*rows, GetParam().unordered), GetParam().rows) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    Executor, QueryRows,
    ::testing::Values(
        // Patterns: label index order, directions, parallel edges, self-loop.
        QueryCase{"MATCH (a)-[:knows]->(b) RETURN a, b", "a=1,b=2|a=2,b=3|a=3,b=1|a=4,b=4|a=5,b=1"},
        QueryCase{"MATCH (a)-[:knows|likes]->(b) WHERE a.id == 1 RETURN b", "b=2|b=2"},
        QueryCase{"MATCH (b)<-[:knows|likes]-(a) WHERE b.id == 2 RETURN a", "a=1"},
        QueryCase{"MATCH (a)-[:knows]-(b) WHERE a.id == 1 RETURN b", "b=2|b=3|b=5"},
        QueryCase{"MATCH (a)-[:nothing]->(b) RETURN a", ""},
        QueryCase{"MATCH (a)-[:knows]->(b) WHERE a.id == 4 RETURN a, b", "a=4,b=4"},
        QueryCase{"MATCH (a {id: 1})-[:knows]->(b)-[:knows]->(a) RETURN a, b", "a=3,b=2"},
        QueryCase{"MATCH (a {id: 1}) RETURN a", "a=1"},
        QueryCase{"MATCH (a {id: \"1\"}) RETURN a", ""},
        QueryCase{"MATCH (a {id: 1.0}) RETURN a", ""}, QueryCase{"MATCH (a {id: 99}) RETURN a", ""},
        QueryCase{"MATCH (a) RETURN a, c", "a=1|a=2|a=3|a=4|a=5|a=6", true},
        // Scans go by ascending id, whatever the store's hash order: the rows a cap or
        // LIMIT keeps are reproducible.
        QueryCase{"MATCH (a) RETURN a LIMIT 3", "a=1|a=2|a=3"},
        QueryCase{"MATCH (a) WHERE a.age > 20 RETURN a LIMIT 2", "a=1|a=2"},
        QueryCase{"FIND {age: {$gte: 0}} RETURN * LIMIT 2", "_=1|_=2"},
        QueryCase{"OPTIONAL MATCH (a)-[:likes]->(b) RETURN a, b LIMIT 3", "a=1,b=2|a=2|a=3"},
        // Variable length: simple paths, shortest first at each node, zero hops.
        QueryCase{"MATCH (a {id: 1})-[:knows*1..3]->(b) RETURN b", "b=2|b=3"},
        QueryCase{"MATCH (a {id: 4})-[:knows*0..1]->(b) RETURN b", "b=4"},
        QueryCase{"MATCH (a {id: 6})-[:knows*0..1]->(b) RETURN b", "b=6"},
        QueryCase{"MATCH (a {id: 5})-[*2..2]-(b) RETURN b", "b=2|b=2|b=3"},
        // OPTIONAL MATCH.
        QueryCase{"OPTIONAL MATCH (a)-[:likes]->(b) RETURN a, b", "a=1,b=2|a=2|a=3|a=4|a=5|a=6",
                  true},
        QueryCase{"OPTIONAL MATCH (a)-[:knows]->(b) WHERE b.age > 99 RETURN a ORDER BY a.id",
                  "a=1|a=2|a=3|a=4|a=5|a=6"},
        QueryCase{"OPTIONAL MATCH (a)-[:likes]->(b) RETURN b", "|||||b=2", true},
        // Predicates.
        QueryCase{"MATCH (a) WHERE a.age == 30 RETURN a ORDER BY a.id", "a=1|a=3"},
        QueryCase{"MATCH (a) WHERE a.missing != 5 RETURN a", ""},
        QueryCase{"MATCH (a) WHERE a.name > \"B\" RETURN a ORDER BY a.name", "a=2|a=3|a=4|a=6"},
        QueryCase{"MATCH (a) WHERE NOT a.age > 20 RETURN a ORDER BY a.id", "a=4|a=5|a=6"},
        QueryCase{"MATCH (a) WHERE a MATCHES {city: \"Oslo\"} RETURN a ORDER BY a.id", "a=1|a=3"},
        QueryCase{"MATCH (a) WHERE NOT a MATCHES {city: \"Oslo\"} RETURN a ORDER BY a.id",
                  "a=2|a=4|a=5|a=6"},
        // One-position scans test WHERE on masks and field columns first: the same rows.
        QueryCase{"MATCH (a) WHERE a.city == \"Oslo\" RETURN a ORDER BY a.id", "a=1|a=3"},
        QueryCase{"MATCH (a) WHERE a.city == \"Oslo\" AND a.age == 30 RETURN a ORDER BY a.id",
                  "a=1|a=3"},
        QueryCase{"MATCH (a) WHERE a.name == \"Ann\" OR a.age < 20 RETURN a ORDER BY a.id",
                  "a=1|a=4"},
        QueryCase{"MATCH (a) WHERE a.id == 3 OR a.city == \"Rome\" RETURN a ORDER BY a.id",
                  "a=2|a=3"},
        QueryCase{"MATCH (a) WHERE a.city != \"Oslo\" RETURN a ORDER BY a.id", "a=2"},
        QueryCase{"MATCH (a) WHERE b.age == 30 OR a.age == 25 RETURN a", "a=2"},
        QueryCase{"MATCH (a {city: \"Oslo\"}) WHERE a.age == 30 RETURN a ORDER BY a.id", "a=1|a=3"},
        QueryCase{"MATCH (a {city: \"Oslo\"}) WHERE a MATCHES {name: \"Cy\"} RETURN a", "a=3"},
        // A node filter naming "id" compares the node id, whatever the payload masks say.
        QueryCase{"MATCH (a {$or: [{id: 4}, {city: \"Rome\"}]}) RETURN a ORDER BY a.id", "a=2|a=4"},
        // DISTINCT keeps the first row of each key.
        QueryCase{"MATCH (a)-[:knows]->(b) RETURN DISTINCT b.city", "b=2|b=3|b=4"},
        QueryCase{"MATCH (a)-[:knows]->(b) RETURN DISTINCT b", "b=1|b=2|b=3|b=4", true},
        // Aggregation: groups in key-text order.
        QueryCase{"MATCH (a)-[:knows]->(b) RETURN b.city, COUNT(a), COLLECT(a)",
                  R"j(b=3,collect={"collect":[2,3,5]},count={"count":3}|)j"
                  R"j(b=2,collect={"collect":[1]},count={"count":1}|)j"
                  R"j(b=4,collect={"collect":[4]},count={"count":1})j"},
        QueryCase{"MATCH (a) RETURN COUNT(a), SUM(a.age), AVG(a.age), MIN(a.age), MAX(a.age)",
                  R"j(avg={"avg":24.375},count={"count":6},max={"max":30.0},min={"min":12.5},)j"
                  R"j(sum={"sum":97.5})j"},
        QueryCase{"MATCH (a {id: 6}) RETURN SUM(a.age), AVG(a.age), COLLECT(a.age)",
                  R"j(avg={"avg":null},collect={"collect":[]},sum={"sum":-0.0})j"},
        QueryCase{"MATCH (a {id: 99}) RETURN COUNT(a)", ""},
        QueryCase{"MATCH (a {id: 1}) RETURN COUNT(b)", R"j(count={"count":0})j"},
        QueryCase{"MATCH (a)-[:knows]->(b) RETURN b.city AS c, COUNT(a) AS n ORDER BY n.n DESC",
                  R"j(b=3,n={"n":3}|b=2,n={"n":1}|b=4,n={"n":1})j"},
        // ORDER BY: numbers by value, nulls last (first with DESC), SKIP/LIMIT.
        QueryCase{"MATCH (a) RETURN a ORDER BY a.age, a.id", "a=4|a=2|a=1|a=3|a=5|a=6"},
        QueryCase{"MATCH (a) RETURN a ORDER BY a.age DESC, a.id", "a=5|a=6|a=1|a=3|a=2|a=4"},
        QueryCase{"MATCH (a) RETURN a ORDER BY a.name, a.id", "a=1|a=2|a=3|a=4|a=6|a=5"},
        QueryCase{"MATCH (a) RETURN a ORDER BY a.id LIMIT 2 OFFSET 1", "a=2|a=3"},
        QueryCase{"MATCH (a) RETURN a ORDER BY a.id OFFSET 9", ""},
        QueryCase{"MATCH (a) RETURN a ORDER BY a.id LIMIT 0", ""},
        // FIND: one key, "_" for RETURN *.
        QueryCase{"FIND {city: \"Oslo\"} RETURN * ORDER BY n.id", "_=1|_=3"},
        QueryCase{"FIND {age: 30} RETURN *", "_=1"},
        QueryCase{"FIND {age: 30.0, city: \"Oslo\"} RETURN *", "_=3"},
        // SEARCH, EXPAND (ascending ids), RANK.
        QueryCase{"SEARCH VECTOR [1, 0] TOP 2 RETURN *", "_=1|_=5"},
        QueryCase{"SEARCH VECTOR [1, 0, 0] TOP 2 RETURN *", ""},
        QueryCase{"SEARCH VECTOR [1, 0] TOP 2 WHERE n.age > 0 RETURN *", "_=1"},
        QueryCase{"SEARCH VECTOR [1, 0] TOP 1 EXPAND [:knows*1..2] RETURN *", "_=1|_=2|_=3"},
        QueryCase{"SEARCH VECTOR [1, 0] TOP 2 RETURN COUNT(_)", R"j(count={"count":2})j"},
        QueryCase{"SEARCH VECTOR [1, 0] TOP 3 RETURN * ORDER BY n.age", "_=1|_=3|_=5"},
        QueryCase{"MATCH (a)-[:knows]->(b) RANK b BY VECTOR [1, 0] TOP 2 RETURN a, b",
                  "a=3,b=1|a=2,b=3"}));

TEST(QueryRowsFixture, DistinctFindKeepsFirstOfEachCity) {
  // Which Oslo node survives depends on the scan order; exactly one does.
  const MemTable<float> t = fixture();
  auto rows = run(t, "FIND {name: {$exists: true}} RETURN DISTINCT city");
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(rows->size(), 3u);  // Oslo, Rome, null (Dee and zed)
}

TEST(QueryExplain, PlanTexts) {
  const MemTable<float> t = fixture();
  struct C {
    const char* text;
    const char* plan;
  };
  const std::vector<C> cases = {
      {"EXPLAIN MATCH (n {id: 7}) WHERE n.x == 1 RETURN n",
       R"j({"candidate_strategy":"id_shortcut O(1)","detail":"(n {filter})","entry":"MATCH",)j"
       R"j("optimizations":["ID O(1) shortcut"],"predicate":"Compare { left: Property { var: \"n\", field: \"x\" }, op: Eq, right: Literal(Int(1)) }",)j"
       R"j("return":"variables: [n]","total_nodes":6})j"},
      {"EXPLAIN OPTIONAL MATCH (a)<-[:follows|x*1..3]-(b) RETURN a, b",
       R"j({"candidate_strategy":"label_index pushdown (labels: [follows, x])",)j"
       R"j("detail":"(a)-[:follows|x*1..3]->(b)","entry":"OPTIONAL MATCH",)j"
       R"j("optimizations":["label index pushdown"],"predicate":"none",)j"
       R"j("return":"variables: [a, b]","total_nodes":6})j"},
      {"EXPLAIN MATCH (a)-[:follows*0..2]->(b) RETURN b.name, COUNT(a) AS c ORDER BY b.name LIMIT 5 "
       "OFFSET 1",
       R"j({"candidate_strategy":"full_scan O(N)","detail":"(a)-[:follows*0..2]->(b)",)j"
       R"j("entry":"MATCH","limit":5,"offset":1,)j"
       R"j("optimizations":["projection pruning","aggregation","LIMIT early termination"],)j"
       R"j("order_by_count":1,"predicate":"none","return":"expressions: [b.name, Count(a) AS c]",)j"
       R"j("total_nodes":6})j"},
      {"EXPLAIN MATCH (a {age: 3})-[:f]->(b) RETURN DISTINCT b.name",
       R"j({"candidate_strategy":"filter_scan (with inline filter)","detail":"(a {filter})-[:f]->(b)",)j"
       R"j("entry":"MATCH","optimizations":["projection pruning","DISTINCT dedup"],)j"
       R"j("predicate":"none","return":"expressions: [DISTINCT b.name]","total_nodes":6})j"},
      {"EXPLAIN SEARCH VECTOR [1, 0] TOP 10 EXPAND [*1..2] RETURN *",
       R"j({"candidate_strategy":"vector_index","detail":"TOP 10 + EXPAND","entry":"SEARCH",)j"
       R"j("optimizations":[],"predicate":"none","return":"ALL (*)","total_nodes":6})j"},
      {"EXPLAIN FIND {age: 3} RETURN *",
       R"j({"candidate_strategy":"full_scan","detail":"Eq(\"age\", Number(3))","entry":"FIND",)j"
       R"j("optimizations":[],"predicate":"none","return":"ALL (*)","total_nodes":6})j"},
      {"EXPLAIN MATCH (n) RANK n BY VECTOR [1] TOP 1 RETURN n",
       R"j({"candidate_strategy":"full_scan O(N)","detail":"(n)","entry":"MATCH",)j"
       R"j("optimizations":["GraphFirst exact anchor ranking"],"predicate":"none",)j"
       R"j("return":"variables: [n]","total_nodes":6})j"},
  };
  for (const C& c : cases) {
    auto rows = run(t, c.text);
    ASSERT_TRUE(rows.ok()) << c.text;
    ASSERT_EQ(rows->size(), 1u);
    const RowCell& cell = rows->front().at("plan");
    ASSERT_TRUE(cell.computed);
    EXPECT_EQ(to_compact_json(*cell.computed).value(), c.plan) << c.text;
  }
  // The plan row as callers see it: id 0, no vector, no edges.
  auto q = parse_oql("EXPLAIN MATCH (n) RETURN n");
  auto out = execute_oql(*q, t);
  ASSERT_TRUE(out.ok());
  const NodeView<float>& plan = out->front().at("plan");
  EXPECT_EQ(plan.id, 0u);
  EXPECT_TRUE(plan.vector.empty() && plan.edges.empty());
}

TEST(QueryRows, NodeViewsAndPruning) {
  const MemTable<float> t = fixture();
  auto q = parse_oql("MATCH (a {id: 1})-[:knows]->(b) RETURN a.name, b");
  auto rows = execute_oql(*q, t);
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);
  const NodeView<float>& a = rows->front().at("a");
  const NodeView<float>& b = rows->front().at("b");
  EXPECT_EQ(a.id, 1u);
  EXPECT_TRUE(a.vector.empty() && a.edges.empty());
  EXPECT_EQ(a.payload["name"], "Ann");
  EXPECT_EQ(b.id, 2u);
  EXPECT_EQ(b.vector, (std::vector<float>{0, 1}));
  ASSERT_EQ(b.edges.size(), 1u);
  EXPECT_EQ(b.edges[0].target_id, 3u);
}

TEST(QueryErrors, RankFailures) {
  const MemTable<float> t = fixture();
  auto r = run(t, "MATCH (a) RANK a BY VECTOR [1, 0, 0] TOP 2 RETURN a");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), OrvaneError::dimension_mismatch(2, 3));
  r = run(t, "MATCH (a) RANK zz BY VECTOR [1, 0] TOP 2 RETURN a");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "查询执行错误 (Query execution error): RANK 变量 zz 未在 MATCH 中绑定");
  // No rows at all: no error.
  EXPECT_TRUE(run(t, "MATCH (a {id: 99}) RANK zz BY VECTOR [1, 0] TOP 2 RETURN a")->empty());
}

// ---------------------------------------------------------------- budgets

// Adds leaves until node 1 has `leaves` of them: star(n) then add_leaves(t, n + 1)
// makes the same table as star(n + 1), in the same order.
void add_leaves(MemTable<float>& t, uint64_t leaves) {
  const Json empty = js("{}");
  for (uint64_t i = t.node_count() - 1; i < leaves; ++i) {
    EXPECT_TRUE(t.insert_with_id(i + 2, std::vector<float>{1}, empty).ok());
    EXPECT_TRUE(t.link(1, i + 2, "e", 1.0f).ok());
  }
}

MemTable<float> star(uint64_t leaves) {
  MemTable<float> t(1);
  EXPECT_TRUE(t.insert_with_id(1, std::vector<float>{1}, js("{}")).ok());
  add_leaves(t, leaves);
  return t;
}

constexpr const char* kBudgetText =
    "查询执行错误 (Query execution error): Query exceeded budget of 100000 steps";

TEST(QueryBudget, StepBudgetExactlyAtTheLimit) {
  // One binding of the hub and one per leaf: 1 + leaves attempts.
  const char* q = "MATCH (a {id: 1})-[:e]->(b) WHERE b.x == 1 RETURN b";
  MemTable<float> t = star(99999);
  auto ok = run(t, q);
  ASSERT_TRUE(ok.ok());
  EXPECT_TRUE(ok->empty());
  add_leaves(t, 100000);  // now star(100000)
  auto r = run(t, q);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), kBudgetText);
}

// n nodes {"k":"miss"} but node `hit`, which has {"k":"hit"}.
MemTable<float> flat(uint64_t n, uint64_t hit) {
  MemTable<float> t(1);
  const Json hit_doc = js(R"({"k":"hit"})"), miss_doc = js(R"({"k":"miss"})");
  for (uint64_t i = 1; i <= n; ++i)
    EXPECT_TRUE(t.insert_with_id(i, std::vector<float>{1}, i == hit ? hit_doc : miss_doc).ok());
  return t;
}

TEST(QueryBudget, ScanCandidatesLeftOutByWhereAreCharged) {
  // Each scanned node costs one step, also when its mask or field column already
  // rules WHERE out; nodes the node filter rejects cost none.
  const char* q = "MATCH (a) WHERE a.k == \"hit\" RETURN a";
  auto ok = run(flat(100000, 100000), q);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(render(*ok, false), "a=100000");
  const MemTable<float> over = flat(100001, 1);
  auto r = run(over, q);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), kBudgetText);
  auto filtered = run(over, "MATCH (a {k: \"miss\"}) WHERE a.k == \"hit\" RETURN a");
  ASSERT_TRUE(filtered.ok());
  EXPECT_TRUE(filtered->empty());
  // Charged as the scan goes: a row cap reached first ends the search without error.
  auto capped = run(over, "MATCH (a) WHERE a.k == \"hit\" RETURN a LIMIT 1");
  ASSERT_TRUE(capped.ok());
  EXPECT_EQ(render(*capped, false), "a=1");
}

TEST(QueryBudget, LargeConditionsCostStepsPerEvaluation) {
  // Each evaluation of a condition costs a step per 8 of its nodes beyond the step
  // that reaches it, so a condition written out long cannot multiply the budget.
  const MemTable<float> t = star(1000);
  std::string ors = "b.f0 == 0";
  std::string fields = "f0: 0";
  for (int i = 1; i < 6400; ++i) {
    ors += " OR b.f" + std::to_string(i) + " == " + std::to_string(i);
    fields += ", f" + std::to_string(i) + ": " + std::to_string(i);
  }
  // 12799 nodes: 1599 more steps for each of the 1000 complete matches.
  auto where = run(t, "MATCH (a {id: 1})-[:e]->(b) WHERE " + ors + " RETURN b");
  ASSERT_FALSE(where.ok());
  EXPECT_EQ(where.error().message(), kBudgetText);
  // An And of 6400 fields: 800 more steps for each binding attempt of b.
  auto filter = run(t, "MATCH (a {id: 1})-[:e]->(b {" + fields + "}) RETURN b");
  ASSERT_FALSE(filter.ok());
  EXPECT_EQ(filter.error().message(), kBudgetText);
  // Below 8 nodes a condition costs nothing extra (the exact-limit test above), and
  // a large one on few matches still runs.
  const MemTable<float> small = star(10);
  auto few = run(small, "MATCH (a {id: 1})-[:e]->(b) WHERE " + ors + " RETURN b");
  ASSERT_TRUE(few.ok());
  EXPECT_TRUE(few->empty());
}

MemTable<float> complete_graph(uint64_t n) {
  MemTable<float> t(1);
  const Json empty = js("{}");
  for (uint64_t i = 1; i <= n; ++i)
    EXPECT_TRUE(t.insert_with_id(i, std::vector<float>{1}, empty).ok());
  for (uint64_t i = 1; i <= n; ++i)
    for (uint64_t j = 1; j <= n; ++j)
      if (i != j) {
        EXPECT_TRUE(t.link(i, j, "e", 1.0f).ok());
      }
  return t;
}

TEST(QueryBudget, ExpansionsBelowTheMinimumAreCharged) {
  // 12 nodes have about 1.3e9 simple paths: without charging expansions this never
  // finishes, as no path reaches the minimum.
  const MemTable<float> t = complete_graph(12);
  auto r = run(t, "MATCH (a {id: 1})-[:e*100000..100000]->(b) RETURN b");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), kBudgetText);
  // Rows found before the budget ran out are dropped with the error.
  auto wide = run(
      t,
      "MATCH (a)-[:e]->(b)-[:e]->(c)-[:e]->(d)-[:e]->(e) WHERE a.id == 2 AND e.id == 1 RETURN a");
  ASSERT_FALSE(wide.ok());
  EXPECT_EQ(wide.error().message(), kBudgetText);
}

TEST(QueryBudget, DeepPatternsAndLongPathsUseNoStack) {
  // A chain of 50000 nodes walked by one variable-length edge.
  MemTable<float> t(1);
  const uint64_t n = 50000;
  const Json empty = js("{}");
  for (uint64_t i = 1; i <= n; ++i)
    EXPECT_TRUE(t.insert_with_id(i, std::vector<float>{1}, empty).ok());
  for (uint64_t i = 1; i < n; ++i) EXPECT_TRUE(t.link(i, i + 1, "e", 1.0f).ok());
  auto r = run(t, "MATCH (a {id: 1})-[:e*49999..49999]->(b) RETURN b");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(render(*r, false), "b=50000");
}

TEST(QueryBudget, RowCaps) {
  const MemTable<float> t = star(5100);
  EXPECT_EQ(run(t, "FIND {x: {$exists: false}} RETURN *")->size(), 5000u);
  EXPECT_EQ(run(t, "MATCH (a)-[:e]->(b) RETURN b")->size(), 5000u);
  EXPECT_EQ(run(t, "MATCH (a)-[:e]->(b) RETURN b LIMIT 3 OFFSET 2")->size(), 3u);
  // The cap is min(limit + offset, 5000) with LIMIT alone.
  auto q = parse_oql("MATCH (n) RETURN n LIMIT 3 OFFSET 2");
  EXPECT_EQ(choose_row_cap(*q), 5u);
  q = parse_oql("MATCH (n) RETURN n ORDER BY n.x LIMIT 3");
  EXPECT_EQ(choose_row_cap(*q), 5000u);
  q = parse_oql("MATCH (n) RANK n BY VECTOR [1] TOP 1 RETURN n LIMIT 3");
  EXPECT_EQ(choose_row_cap(*q), 100001u);
}

TEST(QueryBudget, ExpandBudgets) {
  // Two hubs above 60000 leaves each: the union passes the candidate budget.
  {
    MemTable<float> t(1);
    const Json empty = js("{}");
    uint64_t id = 1;
    for (int hub = 0; hub < 2; ++hub) {
      const uint64_t h = id++;
      EXPECT_TRUE(t.insert_with_id(h, std::vector<float>{1}, empty).ok());
      for (int i = 0; i < 60000; ++i) {
        EXPECT_TRUE(t.insert_with_id(id, std::vector<float>{-1}, empty).ok());
        EXPECT_TRUE(t.link(h, id++, "e", 1.0f).ok());
      }
    }
    auto r = run(t, "SEARCH VECTOR [1] TOP 2 EXPAND [*1..1] RETURN *");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(),
              "查询执行错误 (Query execution error): SEARCH EXPAND 超过候选预算 100000");
  }
  // Eleven walks over the same 95000 leaves: few candidates, too many visits.
  {
    MemTable<float> t(1);
    const Json empty = js("{}");
    EXPECT_TRUE(t.insert_with_id(1, std::vector<float>{-1}, empty).ok());
    for (uint64_t i = 2; i < 95002; ++i) {
      EXPECT_TRUE(t.insert_with_id(i, std::vector<float>{1}, empty).ok());
      EXPECT_TRUE(t.link(1, i, "e", 1.0f).ok());
    }
    auto r = run(t, "SEARCH VECTOR [1] TOP 11 EXPAND BOTH [*1..2] RETURN *");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(),
              "查询执行错误 (Query execution error): SEARCH EXPAND 超过总访问预算 1000000");
    auto fine = run(t, "SEARCH VECTOR [1] TOP 10 EXPAND BOTH [*1..2] RETURN * LIMIT 3");
    ASSERT_TRUE(fine.ok()) << fine.error().message();
    EXPECT_EQ(fine->size(), 3u);
  }
}

// ---------------------------------------------------------------- ordering

TEST(QueryOrder, IntegersAgainstFloatsExactly) {
  const int64_t two53 = int64_t{1} << 53;
  const auto I = [](int64_t v) { return OqlLiteral::make_int(v); };
  const auto F = [](double v) { return OqlLiteral::make_float(v); };
  // 2^53 + 1 is above the float 2^53 although it converts to it.
  EXPECT_GT(compare_for_sort(I(two53 + 1), F(9007199254740992.0)), 0);
  EXPECT_EQ(compare_for_sort(I(two53), F(9007199254740992.0)), 0);
  EXPECT_LT(compare_for_sort(I(INT64_MAX), F(9223372036854775808.0)), 0);
  EXPECT_GT(compare_for_sort(I(INT64_MIN), F(-1e300)), 0);
  EXPECT_LT(compare_for_sort(I(2), F(2.5)), 0);
  EXPECT_GT(compare_for_sort(I(-2), F(-2.5)), 0);
  // Transitive where a detour through f64 is not.
  const std::vector<OqlLiteral> keys = {I(two53 + 1),
                                        F(9007199254740992.0),
                                        I(two53),
                                        OqlLiteral::make_str("a"),
                                        OqlLiteral::make_bool(true),
                                        OqlLiteral::null(),
                                        F(-0.5),
                                        I(-1)};
  for (const auto& a : keys)
    for (const auto& b : keys)
      for (const auto& c : keys)
        if (compare_for_sort(a, b) < 0 && compare_for_sort(b, c) < 0) {
          EXPECT_LT(compare_for_sort(a, c), 0);
        }
  for (const auto& a : keys)
    for (const auto& b : keys) EXPECT_EQ(compare_for_sort(a, b), -compare_for_sort(b, a));
}

TEST(QuerySearch, NanScoresSortLast) {
  // A zero vector has a NaN cosine (or 0, depending on the kernel's rule); in either
  // case the non-degenerate nodes come first and in score order.
  MemTable<float> t(2);
  EXPECT_TRUE(t.insert_with_id(1, std::vector<float>{0, 0}, js("{}")).ok());
  EXPECT_TRUE(t.insert_with_id(2, std::vector<float>{1, 0}, js("{}")).ok());
  EXPECT_TRUE(t.insert_with_id(3, std::vector<float>{1, 1}, js("{}")).ok());
  auto r = run(t, "SEARCH VECTOR [1, 0] TOP 2 RETURN *");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(render(*r, false), "_=2|_=3");
}

// Hub 1 with edges to 2..n+1, labelled x (even targets) or y (odd), then a parallel y
// edge to 2; 3 -x-> 1 points back. A hub list above 32 edges is read once per query
// and kept: the rows must be those of a hub the matcher scans each time.
MemTable<float> labelled_hub(uint64_t n) {
  MemTable<float> t(1);
  for (uint64_t i = 1; i <= n + 1; ++i)
    EXPECT_TRUE(t.insert_with_id(i, std::vector<float>{1}, js("{}")).ok());
  for (uint64_t k = 2; k <= n + 1; ++k) EXPECT_TRUE(t.link(1, k, k % 2 ? "y" : "x", 1.0f).ok());
  EXPECT_TRUE(t.link(1, 2, "y", 1.0f).ok());
  EXPECT_TRUE(t.link(3, 1, "x", 1.0f).ok());
  return t;
}

// (leaves, edges a query may keep): 0 reads every list each time; 201 keeps the hub's
// list for the first edge pattern that reads it and leaves the second to read it again.
class LabelledHub : public ::testing::TestWithParam<std::pair<uint64_t, uint64_t>> {};

TEST_P(LabelledHub, RowsAsWithoutTheKeptLists) {
  const auto [n, kept] = GetParam();
  const MemTable<float> t = labelled_hub(n);
  const uint64_t old_kept = TEST_kept_edges_per_query(kept);
  std::string into_x = "a=1,b=3", hub_y, hub_any;
  for (uint64_t k = 2; k <= n + 1; ++k) {
    if (k % 2 == 0) into_x += "|a=" + std::to_string(k) + ",b=1";
    if (k % 2) hub_y += "b=" + std::to_string(k) + "|";
    hub_any += "b=" + std::to_string(k) + "|";
  }
  hub_y += "b=2";
  hub_any += "b=2|b=3";
  const std::vector<std::pair<std::string, std::string>> cases = {
      // Incoming: a source counts once, whatever its edges into the node.
      {"MATCH (a)<-[:x]-(b) RETURN a, b", into_x},
      // Outgoing: one row per edge, in stored order.
      {"MATCH (a {id: 1})-[:y]->(b) RETURN b", hub_y},
      // Both: the outgoing part, then the incoming one, without removing repeats.
      {"MATCH (a {id: 1})-[:x|y]-(b) RETURN b", hub_any},
      // Only the parallel y edge reaches a node that the hub also links with x.
      {"MATCH (a)-[:y]->(b)<-[:x]-(c) RETURN b, c", "b=2,c=1"},
      {"MATCH (a {id: 1})-[:y*1..1]->(b)<-[:x*1..1]-(c) RETURN b, c", "b=2,c=1"},
  };
  for (const auto& [text, want] : cases) {
    auto rows = run(t, text);
    ASSERT_TRUE(rows.ok()) << rows.error().message();
    EXPECT_EQ(render(*rows, false), want) << text << " with " << n << " leaves, " << kept;
  }
  TEST_kept_edges_per_query(old_kept);
}

// 31 leaves: the hub's list (32 edges) is read each time; 40 and 200: it is kept.
INSTANTIATE_TEST_SUITE_P(Executor, LabelledHub,
                         ::testing::Values(std::pair<uint64_t, uint64_t>{31, 1u << 22},
                                           std::pair<uint64_t, uint64_t>{40, 1u << 22},
                                           std::pair<uint64_t, uint64_t>{200, 1u << 22},
                                           std::pair<uint64_t, uint64_t>{200, 0},
                                           std::pair<uint64_t, uint64_t>{200, 201}));

// The records the Python module receives are the node views reduced to id, payload and
// edge count, for nodes, pruned nodes, computed columns and the plan alike.
class QueryRecords : public ::testing::TestWithParam<const char*> {};

TEST_P(QueryRecords, AreTheNodeViewsWithoutVectorsAndEdges) {
  const MemTable<float> t = fixture();
  auto q = parse_oql(GetParam());
  ASSERT_TRUE(q.ok()) << q.error().message;
  auto views = execute_oql(*q, t);
  auto records = execute_oql_records(*q, t);
  ASSERT_TRUE(views.ok() && records.ok());
  ASSERT_EQ(records->size(), views->size());
  for (size_t i = 0; i < views->size(); ++i) {
    const ResultRow<float>& v = (*views)[i];
    const RecordRow& r = (*records)[i];
    ASSERT_EQ(r.size(), v.size()) << GetParam() << " row " << i;
    for (const auto& [key, view] : v) {
      const auto it = r.find(key);
      ASSERT_NE(it, r.end()) << key;
      EXPECT_EQ(it->second.id, view.id) << key;
      EXPECT_TRUE(json_equal(it->second.payload, view.payload)) << key;
      EXPECT_EQ(it->second.num_edges, view.edges.size()) << key;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Executor, QueryRecords,
    ::testing::Values("MATCH (a)-[:knows]->(b) RETURN a, b", "MATCH (a)-[:knows]->(b) RETURN *",
                      "MATCH (a)-[:knows]->(b) RETURN a.name, b",
                      "MATCH (a)-[:knows]->(b) RETURN b.city, COUNT(a), COLLECT(a)",
                      "OPTIONAL MATCH (a)-[:likes]->(b) RETURN a, b", "FIND {age: 30} RETURN *",
                      "SEARCH VECTOR [1, 0] TOP 3 RETURN *",
                      "EXPLAIN MATCH (a)-[:knows]->(b) RETURN b", "MATCH (a {id: 99}) RETURN a"));

struct ReturnVarsCase {
  const char* ret;
  std::vector<std::string> mentioned;  // in order of first appearance
  std::vector<std::string> prunable;   // sorted: the order is not defined
};

class ReturnVars : public ::testing::TestWithParam<ReturnVarsCase> {};

TEST_P(ReturnVars, MentionedAndPrunable) {
  auto q = parse_oql(std::string("MATCH (a) RETURN ") + GetParam().ret);
  ASSERT_TRUE(q.ok()) << q.error().message;
  const auto& items = std::get<ret::Expressions>(q->return_clause).items;
  EXPECT_EQ(extract_vars_from_exprs(items), GetParam().mentioned);
  std::vector<std::string> prunable = get_prunable_vars(items);
  std::sort(prunable.begin(), prunable.end());
  EXPECT_EQ(prunable, GetParam().prunable);
}

INSTANTIATE_TEST_SUITE_P(
    Executor, ReturnVars,
    ::testing::Values(ReturnVarsCase{"b.x, a, b.y, c.z", {"b", "a", "c"}, {"b", "c"}},
                      ReturnVarsCase{"b.x, COUNT(b)", {"b"}, {}},
                      ReturnVarsCase{"SUM(b.x), a.y AS a, DISTINCT c", {"b", "a", "c"}, {"a", "b"}},
                      ReturnVarsCase{"a AS z, a.x, a.y", {"a"}, {}},
                      ReturnVarsCase{"COLLECT(c.x), c.y", {"c"}, {"c"}}));

TEST(ReturnVarsLong, EveryNameOnceInOrder) {
  // A list as long as the text allows: one pass over sets, each name once.
  std::string text = "MATCH (a) RETURN ";
  std::vector<std::string> want;
  for (int i = 0; i < 50000; ++i) {
    const std::string v = "v" + std::to_string(i % 30000);
    text += (i ? ", " : "") + v + ".f";
    if (i < 30000) want.push_back(v);
  }
  auto q = parse_oql(text);
  ASSERT_TRUE(q.ok());
  const auto& items = std::get<ret::Expressions>(q->return_clause).items;
  EXPECT_EQ(extract_vars_from_exprs(items), want);
  EXPECT_EQ(get_prunable_vars(items).size(), 30000u);
}

TEST(QuerySearch, BinaryQueryWordsSaturate) {
  EXPECT_EQ(convert_query_vector<uint64_t>({1.5, -3, 1e30, std::nan("")}),
            (std::vector<uint64_t>{1, 0, UINT64_MAX, 0}));
  EXPECT_EQ(convert_query_vector<float>({1e300, -1e300})[0],
            std::numeric_limits<float>::infinity());
}

}  // namespace executor_test
}  // namespace
}  // namespace ruzorira
