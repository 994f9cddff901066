/*
 * Writes JSON values as compact text, reads text back into values, and compares, measures and
 * cleans values in memory. Writing walks the tree and sends numbers through one float formatter
 * and strings through one escaper, giving up on text that is not UTF-8. Reading and mere checking
 * share a single template that scans the text once, keeps open containers on its own stack and
 * records the first error with its line and column. A process-wide flag picks between the wide and
 * the portable scan of string texts, and both accept the same input.
 */
#include "base/json.h"

#include <atomic>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

#include "base/utf8.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace ruzorira {

// ---------------------------------------------------------------- numbers

namespace {

// Shortest round-trip digits of a finite, non-zero value: digits without a point and
// the decimal exponent kk such that value = 0.DIGITS x 10^kk.
template <class F>
void shortest_digits(F v, std::string& digits, int& kk) {
  // For 1234.5 to_chars writes 1.2345e+03: the digits become 12345 and e is 3, so kk is 4 and the
  // value reads 0.12345 x 10^4. The sign is dropped here, so the caller has to write it.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const char* p = buf;
  if (*p == '-') ++p;
  digits.clear();
  for (; p < r.ptr && *p != 'e'; ++p)
    if (*p != '.') digits.push_back(*p);
  int e = 0;
  // from_chars accepts a minus but no plus, so a plus after the e is stepped over first.
  std::from_chars(p + 1 + (p[1] == '+'), r.ptr, e);
  kk = e + 1;
}

// Writes neither a plus sign nor padding zeros: e16, e-7.
void append_exponent(std::string& out, int e) {
  out.push_back('e');
  out += std::to_string(e);
}

template <class F>
void append_float(std::string& out, F v, FloatStyle style) {
  // Non-finite values leave before the digits are made, because shortest_digits needs a finite,
  // non-zero value. NaN has a word of its own only in the Debug style, while infinities become
  // null only in the Json style.
  if (std::isnan(v)) {
    out += style == FloatStyle::Debug ? "NaN" : "null";
    return;
  }
  if (std::isinf(v)) {
    if (style == FloatStyle::Json) {
      out += "null";
    } else {
      out += v < 0 ? "-inf" : "inf";
    }
    return;
  }
  // signbit also sees the sign of a negative zero, which v < 0 would miss, so -0.0 comes out as
  // "-0.0".
  if (std::signbit(v)) out.push_back('-');
  if (v == 0) {
    out += "0.0";
    return;
  }
  std::string d;
  int kk = 0;
  shortest_digits(v, d, kk);
  const int len = static_cast<int>(d.size());
  // The point moves from before the first digit to after it, hence the exponent kk - 1: digits
  // 12345 with kk 21 give 1.2345e20.
  auto scientific = [&] {
    out.push_back(d[0]);
    if (len > 1) {
      out.push_back('.');
      out.append(d, 1);
    }
    append_exponent(out, kk - 1);
  };
  // Three cases by where the point falls. With digits 15, kk 4 pads to 1500.0, kk 1 splits to 1.5,
  // and kk -2 puts two zeros after the point, 0.0015. Whole numbers keep a ".0", so they read back
  // as floats.
  auto decimal = [&] {
    if (kk >= len) {
      out += d;
      out.append(static_cast<size_t>(kk - len), '0');
      out += ".0";
    } else if (kk > 0) {
      out.append(d, 0, static_cast<size_t>(kk));
      out.push_back('.');
      out.append(d, static_cast<size_t>(kk));
    } else {
      out += "0.";
      out.append(static_cast<size_t>(-kk), '0');
      out += d;
    }
  };
  if (style == FloatStyle::Json) {
    // Decided on the decimal exponent: 1e15 has kk 16 and is written out in full, 1e16 has kk 17
    // and becomes "1e16". At the small end 0.00001 has kk -4 and stays decimal, while 0.000001 has
    // kk -5 and becomes "1e-6".
    if (kk <= 16 && kk > -5) {
      decimal();
    } else {
      scientific();
    }
  } else {
    // The other styles switch by magnitude and leave decimal form earlier at the small end: the
    // double 0.00001 is "1e-5" here but "0.00001" in the Json style.
    const double a = std::fabs(static_cast<double>(v));
    if (a < 1e-4 || a >= 1e16) {
      scientific();
    } else {
      decimal();
    }
  }
}

}  // namespace

void append_f64(std::string& out, double v, FloatStyle style) { append_float(out, v, style); }

std::string format_f64(double v, FloatStyle style) {
  std::string s;
  append_float(s, v, style);
  return s;
}

// Stays in float all the way to to_chars, so that 0.1f gives "0.1". Widened to double first, it
// would print the many digits of the nearest double.
std::string format_f32(float v, FloatStyle style) {
  std::string s;
  append_float(s, v, style);
  return s;
}

void append_json_number(std::string& out, const Json& n) {
  // The longest 64-bit integer takes 20 characters, sign included, so to_chars cannot run out of
  // room and its error code is not looked at.
  char buf[32];
  switch (n.type()) {
    case Json::value_t::number_unsigned: {
      auto r = std::to_chars(buf, buf + sizeof buf, n.get<uint64_t>());
      out.append(buf, r.ptr);
      return;
    }
    case Json::value_t::number_integer: {
      auto r = std::to_chars(buf, buf + sizeof buf, n.get<int64_t>());
      out.append(buf, r.ptr);
      return;
    }
    case Json::value_t::number_float:
      append_float(out, n.get<double>(), FloatStyle::Json);
      return;
    default:
      RZ_CHECK(false, "append_json_number on a value that is not a number");
  }
}

std::string format_json_number(const Json& n) {
  std::string s;
  append_json_number(s, n);
  return s;
}

// Integers beyond 2^53 are rounded to a double that can hold them. A value that is not a number
// gives 0.0, so a caller that must tell it from a real zero checks the type first.
double json_number_as_f64(const Json& v) {
  switch (v.type()) {
    case Json::value_t::number_unsigned:
      return static_cast<double>(v.get<uint64_t>());
    case Json::value_t::number_integer:
      return static_cast<double>(v.get<int64_t>());
    case Json::value_t::number_float:
      return v.get<double>();
    default:
      return 0.0;
  }
}

const char* json_type_name(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    case Json::value_t::string:
      return "string";
    // Binary values count as arrays because append_compact_json writes them as arrays of byte
    // numbers.
    case Json::value_t::array:
    case Json::value_t::binary:
      return "array";
    case Json::value_t::object:
      return "object";
    default:
      return "null";
  }
}

// ---------------------------------------------------------------- equality, depth

namespace {

// Integer kinds: non-negative values compare as unsigned whatever the C++ type that
// stored them (a value built from int 5 is signed in nlohmann, parsed "5" unsigned).
bool is_integer(const Json& v) {
  return v.type() == Json::value_t::number_integer || v.type() == Json::value_t::number_unsigned;
}

bool numbers_equal(const Json& a, const Json& b) {
  const bool ai = is_integer(a), bi = is_integer(b);
  if (ai != bi) return false;
  if (!ai) return a.get<double>() == b.get<double>();
  // Signs are settled before the cast to unsigned below. Without this -1 would turn into
  // 18446744073709551615 and equal that number.
  const bool aneg = a.type() == Json::value_t::number_integer && a.get<int64_t>() < 0;
  const bool bneg = b.type() == Json::value_t::number_integer && b.get<int64_t>() < 0;
  if (aneg != bneg) return false;
  if (aneg) return a.get<int64_t>() == b.get<int64_t>();
  auto as_u = [](const Json& v) {
    return v.type() == Json::value_t::number_unsigned ? v.get<uint64_t>()
                                                      : static_cast<uint64_t>(v.get<int64_t>());
  };
  return as_u(a) == as_u(b);
}

}  // namespace

bool json_equal(const Json& a, const Json& b) {
  // Comes before the type test, since signed 5 and unsigned 5 have different types and yet are
  // equal. Arrays and objects recurse, so the C++ stack grows with the nesting of the values
  // compared.
  if (a.is_number() && b.is_number()) return numbers_equal(a, b);
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::null:
      return true;
    case Json::value_t::boolean:
      return a.get<bool>() == b.get<bool>();
    case Json::value_t::string:
      return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
    case Json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (size_t i = 0; i < a.size(); ++i)
        if (!json_equal(a[i], b[i])) return false;
      return true;
    }
    case Json::value_t::object: {
      // Both objects are walked in step, so members match by position in the iteration order.
      // Equal sizes keep ib from running past its end.
      if (a.size() != b.size()) return false;
      auto ia = a.begin();
      auto ib = b.begin();
      for (; ia != a.end(); ++ia, ++ib)
        if (ia.key() != ib.key() || !json_equal(ia.value(), ib.value())) return false;
      return true;
    }
    case Json::value_t::binary:
      return a.get_binary() == b.get_binary();
    default:
      return true;
  }
}

// A scalar has depth 0, [] has 1 and [[1],2] has 2. This counts levels the same way as the
// reader's depth limit.
size_t json_depth(const Json& v) {
  // Iterative: the value may come from a caller that set no limit.
  struct Frame {
    const Json* v;
    size_t depth;
  };
  size_t best = 0;
  std::vector<Frame> stack;
  stack.push_back({&v, 0});
  while (!stack.empty()) {
    Frame f = stack.back();
    stack.pop_back();
    if (!f.v->is_array() && !f.v->is_object()) continue;
    const size_t d = f.depth + 1;
    if (d > best) best = d;
    // Scalars cannot deepen the result, so leaving them out keeps the stack small for long flat
    // arrays.
    for (const auto& child : *f.v)
      if (child.is_array() || child.is_object()) stack.push_back({&child, d});
  }
  return best;
}

void replace_non_finite_with_null(Json& root) {
  // The pointers stay good while they wait: replacing a number by null changes an element in place
  // and never resizes the container that holds it.
  std::vector<Json*> stack{&root};
  while (!stack.empty()) {
    Json* v = stack.back();
    stack.pop_back();
    if (v->is_number_float()) {
      if (!std::isfinite(v->get<double>())) *v = nullptr;
    } else if (v->is_array() || v->is_object()) {
      for (auto& child : *v)
        if (child.is_structured() || child.is_number_float()) stack.push_back(&child);
    }
  }
}

// ---------------------------------------------------------------- writer

void append_json_string(std::string& out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  out.push_back('"');
  // Start of the stretch not yet copied. Plain bytes are appended in one piece when an escape or
  // the end is reached: for a"b the quote at index 1 flushes a, adds the escape and moves start to
  // 2, and the last append copies b.
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    const char* esc = nullptr;
    char u[7];
    switch (c) {
      case '"':
        esc = "\\\"";
        break;
      case '\\':
        esc = "\\\\";
        break;
      case '\b':
        esc = "\\b";
        break;
      case '\f':
        esc = "\\f";
        break;
      case '\n':
        esc = "\\n";
        break;
      case '\r':
        esc = "\\r";
        break;
      case '\t':
        esc = "\\t";
        break;
      default:
        if (c < 0x20) {
          u[0] = '\\', u[1] = 'u', u[2] = '0', u[3] = '0', u[4] = kHex[c >> 4], u[5] = kHex[c & 15];
          u[6] = 0;
          esc = u;
        }
    }
    if (esc) {
      out.append(s.data() + start, i - start);
      out += esc;
      start = i + 1;
    }
  }
  out.append(s.data() + start, s.size() - start);
  out.push_back('"');
}

// Returns false at the first string or member name that is not valid UTF-8. What was written up to
// there stays in out, so a caller that appends to existing text must cut it back itself.
bool append_compact_json(std::string& out, const Json& root) {
  // Iterative walk; a frame is a container with the position of its next child.
  struct Frame {
    const Json* v;
    Json::const_iterator it;
    bool first;
  };
  std::vector<Frame> stack;
  // Writes a scalar whole, or writes the opening bracket of a container and pushes a frame for it,
  // leaving the children to the loop below. It is false only for a string that is not UTF-8.
  auto scalar_or_open = [&](const Json& v) -> bool {
    switch (v.type()) {
      case Json::value_t::null:
      case Json::value_t::discarded:
        out += "null";
        return true;
      case Json::value_t::boolean:
        out += v.get<bool>() ? "true" : "false";
        return true;
      case Json::value_t::number_integer:
      case Json::value_t::number_unsigned:
      case Json::value_t::number_float:
        append_json_number(out, v);
        return true;
      case Json::value_t::string: {
        const auto& s = v.get_ref<const std::string&>();
        if (!is_valid_utf8(s)) return false;
        append_json_string(out, s);
        return true;
      }
      case Json::value_t::binary: {
        out.push_back('[');
        bool first = true;
        for (uint8_t b : v.get_binary()) {
          if (!first) out.push_back(',');
          first = false;
          out += std::to_string(b);
        }
        out.push_back(']');
        return true;
      }
      case Json::value_t::array:
      case Json::value_t::object:
        out.push_back(v.is_array() ? '[' : '{');
        stack.push_back({&v, v.cbegin(), true});
        return true;
    }
    return true;
  };
  if (!scalar_or_open(root)) return false;
  while (!stack.empty()) {
    Frame& f = stack.back();
    // Also closes an empty container, whose iterator starts at the end: its brackets come out with
    // nothing between them.
    if (f.it == f.v->cend()) {
      out.push_back(f.v->is_array() ? ']' : '}');
      stack.pop_back();
      continue;
    }
    if (!f.first) out.push_back(',');
    f.first = false;
    // Refers into the tree and not into the frame, so it stays usable after the iterator moves on
    // and the stack grows.
    const Json& child = *f.it;
    if (f.v->is_object()) {
      // The name has to be read before the iterator advances, or it would be that of the next
      // member.
      const std::string& key = f.it.key();
      if (!is_valid_utf8(key)) return false;
      append_json_string(out, key);
      out.push_back(':');
    }
    ++f.it;  // before scalar_or_open: pushing may move the frame
    if (!scalar_or_open(child)) return false;
  }
  return true;
}

std::optional<std::string> to_compact_json(const Json& v) {
  std::string out;
  // The partial text of a failed write is dropped here and never reaches the caller.
  if (!append_compact_json(out, v)) return std::nullopt;
  return out;
}

// ---------------------------------------------------------------- reader

std::string JsonParseError::message() const {
  const char* what = "";
  switch (code) {
    case Code::EofWhileParsingList:
      what = "EOF while parsing a list";
      break;
    case Code::EofWhileParsingObject:
      what = "EOF while parsing an object";
      break;
    case Code::EofWhileParsingString:
      what = "EOF while parsing a string";
      break;
    case Code::EofWhileParsingValue:
      what = "EOF while parsing a value";
      break;
    case Code::ExpectedColon:
      what = "expected `:`";
      break;
    case Code::ExpectedListCommaOrEnd:
      what = "expected `,` or `]`";
      break;
    case Code::ExpectedObjectCommaOrEnd:
      what = "expected `,` or `}`";
      break;
    case Code::ExpectedSomeIdent:
      what = "expected ident";
      break;
    case Code::ExpectedSomeValue:
      what = "expected value";
      break;
    case Code::InvalidEscape:
      what = "invalid escape";
      break;
    case Code::InvalidNumber:
      what = "invalid number";
      break;
    case Code::NumberOutOfRange:
      what = "number out of range";
      break;
    case Code::InvalidUnicodeCodePoint:
      what = "invalid unicode code point";
      break;
    case Code::ControlCharacterWhileParsingString:
      what = "control character (\\u0000-\\u001F) found while parsing a string";
      break;
    case Code::KeyMustBeAString:
      what = "key must be a string";
      break;
    case Code::LoneLeadingSurrogateInHexEscape:
      what = "lone leading surrogate in hex escape";
      break;
    case Code::TrailingComma:
      what = "trailing comma";
      break;
    case Code::TrailingCharacters:
      what = "trailing characters";
      break;
    case Code::UnexpectedEndOfHexEscape:
      what = "unexpected end of hex escape";
      break;
    case Code::RecursionLimitExceeded:
      what = "recursion limit exceeded";
      break;
  }
  return std::string(what) + " at line " + std::to_string(line) + " column " +
         std::to_string(column);
}

namespace {

using Code = JsonParseError::Code;

// What a check reads a value into: nothing (a Json, even a null one, costs a call to
// make and one to destroy, a check of a payload several of each).
struct NoValue {};

// The stack of open containers' kinds: the first levels in place (a payload rarely
// nests deeper), so that a check allocates nothing.
class KindStack {
 public:
  // Level n_ lives in near_ while n_ is below 48, and later ones go to far_, which therefore holds
  // exactly the levels past the 48th. near_ starts unset, which is fine as only entries below n_
  // are read.
  void push_back(uint8_t k) {
    if (n_ < kInPlace) {
      near_[n_] = k;
    } else {
      far_.push_back(k);
    }
    ++n_;
  }
  void pop_back() {
    // Decremented first, so that the test sees the index of the level being removed: going from 49
    // to 48 drops an entry of far_, going from 48 to 47 touches none. The stack must not be empty,
    // here or in back().
    --n_;
    if (n_ >= kInPlace) far_.pop_back();
  }
  uint8_t back() const { return n_ <= kInPlace ? near_[n_ - 1] : far_.back(); }
  bool empty() const { return n_ == 0; }
  size_t size() const { return n_; }

 private:
  static constexpr size_t kInPlace = 48;
  uint8_t near_[kInPlace];
  std::vector<uint8_t> far_;
  size_t n_ = 0;
};

#if defined(__x86_64__)
// Where a string's plain run ends, 32 bytes at a time: skips whole blocks of [p, p + n)
// free of quotes, backslashes and control characters and returns how many bytes it
// skipped (a multiple of 32, so that the caller's own scan finds the run's end),
// ORing the top bits of the bytes skipped into `high`.
__attribute__((target("avx2"))) size_t skip_plain_avx2(const char* p, size_t n, uint64_t& high) {
  const __m256i quote = _mm256_set1_epi8('"');
  const __m256i backslash = _mm256_set1_epi8('\\');
  const __m256i control = _mm256_set1_epi8(0x1F);
  __m256i top = _mm256_setzero_si256();
  size_t i = 0;
  // i never exceeds n, so the subtraction cannot wrap, and fewer than 32 bytes left end the loop
  // before a load could read past the text.
  for (; n - i >= 32; i += 32) {
    const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
    // Unsigned w <= 0x1F: max(w, 0x1F) == 0x1F.
    const __m256i ends = _mm256_or_si256(
        _mm256_or_si256(_mm256_cmpeq_epi8(w, quote), _mm256_cmpeq_epi8(w, backslash)),
        _mm256_cmpeq_epi8(_mm256_max_epu8(w, control), control));
    // The block holding the end is neither skipped nor merged into top. The caller scans its bytes
    // again and collects their top bits itself.
    if (!_mm256_testz_si256(ends, ends)) break;
    top = _mm256_or_si256(top, w);
  }
  // The caller only asks whether high is zero, so one bit stands for all the bytes skipped.
  if (_mm256_movemask_epi8(top) != 0) high |= 0x80;
  return i;
}

// Read while statics are still being made: the processor's features may not be known
// to the runtime yet.
bool avx2_usable() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}
#else
// Skipping nothing is a valid answer: the caller goes on with its eight-byte loop from the same
// place.
size_t skip_plain_avx2(const char*, size_t, uint64_t&) { return 0; }
bool avx2_usable() { return false; }
#endif

// May be true only where AVX2 is present, since skip_plain_avx2 runs on the strength of it.
// Relaxed access is enough: the flag guards no other data, and a string scanned either way gives
// the same result.
std::atomic<bool> g_wide_runs{avx2_usable()};

// One reader for both uses: with Build it produces the value (depth-limited), without
// it only checks the text. Nesting is kept on an explicit stack, never the C++ stack.
template <bool Build>
class Reader {
 public:
  using Value = std::conditional_t<Build, Json, NoValue>;

  // Only a view of the text is kept, and fail() goes back over it, so the text must outlive the
  // reader. A reader is good for one document, because nothing resets its position.
  Reader(std::string_view s, size_t max_depth) : s_(s), max_depth_(max_depth) {}

  // For the building reader, as check() is for the other: parse_document takes a Value, which is
  // Json in one and NoValue in the other. Only the one called is instantiated, so the mismatched
  // one does no harm.
  Result<Json, JsonParseError> run() {
    Json root;
    if (!parse_document(root)) return err_;
    return root;
  }

  Result<void, JsonParseError> check() {
    NoValue root;
    if (!parse_document(root)) return err_;
    return {};
  }

 private:
  // The open containers, innermost last: one byte per level (object or array), so a
  // validation's memory stays within the input's size; with Build also the container
  // and its pending member name.
  void push(Json* container, bool is_object) {
    kinds_.push_back(is_object ? 1 : 0);
    if constexpr (Build) {
      containers_.push_back(container);
      // Arrays get an unused name too, so that the three stacks keep the same height and their
      // back() entries belong to the same level.
      keys_.emplace_back();
    }
  }
  void pop() {
    kinds_.pop_back();
    if constexpr (Build) {
      containers_.pop_back();
      keys_.pop_back();
    }
  }
  bool open_empty() const { return kinds_.empty(); }
  bool top_is_object() const { return kinds_.back() != 0; }

  static constexpr uint64_t kOnes = 0x0101010101010101ull;
  static constexpr uint64_t kHighBits = 0x8080808080808080ull;
  // Whether a byte of w is below n (n <= 0x80): exact as to whether one is, whatever
  // the byte order.
  static constexpr uint64_t has_below(uint64_t w, uint64_t n) {
    // A byte below n borrows and gets its top bit set: 0x1F - 0x20 gives 0xFF. Masking with ~w
    // drops bytes that had the top bit already, such as 0xA0. A borrow can mark the byte above by
    // mistake, but only when a lower one truly matched, so the yes or no is right while the
    // position is not.
    return (w - kOnes * n) & ~w & kHighBits;
  }
  // Whether a byte of w is a quote, a backslash or a control character.
  static constexpr bool ends_run(uint64_t w) {
    // XOR with a repeated character turns the bytes equal to it into 0, the only value below 1.
    return (has_below(w, 0x20) | has_below(w ^ (kOnes * '"'), 1) |
            has_below(w ^ (kOnes * '\\'), 1)) != 0;
  }
  bool at_end() const { return i_ >= s_.size(); }
  // Does no bounds check: callers test at_end() first or know that a byte is there.
  unsigned char peek() const { return static_cast<unsigned char>(s_[i_]); }

  void skip_ws() {
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++i_;
    }
  }

  // Fails at the byte with index j (the input's length for end of input).
  bool fail(Code code, size_t j) {
    const size_t upto = j < s_.size() ? j + 1 : s_.size();
    uint64_t line = 1, col = 0;
    for (size_t k = 0; k < upto; ++k) {
      if (s_[k] == '\n') {
        ++line;
        col = 0;
      } else {
        ++col;
      }
    }
    err_ = JsonParseError{code, line, col};
    return false;
  }

  // Places a finished value into the innermost container (or the root).
  void place(Value&& v, Value& root) {
    if constexpr (Build) {
      // In an object a repeated member name finds the slot made earlier, so the last value wins.
      // In an array the value goes to the end.
      if (open_empty()) {
        root = std::move(v);
      } else if (top_is_object()) {
        (*containers_.back())[keys_.back()] = std::move(v);
      } else {
        containers_.back()->push_back(std::move(v));
      }
    } else {
      (void)v;
      (void)root;
    }
  }

  // Each turn of the loop handles one value, one separator or one closing bracket. For [1,{}] the
  // bracket pushes a level and still wants a value, 1 is placed, the comma wants a value again, {}
  // opens and closes in a single turn, and the last bracket empties the stack and leads to
  // finish().
  bool parse_document(Value& root) {
    // States: expect a value; after a value inside a container.
    bool want_value = true;
    for (;;) {
      if (want_value) {
        skip_ws();
        if (at_end()) return fail(Code::EofWhileParsingValue, i_);
        const unsigned char c = peek();
        if (c == '[' || c == '{') {
          // Tested before the bracket is consumed, so the error points at it. With a limit of 2,
          // [[1]] is read and [[[1]]] fails at its third bracket; with 0 every container is
          // refused. Checking alone ignores the limit.
          if (Build && kinds_.size() + 1 > max_depth_)
            return fail(Code::RecursionLimitExceeded, i_);
          ++i_;
          // Points into the tree under construction. It stays valid because a parent array gains
          // another element, and may move its storage, only after this child was closed and its
          // pointer popped.
          Json* container = nullptr;
          if constexpr (Build) {
            Json fresh = c == '[' ? Json::array() : Json::object();
            if (open_empty()) {
              root = std::move(fresh);
              container = &root;
            } else if (top_is_object()) {
              Json& slot = (*containers_.back())[keys_.back()];
              slot = std::move(fresh);
              container = &slot;
            } else {
              containers_.back()->push_back(std::move(fresh));
              container = &containers_.back()->back();
            }
          }
          // Has to come before parse_key(), which stores the name in the top entry of keys_.
          push(container, c == '{');
          skip_ws();
          if (at_end())
            return fail(c == '[' ? Code::EofWhileParsingList : Code::EofWhileParsingObject, i_);
          if (c == '[') {
            // The empty case is handled here because the code after a value takes a comma or a
            // closing bracket only once something was read. Otherwise a ] would reach parse_scalar
            // and be an error.
            if (peek() == ']') {
              ++i_;
              pop();
              want_value = false;
            }
            // else: the first element follows
          } else {
            if (peek() == '}') {
              ++i_;
              pop();
              want_value = false;
            } else {
              if (!parse_key()) return false;
            }
          }
          // True only for an empty container at the root. A nested one counts as a finished value
          // of its parent, and the next turn looks for a comma or the parent's end.
          if (open_empty() && !want_value) return finish();
          continue;
        }
        Value v;
        if (!parse_scalar(v)) return false;
        place(std::move(v), root);
        want_value = false;
        // A scalar at the root ends the document. Past this point a container is open, which
        // top_is_object() below relies on.
        if (open_empty()) return finish();
        continue;
      }
      // After a value inside the innermost container.
      const bool in_object = top_is_object();
      skip_ws();
      if (at_end())
        return fail(in_object ? Code::EofWhileParsingObject : Code::EofWhileParsingList, i_);
      const unsigned char c = peek();
      if (c == ',') {
        ++i_;
        skip_ws();
        if (at_end()) return fail(Code::EofWhileParsingValue, i_);
        // Looked for before the next name or value is read, which would otherwise report a missing
        // value or a bad key instead of the comma.
        if (peek() == (in_object ? '}' : ']')) return fail(Code::TrailingComma, i_);
        if (in_object && !parse_key()) return false;
        want_value = true;
        continue;
      }
      // Only the bracket that matches the innermost container closes it, so [1} falls through to
      // the error below.
      if (c == (in_object ? '}' : ']')) {
        ++i_;
        pop();
        if (open_empty()) return finish();
        continue;
      }
      return fail(in_object ? Code::ExpectedObjectCommaOrEnd : Code::ExpectedListCommaOrEnd, i_);
    }
  }

  bool finish() {
    skip_ws();
    // White space may follow the document, anything else may not: "1 2" fails at the 2.
    if (!at_end()) return fail(Code::TrailingCharacters, i_);
    return true;
  }

  // At the first byte of a member name (whitespace skipped): reads it and the colon.
  bool parse_key() {
    // Callers have made sure that a byte is left to look at.
    if (peek() != '"') return fail(Code::KeyMustBeAString, i_);
    ++i_;
    if (!parse_string_body()) return false;
    // Copied out at once, since scratch_ is overwritten by the next string, often this member's
    // own value.
    if constexpr (Build) keys_.back() = scratch_;
    skip_ws();
    if (at_end()) return fail(Code::EofWhileParsingObject, i_);
    if (peek() != ':') return fail(Code::ExpectedColon, i_);
    ++i_;
    return true;
  }

  bool parse_scalar(Value& v) {
    const unsigned char c = peek();
    switch (c) {
      case '"':
        ++i_;
        if (!parse_string_body()) return false;
        if constexpr (Build) v = scratch_;
        return true;
      case 't':
        if (!parse_ident("true")) return false;
        if constexpr (Build) v = true;
        return true;
      case 'f':
        if (!parse_ident("false")) return false;
        if constexpr (Build) v = false;
        return true;
      case 'n':
        if (!parse_ident("null")) return false;
        // v is left alone: a fresh Json already is null.
        return true;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return parse_number(v);
        return fail(Code::ExpectedSomeValue, i_);
    }
  }

  bool parse_ident(const char* word) {
    // The caller matched the first letter, so comparison starts at the second. What follows the
    // word is not looked at here: "truex" is refused by the caller as trailing characters or a
    // missing comma.
    ++i_;
    for (const char* w = word + 1; *w; ++w) {
      if (at_end()) return fail(Code::EofWhileParsingValue, i_);
      if (s_[i_] != *w) return fail(Code::ExpectedSomeIdent, i_);
      ++i_;
    }
    return true;
  }

  static bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

  bool parse_number(Value& v) {
    // Walks over the number by the JSON grammar first and converts afterwards, so the conversion
    // sees only text of a known form. Forms such as .5, +1 and 1. do not get that far.
    const size_t start = i_;
    const bool neg = peek() == '-';
    if (neg) ++i_;
    if (at_end()) return fail(Code::EofWhileParsingValue, i_);
    if (!is_digit(peek())) return fail(Code::InvalidNumber, i_);
    // A leading zero stands alone: 0, 0.5 and 0e1 pass, 01 fails at the 1.
    if (peek() == '0') {
      ++i_;
      if (!at_end() && is_digit(peek())) return fail(Code::InvalidNumber, i_);
    } else {
      while (!at_end() && is_digit(peek())) ++i_;
    }
    bool is_float = false;
    if (!at_end() && peek() == '.') {
      is_float = true;
      ++i_;
      if (at_end()) return fail(Code::EofWhileParsingValue, i_);
      if (!is_digit(peek())) return fail(Code::InvalidNumber, i_);
      while (!at_end() && is_digit(peek())) ++i_;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      is_float = true;
      ++i_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++i_;
      if (at_end()) return fail(Code::EofWhileParsingValue, i_);
      if (!is_digit(peek())) return fail(Code::InvalidNumber, i_);
      while (!at_end() && is_digit(peek())) ++i_;
    }
    const char* b = s_.data() + start;
    const char* e = s_.data() + i_;
    if constexpr (!Build) {
      // Up to 18 digits fit either integer type: nothing to convert.
      if (!is_float && e - b - (neg ? 1 : 0) <= 18) return true;
    }
    if (!is_float) {
      if (neg) {
        int64_t x = 0;
        auto r = std::from_chars(b, e, x);
        if (r.ec == std::errc() && r.ptr == e) {
          if constexpr (Build) {
            // "-0" becomes the same unsigned zero that "0" gives. With a fraction or an exponent,
            // as in "-0.0", it is a float and keeps its sign.
            if (x == 0) {
              v = uint64_t{0};
            } else {
              v = x;
            }
          }
          return true;
        }
      } else {
        // Holds up to 18446744073709551615. One more does not fit and goes on to the float branch,
        // where it loses its last digits; so do negative numbers below the int64_t range.
        uint64_t x = 0;
        auto r = std::from_chars(b, e, x);
        if (r.ec == std::errc() && r.ptr == e) {
          if constexpr (Build) v = x;
          return true;
        }
      }
      // Too large for a 64-bit integer: read as a float.
    }
    double d = 0;
    auto r = std::from_chars(b, e, d);
    // from_chars gives this one code for values too large and too small alike and leaves d unset,
    // so the text itself has to tell which it was. Too large is an error, reported at the number's
    // last byte.
    if (r.ec == std::errc::result_out_of_range) {
      if (overflows(b, e)) return fail(Code::NumberOutOfRange, start == i_ ? i_ : i_ - 1);
      d = neg ? -0.0 : 0.0;  // below the smallest subnormal
    } else if (r.ec != std::errc() || std::isinf(d)) {
      return fail(Code::NumberOutOfRange, i_ - 1);
    }
    if constexpr (Build) v = d;
    return true;
  }

  // Whether an out-of-range decimal text is too large (rather than too small).
  static bool overflows(const char* b, const char* e) {
    // Finds point such that the digits read 0.DDD x 10^point, then adds the written exponent.
    // 1e400 has point 1 and sums to 401, too large; 0.001e-400 has point -2 and sums to -402, too
    // small. Only the sign matters, as from_chars already found the value out of range.
    if (*b == '-') ++b;
    int64_t point = 0;  // decimal exponent of the first significant digit, roughly
    bool seen_nonzero = false;
    bool after_point = false;
    int64_t lead = 0;
    const char* p = b;
    for (; p < e && *p != 'e' && *p != 'E'; ++p) {
      if (*p == '.') {
        after_point = true;
        continue;
      }
      if (!seen_nonzero) {
        if (*p == '0') {
          if (after_point) --lead;
          continue;
        }
        seen_nonzero = true;
        point = after_point ? lead : 0;
      }
      if (!after_point) ++point;
    }
    int64_t exp = 0;
    if (p < e) {
      ++p;
      bool eneg = false;
      if (*p == '+' || *p == '-') eneg = *p++ == '-';
      for (; p < e; ++p) {
        // Digits stop counting once exp has reached 100000, so it stays below a million and an
        // exponent of any length cannot overflow it.
        if (exp < 100000) exp = exp * 10 + (*p - '0');
      }
      if (eneg) exp = -exp;
    }
    return point + exp > 0;
  }

  static int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // After "\u": four hex digits.
  bool read_hex4(uint32_t& out) {
    // Takes upper and lower case digits and builds at most 0xFFFF. A byte that is not a hex digit
    // is left unread and is where the error points.
    out = 0;
    for (int k = 0; k < 4; ++k) {
      if (at_end()) return fail(Code::EofWhileParsingString, i_);
      const int h = hex_value(peek());
      if (h < 0) return fail(Code::InvalidEscape, i_);
      out = out * 16 + static_cast<uint32_t>(h);
      ++i_;
    }
    return true;
  }

  // Splits the code point into groups of six bits from the low end, the lead byte taking what
  // remains: 0x20AC gives E2 82 AC. Surrogates must not be passed in; the caller joins or refuses
  // them first.
  static void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // After the opening quote: reads up to and including the closing quote (into scratch_
  // when building).
  bool parse_string_body() {
    if constexpr (Build) scratch_.clear();
    // Each turn takes one plain run and then either the closing quote, which returns, or one
    // escape, after which a new run starts.
    for (;;) {
      const size_t run = i_;
      // 32 bytes at a time where the processor allows, then eight at a time, while
      // none ends the run (quote, backslash, control character): string texts are
      // mostly long plain runs.
      uint64_t high = 0;  // the top bits of the bytes skipped that way
      if (s_.size() - i_ >= 32 && g_wide_runs.load(std::memory_order_relaxed))
        i_ += skip_plain_avx2(s_.data() + i_, s_.size() - i_, high);
      while (s_.size() - i_ >= 8) {
        uint64_t w = 0;
        std::memcpy(&w, s_.data() + i_, 8);
        // The word with the end in it is not skipped, because ends_run does not say where the end
        // is. The loop below finds it byte by byte, and also takes the last bytes that do not fill
        // a word.
        if (ends_run(w)) break;
        high |= w & kHighBits;
        i_ += 8;
      }
      while (i_ < s_.size()) {
        const unsigned char c = peek();
        if (c == '"' || c == '\\' || c < 0x20) break;
        high |= c & 0x80;
        ++i_;
      }
      // Checking each run by itself is enough: quotes, backslashes and control characters are
      // ASCII and cannot be part of a longer UTF-8 sequence, so one cut by them is broken anyway.
      const std::string_view raw = s_.substr(run, i_ - run);
      // A run of ASCII alone is valid UTF-8.
      if (high != 0 && !is_valid_utf8(raw)) {
        // Points at the last byte of the run, not at the byte that breaks the encoding.
        return fail(Code::InvalidUnicodeCodePoint, i_ == 0 ? 0 : i_ - 1);
      }
      if constexpr (Build) scratch_.append(raw);
      if (at_end()) return fail(Code::EofWhileParsingString, i_);
      const unsigned char c = peek();
      if (c == '"') {
        ++i_;
        return true;
      }
      // The run stops at three kinds of byte. With the quote and the control character dealt with,
      // a backslash is what remains.
      if (c < 0x20) return fail(Code::ControlCharacterWhileParsingString, i_);
      ++i_;  // backslash
      if (at_end()) return fail(Code::EofWhileParsingString, i_);
      const unsigned char e = peek();
      ++i_;
      switch (e) {
        case '"':
          if constexpr (Build) scratch_.push_back('"');
          break;
        case '\\':
          if constexpr (Build) scratch_.push_back('\\');
          break;
        case '/':
          if constexpr (Build) scratch_.push_back('/');
          break;
        case 'b':
          if constexpr (Build) scratch_.push_back('\b');
          break;
        case 'f':
          if constexpr (Build) scratch_.push_back('\f');
          break;
        case 'n':
          if constexpr (Build) scratch_.push_back('\n');
          break;
        case 'r':
          if constexpr (Build) scratch_.push_back('\r');
          break;
        case 't':
          if constexpr (Build) scratch_.push_back('\t');
          break;
        case 'u': {
          uint32_t cp = 0;
          if (!read_hex4(cp)) return false;
          // A low surrogate means something only after a high one. i_ is already past the four
          // digits, so the error points at the last of them.
          if (cp >= 0xDC00 && cp <= 0xDFFF)
            return fail(Code::LoneLeadingSurrogateInHexEscape, i_ - 1);
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (at_end()) return fail(Code::EofWhileParsingString, i_);
            if (peek() != '\\') return fail(Code::UnexpectedEndOfHexEscape, i_);
            ++i_;
            if (at_end()) return fail(Code::EofWhileParsingString, i_);
            if (peek() != 'u') return fail(Code::UnexpectedEndOfHexEscape, i_);
            ++i_;
            uint32_t lo = 0;
            if (!read_hex4(lo)) return false;
            if (lo < 0xDC00 || lo > 0xDFFF)
              return fail(Code::LoneLeadingSurrogateInHexEscape, i_ - 1);
            // Each half carries ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          if constexpr (Build) append_utf8(scratch_, cp);
          break;
        }
        default:
          // i_ has moved past the character after the backslash, so one back is the character at
          // fault.
          return fail(Code::InvalidEscape, i_ - 1);
      }
    }
  }

  std::string_view s_;
  size_t max_depth_;
  // Index of the next unread byte. It never passes s_.size(), which the subtractions in
  // parse_string_body need in order not to wrap.
  size_t i_ = 0;
  KindStack kinds_;
  // Used only when building, along with keys_ and scratch_; in a check all three stay empty.
  std::vector<Json*> containers_;
  std::vector<std::string> keys_;
  std::string scratch_;
  // Written by fail() alone and meaningful only after a parsing step returned false.
  JsonParseError err_;
};

}  // namespace

Result<Json, JsonParseError> parse_json(std::string_view text, size_t max_depth) {
  return Reader<true>(text, max_depth).run();
}

Result<void, JsonParseError> validate_json(std::string_view text) {
  // The 0 is no limit in force: the depth test is made only when building.
  return Reader<false>(text, 0).check();
}

// Returns whether the portable scan was in use before, so passing the result back restores the
// earlier state. Without AVX2 the flag stays false whatever is asked, and the answer is true.
bool TEST_json_portable_runs(bool on) { return !g_wide_runs.exchange(!on && avx2_usable()); }

}  // namespace ruzorira
