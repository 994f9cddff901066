/*
 * Feeds OQL statement texts to the parser and compares each outcome, as one string, with the
 * expected tree or error message. One parameterised test serves three tables of cases: telling
 * queries from mutations, the SET and DELETE actions, and the CREATE action. Two further tests
 * inspect the parsed structures directly: the read query built from a mutation's MATCH part must
 * equal a parsed one, and a CREATE that repeats many nodes must merge them by name. The cases
 * share no state, so their order does not matter.
 */
#include <string>

#include <gtest/gtest.h>

#include "query/parser.h"
#include "testing/oql_render.h"

namespace ruzorira {
namespace {
namespace statement_test {

using testing::render_statement;

// Folds both outcomes into one string, so a table row can expect a tree or a failure in the same
// field. The "error: " prefix keeps a message from being mistaken for a rendered tree.
std::string parse(std::string_view text) {
  auto s = parse_oql_statement(text);
  if (!s.ok()) return "error: " + s.error().message;
  return render_statement(*s);
}

struct StatementCase {
  std::string text;
  std::string expected;
};

class StatementTable : public ::testing::TestWithParam<StatementCase> {};

// The input text is streamed into the failure output because the rows are otherwise identified
// just by their index.
TEST_P(StatementTable, TreeOrMessage) {
  const auto& c = GetParam();
  EXPECT_EQ(parse(c.text), c.expected) << c.text;
}

// After MATCH, the first RETURN or write keyword outside brackets picks the parser, and the
// messages show which one ran. In "MATCH (n) LIMIT 1 DELETE n" the scan passes LIMIT and settles
// on DELETE, so the mutation parser is the one that rejects Limit. With no deciding keyword, as in
// "MATCH (n)", the query parser runs and asks for Return. OPTIONAL MATCH goes to the query parser
// even when DELETE follows. A leading SET, DELETE or DETACH gets its own message about the missing
// MATCH.
INSTANTIATE_TEST_SUITE_P(
    Classification, StatementTable,
    ::testing::Values(
        StatementCase{"MATCH (n) RETURN n", "Query: MATCH (n) RETURN Vars(n)"},
        StatementCase{"MATCH (n) WHERE n MATCHES {a: 1} RETURN n",
                      "Query: MATCH (n) WHERE DocFilter { var: Some(\"n\"), filter: Eq(\"a\", "
                      "Number(1)) } RETURN Vars(n)"},
        // RETURN comes first, so this is a query; the DELETE after it would be dropped.
        StatementCase{"MATCH (n) RETURN n DELETE n",
                      "error: Clause out of order or repeated (the order is WHERE, RANK, RETURN, "
                      "ORDER BY, LIMIT, OFFSET), got Delete"},
        StatementCase{"MATCH (n)", "error: Expected Return, got Eof"},
        StatementCase{"SET n.x == 1", "error: SET/DELETE requires a preceding MATCH clause"},
        StatementCase{"DELETE n", "error: SET/DELETE requires a preceding MATCH clause"},
        StatementCase{"DETACH DELETE n", "error: SET/DELETE requires a preceding MATCH clause"},
        StatementCase{"OPTIONAL MATCH (n) DELETE n", "error: Expected Return, got Delete"},
        StatementCase{"FIND {a: 1} RETURN *", "Query: FIND Eq(\"a\", Number(1)) RETURN *"},
        StatementCase{"", "error: Expected MATCH, OPTIONAL MATCH, FIND, or SEARCH, got Eof"},
        // A write keyword inside braces does not count; the RETURN after it decides.
        StatementCase{"MATCH (n {'delete': 1}) RETURN n",
                      "Query: MATCH (n Eq(\"delete\", Number(1))) RETURN Vars(n)"},
        StatementCase{
            "MATCH (n) LIMIT 1 DELETE n",
            "error: Expected SET, DELETE, DETACH DELETE, or CREATE after MATCH, got Limit"},
        StatementCase{
            "MATCH (a), (b) CREATE (a)-[:r]->(b)",
            "error: Expected SET, DELETE, DETACH DELETE, or CREATE after MATCH, got Comma"},
        // An unbalanced ")" drives the counter below zero: nothing after it decides.
        StatementCase{"MATCH (n)) DELETE n", "error: Expected Return, got RParen"}));

// Assignments need "=="; a single "=" has its own message, different from the one for a missing
// operator. DELETE keeps repeated variables in the order written. The keyword rank is accepted as
// a DELETE variable and as a property name, while a quoted property name is refused. Values may be
// scalars, null or arrays, but not objects. Plain words after the action are ignored, yet the scan
// continues past them: in "SET n.a == 1 words RETURN n" it skips "words" and still reports Return.
INSTANTIATE_TEST_SUITE_P(
    SetAndDelete, StatementTable,
    ::testing::Values(
        StatementCase{"MATCH (n) DELETE n", "Mutation: MATCH (n) DELETE n"},
        StatementCase{"MATCH (a)-[:r]->(b) DETACH DELETE a, b",
                      "Mutation: MATCH (a)-[:r]->(b) DETACH DELETE a, b"},
        StatementCase{"MATCH (n) DELETE n, n, rank", "Mutation: MATCH (n) DELETE n, n, rank"},
        StatementCase{"MATCH (n) DETACH n", "error: Expected Delete, got Ident(\"n\")"},
        StatementCase{"MATCH (n) DELETE", "error: Expected identifier, got Eof"},
        StatementCase{"MATCH (n) WHERE n.age > 30 SET n.old == true, n.tags == ['a', 'b']",
                      "Mutation: MATCH (n) WHERE Compare { left: Property { var: \"n\", field: "
                      "\"age\" }, op: Gt, right: Literal(Int(30)) } SET n.old=true, "
                      "n.tags=[\"a\",\"b\"]"},
        StatementCase{"MATCH (n) SET n.x = 1", "error: Expected '==' but got '='"},
        StatementCase{"MATCH (n) SET n.x 1",
                      "error: Expected '==' in SET assignment, got IntLit(1)"},
        StatementCase{"MATCH (n) SET n.'x' == 1",
                      "error: Expected identifier, got StringLit(\"x\")"},
        StatementCase{"MATCH (n) SET n.rank == -2.5, n.z == null",
                      "Mutation: MATCH (n) SET n.rank=-2.5, n.z=null"},
        StatementCase{"MATCH (n) SET n.x == {a: 1}", "error: Expected JSON value, got LBrace"},
        StatementCase{"MATCH (n) DELETE n trailing words", "Mutation: MATCH (n) DELETE n"},
        // A clause after the action would be dropped: the LIMIT would not limit the delete.
        StatementCase{"MATCH (n) DELETE n LIMIT 1",
                      "error: Clause after the end of the statement, got Limit"},
        StatementCase{"MATCH (n) SET n.a == 1 SET n.b == 2",
                      "error: Clause after the end of the statement, got Set"},
        StatementCase{"MATCH (n) SET n.a == 1 words RETURN n",
                      "error: Clause after the end of the statement, got Return"},
        StatementCase{"CREATE (a) WHERE a.x == 1",
                      "error: Clause after the end of the statement, got Where"}));

// Nodes with the same name merge: an empty payload yields to a filled one in either order, equal
// payloads collapse, and different ones fail, with 1 and 1.0 counted as different. An unnamed node
// is numbered by its position, so the second node in "(_auto_1 {a: 1}), ({b: 2})" becomes _auto_1
// and collides with the first. Edge weight defaults to 1.0, its key is case-sensitive and the last
// one wins. Sixty nines fit a double but give inf, so the weight is held in a narrower type. Other
// edge properties are dropped, though their values must still parse.
INSTANTIATE_TEST_SUITE_P(
    Create, StatementTable,
    ::testing::Values(
        StatementCase{"CREATE (a {name: 'x'})",
                      "Mutation: CREATE nodes[a {\"name\":\"x\"}] edges[]"},
        StatementCase{"CREATE (a), (b)", "Mutation: CREATE nodes[a {}, b {}] edges[]"},
        StatementCase{"CREATE ()", "Mutation: CREATE nodes[_auto_0 {}] edges[]"},
        StatementCase{"CREATE (a)-[:knows]->(b)-[:likes]->(c)",
                      "Mutation: CREATE nodes[a {}, b {}, c {}] edges[a-knows:1.0->b, "
                      "b-likes:1.0->c]"},
        StatementCase{"CREATE (a)-[]->(b)", "Mutation: CREATE nodes[a {}, b {}] edges[a-:1.0->b]"},
        StatementCase{"CREATE (a)-[:r {weight: 2, since: 2020}]->(b)",
                      "Mutation: CREATE nodes[a {}, b {}] edges[a-r:2.0->b]"},
        StatementCase{"CREATE (a)-[:r {weight: 0.1 weight: 0.25,}]->(b)",
                      "Mutation: CREATE nodes[a {}, b {}] edges[a-r:0.25->b]"},
        StatementCase{"CREATE (a)-[:r {weight: 0.1}]->(b)",
                      "Mutation: CREATE nodes[a {}, b {}] edges[a-r:0.1->b]"},
        StatementCase{"CREATE (a)-[:r {weight: " + std::string(60, '9') + ".0}]->(b)",
                      "Mutation: CREATE nodes[a {}, b {}] edges[a-r:inf->b]"},
        StatementCase{"CREATE (a)-[:r {weight: true}]->(b)",
                      "error: Expected number, got BoolLit(true)"},
        StatementCase{"CREATE (a)-[:r {Weight: 2}]->(b)",
                      "Mutation: CREATE nodes[a {}, b {}] edges[a-r:1.0->b]"},
        StatementCase{"CREATE (a)-[:r {x: y}]->(b)",
                      "error: Expected JSON value, got Ident(\"y\")"},
        StatementCase{
            "CREATE ()-[:x]->()",
            "Mutation: CREATE nodes[_auto_0 {}, _auto_1 {}] edges[_auto_0-x:1.0->_auto_1]"},
        StatementCase{"CREATE (_auto_1 {a: 1}), ({b: 2})",
                      "error: CREATE 变量 _auto_1 定义了冲突的 payload"},
        StatementCase{"CREATE (a {x: 1}), (a)", "Mutation: CREATE nodes[a {\"x\":1}] edges[]"},
        StatementCase{"CREATE (a), (a {x: 1})", "Mutation: CREATE nodes[a {\"x\":1}] edges[]"},
        StatementCase{"CREATE (a {x: 1}), (a {x: 1})",
                      "Mutation: CREATE nodes[a {\"x\":1}] edges[]"},
        StatementCase{"CREATE (a {x: 1}), (a {x: 2})", "error: CREATE 变量 a 定义了冲突的 payload"},
        StatementCase{"CREATE (a {x: 1}), (a {x: 1.0})",
                      "error: CREATE 变量 a 定义了冲突的 payload"},
        StatementCase{"CREATE (a {x: 1, x: 2, 'y': [1], rank: 3})",
                      "Mutation: CREATE nodes[a {\"rank\":3,\"x\":2,\"y\":[1]}] edges[]"},
        StatementCase{"CREATE (a)-[:r|s]->(b)", "error: Expected RBracket, got Pipe"},
        StatementCase{"CREATE (a)-[:r*1..2]->(b)", "error: Expected RBracket, got Star"},
        StatementCase{"CREATE (a)-[:r]->(a)", "Mutation: CREATE nodes[a {}] edges[a-r:1.0->a]"},
        StatementCase{"CREATE (a {info: {x: 1}})", "error: Expected JSON value, got LBrace"},
        StatementCase{"CREATE (a {tags: ['x', 'y'], n: null})",
                      "Mutation: CREATE nodes[a {\"n\":null,\"tags\":[\"x\",\"y\"]}] edges[]"},
        StatementCase{"CREATE (a)<-[:r]-(b)", "Mutation: CREATE nodes[a {}] edges[]"},
        StatementCase{"CREATE (rank)", "error: Expected RParen, got Rank"},
        StatementCase{"CREATE (a)-[:r]-(b)", "error: Expected Arrow, got Dash"},
        StatementCase{"MATCH (a)-[:r]->(b) CREATE (a)-[:s {weight: -1}]->(c {k: 'v'})",
                      "Mutation: MATCH (a)-[:r]->(b) CREATE nodes[a {}, c {\"k\":\"v\"}] "
                      "edges[a-s:-1.0->c]"}));

// A mutation finds its targets through a read query built from its MATCH part. Comparing whole
// trees shows that the built query carries the same pattern and filter as parsed text, with RETURN
// * as its projection.
TEST(BuildMatchQuery, EqualsTheReadQueryWithReturnAll) {
  auto st = parse_oql_statement("MATCH (a)-[:r]->(b) WHERE a.x == 1 DELETE b");
  ASSERT_TRUE(st.ok()) << st.error().message;
  // A reference into st, so st must outlive m. std::get throws if the statement was classified as
  // a query.
  const auto& m = std::get<OqlMutation>(*st);
  // source holds the MATCH part and is dereferenced here, which is valid because this statement
  // begins with MATCH.
  const OqlQuery built = build_match_query(m.source->pattern, m.source->where_clause);
  auto q = parse_oql("MATCH (a)-[:r]->(b) WHERE a.x == 1 RETURN *");
  ASSERT_TRUE(q.ok());
  EXPECT_EQ(built, *q);
  // The statement is left as it was.
  EXPECT_EQ(*st, *parse_oql_statement("MATCH (a)-[:r]->(b) WHERE a.x == 1 DELETE b"));
}

TEST(CreateAction, ManyNodesMergeByName) {
  // Each node written twice (once with a payload), then chained: linear in the count.
  const int n = 20000;
  // The text has three parts: n bare nodes, the same n nodes with payloads, then one chain through
  // all of them. That makes 60000 mentions of 20000 distinct names, enough for a quadratic name
  // lookup to show as a very slow test.
  std::string text = "CREATE ";
  for (int i = 0; i < n; ++i) text += "(v" + std::to_string(i) + "), ";
  for (int i = 0; i < n; ++i)
    text += "(v" + std::to_string(i) + " {i: " + std::to_string(i) + "}), ";
  // Each earlier item ends in a comma, so the list needs one more pattern; the chain that starts
  // at v0 supplies it.
  text += "(v0)";
  for (int i = 1; i < n; ++i) text += "-[]->(v" + std::to_string(i) + ")";
  auto st = parse_oql_statement(text);
  ASSERT_TRUE(st.ok()) << st.error().message;
  const auto& c = std::get<action::Create>(std::get<OqlMutation>(*st).action);
  // Equal to n and not 3n: the later mentions found the existing nodes.
  ASSERT_EQ(c.nodes.size(), static_cast<size_t>(n));
  ASSERT_EQ(c.edges.size(), static_cast<size_t>(n - 1));
  // Samples 21 nodes, from index 0 to 19940, instead of checking all of them.
  for (int i = 0; i < n; i += 997) {
    // Nodes keep the order of their first mention, so index i holds v followed by i.
    EXPECT_EQ(c.nodes[i].var, "v" + std::to_string(i));
    // The payload came from the second mention, and the bare third mention in the chain did not
    // clear it.
    EXPECT_EQ(c.nodes[i].payload["i"].get<int64_t>(), i);
  }
  EXPECT_EQ(c.edges.back().dst, "v" + std::to_string(n - 1));
}

}  // namespace statement_test
}  // namespace
}  // namespace ruzorira
