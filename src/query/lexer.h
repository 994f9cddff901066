#pragma once
// OQL tokens and the lexer. All syntax is ASCII, so the lexer walks bytes; outside
// string literals the only non-ASCII it accepts is Unicode White_Space. Tokens carry
// no position: their one-line debug text is what parser messages show the user.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace ruzorira {

// A parse failure: the plain message the caller reports as it stands.
struct ParseError {
  std::string message;
  bool operator==(const ParseError&) const = default;
};

template <class T>
using ParseResult = Result<T, ParseError>;

inline Unexpected<ParseError> parse_error(std::string message) {
  return {ParseError{std::move(message)}};
}

// Variant order is fixed (Match is 0, Eof is 64); the names are the debug texts.
enum class OqlTokenKind : uint8_t {
  Match,
  Where,
  Return,
  Limit,
  And,
  Or,
  Find,
  Search,
  Vector,
  Top,
  Expand,
  Rank,
  Outgoing,
  Incoming,
  Both,
  Matches,
  Order,
  By,
  Asc,
  Desc,
  Offset,
  Not,
  Distinct,
  As,
  Optional,
  Count,
  Sum,
  Avg,
  Min,
  Max,
  Collect,
  Explain,
  Create,
  Set,
  Delete,
  Detach,
  Ident,
  DollarOp,
  IntLit,
  FloatLit,
  StringLit,
  BoolLit,
  Null,
  LParen,
  RParen,
  LBracket,
  RBracket,
  LBrace,
  RBrace,
  Colon,
  Dot,
  DotDot,
  Comma,
  Arrow,
  LeftArrow,
  Dash,
  Pipe,
  Star,
  Eq,
  Ne,
  Gte,
  Lte,
  Gt,
  Lt,
  Eof,
};
static_assert(static_cast<int>(OqlTokenKind::Ident) == 36);
static_assert(static_cast<int>(OqlTokenKind::Eof) == 64);

// The variant's name, e.g. "LParen".
const char* token_kind_name(OqlTokenKind kind);

class OqlToken {
 public:
  // A token without payload (anything but Ident, DollarOp, the literals).
  OqlToken(OqlTokenKind kind = OqlTokenKind::Eof) : kind_(kind) {}
  static OqlToken ident(std::string text) { return OqlToken(OqlTokenKind::Ident, std::move(text)); }
  static OqlToken dollar_op(std::string text) {
    return OqlToken(OqlTokenKind::DollarOp, std::move(text));
  }
  static OqlToken string_lit(std::string text) {
    return OqlToken(OqlTokenKind::StringLit, std::move(text));
  }
  static OqlToken int_lit(int64_t v) {
    OqlToken t(OqlTokenKind::IntLit);
    t.int_ = v;
    return t;
  }
  static OqlToken float_lit(double v) {
    OqlToken t(OqlTokenKind::FloatLit);
    t.float_ = v;
    return t;
  }
  static OqlToken bool_lit(bool v) {
    OqlToken t(OqlTokenKind::BoolLit);
    t.int_ = v ? 1 : 0;
    return t;
  }

  OqlTokenKind kind() const { return kind_; }
  bool is(OqlTokenKind k) const { return kind_ == k; }
  // The text of Ident, DollarOp and StringLit; empty for the others.
  const std::string& text() const { return text_; }
  int64_t int_value() const { return int_; }
  double float_value() const { return float_; }
  bool bool_value() const { return int_ != 0; }

  // Same variant and equal payloads; floats compare numerically (0.0 == -0.0, NaN
  // equals nothing).
  bool operator==(const OqlToken& o) const;

  // The one-line form parser messages print: Ident("name"), IntLit(-5), LParen.
  std::string debug_text() const;
  void append_debug_text(std::string& out) const;

 private:
  OqlToken(OqlTokenKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  OqlTokenKind kind_;
  std::string text_;
  int64_t int_ = 0;
  double float_ = 0.0;
};

// Debug quoted text: s between double quotes with \\ \" \t \r \n \0 escapes and \u{h}
// for other control, non-printable and grapheme-extending code points. s must be
// valid UTF-8 (every text the lexer makes is).
void append_quoted_text(std::string& out, std::string_view s);
std::string quoted_text(std::string_view s);

class OqlLexer {
 public:
  explicit OqlLexer(std::string_view text) : text_(text) {}

  // The tokens of the whole text, ending in exactly one Eof, or the first error.
  // Text that is not valid UTF-8 is refused before anything is read.
  ParseResult<std::vector<OqlToken>> tokenize();

 private:
  ParseResult<OqlToken> read_number();
  ParseResult<OqlToken> read_string(char quote);
  // Length of the White_Space code point at pos_, 0 when there is none.
  size_t whitespace_length() const;

  std::string_view text_;
  size_t pos_ = 0;
};

}  // namespace ruzorira
