#pragma once
// The JSON layer every module uses. The value type is nlohmann::json (objects keep
// their members ordered by key bytes; unsigned, signed and float numbers stay apart),
// but its operator== (1 == 1.0) and dump() (1e+16) do not follow our rules, so
// equality, writing and reading go through the functions below.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace ruzorira {

using Json = nlohmann::json;

// Readers refuse a 128th array or object nested in one another.
inline constexpr size_t kJsonMaxDepth = 127;

// A reader failure: the description and the 1-based line and byte column where it was
// found (column 0 when the input ended before any byte of the line).
struct JsonParseError {
  enum class Code : uint8_t {
    EofWhileParsingList,
    EofWhileParsingObject,
    EofWhileParsingString,
    EofWhileParsingValue,
    ExpectedColon,
    ExpectedListCommaOrEnd,
    ExpectedObjectCommaOrEnd,
    ExpectedSomeIdent,
    ExpectedSomeValue,
    InvalidEscape,
    InvalidNumber,
    NumberOutOfRange,
    InvalidUnicodeCodePoint,
    ControlCharacterWhileParsingString,
    KeyMustBeAString,
    LoneLeadingSurrogateInHexEscape,
    TrailingComma,
    TrailingCharacters,
    UnexpectedEndOfHexEscape,
    RecursionLimitExceeded,
  };
  Code code = Code::ExpectedSomeValue;
  uint64_t line = 0;
  uint64_t column = 0;

  // "<what> at line L column C", e.g. "expected value at line 1 column 1".
  std::string message() const;
  bool operator==(const JsonParseError&) const = default;
};

// Reads exactly one JSON value, optionally surrounded by space, tab, line feed and
// carriage return. Strings must be valid UTF-8; a number too large for f64 fails.
// Integers become unsigned (or signed when negative) when they fit, floats otherwise.
// Iterative: the depth limit is the only bound on nesting.
Result<Json, JsonParseError> parse_json(std::string_view text, size_t max_depth = kJsonMaxDepth);

// The same acceptance as parse_json without a depth limit, building nothing.
Result<void, JsonParseError> validate_json(std::string_view text);

// Both readers scan string runs 32 bytes at a time where the processor has AVX2; with
// true they keep to the portable scan (tests compare the two). Returns the old value.
bool TEST_json_portable_runs(bool on);

// Compact text: no whitespace, members in key order, JSON escapes in strings, numbers
// as format_json_number writes them, non-finite floats as null. Returns nothing when a
// string or key is not valid UTF-8.
std::optional<std::string> to_compact_json(const Json& v);
bool append_compact_json(std::string& out, const Json& v);

// Kind-strict equality: integers equal integers of the same value (whatever the C++
// storage type), floats equal floats by f64 ==, and 1 never equals 1.0.
bool json_equal(const Json& a, const Json& b);

// Replaces every NaN or infinite float in v by null, which is what the writer writes
// for them, so that a kept value and its text agree. Iterative.
void replace_non_finite_with_null(Json& v);

// Arrays and objects nested in one another at the deepest point (a scalar is 0).
size_t json_depth(const Json& v);

// "null", "boolean", "number", "string", "array" or "object".
const char* json_type_name(const Json& v);

// A number as f64: integers to the nearest f64, floats as they are. 0 for non-numbers.
double json_number_as_f64(const Json& v);

// The one number formatter of the system. Both styles give the shortest text that
// reads back to the same value, with ".0" after integral values and exponents written
// without "+" or zero padding ("1e16", "1.5e-7").
enum class FloatStyle : uint8_t {
  // Payload text: exponent form when the decimal point would sit more than 16 digits
  // to the right or more than 5 to the left of the first digit (1e16 -> "1e16",
  // 1e15 -> "1000000000000000.0", 0.00001 -> "0.00001", 0.000001 -> "1e-6").
  Json,
  // Plan and debug text: exponent form when the magnitude is 1e16 or more, or not
  // zero and below 1e-4 (0.0001 -> "0.0001", 0.00001 -> "1e-5"); NaN and inf by name.
  Debug,
};
std::string format_f64(double v, FloatStyle style);
void append_f64(std::string& out, double v, FloatStyle style);
std::string format_f32(float v, FloatStyle style);
// A JSON number as the compact writer writes it (integers in decimal).
void append_json_number(std::string& out, const Json& number);
std::string format_json_number(const Json& number);

// Appends s as a JSON string literal with the writer's escapes.
void append_json_string(std::string& out, std::string_view s);

}  // namespace ruzorira
