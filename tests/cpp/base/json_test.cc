/*
 * Pins down the exact text, values and errors of the JSON layer: number formatting, a compact
 * writer, strict equality, a reader that builds values and a checker that only validates. Where
 * parse_json and validate_json are both given a refused text, their errors must be equal, position
 * included; only the builder has a depth limit. Values often pass from text through parse_json
 * into json_equal, or back out through the writer, so a change in how number kinds are chosen
 * shows up in several tests.
 */
#include "base/json.h"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace ruzorira {
namespace {
namespace json_test {

// One double with its expected text in each FloatStyle.
struct FloatCase {
  double v;
  const char* json;
  const char* debug;
};

TEST(JsonNumbers, FloatFormsInBothStyles) {
  // The two styles part only at small magnitudes: Json keeps plain decimals down to 1e-5
  // (0.00001), while Debug already switches to an exponent there (1e-5). Both write 1e15 in full
  // and 1e16 with an exponent. A whole number in plain form keeps its ".0", so it reads back as a
  // float.
  const FloatCase cases[] = {
      {1.0, "1.0", "1.0"},
      {0.5, "0.5", "0.5"},
      {18.0, "18.0", "18.0"},
      {-2.25, "-2.25", "-2.25"},
      {0.0, "0.0", "0.0"},
      {-0.0, "-0.0", "-0.0"},
      {0.1, "0.1", "0.1"},
      {1e15, "1000000000000000.0", "1000000000000000.0"},
      {1e16, "1e16", "1e16"},
      {1.5e16, "1.5e16", "1.5e16"},
      {123456789012345680.0, "1.2345678901234568e17", "1.2345678901234568e17"},
      {1e-4, "0.0001", "0.0001"},
      {1e-5, "0.00001", "1e-5"},
      {1.5e-5, "0.000015", "1.5e-5"},
      {1e-6, "1e-6", "1e-6"},
      {1.5e-7, "1.5e-7", "1.5e-7"},
      {-1e300, "-1e300", "-1e300"},
      {5e-324, "5e-324", "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308", "1.7976931348623157e308"},
      {1234.5678, "1234.5678", "1234.5678"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_f64(c.v, FloatStyle::Json), c.json) << c.v;
    EXPECT_EQ(format_f64(c.v, FloatStyle::Debug), c.debug) << c.v;
  }
  EXPECT_EQ(format_f64(std::nan(""), FloatStyle::Debug), "NaN");
  EXPECT_EQ(format_f64(-INFINITY, FloatStyle::Debug), "-inf");
  // JSON has no infinity or NaN, so the Json style gives null where Debug spells the value out.
  EXPECT_EQ(format_f64(INFINITY, FloatStyle::Json), "null");
  // Digits are the shortest for a float: widened to double first, 0.1f would print as
  // 0.10000000149011612.
  EXPECT_EQ(format_f32(0.1f, FloatStyle::Debug), "0.1");
}

TEST(JsonNumbers, IntegersAndFloatsStayApart) {
  EXPECT_EQ(format_json_number(Json(uint64_t{18446744073709551615u})), "18446744073709551615");
  // The minimum is written as a subtraction because the literal 9223372036854775808 does not fit a
  // signed 64-bit type.
  EXPECT_EQ(format_json_number(Json(int64_t{-9223372036854775807 - 1})), "-9223372036854775808");
  EXPECT_EQ(format_json_number(Json(1)), "1");
  EXPECT_EQ(format_json_number(Json(1.0)), "1.0");
}

TEST(JsonWriter, CompactSortedEscaped) {
  Json v = Json::parse(R"({"b": 1, "a": [true, null], "c": {"z": "x\"y\\\n\u0001\u007f/é"}})");
  // Quote, backslash, newline and 0x01 come out escaped, while 0x7F, the slash and the two bytes
  // of "é" are written as they are. The keys were given as b, a, c and come out sorted.
  EXPECT_EQ(*to_compact_json(v),
            "{\"a\":[true,null],\"b\":1,\"c\":{\"z\":\"x\\\"y\\\\\\n\\u0001\x7f/é\"}}");
  EXPECT_EQ(*to_compact_json(Json::object()), "{}");
  EXPECT_EQ(*to_compact_json(Json()), "null");
  EXPECT_EQ(*to_compact_json(Json(1e16)), "1e16");
  EXPECT_EQ(*to_compact_json(Json(std::nan(""))), "null");
  // Key order is byte order: upper case before lower case, "é" (0xC3) after "z".
  EXPECT_EQ(*to_compact_json(Json{{"é", 1}, {"z", 2}, {"Z", 3}}), "{\"Z\":3,\"z\":2,\"é\":1}");
}

TEST(JsonWriter, RefusesInvalidUtf8) {
  // Bad text gives an empty optional, so a caller has to test the result before dereferencing it.
  EXPECT_FALSE(to_compact_json(Json(std::string("\xff"))).has_value());
  Json o = Json::object();
  // A lone lead byte, this time as a key: keys are checked as well as values.
  o[std::string("\xc3")] = 1;
  EXPECT_FALSE(to_compact_json(o).has_value());
}

TEST(JsonWriter, DeepValueWithoutRecursion) {
  Json v = Json::array();
  // Each round wraps the value once more. The innermost empty array plus 100000 wraps make 100001
  // levels, each adding one "[" and one "]", hence 200002 characters below.
  for (int i = 0; i < 100000; ++i) v = Json::array({std::move(v)});
  auto s = to_compact_json(v);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->size(), 2u * 100001u);
  EXPECT_EQ(json_depth(v), 100001u);
}

TEST(JsonEqual, KindStrict) {
  // value() fails the test if the text does not parse, so the comparisons below work on parsed
  // values only.
  auto p = [](const char* s) { return parse_json(s).value(); };
  EXPECT_TRUE(json_equal(Json(1), p("1")));  // signed storage, same integer
  // An integer and a float of the same value differ, so equality here is stricter than numeric
  // comparison; spelling does not matter, as 1.0 and 1e0 show next.
  EXPECT_FALSE(json_equal(p("1"), p("1.0")));
  EXPECT_TRUE(json_equal(p("1.0"), p("1e0")));
  EXPECT_TRUE(json_equal(p("-3"), Json(int64_t{-3})));
  EXPECT_FALSE(json_equal(p("-3"), p("3")));
  EXPECT_TRUE(json_equal(p("-0"), p("0")));
  EXPECT_TRUE(json_equal(p("0.0"), p("-0.0")));
  EXPECT_TRUE(json_equal(p(R"({"a":[1,{"b":null}]})"), p(R"({"a":[1,{"b":null}]})")));
  EXPECT_FALSE(json_equal(p(R"({"a":[1]})"), p(R"({"a":[1.0]})")));
  EXPECT_FALSE(json_equal(p(R"({"a":1})"), p(R"({"b":1})")));
  EXPECT_FALSE(json_equal(p("[1,2]"), p("[2,1]")));
  EXPECT_FALSE(json_equal(p("null"), p("false")));
  EXPECT_FALSE(json_equal(p("\"1\""), p("1")));
}

TEST(JsonReader, KindsOfNumbers) {
  EXPECT_TRUE(parse_json("18446744073709551615")->is_number_unsigned());
  // One past the unsigned 64-bit maximum falls back to a float instead of failing; the same
  // happens below the signed minimum two lines on.
  EXPECT_TRUE(parse_json("18446744073709551616")->is_number_float());
  EXPECT_TRUE(parse_json("-9223372036854775808")->is_number_integer());
  EXPECT_TRUE(parse_json("-9223372036854775809")->is_number_float());
  EXPECT_TRUE(parse_json("1.0")->is_number_float());
  // Underflow quietly becomes zero, whereas overflow such as 1e400 is an error in the table
  // further down.
  EXPECT_EQ(parse_json("1e-400")->get<double>(), 0.0);
  // The surrogate pair joins into one code point: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, four
  // bytes in UTF-8.
  EXPECT_EQ(parse_json("\"\\ud83d\\ude00\"")->get<std::string>(), "\xF0\x9F\x98\x80");
}

struct ErrorCase {
  std::string text;
  const char* message;
};

TEST(JsonReader, ErrorsWithPosition) {
  const ErrorCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"x", "expected value at line 1 column 1"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{} 2", "trailing characters at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 2}", "expected `,` or `}` at line 1 column 8"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"01", "invalid number at line 1 column 2"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.e", "invalid number at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {std::string("\"a\x01\""),
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"\"\\ud800x\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"[\n  1,\n  x]", "expected value at line 3 column 3"},
  };
  for (const auto& c : cases) {
    auto r = parse_json(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message(), c.message) << c.text;
    auto v = validate_json(c.text);
    ASSERT_FALSE(v.ok()) << c.text;
    // Compares the whole error, not just its message, so the checker must stop at the same place
    // for the same reason.
    EXPECT_EQ(v.error(), r.error()) << c.text;
  }
}

TEST(JsonReader, DepthLimitAppliesOnlyToTheBuilder) {
  auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  // By default 127 nested arrays are accepted and 128 refused. The checker takes 200000 levels,
  // and so does the builder once the caller passes a higher limit.
  EXPECT_TRUE(parse_json(nested(127)).ok());
  auto r = parse_json(nested(128));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, JsonParseError::Code::RecursionLimitExceeded);
  EXPECT_TRUE(validate_json(nested(200000)).ok());
  EXPECT_TRUE(parse_json(nested(200000), 1000000).ok());
}

// Strings are scanned eight bytes at a time: whatever ends or breaks a run must be
// found at every place of a word, with the same value or error from both readers.
TEST(JsonReader, StringRunsBreakAtEveryPlace) {
  struct Insert {
    const char* bytes;
    const char* value;    // the decoded insert, for texts that parse
    const char* message;  // else the error ({} is the column of the insert)
  };
  const Insert inserts[] = {
      {"\\n", "\n", nullptr},
      {"\\\"", "\"", nullptr},
      {"\\u00e9", "\xC3\xA9", nullptr},
      {"\xC3\xA9", "\xC3\xA9", nullptr},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", nullptr},
      {"\x01", nullptr,
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column {}"},
      {"\x1F", nullptr,
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column {}"},
      {"\\q", nullptr, "invalid escape at line 1 column {}"},
  };
  for (const Insert& in : inserts) {
    // Offsets 0 to 20 put the insert at each place of an eight-byte word, with the plain bytes
    // split before and after it.
    for (size_t at = 0; at <= 20; ++at) {
      const std::string body = std::string(at, 'a') + in.bytes + std::string(20 - at, 'b');
      const std::string text = "\"" + body + "\"";
      auto r = parse_json(text);
      auto v = validate_json(text);
      if (in.value != nullptr) {
        ASSERT_TRUE(r.ok()) << text;
        EXPECT_TRUE(v.ok()) << text;
        EXPECT_EQ(r->get<std::string>(),
                  std::string(at, 'a') + in.value + std::string(20 - at, 'b'));
        continue;
      }
      ASSERT_FALSE(r.ok()) << text;
      std::string want = in.message;
      // The insert's first byte is at column at + 2; an escape's letter one further.
      const size_t column = at + 2 + (in.bytes[0] == '\\' ? 1 : 0);
      // With the insert at offset 0, the control byte 0x01 is expected at column 2, just after the
      // opening quote, and the q of "\q" at column 3.
      want.replace(want.find("{}"), 2, std::to_string(column));
      EXPECT_EQ(r.error().message(), want) << text;
      ASSERT_FALSE(v.ok()) << text;
      EXPECT_EQ(v.error(), r.error()) << text;
    }
  }
  // An invalid byte anywhere in a run: the error names the run's last byte.
  for (size_t at = 0; at <= 20; ++at) {
    // The opening bracket and quote take columns 1 and 2 and the string holds 21 bytes wherever
    // the bad one sits, so its last byte is at column 23.
    const std::string text =
        "[\"" + std::string(at, 'a') + "\xFF" + std::string(20 - at, 'b') + "\"]";
    auto r = parse_json(text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "invalid unicode code point at line 1 column 23");
    auto v = validate_json(text);
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error(), r.error());
  }
}

// Long runs are scanned 32 bytes at a time where the processor allows: the checker
// must accept and refuse exactly what the reader does, and both what the portable scan
// gives, with the same value or error, wherever in a block (and in which block) the
// run ends or breaks; and across containers nested past the depth its kind stack
// keeps in place.
TEST(JsonReader, CheckerAgreesWithReaderOnLongRuns) {
  // No expected results are listed, since the implementations are only compared with each other.
  // NUL is built by count because a literal would end at it. A lone backslash depends on what
  // follows: before a "b" it forms a valid escape, and at offset 100 it escapes the closing quote,
  // so the string never ends.
  const std::string inserts[] = {
      "\\n",  "\\\"", "\\u00e9", "\xC3\xA9", "\xF0\x9F\x98\x80", std::string(1, '\0'),
      "\x1F", "\x7F", "\xFF",    "\xC3",     "\xED\xA0\x80",     "\"",
      "\\",   "\\x"};
  for (const std::string& in : inserts) {
    for (size_t at = 0; at <= 100; ++at) {
      const std::string text =
          "{\"k\":[\"" + std::string(at, 'a') + in + std::string(100 - at, 'b') + "\"]}";
      auto r = parse_json(text);
      auto v = validate_json(text);
      ASSERT_EQ(r.ok(), v.ok()) << text;
      if (!r.ok()) {
        EXPECT_EQ(v.error(), r.error()) << text;
      }
      // The portable scan gives the same value or error.
      const bool was = TEST_json_portable_runs(true);
      auto r0 = parse_json(text);
      auto v0 = validate_json(text);
      // Restored before the assertions below: a failing ASSERT leaves the function at once, and
      // the portable scan would stay on for later tests.
      TEST_json_portable_runs(was);
      ASSERT_EQ(r0.ok(), r.ok()) << text;
      ASSERT_EQ(v0.ok(), r.ok()) << text;
      if (r.ok()) {
        EXPECT_TRUE(json_equal(*r0, *r)) << text;
      } else {
        EXPECT_EQ(r0.error(), r.error()) << text;
        EXPECT_EQ(v0.error(), r.error()) << text;
      }
    }
  }
  // A high byte in an otherwise plain long run, before or after its end.
  for (size_t at = 0; at <= 100; ++at) {
    // The 0 to 6 trailing spaces vary how many bytes follow the closing quote, so the text's end
    // moves as well as the high bytes.
    const std::string text = "\"" + std::string(at, 'a') + "\xC3\xA9" + std::string(100 - at, 'b') +
                             "\"" + std::string(at % 7, ' ');
    EXPECT_TRUE(validate_json(text).ok()) << at;
    EXPECT_TRUE(parse_json(text).ok()) << at;
  }
  for (const int depth : {47, 48, 49, 200}) {
    for (const char* tail : {"", "]", "}", " x"}) {
      const std::string text =
          std::string(depth, '[') + "{\"a\":1}" + std::string(depth, ']') + tail;
      // The raised limit is needed because the default would refuse the 200-deep text that the
      // checker accepts. The inner object adds one level, so depth 47 nests 48 containers.
      auto r = parse_json(text, 1000);
      auto v = validate_json(text);
      ASSERT_EQ(r.ok(), v.ok()) << text;
      if (!r.ok()) {
        EXPECT_EQ(v.error(), r.error()) << text;
      }
    }
  }
  // Integers of every length up to past a double's range, plain and negative.
  for (size_t digits = 1; digits <= 320; ++digits) {
    for (const char* sign : {"", "-"}) {
      // A 9 followed by zeros. From 20 digits (9e19) the value no longer fits a 64-bit integer,
      // and from 309 digits (9e308) it exceeds the largest double.
      const std::string text = sign + std::string(1, '9') + std::string(digits - 1, '0');
      auto r = parse_json(text);
      auto v = validate_json(text);
      ASSERT_EQ(r.ok(), v.ok()) << text;
      if (!r.ok()) {
        EXPECT_EQ(v.error(), r.error()) << text;
      }
    }
  }
}

TEST(JsonReader, RoundTripsThroughTheWriter) {
  const char* texts[] = {
      R"({"a":[true,null,1,-2,3.5,"x"],"b":{"c":{}},"d":[]})",
      R"([1e16,0.00001,1e-6,-0.0,18446744073709551615])",
      R"("é\u0000\\")",
  };
  for (const char* t : texts) {
    auto v = parse_json(t);
    ASSERT_TRUE(v.ok()) << t;
    auto back = parse_json(*to_compact_json(*v));
    ASSERT_TRUE(back.ok());
    // Equality is strict about kinds, so 1e16 must come back as a float and the 64-bit maximum as
    // an integer.
    EXPECT_TRUE(json_equal(*v, *back)) << t;
  }
}

TEST(JsonTypes, Names) {
  EXPECT_STREQ(json_type_name(Json()), "null");
  EXPECT_STREQ(json_type_name(Json(true)), "boolean");
  EXPECT_STREQ(json_type_name(Json(1)), "number");
  // Integers and floats share one type name, although json_equal keeps them apart.
  EXPECT_STREQ(json_type_name(Json(1.5)), "number");
  EXPECT_STREQ(json_type_name(Json("s")), "string");
  EXPECT_STREQ(json_type_name(Json::array()), "array");
  EXPECT_STREQ(json_type_name(Json::object()), "object");
}

}  // namespace json_test
}  // namespace
}  // namespace ruzorira
