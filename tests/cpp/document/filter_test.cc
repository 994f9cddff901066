/*
 * Checks the path from a JSON filter to an answer: parsing into a tree, printing that tree as plan
 * text, matching it against payloads, and deriving the label bits that a matching payload must
 * carry. Tables fix the parsing, time and matching rules row by row. Long value lists are compared
 * with short ones and their cost is bounded through a comparison counter. A seeded random run then
 * ties matching to the masks: a payload that matches must have every bit the filter asks for.
 */
#include "document/filter.h"

#include <random>

#include <gtest/gtest.h>

#include "document/payload.h"

namespace ruzorira {
namespace {
namespace filter_test {

// The result is unwrapped without a check, so the text passed in has to be valid JSON.
Json J(const std::string& text) { return parse_json(text).value(); }

// One row: the filter's JSON and either its plan text or its error message.
struct FromJsonCase {
  const char* json;
  const char* expected;
};

class FilterFromJson : public ::testing::TestWithParam<FromJsonCase> {};

// Success and failure share one string, with "error: " in front of a message, so a row expecting a
// plan also fails readably when parsing is refused. The clone must print the same plan as its
// source.
TEST_P(FilterFromJson, PlanOrMessage) {
  const auto& c = GetParam();
  auto f = Filter::from_json(J(c.json));
  std::string got = f.ok() ? f->plan_text() : "error: " + f.error();
  EXPECT_EQ(got, c.expected) << c.json;
  if (f.ok()) {
    EXPECT_EQ(f->clone().plan_text(), got);
  }
}

// Members are visited in key order, not in the order written: {"b":1,"a":2} lists a first, and in
// the last row the error of a is reported although b is wrong too. A single condition stays bare,
// while two or more are wrapped in And. Equality keeps the number as given, Number(30), but range
// operands become doubles, Number(30.0). A field with an empty object adds no condition, so
// {"a":{},"b":2} is just the Eq on b, and {"a":{}} alone counts as an empty filter.
INSTANTIATE_TEST_SUITE_P(
    Table, FilterFromJson,
    ::testing::Values(
        FromJsonCase{R"({"age":30})", R"(Eq("age", Number(30)))"},
        FromJsonCase{R"({"age":{"$gt":30}})", R"(Range("age", Gt, Number(30.0)))"},
        FromJsonCase{R"({"age":{"$lt":40,"$gt":30}})",
                     R"(And([Range("age", Gt, Number(30.0)), Range("age", Lt, Number(40.0))]))"},
        FromJsonCase{R"({"b":1,"a":2})", R"(And([Eq("a", Number(2)), Eq("b", Number(1))]))"},
        FromJsonCase{R"({"city":"Paris","age":{"$gt":30}})",
                     R"(And([Range("age", Gt, Number(30.0)), Eq("city", String("Paris"))]))"},
        FromJsonCase{R"({"age":{"$gte":18}})", R"(Range("age", Gte, Number(18.0)))"},
        FromJsonCase{R"({"age":{"$lte":-1.5e-7}})", R"(Range("age", Lte, Number(-1.5e-7)))"},
        FromJsonCase{R"({"v":{"$gt":1e16}})", R"(Range("v", Gt, Number(1e16)))"},
        FromJsonCase{R"({"v":{"$gt":0.00001}})", R"(Range("v", Gt, Number(1e-5)))"},
        FromJsonCase{R"({"v":{"$gte":"m"}})", R"(Range("v", Gte, String("m")))"},
        FromJsonCase{R"({"tag":{"$in":["a",2]}})", R"(In("tag", [String("a"), Number(2)]))"},
        FromJsonCase{R"({"tag":{"$nin":[]}})", R"(Nin("tag", []))"},
        FromJsonCase{R"({"tag":{"$all":[null,true,1.0]}})",
                     R"(All("tag", [Null, Bool(true), Number(1.0)]))"},
        FromJsonCase{R"({"ts":{"$beforeEq":"2024-01-01T00:00:00Z"}})",
                     R"(TimeRange("ts", Lte, 1704067200000000000))"},
        FromJsonCase{R"({"ts":{"$after":"2024-01-01T08:00:00+08:00"}})",
                     R"(TimeRange("ts", Gt, 1704067200000000000))"},
        FromJsonCase{R"({"email":{"$exists":false}})", R"(Exists("email", false))"},
        FromJsonCase{R"({"tags":{"$size":3}})", R"(Size("tags", 3))"},
        FromJsonCase{R"({"tags":{"$size":0}})", R"(Size("tags", 0))"},
        FromJsonCase{R"({"a":{"$type":"integer"}})", R"(TypeMatch("a", "integer"))"},
        FromJsonCase{R"({"a":{"$startsWith":"q\"\\\t\n\r\u0000\u0001\u007f\u0085é"}})",
                     "StartsWith(\"a\", \"q\\\"\\\\\\t\\n\\r\\0\\u{1}\\u{7f}\\u{85}é\")"},
        FromJsonCase{R"({"a":{"$contains":""}})", R"(Contains("a", ""))"},
        FromJsonCase{R"({"a":{"$eq":{"x":[1]}}})", R"(Eq("a", Object {"x": Array [Number(1)]}))"},
        FromJsonCase{R"({"a":{"$ne":null}})", R"(Ne("a", Null))"},
        FromJsonCase{R"({"tags":["a","b"]})", R"(Eq("tags", Array [String("a"), String("b")]))"},
        FromJsonCase{R"({"a":{"$eq":{}}})", R"(Eq("a", Object {}))"},
        FromJsonCase{R"({"$and":[]})", R"(And([]))"}, FromJsonCase{R"({"$or":[]})", R"(Or([]))"},
        FromJsonCase{R"({"$or":[{"a":1}]})", R"(Or([Eq("a", Number(1))]))"},
        FromJsonCase{R"({"x":1,"$and":[{"a":1},{"b":{"$exists":true}}]})",
                     R"(And([And([Eq("a", Number(1)), Exists("b", true)]), Eq("x", Number(1))]))"},
        FromJsonCase{R"({"$nor":1})", R"(Eq("$nor", Number(1)))"},
        FromJsonCase{R"({"a":{},"b":2})", R"(Eq("b", Number(2)))"},
        // Failures.
        FromJsonCase{"[1]", "error: 过滤条件必须是 JSON 对象"},
        FromJsonCase{"{}", "error: 过滤条件不能为空"},
        FromJsonCase{R"({"a":{}})", "error: 过滤条件不能为空"},
        FromJsonCase{R"({"$and":{}})", "error: $and 必须是数组"},
        FromJsonCase{R"({"$or":1})", "error: $or 必须是数组"},
        FromJsonCase{R"({"$and":[{"a":1},5]})", "error: 过滤条件必须是 JSON 对象"},
        FromJsonCase{R"({"$and":[{}]})", "error: 过滤条件不能为空"},
        FromJsonCase{R"({"a":{"$gte":true}})", "error: $gte 需要数字或字符串"},
        FromJsonCase{R"({"a":{"$in":1}})", "error: $in 需要数组"},
        FromJsonCase{R"({"a":{"$nin":{}}})", "error: $nin 需要数组"},
        FromJsonCase{R"({"a":{"$all":"x"}})", "error: $all 需要数组"},
        FromJsonCase{R"({"a":{"$exists":1}})", "error: $exists 需要布尔值"},
        FromJsonCase{R"({"a":{"$size":-1}})", "error: $size 需要正整数"},
        FromJsonCase{R"({"a":{"$size":1.5}})", "error: $size 需要正整数"},
        FromJsonCase{R"({"a":{"$size":1e2}})", "error: $size 需要正整数"},
        FromJsonCase{R"({"a":{"$type":1}})", "error: $type 需要字符串"},
        FromJsonCase{R"({"a":{"$startsWith":null}})", "error: $startsWith 需要字符串"},
        FromJsonCase{R"({"a":{"$contains":[]}})", "error: $contains 需要字符串"},
        FromJsonCase{R"({"a":{"$before":5}})", "error: $before 需要 RFC3339 字符串"},
        FromJsonCase{R"({"a":{"$after":"yesterday"}})",
                     "error: $after 包含无效 RFC3339 时间: yesterday"},
        FromJsonCase{R"({"a":{"$afterEq":"2262-04-11T23:47:16.854775808Z"}})",
                     "error: $afterEq 包含无效 RFC3339 时间: 2262-04-11T23:47:16.854775808Z"},
        FromJsonCase{R"({"a":{"$regex":"x"}})", "error: 未知操作符: $regex"},
        FromJsonCase{R"({"a":{"$and":[]}})", "error: 未知操作符: $and"},
        FromJsonCase{R"({"a":{"x":1}})", "error: 未知操作符: x"},
        FromJsonCase{R"({"a":{"$GT":1}})", "error: 未知操作符: $GT"},
        FromJsonCase{R"({"b":{"$in":1},"a":{"$size":"x"}})", "error: $size 需要正整数"}));

TEST(FilterFromJson, RefusesTreesDeeperThanTheReaderAllows) {
  Json f = Json{{"a", 1}};
  // Each round adds an object and an array, so the tree ends 401 containers deep. It is built in
  // memory because the limit under test is that of from_json, not that of the text parser.
  for (int i = 0; i < 200; ++i) f = Json{{"$and", Json::array({f})}};
  auto r = Filter::from_json(f);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "过滤条件嵌套过深 (Filter nested too deeply)");
}

// These nodes are built directly, since from_json turns $gt and $lte into Range nodes. Printing
// still has to cover them, and a time before 1970 prints as a negative count of nanoseconds.
TEST(FilterPlanText, VariantsTheLanguageNeverBuilds) {
  EXPECT_EQ(Filter(filter::Gt{"a", 1.0}).plan_text(), R"(Gt("a", 1.0))");
  EXPECT_EQ(Filter(filter::Lte{"a", 0.5}).plan_text(), R"(Lte("a", 0.5))");
  EXPECT_EQ(Filter(filter::TimeRange{"t", CompareOp::Gte, -5}).plan_text(),
            R"(TimeRange("t", Gte, -5))");
}

struct TimeCase {
  const char* text;
  // Nanoseconds since 1970 in UTC; nullopt means the text is refused.
  std::optional<int64_t> nanos;
};

// The offset is applied before the range check, so 2262-04-12T07:47:16.854775807+08:00 still fits:
// in UTC it is the largest int64 value. One nanosecond beyond either end is refused, not wrapped.
// Fraction digits after the ninth are cut, so .1234567891 gives 123456789. Second 60 counts as the
// start of the next minute: 2016-12-31T23:59:60Z equals 2017-01-01T00:00:00Z. A date without time
// or a time without offset is refused.
TEST(Rfc3339, Table) {
  const TimeCase cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2024-01-01T00:00:00Z", 1704067200000000000},
      {"2024-01-01T08:00:00+08:00", 1704067200000000000},
      {"2023-12-31T19:30:00-04:30", 1704067200000000000},
      {"2024-01-01t00:00:00z", 1704067200000000000},
      {"2024-01-01 00:00:00Z", 1704067200000000000},
      {"1970-01-01T00:00:00.5Z", 500000000},
      {"1970-01-01T00:00:00.123456789Z", 123456789},
      {"1970-01-01T00:00:00.1234567891Z", 123456789},
      {"1970-01-01T00:00:00.000000001Z", 1},
      {"1969-12-31T23:59:59.999999999Z", -1},
      {"2024-02-29T12:00:00Z", 1709208000000000000},
      {"2016-12-31T23:59:60Z", 1483228800000000000},
      {"1677-09-21T00:12:43.145224192Z", std::numeric_limits<int64_t>::min()},
      {"1677-09-21T00:12:43.145224191Z", std::nullopt},
      {"2262-04-11T23:47:16.854775807Z", std::numeric_limits<int64_t>::max()},
      {"2262-04-11T23:47:16.854775808Z", std::nullopt},
      {"2262-04-12T07:47:16.854775807+08:00", std::numeric_limits<int64_t>::max()},
      {"0001-01-01T00:00:00Z", std::nullopt},
      {"9999-12-31T23:59:59Z", std::nullopt},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2024-13-01T00:00:00Z", std::nullopt},
      {"2024-01-01T24:00:00Z", std::nullopt},
      {"2024-01-01T00:60:00Z", std::nullopt},
      {"2024-01-01T00:00:00", std::nullopt},
      {"2024-01-01T00:00:00.Z", std::nullopt},
      {"2024-01-01T00:00:00+24:00", std::nullopt},
      {"2024-01-01T00:00:00+0800", std::nullopt},
      {"2024-01-01T00:00:00Zx", std::nullopt},
      {"2024-1-01T00:00:00Z", std::nullopt},
      {"2024-01-01", std::nullopt},
      {"", std::nullopt},
      {"yesterday", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_rfc3339_nanos(c.text), c.nanos) << c.text;
}

// One row: filter JSON, payload JSON, expected result.
struct MatchCase {
  const char* filter;
  const char* payload;
  bool matches;
};

class FilterMatches : public ::testing::TestWithParam<MatchCase> {};

// Each row is checked twice: for its expected answer and, when it matches, for the mask rule.
TEST_P(FilterMatches, Table) {
  const auto& c = GetParam();
  Filter f = Filter::from_json(J(c.filter)).value();
  Json p = J(c.payload);
  EXPECT_EQ(f.matches(p), c.matches) << c.filter << " on " << c.payload;
  // The contract with the fast-label masks.
  if (f.matches(p)) {
    // A payload lacking one of these bits can be skipped without parsing, so a missing bit here
    // would lose a true match. The signed zero rows matter for this: 0.0 matches -0.0, so the bits
    // asked for by one must also be found in the mask of the other.
    const uint64_t must = f.extract_must_have_mask();
    EXPECT_EQ(fast_label_mask(p) & must, must);
  }
}

// Equality tells 1 from 1.0 but treats 0.0 and -0.0 as equal, while ranges compare by numeric
// value, so $gte 1.0 accepts 1. Range operands do not cross kinds: a string is neither above nor
// below a number. The negative tests $ne, $nin and $exists false hold when the field is absent,
// even when the payload is no object. A dotted name is one plain key, not a path. Strings compare
// by character, so "10" is below "9", whereas time operators compare instants and fail on values
// that are not valid time strings.
INSTANTIATE_TEST_SUITE_P(
    Table, FilterMatches,
    ::testing::Values(
        MatchCase{R"({"n":1})", R"({"n":1})", true}, MatchCase{R"({"n":1})", R"({"n":1.0})", false},
        MatchCase{R"({"n":0.0})", R"({"n":-0.0})", true},
        MatchCase{R"({"n":-0.0})", R"({"n":0.0})", true},
        MatchCase{R"({"n":-0.0})", R"({"n":-0.0})", true},
        MatchCase{R"({"n":0.0})", R"({"n":0})", false},
        MatchCase{R"({"n":{"$gte":1.0}})", R"({"n":1})", true},
        MatchCase{R"({"n":{"$gte":1.0}})", R"({"n":1.0})", true},
        MatchCase{R"({"n":{"$gt":1}})", R"({"n":"2"})", false},
        MatchCase{R"({"n":{"$lt":0}})", R"({"n":-18446744073709551615.0})", true},
        MatchCase{R"({"x":{"$ne":1}})", R"({})", true},
        MatchCase{R"({"x":{"$ne":1}})", R"([1])", true},
        MatchCase{R"({"x":{"$ne":1}})", R"({"x":1})", false},
        MatchCase{R"({"x":{"$ne":1}})", R"({"x":1.0})", true},
        MatchCase{R"({"x":{"$nin":[1]}})", R"({})", true},
        MatchCase{R"({"x":{"$nin":[1]}})", R"("s")", true},
        MatchCase{R"({"x":{"$nin":[1,2]}})", R"({"x":2})", false},
        MatchCase{R"({"x":{"$exists":false}})", R"({})", true},
        MatchCase{R"({"x":{"$exists":false}})", R"(5)", true},
        MatchCase{R"({"x":1})", R"({})", false}, MatchCase{R"({"x":{"$in":[1]}})", R"(5)", false},
        MatchCase{R"({"x":{"$in":[]}})", R"({"x":1})", false},
        MatchCase{R"({"x":{"$in":["a",1]}})", R"({"x":1})", true},
        MatchCase{R"({"x":{"$exists":true}})", R"({})", false},
        MatchCase{R"({"x":{"$exists":true}})", R"({"x":null})", true},
        MatchCase{R"({"tags":["a","b"]})", R"({"tags":["a","b"]})", true},
        MatchCase{R"({"tags":["a","b"]})", R"({"tags":["b","a"]})", false},
        MatchCase{R"({"o":{"$eq":{"k":1}}})", R"({"o":{"k":1}})", true},
        MatchCase{R"({"z":null})", R"({"z":null})", true},
        MatchCase{R"({"a.b":1})", R"({"a":{"b":1}})", false},
        MatchCase{R"({"a.b":1})", R"({"a.b":1})", true},
        MatchCase{R"({"s":{"$gt":"9"}})", R"({"s":"10"})", false},
        MatchCase{R"({"s":{"$lt":"9"}})", R"({"s":"10"})", true},
        MatchCase{R"({"s":{"$lt":"ab"}})", R"({"s":"a"})", true},
        MatchCase{R"({"s":{"$gt":"z"}})", R"({"s":"é"})", true},
        MatchCase{R"({"s":{"$gte":"a"}})", R"({"s":1})", false},
        MatchCase{R"({"s":{"$gte":1}})", R"({"s":"1"})", false},
        MatchCase{R"({"t":{"$after":"2024-01-01T00:00:00Z"}})",
                  R"({"t":"2024-01-01T08:00:01+08:00"})", true},
        MatchCase{R"({"t":{"$after":"2024-01-01T00:00:00Z"}})",
                  R"({"t":"2024-01-01T08:00:00+08:00"})", false},
        MatchCase{R"({"t":{"$afterEq":"2024-01-01T00:00:00Z"}})",
                  R"({"t":"2024-01-01T08:00:00+08:00"})", true},
        MatchCase{R"({"t":{"$after":"2024-01-01T00:00:00Z"}})", R"({"t":1704067201})", false},
        MatchCase{R"({"t":{"$before":"2024-01-01T00:00:00Z"}})", R"({"t":"not a time"})", false},
        MatchCase{R"({"t":{"$beforeEq":"2024-01-01T00:00:00Z"}})",
                  R"({"t":"2023-12-31T23:59:59.999999999Z"})", true},
        MatchCase{R"({"a":{"$size":0}})", R"({"a":[]})", true},
        MatchCase{R"({"a":{"$size":0}})", R"({"a":{}})", false},
        MatchCase{R"({"a":{"$size":2}})", R"({"a":[1,[2,3]]})", true},
        MatchCase{R"({"a":{"$all":[]}})", R"({"a":[]})", true},
        MatchCase{R"({"a":{"$all":[]}})", R"({"a":"x"})", false},
        MatchCase{R"({"a":{"$all":[1,"x"]}})", R"({"a":["x",2,1]})", true},
        MatchCase{R"({"a":{"$all":[1,"x"]}})", R"({"a":["x",1.0]})", false},
        MatchCase{R"({"a":{"$type":"integer"}})", R"({"a":1})", false},
        MatchCase{R"({"a":{"$type":"number"}})", R"({"a":1.5})", true},
        MatchCase{R"({"a":{"$type":"null"}})", R"({"a":null})", true},
        MatchCase{R"({"a":{"$type":"null"}})", R"({})", false},
        MatchCase{R"({"a":{"$type":"object"}})", R"({"a":{}})", true},
        MatchCase{R"({"a":{"$startsWith":"ab"}})", R"({"a":"abc"})", true},
        MatchCase{R"({"a":{"$startsWith":"ab"}})", R"({"a":"a"})", false},
        MatchCase{R"({"a":{"$startsWith":""}})", R"({"a":1})", false},
        MatchCase{R"({"a":{"$contains":"é"}})", R"({"a":"café"})", true},
        MatchCase{R"({"a":{"$contains":""}})", R"({"a":""})", true},
        MatchCase{R"({"a":{"$contains":"x"}})", R"({"a":["x"]})", false},
        MatchCase{R"({"$and":[]})", R"({})", true}, MatchCase{R"({"$or":[]})", R"({})", false},
        MatchCase{R"({"$or":[{"a":1},{"b":2}]})", R"({"b":2})", true},
        MatchCase{R"({"a":1,"b":{"$gt":3}})", R"({"a":1,"b":3})", false},
        MatchCase{R"({"a":1,"b":{"$gt":3}})", R"({"a":1,"b":3.5})", true}));

// $in and $nin over long lists: the answer of each short list below, with the list
// padded past the length that gets a lookup, and a cost that does not grow with the
// list (one comparison for each value equal under the lookup's key).
TEST(FilterMatches, LongValueListsAnswerAsShortOnes) {
  const struct Case {
    const char* values;  // the short list, a JSON array
    // JSON text of the value put into the payload under x.
    const char* member;
    // Expected answer of $in; $nin must give the opposite.
    bool in;
  } cases[] = {
      {"[1]", "1", true},
      {"[1]", "1.0", false},
      {"[1.0]", "1", false},
      {"[0.0]", "-0.0", true},
      {"[-0.0]", "0.0", true},
      {"[0]", "0.0", false},
      {"[-5]", "-5", true},
      {"[18446744073709551615]", "18446744073709551615", true},
      {"[18446744073709551615]", "-1", false},
      {"[-1]", "18446744073709551615", false},
      {"[9007199254740993]", "9007199254740992", false},
      {R"(["a"])", R"("a")", true},
      {R"(["a"])", R"("a\u0000")", false},
      {R"(["1"])", "1", false},
      {"[null]", "null", true},
      {"[false]", "false", true},
      {"[false]", "0", false},
      {"[true]", "false", false},
      {"[[1,2]]", "[1,2]", true},
      {"[[1,2]]", "[1,2.0]", false},
      {R"([{"k":1}])", R"({"k":1})", true},
      {R"([{"k":1}])", "1", false},
      {"[]", "1", false},
  };
  // Padding no member above equals: strings that none of them is.
  std::string pad;
  // Gives ,"pad0","pad1" and so on up to "pad39", with a leading comma so that it can be appended
  // to a list that already has an element.
  for (int i = 0; i < 40; ++i) pad += ",\"pad" + std::to_string(i) + "\"";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.values) + " / " + c.member);
    std::string list = c.values;
    // Replaces the closing bracket: "[1]" becomes "[1", then the padding, then "]". An empty list
    // has no element before the padding, so there the leading comma is dropped to keep the JSON
    // valid.
    list = list == "[]" ? "[" + pad.substr(1) + "]" : list.substr(0, list.size() - 1) + pad + "]";
    for (const char* op : {"$in", "$nin"}) {
      // The same expectation is applied to the short and the padded list, so a difference between
      // scanning and looking up shows as a failure of one of them.
      for (const std::string& values : {std::string(c.values), list}) {
        const Filter f =
            Filter::from_json(J(std::string(R"({"x":{")") + op + "\":" + values + "}}")).value();
        const bool want = std::string(op) == "$in" ? c.in : !c.in;
        EXPECT_EQ(f.matches(J(std::string(R"({"x":)") + c.member + "}")), want) << op << values;
      }
    }
  }
  // 10000 integers against 1000 payloads: one comparison for each payload in the list.
  std::string ints = "[";
  // The list holds the even numbers from 0 to 19998.
  for (int i = 0; i < 10000; ++i) ints += (i ? "," : "") + std::to_string(2 * i);
  const Filter in = Filter::from_json(J(R"({"x":{"$in":)" + ints + "]}}")).value();
  // The counter runs on across filters, so the cost is taken as a difference from this reading.
  const uint64_t before = filter::TEST_values_compared();
  size_t matched = 0;
  // Payloads 0 to 999 contain 500 even numbers, hence 500 matches.
  for (int i = 0; i < 1000; ++i) matched += in.matches(J(R"({"x":)" + std::to_string(i) + "}"));
  EXPECT_EQ(matched, 500u);
  // A scan of the whole list would need 10000 comparisons for each odd payload; the bound allows
  // an average of one per payload.
  EXPECT_LE(filter::TEST_values_compared() - before, 1000u);
  // A clone must answer as its source does; 19998 is the last element of the list.
  EXPECT_EQ(in.clone().matches(J(R"({"x":19998})")), true);
}

// $all of a long list against a long array: the answer of the short case, with both
// padded by the same strings past the length that gets a lookup, and a cost that grows
// with the lengths, not with their product.
TEST(FilterMatches, LongAllListsAnswerAsShortOnes) {
  const struct Case {
    const char* values;
    const char* array;
    bool match;
  } cases[] = {
      {"[1]", "[1]", true},
      {"[1]", "[1.0]", false},
      {"[0.0]", "[-0.0]", true},
      {"[18446744073709551615]", "[-1]", false},
      {R"(["a",null,true])", R"([true,"a",null])", true},
      {R"(["a",false])", R"(["a",0])", false},
      {"[[1,2]]", "[[1,2]]", true},
      {"[[1,2]]", "[[1,2.0]]", false},
      {R"([{"k":1},2])", R"([2,{"k":1}])", true},
      {"[1,1]", "[1]", true},
      {"[]", "[]", true},
  };
  std::string pad;
  for (int i = 0; i < 40; ++i) pad += ",\"pad" + std::to_string(i) + "\"";
  // The filter list and the array get the same strings, so the padding is satisfied on both sides
  // and the answer still hangs on the short case. An empty list becomes the padding without its
  // leading comma.
  auto padded = [&](std::string list) {
    return list == "[]" ? "[" + pad.substr(1) + "]" : list.substr(0, list.size() - 1) + pad + "]";
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.values) + " / " + c.array);
    for (bool longer : {false, true}) {
      const std::string values = longer ? padded(c.values) : c.values;
      const std::string array = longer ? padded(c.array) : c.array;
      const Filter f = Filter::from_json(J(R"({"x":{"$all":)" + values + "}}")).value();
      EXPECT_EQ(f.matches(J(R"({"x":)" + array + "}")), c.match) << longer;
    }
  }
  // 20000 values against the same 20000 in reverse order, then without the value 0;
  // scalars, then arrays and objects.
  for (const char* wrap : {"%", "[%]", R"({"k":[%]})"}) {
    SCOPED_TRACE(wrap);
    auto item = [&](int i) {
      std::string w = wrap;
      return w.replace(w.find('%'), 1, std::to_string(i));
    };
    std::string values = "[", array = "[";
    // The values run from 0 to 19999 and the array from 20000 down to 1. So the array has one
    // number the filter does not ask for and lacks the 0 that it does.
    for (int i = 0; i < 20000; ++i) {
      values += (i ? "," : "") + item(i);
      array += (i ? "," : "") + item(20000 - i);
    }
    const Filter all = Filter::from_json(J(R"({"x":{"$all":)" + values + "]}}")).value();
    const uint64_t before = filter::TEST_values_compared();
    // Nothing but 0 is missing, which is enough for $all to fail. Appending item(0) supplies it,
    // and the second call must match.
    EXPECT_FALSE(all.matches(J(R"({"x":)" + array + "]}")));
    EXPECT_TRUE(all.matches(J(R"({"x":)" + array + "," + item(0) + "]}")));
    // Both calls share this budget, two comparisons per value. Comparing each value with each
    // element could take up to 400 million for one call.
    EXPECT_LE(filter::TEST_values_compared() - before, 40000u);
  }
}

// Bits come from equality with a number, string or boolean, and And joins those of its children.
// Null, arrays and objects as operands give none, nor does $in.
TEST(FilterMask, MustHaveBits) {
  auto mask = [](const char* f) { return Filter::from_json(J(f))->extract_must_have_mask(); };
  EXPECT_EQ(mask(R"({"a":1})"), leaf_bit("a:1"));
  EXPECT_EQ(mask(R"({"n":1.0})"), leaf_bit("n:1.0"));
  EXPECT_EQ(mask(R"({"s":"q\"x"})"), leaf_bit("s:q\"x"));
  EXPECT_EQ(mask(R"({"b":false})"), leaf_bit("b:false"));
  EXPECT_EQ(mask(R"({"a":1,"b":"x"})"), leaf_bit("a:1") | leaf_bit("b:x"));
  // The $or contributes nothing even with a single branch, so the bit of b:1 is not demanded; the
  // bit of a:1 from the surrounding And remains.
  EXPECT_EQ(mask(R"({"a":1,"$or":[{"b":1}]})"), leaf_bit("a:1"));
  EXPECT_EQ(mask(R"({"$or":[{"a":1}]})"), 0u);
  EXPECT_EQ(mask(R"({"a":null})"), 0u);
  EXPECT_EQ(mask(R"({"a":[1]})"), 0u);
  EXPECT_EQ(mask(R"({"a":{"$eq":{"b":1}}})"), 0u);
  EXPECT_EQ(mask(R"({"a":{"$in":[1]}})"), 0u);
  EXPECT_EQ(mask(R"({"$and":[]})"), 0u);
  // Eq(n, 1) against a payload holding 1.0: the slot is skipped before parsing.
  EXPECT_NE(mask(R"({"n":1})") & fast_label_mask(J(R"({"n":1.0})")), mask(R"({"n":1})"));
}

// Random payloads and filters over a small vocabulary so that matches are frequent.
Json random_scalar(std::mt19937_64& rng) {
  // The few values overlap across kinds on purpose: 1 may come as an integer or as a double, so
  // filters often meet a payload that is nearly but not quite equal.
  switch (rng() % 6) {
    case 0:
      return Json(rng() % 3);
    case 1:
      return Json(static_cast<double>(rng() % 3));
    case 2:
      return Json(std::string(1, static_cast<char>('a' + rng() % 3)));
    case 3:
      return Json(rng() % 2 == 0);
    case 4:
      return Json();
    default:
      // The cast comes before the minus sign because negating the unsigned result would wrap to a
      // huge number. The values are 0, -1 and -2.
      return Json(-static_cast<int64_t>(rng() % 3));
  }
}

Json random_value(std::mt19937_64& rng, int depth) {
  // Below depth 2 the modulus is 1, so k is 0 and a scalar follows; this is what ends the
  // recursion. Higher up, two of the four draws give a scalar, one an array and one an object.
  const int k = static_cast<int>(rng() % (depth > 2 ? 1 : 4));
  if (k == 1) {
    Json a = Json::array();
    for (size_t i = rng() % 3; i > 0; --i) a.push_back(random_value(rng, depth + 1));
    return a;
  }
  if (k == 2) {
    Json o = Json::object();
    // Keys are drawn from x, y and z, so a repeated key overwrites the earlier member and the
    // object may end smaller than the count drawn.
    for (size_t i = rng() % 3; i > 0; --i)
      o[std::string(1, static_cast<char>('x' + rng() % 3))] = random_value(rng, depth + 1);
    return o;
  }
  return random_scalar(rng);
}

// Builds a filter as JSON, which from_json may still refuse. Depth bounds the nesting of $and and
// $or: from depth 2 on, kinds 3 and 4 can no longer be drawn.
Json random_filter(std::mt19937_64& rng, int depth) {
  static const char* kOps[] = {"$eq",     "$ne",   "$gt",  "$lte",  "$in",         "$nin",
                               "$exists", "$size", "$all", "$type", "$startsWith", "$contains"};
  Json f = Json::object();
  for (size_t n = 1 + rng() % 2; n > 0; --n) {
    const std::string field(1, static_cast<char>('x' + rng() % 3));
    const int kind = static_cast<int>(rng() % (depth > 1 ? 3 : 5));
    if (kind == 3 || kind == 4) {
      Json arr = Json::array();
      // May leave the list empty, which is legal: an empty $and matches everything and an empty
      // $or nothing.
      for (size_t i = rng() % 3; i > 0; --i) arr.push_back(random_filter(rng, depth + 1));
      f[kind == 3 ? "$and" : "$or"] = arr;
    } else if (kind == 0) {
      // One time in four the operand may be an array or an object. An object is read as a set of
      // operators, so {"x":{"y":1}} is refused for its unknown operator y, and an empty one adds
      // no condition.
      f[field] = rng() % 4 == 0 ? random_value(rng, 2) : random_scalar(rng);
    } else {
      const std::string op = kOps[rng() % 12];
      Json operand;
      if (op == "$in" || op == "$nin" || op == "$all") {
        operand = Json::array({random_scalar(rng), random_scalar(rng)});
      } else if (op == "$exists") {
        operand = rng() % 2 == 0;
      } else if (op == "$size") {
        operand = rng() % 3;
      } else if (op == "$type") {
        // Taking the name from a real scalar keeps the operand among type names that a payload
        // value can have.
        operand = json_type_name(random_scalar(rng));
      } else if (op == "$startsWith" || op == "$contains" || op == "$gt" || op == "$lte") {
        operand = std::string(1, static_cast<char>('a' + rng() % 3));
        // Ranges take a scalar of any kind instead of the letter, so that numbers are tried as
        // well. Booleans and nulls may turn up here; such filters are skipped by the caller.
        if (op == "$gt" || op == "$lte") operand = random_scalar(rng);
      } else {
        operand = random_scalar(rng);
      }
      // A new field is null at first and a plain value from an earlier round is replaced. An
      // object stays, so a second round can add another operator to the same field.
      if (!f[field].is_object()) f[field] = Json::object();
      f[field][op] = operand;
    }
  }
  return f;
}

TEST(FilterMask, MatchImpliesMaskContainsMustHave) {
  // The fixed seed makes a failing round repeatable.
  std::mt19937_64 rng(7);
  int matched_with_bits = 0;
  for (int i = 0; i < 40000; ++i) {
    auto f = Filter::from_json(random_filter(rng, 0));
    if (!f.ok()) continue;  // e.g. an operand of the wrong kind
    Json p = Json::object();
    // Up to four members over three keys, so fields named by the filter are sometimes missing and
    // the negative operators get exercised.
    for (size_t k = rng() % 5; k > 0; --k)
      p[std::string(1, static_cast<char>('x' + rng() % 3))] =
          rng() % 2 == 0 ? random_scalar(rng) : random_value(rng, 1);
    const uint64_t must = f->extract_must_have_mask();
    if (f->matches(p)) {
      ASSERT_EQ(fast_label_mask(p) & must, must) << f->plan_text() << " on " << p.dump();
      // Matches with an empty mask are left out, since they satisfy the rule trivially.
      if (must) ++matched_with_bits;
    }
  }
  // Guards against a run that proves nothing: if the generators stopped producing matches with
  // required bits, the assertion in the loop would hold without testing much.
  EXPECT_GT(matched_with_bits, 60);
}

}  // namespace filter_test
}  // namespace
}  // namespace ruzorira
