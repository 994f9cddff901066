/*
 * Checks the query parser mainly by rendering each parsed tree back to text and comparing it with
 * the expected text. The tables share one fixture and one assertion: parse() yields either the
 * rendered query or "error: " and the message, so accepted and refused queries sit next to each
 * other. The tables are split by grammar area, from whole clauses down to document filters. The
 * tests after them look at what rendering can't show: tree equality and copying, the parser's
 * nesting counter after failures, and the order in which a predicate evaluates its leaves.
 */
#include "query/parser.h"

#include <string>

#include <gtest/gtest.h>

#include "testing/oql_render.h"

namespace ruzorira {
namespace {
namespace parser_test {

using testing::render_query;

// Runs lexer and parser together through parse_oql(), so a lexer error such as the one for a
// single '=' reaches the tables in the same form as a parser error.
std::string parse(std::string_view text) {
  auto q = parse_oql(text);
  // Has to come before the render call, which dereferences the result and needs a parsed query.
  if (!q.ok()) return "error: " + q.error().message;
  return render_query(*q);
}

// A row passes only on an exact match, so spacing, the order of operands and the wording of
// messages are all part of what is fixed here.
struct QueryCase {
  std::string text;
  std::string expected;  // the rendered tree, or "error: " and the message
};

// Has no state of its own; it exists so that several instantiations can feed the same test body.
// The leading :: starts the lookup at global scope, so that a testing namespace nested in this
// project's namespace can't hide the one from gtest.
class QueryTable : public ::testing::TestWithParam<QueryCase> {};

TEST_P(QueryTable, TreeOrMessage) {
  const auto& c = GetParam();
  // Adds the query text to the failure output, since a rendered tree or a message alone often
  // doesn't reveal which row failed.
  EXPECT_EQ(parse(c.text), c.expected) << c.text;
}

// Predicate pieces in debug text.
std::string cmp(const char* var, const char* field, const char* op, const std::string& right) {
  // Starts from a std::string because two plain literals can't be joined with +. For example,
  // cmp("n", "x", "Gt", lit("Int(1)")) gives Compare { left: Property { var: "n", field: "x" },
  // op: Gt, right: Literal(Int(1)) }. The left side is fixed as a property, which fits the
  // grammar: a comparison that starts with a literal, such as 1 == n.x, is refused. The right side
  // is passed in ready-made, so it can be a literal or another property.
  return std::string("Compare { left: Property { var: \"") + var + "\", field: \"" + field +
         "\" }, op: " + op + ", right: " + right + " }";
}
// Takes debug text, not a raw value, so a string needs its type and quotes written out:
// lit("Str(\"alice\")") gives Literal(Str("alice")).
std::string lit(const std::string& l) { return "Literal(" + l + ")"; }

// Ends with "got " so that a row can append the debug text of the offending token: just a name for
// a keyword, or a name with its payload for an identifier, as in Ident("SKIP").
const std::string kOutOfOrder =
    "error: Clause out of order or repeated (the order is WHERE, RANK, RETURN, ORDER BY, LIMIT, "
    "OFFSET), got ";

// Words left over after the last clause are ignored, but they are still searched for clause
// keywords: "LIMIT 1 extra ORDER BY n.a" fails on Order, not on extra. SKIP is caught as well
// although it lexes as an identifier, while the string 'limit' is harmless. Commas in vectors are
// optional and one may trail, but two in a row fail. EXPAND without a direction means OUTGOING;
// its depth needs both bounds, so [*2] is refused and [*2..2] is accepted. LIMIT and TOP accept 0
// although the message for -1 says "positive".
INSTANTIATE_TEST_SUITE_P(
    Entries, QueryTable,
    ::testing::Values(
        QueryCase{"MATCH (n) RETURN n", "MATCH (n) RETURN Vars(n)"},
        QueryCase{"match (n) return n", "MATCH (n) RETURN Vars(n)"},
        QueryCase{"EXPLAIN MATCH (n) RETURN *", "EXPLAIN MATCH (n) RETURN *"},
        QueryCase{"MATCH (n)", "error: Expected Return, got Eof"},
        QueryCase{"RETURN n", "error: Expected MATCH, OPTIONAL MATCH, FIND, or SEARCH, got Return"},
        QueryCase{"", "error: Expected MATCH, OPTIONAL MATCH, FIND, or SEARCH, got Eof"},
        QueryCase{"MATCH (n) RETURN n LIMIT 5 extra words", "MATCH (n) RETURN Vars(n) LIMIT 5"},
        QueryCase{"OPTIONAL FIND {a: 1} RETURN *", "error: Expected Match, got Find"},
        QueryCase{"OPTIONAL MATCH (a) RETURN a", "OPTIONAL (a) RETURN Vars(a)"},
        QueryCase{"FIND {a: 1} WHERE n.x > 1 RANK n BY VECTOR [1] TOP 2 RETURN * ORDER BY n.x "
                  "LIMIT 3 OFFSET 4",
                  "FIND Eq(\"a\", Number(1)) WHERE " + cmp("n", "x", "Gt", lit("Int(1)")) +
                      " RANK n [1.0] TOP 2 RETURN * ORDER Property { var: \"n\", field: \"x\" } "
                      "LIMIT 3 OFFSET 4"},
        // A clause keyword after the last clause read would be dropped: refused.
        QueryCase{"MATCH (n) RETURN n OFFSET 2 LIMIT 3", kOutOfOrder + "Limit"},
        QueryCase{"MATCH (n) RETURN n SKIP 2 LIMIT 3", kOutOfOrder + "Ident(\"SKIP\")"},
        QueryCase{"MATCH (n) RETURN n LIMIT 1 LIMIT 2", kOutOfOrder + "Limit"},
        QueryCase{"MATCH (n) RETURN n LIMIT 1 extra ORDER BY n.a", kOutOfOrder + "Order"},
        QueryCase{"MATCH (n) RETURN n WHERE n.a == 1", kOutOfOrder + "Where"},
        QueryCase{"MATCH (n) RETURN n DELETE n", kOutOfOrder + "Delete"},
        QueryCase{"MATCH (n) RETURN n LIMIT 2 'limit' x.y", "MATCH (n) RETURN Vars(n) LIMIT 2"},
        // SEARCH vectors and EXPAND.
        QueryCase{"SEARCH VECTOR [1 2 3] TOP 5 RETURN *", "SEARCH [1.0,2.0,3.0] TOP 5 RETURN *"},
        QueryCase{"SEARCH VECTOR [1, 2, 3,] TOP 5 RETURN *", "SEARCH [1.0,2.0,3.0] TOP 5 RETURN *"},
        QueryCase{"SEARCH VECTOR [] TOP 5 RETURN *", "SEARCH [] TOP 5 RETURN *"},
        QueryCase{"SEARCH VECTOR [1,,2] TOP 5 RETURN *",
                  "error: Expected number in vector, got Comma"},
        QueryCase{"SEARCH VECTOR [-0.5, 2] TOP 1 RETURN *", "SEARCH [-0.5,2.0] TOP 1 RETURN *"},
        QueryCase{"SEARCH VECTOR [1] TOP 0 RETURN * LIMIT 0",
                  "SEARCH [1.0] TOP 0 RETURN * LIMIT 0"},
        QueryCase{"SEARCH VECTOR ['a'] TOP 1 RETURN *",
                  "error: Expected number in vector, got StringLit(\"a\")"},
        QueryCase{"SEARCH [1] TOP 1 RETURN *", "error: Expected Vector, got LBracket"},
        QueryCase{"MATCH (n) RETURN n LIMIT -1",
                  "error: Expected positive integer, got IntLit(-1)"},
        QueryCase{"MATCH (n) RETURN n LIMIT 2.5",
                  "error: Expected positive integer, got FloatLit(2.5)"},
        QueryCase{"SEARCH VECTOR [1] TOP 3 EXPAND [*1..2] RETURN *",
                  "SEARCH [1.0] TOP 3 EXPAND OUTGOING [*1..2] RETURN *"},
        QueryCase{"SEARCH VECTOR [1] TOP 3 EXPAND BOTH [:knows|likes *0..3] RETURN *",
                  "SEARCH [1.0] TOP 3 EXPAND BOTH [:knows|likes*0..3] RETURN *"},
        QueryCase{"SEARCH VECTOR [1] TOP 3 EXPAND INCOMING [*2..2] RETURN *",
                  "SEARCH [1.0] TOP 3 EXPAND INCOMING [*2..2] RETURN *"},
        QueryCase{"SEARCH VECTOR [1] TOP 3 EXPAND OUTGOING [*2] RETURN *",
                  "error: Expected DotDot, got RBracket"},
        QueryCase{"SEARCH VECTOR [1] TOP 3 EXPAND [*3..1] RETURN *",
                  "error: EXPAND min depth (3) > max depth (1)"},
        QueryCase{"SEARCH VECTOR [1] TOP 3 EXPAND [:a] RETURN *",
                  "error: Expected Star, got RBracket"},
        // RANK.
        QueryCase{"MATCH (n) RANK n BY VECTOR [0.1, 0.2] TOP 10 RETURN n",
                  "MATCH (n) RANK n [0.1,0.2] TOP 10 RETURN Vars(n)"},
        QueryCase{"MATCH (n) RANK n BY VECTOR [x] TOP 10 RETURN n",
                  "error: Expected number in RANK vector, got Ident(\"x\")"},
        QueryCase{"MATCH (n) RANK n BY VECTOR [1] TOP 1 WHERE n.a == 1 RETURN n",
                  "error: Expected Return, got Where"}));

// The result takes the Vars form only when the items are bare names. A single property, alias,
// aggregate or DISTINCT moves the whole list to Exprs, so "a, b" is Vars(a, b) but "a, b.x" is
// Exprs(a, b.x). Aggregates take one variable or property, which rules out *, DISTINCT and nesting
// inside the parentheses. The keyword rank may be used as a name here but not as a node variable
// in MATCH. In ORDER BY a bare name becomes a string literal, and ASC leaves no trace in the
// rendering because it is the default.
INSTANTIATE_TEST_SUITE_P(
    ReturnAndOrder, QueryTable,
    ::testing::Values(
        QueryCase{"MATCH (a) RETURN a, b", "MATCH (a) RETURN Vars(a, b)"},
        QueryCase{"MATCH (a) RETURN a, b.x", "MATCH (a) RETURN Exprs(a, b.x)"},
        QueryCase{"MATCH (a) RETURN a AS x", "MATCH (a) RETURN Exprs(a AS x)"},
        QueryCase{"MATCH (a) RETURN DISTINCT a", "MATCH (a) RETURN Exprs(DISTINCT a)"},
        QueryCase{"MATCH (a) RETURN DISTINCT a, b", "MATCH (a) RETURN Exprs(DISTINCT a, b)"},
        QueryCase{"MATCH (n) RETURN COUNT(n), SUM(n.age) AS total",
                  "MATCH (n) RETURN Exprs(Count(n), Sum(n.age) AS total)"},
        QueryCase{"MATCH (n) RETURN avg(n.a), min(n.a), max(n.a), collect(n)",
                  "MATCH (n) RETURN Exprs(Avg(n.a), Min(n.a), Max(n.a), Collect(n))"},
        QueryCase{"MATCH (n) RETURN COUNT(*)", "error: Expected identifier, got Star"},
        QueryCase{"MATCH (n) RETURN COUNT n", "error: Expected LParen, got Ident(\"n\")"},
        QueryCase{"MATCH (n) RETURN COUNT(DISTINCT n)", "error: Expected identifier, got Distinct"},
        QueryCase{"MATCH (n) RETURN DISTINCT COUNT(n)",
                  "MATCH (n) RETURN Exprs(DISTINCT Count(n))"},
        QueryCase{"MATCH (n) RETURN COUNT(COUNT(n))", "error: Expected identifier, got Count"},
        QueryCase{"MATCH (n) RETURN rank", "MATCH (n) RETURN Vars(rank)"},
        QueryCase{"MATCH (n) RETURN n,", "error: Expected identifier, got Eof"},
        QueryCase{"MATCH (n) RETURN n AS", "error: Expected identifier, got Eof"},
        QueryCase{"MATCH (rank) RETURN *", "error: Expected RParen, got Rank"},
        QueryCase{"MATCH (n) RETURN n ORDER BY n.age DESC, n.name",
                  "MATCH (n) RETURN Vars(n) ORDER Property { var: \"n\", field: \"age\" } DESC, "
                  "Property { var: \"n\", field: \"name\" }"},
        QueryCase{"MATCH (n) RETURN n ORDER BY n ASC, 1, rank",
                  "MATCH (n) RETURN Vars(n) ORDER Literal(Str(\"n\")), Literal(Int(1)), "
                  "Literal(Str(\"rank\"))"},
        QueryCase{"MATCH (n) RETURN n ORDER n.a", "error: Expected By, got Ident(\"n\")"},
        QueryCase{"MATCH (n) RETURN n ORDER BY $x",
                  "error: Expected expression, got DollarOp(\"$x\")"}));

// A lone node may be anonymous, but once a path has an edge its nodes need variables. The opening
// and closing marks of an edge together give its direction: after "<-[" only "]-" may follow, so
// "<-[]->" is refused, and "-[]-" has no direction. "-->" can't stand for an edge, because the
// lexer reads "--" as a comment and the parser meets Eof. An empty {} on a node means no filter,
// unlike in FIND, where it is an error. Hop ranges need both bounds, which may be equal, even
// 0..0.
INSTANTIATE_TEST_SUITE_P(
    Patterns, QueryTable,
    ::testing::Values(
        QueryCase{"MATCH () RETURN *", "MATCH () RETURN *"},
        QueryCase{"MATCH (a)-[:x]->() RETURN a", "error: 路径中间或末尾的节点必须指定变量名"},
        QueryCase{"MATCH ()-[:x]->(b) RETURN b", "error: 包含边的路径中，起始节点也必须指定变量名"},
        QueryCase{"MATCH (a)-[]->(b) RETURN *", "MATCH (a)-[]->(b) RETURN *"},
        QueryCase{"MATCH (a)<-[]-(b) RETURN *", "MATCH (a)<-[]-(b) RETURN *"},
        QueryCase{"MATCH (a)-[]-(b) RETURN *", "MATCH (a)-[]-(b) RETURN *"},
        QueryCase{"MATCH (a)<-[]->(b) RETURN *", "error: Expected Dash, got Arrow"},
        QueryCase{"MATCH (a)-[]>(b) RETURN *",
                  "error: Expected '->' or '-' after edge pattern, got Gt"},
        QueryCase{"MATCH (a)-->(b) RETURN *", "error: Expected Return, got Eof"},
        QueryCase{"MATCH (a)-[:x|y*1..3]->(b) RETURN *", "MATCH (a)-[:x|y*1..3]->(b) RETURN *"},
        QueryCase{"MATCH (a)-[:x|x]->(b)<-[:y]-(c) RETURN *",
                  "MATCH (a)-[:x|x]->(b)<-[:y]-(c) RETURN *"},
        QueryCase{"MATCH (a)-[*3..1]->(b) RETURN *", "error: Hop range min (3) > max (1)"},
        QueryCase{"MATCH (a)-[*0..0]->(b) RETURN *", "MATCH (a)-[*0..0]->(b) RETURN *"},
        QueryCase{"MATCH (a)-[*2]->(b) RETURN *", "error: Expected DotDot, got RBracket"},
        QueryCase{"MATCH (a)-[:rank]->(b) RETURN *", "MATCH (a)-[:rank]->(b) RETURN *"},
        QueryCase{"MATCH (a), (b) RETURN a", "error: Expected Return, got Comma"},
        QueryCase{"MATCH (n:Person) RETURN n", "error: Expected RParen, got Colon"},
        QueryCase{"MATCH (a)-[r:knows]->(b) RETURN a",
                  "error: Expected RBracket, got Ident(\"r\")"},
        QueryCase{"MATCH (n {}) RETURN n", "MATCH (n) RETURN Vars(n)"},
        QueryCase{"MATCH ({}) RETURN *", "MATCH () RETURN *"},
        QueryCase{"MATCH (n {age: 3}) RETURN n", "MATCH (n Eq(\"age\", Number(3))) RETURN Vars(n)"},
        QueryCase{"MATCH ({age: 3}) RETURN *", "MATCH (Eq(\"age\", Number(3))) RETURN *"},
        QueryCase{"MATCH (n {age: }) RETURN n", "error: Expected JSON value, got RBrace"}));

// NOT binds tightest, then AND, then OR, and equal operators group to the left: "x OR y OR z"
// becomes Or(Or(x, y), z). On the right of an operator a bare name is a string, so alice and
// 'alice' give the same tree, while m.score is a property. A filter in braces without a variable
// renders as var: None. Using Rank as a name loses its spelling, because the keyword token holds
// no text, and so the message says 'rank'.
INSTANTIATE_TEST_SUITE_P(
    Predicates, QueryTable,
    ::testing::Values(
        QueryCase{
            "MATCH (n) WHERE n.age >= 30 AND NOT n.name == 'Bob' RETURN n",
            "MATCH (n) WHERE And(Compare { left: Property { var: \"n\", field: \"age\" }, op: "
            "Gte, right: Literal(Int(30)) }, Not(Compare { left: Property { var: \"n\", "
            "field: \"name\" }, op: Eq, right: Literal(Str(\"Bob\")) })) RETURN Vars(n)"},
        QueryCase{"MATCH (n) WHERE n.age > 30 RETURN n",
                  "MATCH (n) WHERE " + cmp("n", "age", "Gt", lit("Int(30)")) + " RETURN Vars(n)"},
        QueryCase{
            "MATCH (n) WHERE n.age >= -1.5 RETURN n",
            "MATCH (n) WHERE " + cmp("n", "age", "Gte", lit("Float(-1.5)")) + " RETURN Vars(n)"},
        QueryCase{
            "MATCH (n) WHERE n.name == alice RETURN n",
            "MATCH (n) WHERE " + cmp("n", "name", "Eq", lit("Str(\"alice\")")) + " RETURN Vars(n)"},
        QueryCase{
            "MATCH (n) WHERE n.name == 'alice' RETURN n",
            "MATCH (n) WHERE " + cmp("n", "name", "Eq", lit("Str(\"alice\")")) + " RETURN Vars(n)"},
        QueryCase{
            "MATCH (n) WHERE n.name != Alice RETURN n",
            "MATCH (n) WHERE " + cmp("n", "name", "Ne", lit("Str(\"Alice\")")) + " RETURN Vars(n)"},
        QueryCase{"MATCH (n) WHERE n.score < m.score RETURN n",
                  "MATCH (n) WHERE " +
                      cmp("n", "score", "Lt", "Property { var: \"m\", field: \"score\" }") +
                      " RETURN Vars(n)"},
        QueryCase{"MATCH (n) WHERE n.x == null OR n.flag <= true OR n.rank == 1 RETURN n",
                  "MATCH (n) WHERE Or(Or(" + cmp("n", "x", "Eq", lit("Null")) + ", " +
                      cmp("n", "flag", "Lte", lit("Bool(true)")) + "), " +
                      cmp("n", "rank", "Eq", lit("Int(1)")) + ") RETURN Vars(n)"},
        QueryCase{"MATCH (a) WHERE a.x == 1 OR b.y == 2 AND c.z == 3 RETURN a",
                  "MATCH (a) WHERE Or(" + cmp("a", "x", "Eq", lit("Int(1)")) + ", And(" +
                      cmp("b", "y", "Eq", lit("Int(2)")) + ", " +
                      cmp("c", "z", "Eq", lit("Int(3)")) + ")) RETURN Vars(a)"},
        QueryCase{"MATCH (a) WHERE (a.x == 1 OR b.y == 2) AND c.z == 3 RETURN a",
                  "MATCH (a) WHERE And(Or(" + cmp("a", "x", "Eq", lit("Int(1)")) + ", " +
                      cmp("b", "y", "Eq", lit("Int(2)")) + "), " +
                      cmp("c", "z", "Eq", lit("Int(3)")) + ") RETURN Vars(a)"},
        QueryCase{"MATCH (a) WHERE NOT a.x == 1 AND b.y == 2 RETURN a",
                  "MATCH (a) WHERE And(Not(" + cmp("a", "x", "Eq", lit("Int(1)")) + "), " +
                      cmp("b", "y", "Eq", lit("Int(2)")) + ") RETURN Vars(a)"},
        QueryCase{
            "MATCH (a) WHERE NOT NOT a.x == 1 RETURN a",
            "MATCH (a) WHERE Not(Not(" + cmp("a", "x", "Eq", lit("Int(1)")) + ")) RETURN Vars(a)"},
        QueryCase{"MATCH (a) WHERE a.s == 'say \"hi\"' RETURN a",
                  "MATCH (a) WHERE " + cmp("a", "s", "Eq", lit("Str(\"say \\\"hi\\\"\")")) +
                      " RETURN Vars(a)"},
        QueryCase{"MATCH (a) WHERE a.f == 2.0 OR a.f == 100000000000000000000.0 RETURN a",
                  "MATCH (a) WHERE Or(" + cmp("a", "f", "Eq", lit("Float(2.0)")) + ", " +
                      cmp("a", "f", "Eq", lit("Float(1e20)")) + ") RETURN Vars(a)"},
        QueryCase{"MATCH (n) WHERE n MATCHES {age: 3} RETURN n",
                  "MATCH (n) WHERE DocFilter { var: Some(\"n\"), filter: Eq(\"age\", Number(3)) } "
                  "RETURN Vars(n)"},
        QueryCase{"MATCH (n) WHERE {age: 3} RETURN n",
                  "MATCH (n) WHERE DocFilter { var: None, filter: Eq(\"age\", Number(3)) } RETURN "
                  "Vars(n)"},
        QueryCase{"MATCH (n) WHERE rank.x == 1 RETURN n",
                  "MATCH (n) WHERE " + cmp("rank", "x", "Eq", lit("Int(1)")) + " RETURN Vars(n)"},
        QueryCase{"MATCH (n) WHERE 1 == n.x RETURN n",
                  "error: Unexpected token in predicate: IntLit(1)"},
        QueryCase{"MATCH (n) WHERE n == 1 RETURN n",
                  "error: Unexpected token after identifier 'n': Eq"},
        QueryCase{"MATCH (n) WHERE Rank == 1 RETURN n",
                  "error: Unexpected token after identifier 'rank': Eq"},
        QueryCase{"MATCH (n) WHERE n.x = 1 RETURN n", "error: Expected '==' but got '='"},
        QueryCase{"MATCH (n) WHERE n.x IN [1, 2] RETURN n",
                  "error: Expected comparison operator, got Ident(\"IN\")"},
        QueryCase{"MATCH (n) WHERE n.x == $gt RETURN n",
                  "error: Expected expression, got DollarOp(\"$gt\")"},
        QueryCase{"MATCH (n) WHERE n.'x' == 1 RETURN n",
                  "error: Expected identifier, got StringLit(\"x\")"},
        QueryCase{"MATCH (a) WHERE (a.x == 1 RETURN a", "error: Expected RParen, got Return"},
        QueryCase{"MATCH (a) WHERE RETURN a", "error: Unexpected token in predicate: Return"},
        QueryCase{"MATCH (a) WHERE", "error: Unexpected token in predicate: Eof"},
        QueryCase{"MATCH (a) WHERE NOT", "error: Unexpected token in predicate: Eof"}));

// One condition stands alone, and several are wrapped in a single And, whether they come from
// different keys, a repeated key or operators on one key. Range operators turn an integer into a
// float, so $gte: 18 shows Number(18.0) while equality keeps Number(1). Most keywords need quotes
// to serve as a key; rank doesn't. Operator names are case-sensitive, unlike keywords. Times
// become nanoseconds since 1970: 2024-01-01T00:00:00Z is 1704067200 seconds, followed by nine
// zeros. A number too large for a double becomes Null, as JSON has no infinity.
INSTANTIATE_TEST_SUITE_P(
    DocFilters, QueryTable,
    ::testing::Values(
        QueryCase{"FIND {} RETURN *", "error: 文档过滤不能为空"},
        QueryCase{"FIND {a: {}} RETURN *", "error: 文档过滤不能为空"},
        QueryCase{"FIND {name: 'alice'} RETURN *", "FIND Eq(\"name\", String(\"alice\")) RETURN *"},
        QueryCase{"FIND {name: alice} RETURN *",
                  "error: Expected JSON value, got Ident(\"alice\")"},
        QueryCase{"FIND {'order': 1} RETURN *", "FIND Eq(\"order\", Number(1)) RETURN *"},
        QueryCase{"FIND {rank: 1} RETURN *", "FIND Eq(\"rank\", Number(1)) RETURN *"},
        QueryCase{"FIND {order: 1} RETURN *", "error: Unexpected token in doc filter: Order"},
        QueryCase{"FIND {count: 1} RETURN *", "error: Unexpected token in doc filter: Count"},
        QueryCase{"FIND {age: {$gte: 18, $lt: 65}} RETURN *",
                  "FIND And([Range(\"age\", Gte, Number(18.0)), Range(\"age\", Lt, Number(65.0))]) "
                  "RETURN *"},
        QueryCase{"FIND {age: {$gte: 18}} RETURN *",
                  "FIND Range(\"age\", Gte, Number(18.0)) RETURN *"},
        QueryCase{"FIND {a: 1, a: 2} RETURN *",
                  "FIND And([Eq(\"a\", Number(1)), Eq(\"a\", Number(2))]) RETURN *"},
        QueryCase{"FIND {a: 1 b: 2,} RETURN *",
                  "FIND And([Eq(\"a\", Number(1)), Eq(\"b\", Number(2))]) RETURN *"},
        QueryCase{"FIND {$and: [{a: 1} {b: 2}]} RETURN *",
                  "FIND And([Eq(\"a\", Number(1)), Eq(\"b\", Number(2))]) RETURN *"},
        QueryCase{"FIND {$or: []} RETURN *", "FIND Or([]) RETURN *"},
        QueryCase{"FIND {$AND: []} RETURN *",
                  "error: Unexpected token in doc filter: DollarOp(\"$AND\")"},
        QueryCase{"FIND {$not: {a: 1}} RETURN *",
                  "error: Unexpected token in doc filter: DollarOp(\"$not\")"},
        QueryCase{"FIND {a: {b: 1}} RETURN *", "error: Expected $operator, got Ident(\"b\")"},
        QueryCase{"FIND {a: {$gt 5}} RETURN *", "error: Expected Colon, got IntLit(5)"},
        QueryCase{"FIND {a: {$in: 5}} RETURN *", "error: Expected LBracket, got IntLit(5)"},
        QueryCase{"FIND {a: {$in: [1 'x' [true]]}} RETURN *",
                  "FIND In(\"a\", [Number(1), String(\"x\"), Array [Bool(true)]]) RETURN *"},
        QueryCase{"FIND {a: {$nin: [], $all: [null]}} RETURN *",
                  "FIND And([Nin(\"a\", []), All(\"a\", [Null])]) RETURN *"},
        QueryCase{"FIND {a: {$size: -1}} RETURN *",
                  "error: Expected positive integer, got IntLit(-1)"},
        QueryCase{"FIND {a: {$size: 0}} RETURN *", "FIND Size(\"a\", 0) RETURN *"},
        QueryCase{"FIND {a: {$exists: 1}} RETURN *",
                  "error: $exists expects boolean, got IntLit(1)"},
        QueryCase{"FIND {a: {$exists: false}} RETURN *", "FIND Exists(\"a\", false) RETURN *"},
        QueryCase{"FIND {a: {$type: \"number\"}} RETURN *",
                  "FIND TypeMatch(\"a\", \"number\") RETURN *"},
        QueryCase{"FIND {a: {$type: 1}} RETURN *", "error: $type expects string, got IntLit(1)"},
        QueryCase{"FIND {a: {$startsWith: 'x', $contains: 'y'}} RETURN *",
                  "FIND And([StartsWith(\"a\", \"x\"), Contains(\"a\", \"y\")]) RETURN *"},
        QueryCase{"FIND {a: {$startsWith: 1}} RETURN *",
                  "error: $startsWith expects string, got IntLit(1)"},
        QueryCase{"FIND {a: {$contains: }} RETURN *",
                  "error: $contains expects string, got RBrace"},
        QueryCase{"FIND {a: {$eq: 1, $ne: 'b'}} RETURN *",
                  "FIND And([Eq(\"a\", Number(1)), Ne(\"a\", String(\"b\"))]) RETURN *"},
        QueryCase{"FIND {a: {$gt: true}} RETURN *", "error: $gt 需要数字或字符串"},
        QueryCase{"FIND {t: {$after: 5}} RETURN *", "error: $after 需要 RFC3339 字符串"},
        QueryCase{"FIND {t: {$before: 'x'}} RETURN *", "error: $before 包含无效 RFC3339 时间: x"},
        QueryCase{"FIND {t: {$afterEq: '2024-01-01T00:00:00Z'}} RETURN *",
                  "FIND TimeRange(\"t\", Gte, 1704067200000000000) RETURN *"},
        QueryCase{"FIND {a: {$regex: 'x'}} RETURN *", "error: Unknown operator: $regex"},
        QueryCase{"FIND {a: -3} RETURN *", "FIND Eq(\"a\", Number(-3)) RETURN *"},
        QueryCase{"FIND {a: 1.5} RETURN *", "FIND Eq(\"a\", Number(1.5)) RETURN *"},
        QueryCase{"FIND {a: NULL} RETURN *", "FIND Eq(\"a\", Null) RETURN *"},
        QueryCase{"FIND {a: [1, 2,]} RETURN *",
                  "FIND Eq(\"a\", Array [Number(1), Number(2)]) RETURN *"},
        QueryCase{"FIND {a: " + std::string(400, '9') + ".0} RETURN *",
                  "FIND Eq(\"a\", Null) RETURN *"},
        QueryCase{"FIND {a: {x: 1}} RETURN *", "error: Expected $operator, got Ident(\"x\")"},
        QueryCase{"FIND {a 1} RETURN *", "error: Expected Colon, got IntLit(1)"},
        QueryCase{"FIND {a: 1", "error: Unexpected token in doc filter: Eof"},
        QueryCase{"FIND a RETURN *", "error: Expected LBrace, got Ident(\"a\")"}));

// Unlike the tables, this reads the predicate's own debug_text() without going through the
// renderer.
TEST(OqlParser, DebugTextOfPredicateWithEscapes) {
  // After C++ unescaping the filter reads {'k"': 'v\'x'}. The lexer then removes the backslash, so
  // the key is k" and the value is v'x.
  auto q = parse_oql("MATCH (n) WHERE n MATCHES {'k\"': 'v\\'x'} AND n.a != -5 RETURN n");
  ASSERT_TRUE(q.ok()) << q.error().message;
  // The double quote in the key is escaped again on output while the single quote in the value is
  // not, because debug text is always put in double quotes.
  EXPECT_EQ(q->where_clause->debug_text(),
            "And(DocFilter { var: Some(\"n\"), filter: Eq(\"k\\\"\", String(\"v'x\")) }, Compare { "
            "left: Property { var: \"n\", field: \"a\" }, op: Ne, right: Literal(Int(-5)) })");
}

TEST(OqlParser, NamesOfOperatorsAndAggregates) {
  EXPECT_STREQ(comp_op_name(OqlCompOp::Lte), "Lte");
  EXPECT_STREQ(agg_func_name(AggFunc::Collect), "Collect");
  // The ".0" is kept so that a whole float can't be mistaken for an integer literal in debug text.
  EXPECT_EQ(OqlLiteral::make_float(2.0).debug_text(), "Float(2.0)");
  EXPECT_EQ(OqlLiteral::make_int(-5).debug_text(), "Int(-5)");
  EXPECT_EQ(OqlLiteral::null().debug_text(), "Null");
}

// The query combines nested arrays, a hop range, AND, OR and NOT, a document filter, an alias, an
// aggregate and a sort order, so equality has to reach into many kinds of node.
TEST(OqlParser, QueriesAreDeterministicAndCopiesCompareEqual) {
  const char* text =
      "MATCH (a {x: [1, [2]]})-[:k*1..2]->(b) WHERE a.x > 1 AND (b MATCHES {y: {$in: [1]}} OR "
      "NOT b.z == 'q') RETURN DISTINCT a.x AS ax, COUNT(b) ORDER BY a.x DESC LIMIT 3";
  // Parsing the same text twice builds two separate trees, so the comparison can succeed only on
  // their contents, not because they are the same object.
  auto q1 = parse_oql(text);
  auto q2 = parse_oql(text);
  ASSERT_TRUE(q1.ok()) << q1.error().message;
  ASSERT_TRUE(q2.ok());
  EXPECT_EQ(*q1, *q2);
  // The copy is compared while the original is still alive, which shows that the two are equal but
  // not that they are independent.
  OqlQuery copy = *q1;
  EXPECT_EQ(copy, *q1);
  // The two queries differ in one literal deep in the tree. Without this check an operator== that
  // always returned true would pass the comparisons above.
  EXPECT_FALSE(*parse_oql("MATCH (a) WHERE a.x > 2 RETURN a") ==
               *parse_oql("MATCH (a) WHERE a.x > 1 RETURN a"));
}

// A failed parse can leave from deep inside nested calls, and each level that raised the depth
// must lower it again on that path too.
TEST(OqlParser, DepthIsBackToZeroAfterEveryParse) {
  // The first text parses. The others stop inside nesting: an unclosed parenthesis, an array
  // closed by the wrong bracket, and a comparison with no right side below two NOTs and a
  // parenthesis.
  for (const char* text :
       {"MATCH (a) WHERE ((a.x == 1)) AND {b: [[1]]} RETURN a",
        "MATCH (a) WHERE ((a.x == 1) RETURN a", "FIND {$and: [{a: [[1]}]} RETURN *",
        "MATCH (a) WHERE NOT NOT (a.x == ) RETURN a"}) {
    // Lexes separately and builds the parser by hand, because parse_oql() returns only the result
    // and the counter has to be read from the parser object afterwards.
    auto tokens = OqlLexer(text).tokenize();
    ASSERT_TRUE(tokens.ok());
    // Hands the token list over to the parser, so tokens must not be used after this line.
    OqlParser parser(std::move(tokens).value());
    (void)parser.parse_query();
    // Checked whether or not the parse succeeded; its result is discarded above because three of
    // the four texts are meant to fail.
    EXPECT_EQ(parser.depth(), 0u) << text;
  }
}

// Compares evaluate() with the same formula written in C++, for all combinations of leaf values,
// and also records which leaves were visited.
TEST(Predicate, EvaluateFollowsTheTree) {
  // Leaves are a.x == k for k = 0, 1, 2, ...; the leaf function says which are true.
  auto q =
      parse_oql("MATCH (a) WHERE a.x == 0 OR NOT (a.x == 1 AND a.x == 2) AND a.x == 3 RETURN a");
  ASSERT_TRUE(q.ok()) << q.error().message;
  // Refers into the parsed query rather than copying it, so q has to stay alive for the rest of
  // the test.
  const Predicate& p = *q->where_clause;
  // Four leaves give 2^4 = 16 combinations, and bit k of mask is the value of leaf k.
  for (int mask = 0; mask < 16; ++mask) {
    // Declared inside the loop so that it starts empty for each mask; otherwise visits from
    // earlier masks would break the short-circuit check.
    std::vector<int> seen;
    // Receives the index of a comparison in the predicate, not its number in the query text, so
    // the leaf has to be looked up through p.
    auto leaf = [&](Predicate::Index i) {
      // Each leaf is identified by the integer it is compared with, which is why the query uses 0
      // to 3 in place of arbitrary values. A leaf whose right side was not an integer literal
      // would not work here.
      const int k = static_cast<int>(p.compare_at(i).right.literal()->int_value());
      // Recorded before the answer is given, so the list shows visits in order, including those to
      // false leaves.
      seen.push_back(k);
      return ((mask >> k) & 1) != 0;
    };
    const bool b0 = mask & 1, b1 = mask & 2, b2 = mask & 4, b3 = mask & 8;
    // The parentheses spell out the expected precedence. Mask 8 sets only leaf 3, giving !(false
    // && false) && true, so true; mask 14 sets leaves 1 to 3, giving !(true && true) && true, so
    // false. Mask 1 is true through leaf 0 alone.
    EXPECT_EQ(p.evaluate(leaf), b0 || (!(b1 && b2) && b3)) << mask;
    // Short-circuit: a true first operand of the Or decides alone.
    if (b0) {
      // Compares the whole list, so an extra visit fails even when the final value is right. The
      // order of visits is not checked for masks where leaf 0 is false.
      EXPECT_EQ(seen, std::vector<int>{0});
    }
  }
}

}  // namespace parser_test
}  // namespace
}  // namespace ruzorira
