// Nesting limits and pathological inputs: every text either parses or is refused with
// a message, on a thread whose stack is small, and the walkers of a parsed tree (print,
// copy, compare, evaluate, destroy) do not recurse over AND/OR chains.
#include <pthread.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "query/parser.h"

namespace ruzorira {
namespace {
namespace depth_test {

// The parser keeps its open levels off the call stack; what still recurses is the
// filter tree's own destructor and copy, over at most 128 levels.
constexpr size_t kSmallStack = 256 * 1024;

// Runs fn on a fresh thread with a kSmallStack-byte stack and waits for it.
void on_small_stack(const std::function<void()>& fn) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, kSmallStack), 0);
  pthread_t thread;
  auto body = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, body, const_cast<std::function<void()>*>(&fn)), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// "" when the query parses, else its message.
std::string query_error(const std::string& text) {
  std::string msg;
  on_small_stack([&] {
    auto q = parse_oql(text);
    msg = q.ok() ? "" : q.error().message;
  });
  return msg;
}

std::string statement_error(const std::string& text) {
  std::string msg;
  on_small_stack([&] {
    auto s = parse_oql_statement(text);
    msg = s.ok() ? "" : s.error().message;
  });
  return msg;
}

std::string parens(size_t n) {
  return "MATCH (a) WHERE " + repeat("(", n) + "a.x == 1" + repeat(")", n) + " RETURN a";
}
std::string nots(size_t n) { return "MATCH (a) WHERE " + repeat("NOT ", n) + "a.x == 1 RETURN a"; }
std::string arrays(size_t n) {
  return "MATCH (a) SET a.x == " + repeat("[", n) + "1" + repeat("]", n);
}
std::string filters(size_t n) {
  // n braces in all: the outermost and n-1 nested through $and arrays.
  return "FIND " + repeat("{$and: [", n - 1) + "{a: 1}" + repeat("]}", n - 1) + " RETURN *";
}
std::string path(size_t nodes) { return "MATCH (a)" + repeat("-[]->(a)", nodes - 1) + " RETURN a"; }
std::string vector(size_t n) { return "SEARCH VECTOR [" + repeat("1 ", n) + "] TOP 1 RETURN *"; }

const std::string kDepth = "Parser recursion depth exceeded";
const std::string kFilterDepth = "Parser recursion depth exceeded (doc filter nesting too deep)";
const std::string kArrayDepth = "Parser recursion depth exceeded (JSON array nesting too deep)";

TEST(OqlDepth, LimitAndOnePast) {
  // WHERE opens level 1, so 127 groups or NOTs fit.
  EXPECT_EQ(query_error(parens(127)), "");
  EXPECT_EQ(query_error(parens(128)), kDepth);
  EXPECT_EQ(query_error(nots(127)), "");
  EXPECT_EQ(query_error(nots(128)), kDepth);
  // Outside predicates 128 filter levels fit.
  EXPECT_EQ(query_error(filters(128)), "");
  EXPECT_EQ(query_error(filters(129)), kFilterDepth);
  // Arrays stop one level short of the JSON reader's limit for the payload object.
  EXPECT_EQ(statement_error(arrays(kMaxJsonArrayDepth)), "");
  EXPECT_EQ(statement_error(arrays(kMaxJsonArrayDepth + 1)), kArrayDepth);
  EXPECT_EQ(query_error(path(kMaxPatternNodes)), "");
  EXPECT_EQ(query_error(path(kMaxPatternNodes + 1)), "Pattern too long (more than 128 nodes)");
  EXPECT_EQ(query_error(vector(kMaxVectorLiteral)), "");
  EXPECT_EQ(query_error(vector(kMaxVectorLiteral + 1)),
            "Vector literal too long (more than 65536 numbers)");
}

TEST(OqlDepth, LevelsOfEveryKindShareOneCounter) {
  // 100 groups, the filter's braces, then arrays: 100 + 1 + 27 = 128 levels fit.
  auto text = [](size_t groups, size_t depth_of_arrays) {
    return "MATCH (a) WHERE " + repeat("(", groups - 1) + "{a: " + repeat("[", depth_of_arrays) +
           repeat("]", depth_of_arrays) + "}" + repeat(")", groups - 1) + " RETURN a";
  };
  EXPECT_EQ(query_error(text(100, 27)), "");
  EXPECT_EQ(query_error(text(100, 28)), kArrayDepth);
  // NOTs and groups: 1 + 63 NOTs + 64 groups = 128.
  auto mixed = [](size_t n) {
    return "MATCH (a) WHERE " + repeat("NOT (", n) + "a.x == 1" + repeat(")", n) + " RETURN a";
  };
  EXPECT_EQ(query_error(mixed(63)), "");
  EXPECT_EQ(query_error(mixed(64)), kDepth);
  // A statement's WHERE counts the same way.
  EXPECT_EQ(statement_error("MATCH (a) WHERE " + repeat("NOT ", 127) + "a.x == 1 DELETE a"), "");
  EXPECT_EQ(statement_error("MATCH (a) WHERE " + repeat("NOT ", 128) + "a.x == 1 DELETE a"),
            kDepth);
}

constexpr size_t kMegabyte = 1 << 20;

TEST(OqlDepth, MegabyteOfNestingIsRefused) {
  EXPECT_EQ(query_error("MATCH (a) WHERE " + repeat("(", kMegabyte)), kDepth);
  EXPECT_EQ(query_error("MATCH (a) WHERE " + repeat("NOT ", kMegabyte / 4)), kDepth);
  EXPECT_EQ(statement_error("MATCH (a) SET a.x == " + repeat("[", kMegabyte)), kArrayDepth);
  EXPECT_EQ(query_error("FIND {a: " + repeat("[", kMegabyte)), kArrayDepth);
  EXPECT_EQ(query_error("FIND " + repeat("{$and: [", kMegabyte / 8)), kFilterDepth);
  EXPECT_EQ(query_error("MATCH (a)" + repeat("-[]->(a)", kMegabyte / 8) + " RETURN a"),
            "Pattern too long (more than 128 nodes)");
  EXPECT_EQ(query_error(vector(kMegabyte / 2)),
            "Vector literal too long (more than 65536 numbers)");
  EXPECT_EQ(statement_error("CREATE (a {x: " + repeat("[", kMegabyte) + "})"), kArrayDepth);
}

// A megabyte AND/OR chain parses into a tree as high as it has operands; every walk
// over it runs on the small stack.
struct ChainCase {
  std::string link;    // repeated, then one more comparison
  std::string opener;  // what the left-leaning tree prints once per link
  bool all_true;       // the value when every comparison is true
};

class OqlChain : public ::testing::TestWithParam<ChainCase> {};

TEST_P(OqlChain, MegabyteParsesAndWalksWithoutRecursion) {
  const auto& c = GetParam();
  const size_t n = kMegabyte / c.link.size();
  const std::string text = "MATCH (a) WHERE " + repeat(c.link, n) + "a.x == 1 RETURN a";
  on_small_stack([&] {
    auto q = parse_oql(text);
    ASSERT_TRUE(q.ok()) << q.error().message;
    const Predicate& p = *q->where_clause;
    // Printing: a left-leaning chain opens all its parentheses first.
    const std::string debug = p.debug_text();
    EXPECT_EQ(debug.substr(0, n * c.opener.size()), repeat(c.opener, n));
    // Copying and comparing.
    OqlQuery copy = *q;
    EXPECT_EQ(copy, *q);
    EXPECT_EQ(copy.where_clause->debug_text(), debug);
    // Evaluating with every comparison true.
    size_t leaves = 0;
    EXPECT_EQ(p.evaluate([&](Predicate::Index) { return ++leaves, true; }), c.all_true);
    EXPECT_GT(leaves, 0u);
    // Destroying both trees at the end of this scope releases two vectors.
  });
}

INSTANTIATE_TEST_SUITE_P(Chains, OqlChain,
                         ::testing::Values(ChainCase{"a.x == 1 AND ", "And(", true},
                                           ChainCase{"a.x == 1 OR ", "Or(", true},
                                           ChainCase{"a.x == 1 AND NOT a.y == 2 OR ", "Or(", true},
                                           ChainCase{"NOT a.x == 1 AND ", "And(", false}));

TEST(OqlDepth, MegabyteOfFlatInputParses) {
  // Long but flat inputs are only a matter of length.
  EXPECT_EQ(query_error("MATCH (a) RETURN " + repeat("a, ", kMegabyte / 3) + "a"), "");
  EXPECT_EQ(query_error("FIND {" + repeat("a: 1, ", kMegabyte / 6) + "} RETURN *"), "");
  EXPECT_EQ(query_error("FIND {a: {$in: [" + repeat("1, ", kMegabyte / 3) + "]}} RETURN *"), "");
  EXPECT_EQ(statement_error("CREATE (a)" + repeat("-[]->(a)", kMegabyte / 8)), "");
  EXPECT_EQ(query_error("MATCH (a) RETURN a ORDER BY " + repeat("a.x, ", kMegabyte / 5) + "a.x"),
            "");
  // "--" would start a comment.
  EXPECT_EQ(query_error(repeat("- ", kMegabyte / 2)),
            "Expected MATCH, OPTIONAL MATCH, FIND, or SEARCH, got Dash");
  EXPECT_EQ(query_error(repeat("-", kMegabyte)),
            "Expected MATCH, OPTIONAL MATCH, FIND, or SEARCH, got Eof");
}

}  // namespace depth_test
}  // namespace
}  // namespace ruzorira
