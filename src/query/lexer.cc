/*
 * Turns query text into a flat token list in one pass, and renders tokens back as short debug text
 * for messages. The main loop skips white space, looks at one byte and either emits the token
 * itself or hands over to the number or string reader. All of them share the cursor pos_, which a
 * successful read leaves just past what it consumed. The cursor is not rewound, so a lexer object
 * is good for one run over its text. The first error ends the run and no tokens are returned.
 */
#include "query/lexer.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include <unicode/uchar.h>

#include "base/json.h"
#include "base/utf8.h"

namespace ruzorira {

namespace {

// Indexed by the numeric value of OqlTokenKind, so the entries must stand in the enum's order. The
// assertion below checks only the count, 65 for the values 0 to 64; two swapped names would still
// compile and show up wrongly in messages.
constexpr const char* kKindNames[] = {
    "Match",     "Where",   "Return", "Limit",  "And",      "Or",       "Find",      "Search",
    "Vector",    "Top",     "Expand", "Rank",   "Outgoing", "Incoming", "Both",      "Matches",
    "Order",     "By",      "Asc",    "Desc",   "Offset",   "Not",      "Distinct",  "As",
    "Optional",  "Count",   "Sum",    "Avg",    "Min",      "Max",      "Collect",   "Explain",
    "Create",    "Set",     "Delete", "Detach", "Ident",    "DollarOp", "IntLit",    "FloatLit",
    "StringLit", "BoolLit", "Null",   "LParen", "RParen",   "LBracket", "RBracket",  "LBrace",
    "RBrace",    "Colon",   "Dot",    "DotDot", "Comma",    "Arrow",    "LeftArrow", "Dash",
    "Pipe",      "Star",    "Eq",     "Ne",     "Gte",      "Lte",      "Gt",        "Lt",
    "Eof",
};
static_assert(std::size(kKindNames) == 65);

struct Keyword {
  const char* upper;
  OqlTokenKind kind;
};

// Keyword spellings in upper case; the words are matched after upper-casing.
constexpr Keyword kKeywords[] = {
    {"MATCH", OqlTokenKind::Match},       {"WHERE", OqlTokenKind::Where},
    {"RETURN", OqlTokenKind::Return},     {"LIMIT", OqlTokenKind::Limit},
    {"AND", OqlTokenKind::And},           {"OR", OqlTokenKind::Or},
    {"FIND", OqlTokenKind::Find},         {"SEARCH", OqlTokenKind::Search},
    {"VECTOR", OqlTokenKind::Vector},     {"TOP", OqlTokenKind::Top},
    {"EXPAND", OqlTokenKind::Expand},     {"RANK", OqlTokenKind::Rank},
    {"OUTGOING", OqlTokenKind::Outgoing}, {"INCOMING", OqlTokenKind::Incoming},
    {"BOTH", OqlTokenKind::Both},         {"MATCHES", OqlTokenKind::Matches},
    {"ORDER", OqlTokenKind::Order},       {"BY", OqlTokenKind::By},
    {"ASC", OqlTokenKind::Asc},           {"DESC", OqlTokenKind::Desc},
    {"OFFSET", OqlTokenKind::Offset},     {"NOT", OqlTokenKind::Not},
    {"DISTINCT", OqlTokenKind::Distinct}, {"AS", OqlTokenKind::As},
    {"OPTIONAL", OqlTokenKind::Optional}, {"COUNT", OqlTokenKind::Count},
    {"SUM", OqlTokenKind::Sum},           {"AVG", OqlTokenKind::Avg},
    {"MIN", OqlTokenKind::Min},           {"MAX", OqlTokenKind::Max},
    {"COLLECT", OqlTokenKind::Collect},   {"EXPLAIN", OqlTokenKind::Explain},
    {"CREATE", OqlTokenKind::Create},     {"SET", OqlTokenKind::Set},
    {"DELETE", OqlTokenKind::Delete},     {"DETACH", OqlTokenKind::Detach},
    {"NULL", OqlTokenKind::Null},
};
// Length of OUTGOING, INCOMING, DISTINCT and OPTIONAL. It sizes the upper-casing buffer in
// tokenize, and longer words skip the lookup, so it must grow with any longer keyword, which would
// otherwise never match.
constexpr size_t kLongestKeyword = 8;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_word(char c) {
  return is_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

// The code point starting at s[i] (s is valid UTF-8) and its length in bytes.
char32_t decode_at(std::string_view s, size_t i, size_t& len) {
  // The lead byte alone gives the length, and continuation bytes are read without a bounds check,
  // so i must be the start of a code point in validated text. For E2 82 AC the three-byte branch
  // computes 0x2000 | 0x80 | 0x2C, which is U+20AC.
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return len = 1, b;
  auto cont = [&](size_t k) {
    return static_cast<char32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F);
  };
  if (b < 0xE0) return len = 2, (static_cast<char32_t>(b & 0x1F) << 6) | cont(1);
  if (b < 0xF0) return len = 3, (static_cast<char32_t>(b & 0x0F) << 12) | (cont(1) << 6) | cont(2);
  return len = 4,
         (static_cast<char32_t>(b & 0x07) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3);
}

// Code points that print as themselves in quoted text: not a control, format,
// surrogate, private-use, unassigned or separator code point (the blank excepted),
// and not a grapheme extender.
bool prints_as_is(char32_t cp) {
  if (cp == ' ') return true;
  if (cp < 0x7F) return cp >= 0x20;
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      break;
  }
  // Combining marks are escaped too, since printed raw they would attach to the character before
  // them, even to the opening quote.
  return !u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_GRAPHEME_EXTEND);
}

}  // namespace

const char* token_kind_name(OqlTokenKind kind) {
  const auto i = static_cast<size_t>(kind);
  return i < std::size(kKindNames) ? kKindNames[i] : "Eof";
}

bool OqlToken::operator==(const OqlToken& o) const {
  if (kind_ != o.kind_) return false;
  switch (kind_) {
    case OqlTokenKind::Ident:
    case OqlTokenKind::DollarOp:
    case OqlTokenKind::StringLit:
      return text_ == o.text_;
    case OqlTokenKind::IntLit:
    case OqlTokenKind::BoolLit:
      return int_ == o.int_;
    case OqlTokenKind::FloatLit:
      return float_ == o.float_;
    default:
      return true;
  }
}

void OqlToken::append_debug_text(std::string& out) const {
  out += token_kind_name(kind_);
  switch (kind_) {
    case OqlTokenKind::Ident:
    case OqlTokenKind::DollarOp:
    case OqlTokenKind::StringLit:
      out.push_back('(');
      append_quoted_text(out, text_);
      out.push_back(')');
      return;
    case OqlTokenKind::IntLit:
      out.push_back('(');
      out += std::to_string(int_);
      out.push_back(')');
      return;
    case OqlTokenKind::FloatLit:
      out.push_back('(');
      append_f64(out, float_, FloatStyle::Debug);
      out.push_back(')');
      return;
    case OqlTokenKind::BoolLit:
      out += int_ ? "(true)" : "(false)";
      return;
    default:
      return;
  }
}

std::string OqlToken::debug_text() const {
  std::string s;
  append_debug_text(s);
  return s;
}

void append_quoted_text(std::string& out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    const char32_t cp = decode_at(s, i, len);
    switch (cp) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        if (prints_as_is(cp)) {
          out.append(s.substr(i, len));
        } else {
          out += "\\u{";
          int shift = 20;
          while (shift > 0 && ((cp >> shift) & 0xF) == 0) shift -= 4;
          for (; shift >= 0; shift -= 4) out.push_back(kHex[(cp >> shift) & 0xF]);
          out.push_back('}');
        }
        break;
    }
    i += len;
  }
  out.push_back('"');
}

std::string quoted_text(std::string_view s) {
  std::string out;
  append_quoted_text(out, s);
  return out;
}

// ---------------------------------------------------------------- lexer

size_t OqlLexer::whitespace_length() const {
  // Reads the byte at pos_ unchecked, so the caller must make sure that pos_ is inside the text.
  // The range 0x09 to 0x0D covers tab, line feed, vertical tab, form feed and carriage return.
  const auto b = static_cast<unsigned char>(text_[pos_]);
  if (b == ' ' || (b >= 0x09 && b <= 0x0D)) return 1;
  if (b < 0x80) return 0;
  size_t len = 1;
  const char32_t cp = decode_at(text_, pos_, len);
  const bool space = cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) ||
                     cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
  return space ? len : 0;
}

ParseResult<std::vector<OqlToken>> OqlLexer::tokenize() {
  // Must come before the loop: decode_at relies on the lead byte and would run past the end on a
  // truncated sequence.
  if (!is_valid_utf8(text_)) return parse_error("Invalid UTF-8 in query text");
  std::vector<OqlToken> tokens;
  const size_t n = text_.size();
  auto next_is = [&](char c) { return pos_ + 1 < n && text_[pos_ + 1] == c; };
  auto one = [&](OqlTokenKind k) {
    tokens.emplace_back(k);
    pos_ += 1;
  };
  auto two = [&](OqlTokenKind k) {
    tokens.emplace_back(k);
    pos_ += 2;
  };
  for (;;) {
    while (pos_ < n) {
      const size_t w = whitespace_length();
      if (w == 0) break;
      pos_ += w;
    }
    if (pos_ >= n) {
      tokens.emplace_back(OqlTokenKind::Eof);
      return tokens;
    }
    const char c = text_[pos_];
    // A case that matches consumes its token and uses continue to start the next round of the
    // outer loop. Only the default breaks out of the switch, to the number, word and error steps
    // below it.
    switch (c) {
      case '(':
        one(OqlTokenKind::LParen);
        continue;
      case ')':
        one(OqlTokenKind::RParen);
        continue;
      case '[':
        one(OqlTokenKind::LBracket);
        continue;
      case ']':
        one(OqlTokenKind::RBracket);
        continue;
      case '{':
        one(OqlTokenKind::LBrace);
        continue;
      case '}':
        one(OqlTokenKind::RBrace);
        continue;
      case ':':
        one(OqlTokenKind::Colon);
        continue;
      case ',':
        one(OqlTokenKind::Comma);
        continue;
      case '|':
        one(OqlTokenKind::Pipe);
        continue;
      case '*':
        one(OqlTokenKind::Star);
        continue;
      case '.':
        if (next_is('.')) {
          two(OqlTokenKind::DotDot);
        } else {
          one(OqlTokenKind::Dot);
        }
        continue;
      case '-':
        // The tests run from comment to arrow to negative number, and a plain Dash is what
        // remains. A minus directly before a digit belongs to the number whatever stands before
        // it: -5 is one IntLit, while - 5 is a Dash and an IntLit.
        if (next_is('-')) {
          // A comment up to (not including) the next line feed.
          const size_t lf = text_.find('\n', pos_);
          pos_ = lf == std::string_view::npos ? n : lf;
        } else if (next_is('>')) {
          two(OqlTokenKind::Arrow);
        } else if (pos_ + 1 < n && is_digit(text_[pos_ + 1])) {
          pos_ += 1;
          auto t = read_number();
          if (!t.ok()) return unexpected(std::move(t).error());
          if (t->is(OqlTokenKind::IntLit)) {
            // read_number never yields a negative value, so this cannot overflow.
            tokens.push_back(OqlToken::int_lit(-t->int_value()));
          } else {
            tokens.push_back(OqlToken::float_lit(-t->float_value()));
          }
        } else {
          one(OqlTokenKind::Dash);
        }
        continue;
      case '<':
        if (next_is('-')) {
          two(OqlTokenKind::LeftArrow);
        } else if (next_is('=')) {
          two(OqlTokenKind::Lte);
        } else {
          one(OqlTokenKind::Lt);
        }
        continue;
      case '>':
        if (next_is('=')) {
          two(OqlTokenKind::Gte);
        } else {
          one(OqlTokenKind::Gt);
        }
        continue;
      case '=':
        if (!next_is('=')) return parse_error("Expected '==' but got '='");
        two(OqlTokenKind::Eq);
        continue;
      case '!':
        if (!next_is('=')) return parse_error("Expected '!=' but got '!'");
        two(OqlTokenKind::Ne);
        continue;
      case '"':
      case '\'': {
        auto t = read_string(c);
        if (!t.ok()) return unexpected(std::move(t).error());
        tokens.push_back(std::move(t).value());
        continue;
      }
      case '$': {
        size_t end = pos_ + 1;
        while (end < n && is_word(text_[end])) ++end;
        tokens.push_back(OqlToken::dollar_op(std::string(text_.substr(pos_, end - pos_))));
        pos_ = end;
        continue;
      }
      default:
        break;
    }
    // Comes before the word test because is_word accepts digits as well. A number ends at the
    // first letter, so 7abc gives IntLit 7 and then Ident abc.
    if (is_digit(c)) {
      auto t = read_number();
      if (!t.ok()) return unexpected(std::move(t).error());
      tokens.push_back(std::move(t).value());
      continue;
    }
    if (is_word(c)) {
      size_t end = pos_;
      while (end < n && is_word(text_[end])) ++end;
      const std::string_view word = text_.substr(pos_, end - pos_);
      pos_ = end;
      if (word.size() <= kLongestKeyword) {
        char upper[kLongestKeyword];
        for (size_t i = 0; i < word.size(); ++i) {
          const char w = word[i];
          upper[i] = (w >= 'a' && w <= 'z') ? static_cast<char>(w - 'a' + 'A') : w;
        }
        const std::string_view up(upper, word.size());
        if (up == "TRUE" || up == "FALSE") {
          tokens.push_back(OqlToken::bool_lit(up == "TRUE"));
          continue;
        }
        // The flag is needed because a continue inside the table loop would go on with the next
        // table entry, not with the next token.
        bool keyword = false;
        for (const auto& k : kKeywords) {
          if (up == k.upper) {
            tokens.emplace_back(k.kind);
            keyword = true;
            break;
          }
        }
        if (keyword) continue;
      }
      // Stores the word as written; only the keyword lookup ignores case, so Foo and foo stay
      // different identifiers.
      tokens.push_back(OqlToken::ident(std::string(word)));
      continue;
    }
    size_t len = 1;
    (void)decode_at(text_, pos_, len);
    std::string msg = "Unexpected character: '";
    msg.append(text_.substr(pos_, len));
    msg.push_back('\'');
    return parse_error(std::move(msg));
  }
}

// Expects pos_ on a digit, which both calls in tokenize check first, and leaves it on the first
// character that is not part of the number. A literal with a point becomes a float, any other an
// integer. The sign is the caller's business.
ParseResult<OqlToken> OqlLexer::read_number() {
  const size_t n = text_.size();
  const size_t start = pos_;
  bool point = false;
  while (pos_ < n) {
    const char c = text_[pos_];
    // A point counts only once and only when a digit follows. This leaves ranges intact: 1..3
    // gives 1, DotDot and 3, and 1.2.3 gives 1.2, Dot and 3.
    if (is_digit(c)) {
      ++pos_;
    } else if (c == '.' && !point && pos_ + 1 < n && is_digit(text_[pos_ + 1])) {
      point = true;
      ++pos_;
    } else {
      break;
    }
  }
  const char* first = text_.data() + start;
  const char* last = text_.data() + pos_;
  if (point) {
    // Digits, a point and digits always convert; beyond the f64 range the value is
    // infinite (from_chars reports that as out of range and leaves the value alone).
    double v = 0.0;
    const auto r = std::from_chars(first, last, v);
    if (r.ec == std::errc::result_out_of_range) {
      // Underflow cannot happen with a plain decimal unless it rounds to zero.
      size_t lead = 0;
      while (first + lead < last && (first[lead] == '0' || first[lead] == '.')) ++lead;
      // The error code is the same for both ends of the range, so the first nonzero digit decides.
      // If it lies after the point, the value is below one and becomes 0; in a number with
      // hundreds of digits before the point it lies ahead of the point and the value becomes
      // infinity.
      const char* dot = static_cast<const char*>(std::memchr(first, '.', pos_ - start));
      v = (dot && first + lead > dot) ? 0.0 : HUGE_VAL;
    } else if (r.ec != std::errc()) {
      return parse_error("Bad float: invalid float literal");
    }
    return OqlToken::float_lit(v);
  }
  // Leading zeros are allowed (007 is 7).
  uint64_t v = 0;
  for (const char* p = first; p != last; ++p) {
    const uint64_t d = static_cast<uint64_t>(*p - '0');
    // The limit is tested before multiplying, so v never overflows. With v at 922337203685477580,
    // a next digit of 7 gives the limit 922337203685477580 and passes, while 8 gives
    // 922337203685477579 and is refused.
    if (v > (static_cast<uint64_t>(INT64_MAX) - d) / 10)
      return parse_error("Bad int: number too large to fit in target type");
    v = v * 10 + d;
  }
  return OqlToken::int_lit(static_cast<int64_t>(v));
}

// Expects pos_ on the opening quote and leaves it after the closing one. Line feeds may stand in
// the text as they are; reaching the end of the query first is an error.
ParseResult<OqlToken> OqlLexer::read_string(char quote) {
  const size_t n = text_.size();
  ++pos_;  // the opening quote
  std::string text;
  for (;;) {
    if (pos_ >= n) return parse_error("Unterminated string literal");
    const char c = text_[pos_];
    if (c == quote) {
      ++pos_;
      return OqlToken::string_lit(std::move(text));
    }
    if (c == '\\') {
      if (pos_ + 1 >= n) return parse_error("Unterminated string escape");
      const char e = text_[pos_ + 1];
      // Only the quote that opened the string can be escaped: 'it\'s' gives it's, but in a
      // double-quoted string the same \' keeps its backslash.
      if (e == '\\') {
        text.push_back('\\');
      } else if (e == 'n') {
        text.push_back('\n');
      } else if (e == 't') {
        text.push_back('\t');
      } else if (e == quote) {
        text.push_back(quote);
      } else {
        // Unknown escapes keep the backslash; the next code point is copied as it
        // stands by the next round (it cannot close the string: it is not `quote`).
        text.push_back('\\');
        // Moves by its own count and then continues, so that the pos_ += 2 below does not apply;
        // the escaped character may be several bytes long.
        pos_ += 1;
        size_t len = 1;
        (void)decode_at(text_, pos_, len);
        text.append(text_.substr(pos_, len));
        pos_ += len;
        continue;
      }
      pos_ += 2;
      continue;
    }
    size_t len = 1;
    (void)decode_at(text_, pos_, len);
    text.append(text_.substr(pos_, len));
    pos_ += len;
  }
}

}  // namespace ruzorira
