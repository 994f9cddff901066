/*
 * Checks the query lexer by turning its results into plain text and comparing that text with
 * tables of expected strings. Most cases go through lex(), which folds a token list or an error
 * message into one string, so valid and invalid inputs share a single table and a single
 * assertion. A second table checks the quoting function by itself. The remaining tests cover what
 * text comparison can't show: token equality, the names of token kinds, and inputs of a megabyte.
 */
#include "query/lexer.h"

#include <cmath>
#include <string>

#include <gtest/gtest.h>

namespace ruzorira {
namespace {
namespace lexer_test {

// The tokens' debug texts joined by ", ", or "error: " and the message.
std::string lex(std::string_view text) {
  auto tokens = OqlLexer(text).tokenize();
  // Returns before the dereference below, so a failed result is never read as a token list. The
  // prefix keeps errors apart from tokens in the expected column.
  if (!tokens.ok()) return "error: " + tokens.error().message;
  std::string out;
  for (const auto& t : *tokens) {
    // An empty out marks the first token, so no separator leads the text: "a" gives Ident("a"),
    // Eof.
    if (!out.empty()) out += ", ";
    t.append_debug_text(out);
  }
  return out;
}

// One row of the table: the query text, and either its joined debug texts or "error: " with the
// exact message. Changing a message in the lexer therefore means changing rows here.
struct LexCase {
  std::string text;
  std::string expected;
};

class LexerTable : public ::testing::TestWithParam<LexCase> {};

TEST_P(LexerTable, TokensOrMessage) {
  const auto& c = GetParam();
  // Prints the input on failure, because the two compared strings hold only lexer output and don't
  // show which text produced it.
  EXPECT_EQ(lex(c.text), c.expected) << c.text;
}

// This is 2^63, one more than the largest signed 64-bit integer. The table expects it to be
// refused with a minus sign too, so the digits have to fit before the sign counts.
const std::string kBig = "9223372036854775808";

// Rows placed side by side fix where tokens split. A dot joins a number only when a digit follows:
// "1..3" is 1, DotDot, 3, and "1.2.3" is 1.2, Dot, 3. A minus touching a digit belongs to the
// number even after an identifier, so "a-1" is a, -1. "--" opens a comment, which cuts "(a)-->(b)"
// after the first node, yet "<--" is LeftArrow, Dash because "<-" is taken first. A backslash
// before a character that forms no escape stays in the string, as does \' inside double quotes.
INSTANTIATE_TEST_SUITE_P(
    Table, LexerTable,
    ::testing::Values(
        // Empty text, whitespace and comments.
        LexCase{"", "Eof"}, LexCase{" \t\r\n\v\f", "Eof"},
        LexCase{"-- only a comment\n  -- and another", "Eof"},
        LexCase{"a -- to the end", R"(Ident("a"), Eof)"},
        LexCase{"a\u3000b\u00a0c\u2028d\u0085e\u205f",
                R"(Ident("a"), Ident("b"), Ident("c"), Ident("d"), Ident("e"), Eof)"},
        // Keywords in any case; identifiers keep theirs.
        LexCase{"match (a)", R"(Match, LParen, Ident("a"), RParen, Eof)"},
        LexCase{"MaTcH", "Match, Eof"},
        LexCase{"Null_x null True false",
                R"(Ident("Null_x"), Null, BoolLit(true), BoolLit(false), Eof)"},
        LexCase{"where return limit and or find search vector top expand rank outgoing",
                "Where, Return, Limit, And, Or, Find, Search, Vector, Top, Expand, Rank, Outgoing, "
                "Eof"},
        LexCase{
            "incoming both matches order by asc desc offset not distinct as optional",
            "Incoming, Both, Matches, Order, By, Asc, Desc, Offset, Not, Distinct, As, Optional, "
            "Eof"},
        LexCase{"count sum avg min max collect explain create set delete detach",
                "Count, Sum, Avg, Min, Max, Collect, Explain, Create, Set, Delete, Detach, Eof"},
        LexCase{"matchx _ _1 Café", "error: Unexpected character: '\u00e9'"},
        LexCase{"matchx _ _1", R"(Ident("matchx"), Ident("_"), Ident("_1"), Eof)"},
        // Punctuation and operators.
        LexCase{"()[]{}:.,|*",
                "LParen, RParen, LBracket, RBracket, LBrace, RBrace, Colon, Dot, Comma, "
                "Pipe, Star, Eof"},
        LexCase{"== != >= <= > < -> <- - ..",
                "Eq, Ne, Gte, Lte, Gt, Lt, Arrow, LeftArrow, Dash, DotDot, Eof"},
        LexCase{"<--", "LeftArrow, Dash, Eof"}, LexCase{"-[", "Dash, LBracket, Eof"},
        LexCase{"]->", "RBracket, Arrow, Eof"}, LexCase{"-", "Dash, Eof"},
        LexCase{"(a)-->(b)", R"(LParen, Ident("a"), RParen, Eof)"},
        LexCase{"a = b", "error: Expected '==' but got '='"},
        LexCase{"a => b", "error: Expected '==' but got '='"},
        LexCase{"a ! b", "error: Expected '!=' but got '!'"},
        // Numbers.
        LexCase{"1..3", "IntLit(1), DotDot, IntLit(3), Eof"}, LexCase{"1.5", "FloatLit(1.5), Eof"},
        LexCase{"1.", "IntLit(1), Dot, Eof"}, LexCase{".5", "Dot, IntLit(5), Eof"},
        LexCase{"1.2.3", "FloatLit(1.2), Dot, IntLit(3), Eof"}, LexCase{"007", "IntLit(7), Eof"},
        LexCase{"1abc", R"(IntLit(1), Ident("abc"), Eof)"},
        LexCase{"1e5", R"(IntLit(1), Ident("e5"), Eof)"}, LexCase{"-5", "IntLit(-5), Eof"},
        LexCase{"- 5", "Dash, IntLit(5), Eof"}, LexCase{"a-1", R"(Ident("a"), IntLit(-1), Eof)"},
        LexCase{"-0.0", "FloatLit(-0.0), Eof"},
        LexCase{"2.0 0.5 -2.25 0.0",
                "FloatLit(2.0), FloatLit(0.5), FloatLit(-2.25), FloatLit(0.0), Eof"},
        LexCase{"100000000000000000000.0", "FloatLit(1e20), Eof"},
        LexCase{"1000000000000000.0", "FloatLit(1000000000000000.0), Eof"},
        LexCase{"0.0001 0.00001 0.00000015",
                "FloatLit(0.0001), FloatLit(1e-5), FloatLit(1.5e-7), Eof"},
        LexCase{"-300000000000000000000.0", "FloatLit(-3e20), Eof"},
        LexCase{std::string(400, '9') + ".5", "FloatLit(inf), Eof"},
        LexCase{"-" + std::string(400, '9') + ".5", "FloatLit(-inf), Eof"},
        LexCase{"0." + std::string(400, '0') + "1", "FloatLit(0.0), Eof"},
        LexCase{"9223372036854775807", "IntLit(9223372036854775807), Eof"},
        LexCase{"-9223372036854775807", "IntLit(-9223372036854775807), Eof"},
        LexCase{kBig, "error: Bad int: number too large to fit in target type"},
        LexCase{"-" + kBig, "error: Bad int: number too large to fit in target type"},
        LexCase{"99999999999999999999999",
                "error: Bad int: number too large to fit in target type"},
        // Strings.
        LexCase{R"('it\'s')", R"(StringLit("it's"), Eof)"},
        LexCase{R"("it\'s")", R"(StringLit("it\\'s"), Eof)"},
        LexCase{R"('say "hi"')", R"(StringLit("say \"hi\""), Eof)"},
        LexCase{R"("x\qy")", R"(StringLit("x\\qy"), Eof)"},
        LexCase{R"('a\tb\nc\\d')", R"(StringLit("a\tb\nc\\d"), Eof)"},
        LexCase{"'line\nbreak'", R"(StringLit("line\nbreak"), Eof)"},
        LexCase{"'\\\u00e9'", "StringLit(\"\\\\\u00e9\"), Eof"},
        LexCase{"'abc", "error: Unterminated string literal"},
        LexCase{"'abc\\", "error: Unterminated string escape"},
        LexCase{"'abc\\'", "error: Unterminated string literal"},
        LexCase{"'\u00e9\u4e2d'", "StringLit(\"\u00e9\u4e2d\"), Eof"},
        // Dollar operators.
        LexCase{"$gt", R"(DollarOp("$gt"), Eof)"}, LexCase{"$", R"(DollarOp("$"), Eof)"},
        LexCase{"$1a", R"(DollarOp("$1a"), Eof)"},
        LexCase{"$startsWith:", R"(DollarOp("$startsWith"), Colon, Eof)"},
        // Characters that start no token.
        LexCase{"a + b", "error: Unexpected character: '+'"},
        LexCase{"\u00e9", "error: Unexpected character: '\u00e9'"},
        LexCase{"#", "error: Unexpected character: '#'"},
        LexCase{";", "error: Unexpected character: ';'"},
        LexCase{std::string("a\0b", 3), std::string("error: Unexpected character: '\0'", 32)},
        LexCase{"\xff", "error: Invalid UTF-8 in query text"},
        LexCase{"'\xc3'", "error: Invalid UTF-8 in query text"}));

// Pairs raw text with its quoted form, surrounding quotes included.
struct QuotedCase {
  std::string text;
  std::string expected;
};

class QuotedText : public ::testing::TestWithParam<QuotedCase> {};

// Calls quoted_text() directly, so characters that could not stand in a query by themselves can be
// tested without the lexer.
TEST_P(QuotedText, Escapes) { EXPECT_EQ(quoted_text(GetParam().text), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Table, QuotedText,
    ::testing::Values(QuotedCase{"plain", R"("plain")"}, QuotedCase{"a\"b\\c", R"("a\"b\\c")"},
                      QuotedCase{"'", R"("'")"},
                      QuotedCase{std::string("\t\r\n\0", 4), R"("\t\r\n\0")"},
                      QuotedCase{"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
                      QuotedCase{"\u0085", R"("\u{85}")"},
                      QuotedCase{"e\u0301", R"("e\u{301}")"},               // combining mark
                      QuotedCase{"\u200b", R"("\u{200b}")"},                // format character
                      QuotedCase{"\u00a0 \u3000", R"("\u{a0} \u{3000}")"},  // separators
                      QuotedCase{"\u2028", R"("\u{2028}")"},
                      QuotedCase{"\ue000", R"("\u{e000}")"},        // private use
                      QuotedCase{"\U0010ffff", R"("\u{10ffff}")"},  // unassigned
                      QuotedCase{"\u00e9\u4e2d\U0001f600", "\"\u00e9\u4e2d\U0001f600\""}));

TEST(OqlToken, EqualityComparesVariantAndPayload) {
  // The two zeros are equal as tokens although their debug texts differ, so comparing debug texts
  // is stricter than == here.
  EXPECT_EQ(OqlToken::float_lit(0.0), OqlToken::float_lit(-0.0));
  // NaN differs from itself, as in IEEE arithmetic, so a token holding it is not equal even to an
  // identical one.
  EXPECT_FALSE(OqlToken::float_lit(NAN) == OqlToken::float_lit(NAN));
  EXPECT_FALSE(OqlToken::ident("a") == OqlToken::string_lit("a"));
  EXPECT_EQ(OqlToken::ident("a"), OqlToken::ident("a"));
  // The kind is compared as well as the value: 1 and 1.0 are equal as numbers but not as tokens.
  EXPECT_FALSE(OqlToken::int_lit(1) == OqlToken::float_lit(1.0));
  EXPECT_FALSE(OqlToken::bool_lit(true) == OqlToken::bool_lit(false));
  EXPECT_EQ(OqlToken(OqlTokenKind::LParen), OqlToken(OqlTokenKind::LParen));
  EXPECT_EQ(OqlToken::float_lit(NAN).debug_text(), "FloatLit(NaN)");
  EXPECT_EQ(OqlToken::float_lit(-INFINITY).debug_text(), "FloatLit(-inf)");
}

TEST(OqlLexer, EveryVariantHasItsName) {
  // Paired by index with kinds below, and the loop takes its bound from this array. A new entry
  // has to go into both at the same position.
  const char* names[] = {"Match", "Detach", "Ident", "DollarOp", "Eof"};
  const OqlTokenKind kinds[] = {OqlTokenKind::Match, OqlTokenKind::Detach, OqlTokenKind::Ident,
                                OqlTokenKind::DollarOp, OqlTokenKind::Eof};
  for (size_t i = 0; i < std::size(names); ++i) EXPECT_STREQ(token_kind_name(kinds[i]), names[i]);
  // Names follow the variant order, so one off-by-one shows at both ends.
  EXPECT_STREQ(token_kind_name(OqlTokenKind::Lt), "Lt");
  EXPECT_STREQ(token_kind_name(OqlTokenKind::Gte), "Gte");
  EXPECT_STREQ(token_kind_name(OqlTokenKind::Pipe), "Pipe");
}

TEST(OqlLexer, LargeInputsEndInOneEof) {
  // A megabyte string literal, comment and identifier each lex in one pass.
  const std::string big(1 << 20, 'x');
  // Each text is one long run of 1,048,576 characters, so a lexer that recursed or rescanned per
  // character would show up here as a crash or a very slow test.
  for (const std::string& text : {"'" + big + "'", "--" + big, big}) {
    auto tokens = OqlLexer(text).tokenize();
    // Ends the test on an error, since the next lines dereference the result.
    ASSERT_TRUE(tokens.ok());
    EXPECT_TRUE(tokens->back().is(OqlTokenKind::Eof));
    // The string and the identifier give one token plus Eof, the comment gives Eof alone, so two
    // is the upper bound for all three.
    EXPECT_LE(tokens->size(), 2u);
  }
}

}  // namespace lexer_test
}  // namespace
}  // namespace ruzorira
