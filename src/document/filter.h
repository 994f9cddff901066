#pragma once
// The payload filter: a tree built from a JSON object in a small operator language,
// evaluated against a node's parsed payload, with a must-have mask of fast-label bits
// that every matching payload carries.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "base/json.h"
#include "base/result.h"

namespace ruzorira {

enum class CompareOp : uint8_t { Gt = 0, Gte = 1, Lt = 2, Lte = 3 };

// The bound of a Range: a number or a string.
using ComparableValue = std::variant<double, std::string>;

class Filter;

namespace filter {
struct Eq {
  std::string field;
  Json value;
};
struct Ne {
  std::string field;
  Json value;
};
struct Gt {
  std::string field;
  double bound;
};
struct Gte {
  std::string field;
  double bound;
};
struct Lt {
  std::string field;
  double bound;
};
struct Lte {
  std::string field;
  double bound;
};
struct Range {
  std::string field;
  CompareOp op;
  ComparableValue bound;
};
// instant: nanoseconds since 1970-01-01T00:00:00Z.
struct TimeRange {
  std::string field;
  CompareOp op;
  int64_t instant;
};
struct In {
  std::string field;
  std::vector<Json> values;
};
struct And {
  std::vector<Filter> children;
};
struct Or {
  std::vector<Filter> children;
};
struct Exists {
  std::string field;
  bool present;
};
struct Nin {
  std::string field;
  std::vector<Json> values;
};
struct Size {
  std::string field;
  uint64_t size;
};
struct All {
  std::string field;
  std::vector<Json> values;
};
struct TypeMatch {
  std::string field;
  std::string type_name;
};
struct StartsWith {
  std::string field;
  std::string prefix;
};
struct Contains {
  std::string field;
  std::string needle;
};
}  // namespace filter

namespace filter {
// The values of a long $in / $nin list (or of a long array that $all searches) by a
// hash that values equal under json_equal share, arrays and objects included, so that
// a test costs one lookup instead of a scan of the list.
class ValueLookup {
 public:
  explicit ValueLookup(const std::vector<Json>& values);
  // Whether v is json_equal to one of values (the list it was built from).
  bool contains(const Json& v, const std::vector<Json>& values) const;
  // Lists at least this long get a lookup.
  static constexpr size_t kMinValues = 16;

 private:
  absl::flat_hash_map<uint64_t, std::vector<uint32_t>> by_key_;  // key -> positions
};
// Values the $in / $nin / $all tests have compared on this thread so far.
uint64_t TEST_values_compared();
}  // namespace filter

class Filter {
 public:
  // Alternatives in their fixed order.
  using Node = std::variant<filter::Eq, filter::Ne, filter::Gt, filter::Gte, filter::Lt,
                            filter::Lte, filter::Range, filter::TimeRange, filter::In, filter::And,
                            filter::Or, filter::Exists, filter::Nin, filter::Size, filter::All,
                            filter::TypeMatch, filter::StartsWith, filter::Contains>;

  template <class V, class = std::enable_if_t<!std::is_same_v<std::decay_t<V>, Filter> &&
                                              std::is_constructible_v<Node, V&&>>>
  Filter(V&& v) : node_(std::forward<V>(v)) {
    index_values();
  }

  // Translates the JSON form; the error is the message to show the user as it stands.
  static Result<Filter, std::string> from_json(const Json& value);

  // Whether the payload passes. Pure; never fails.
  bool matches(const Json& payload) const;

  // The fast-label bits every payload that matches carries (0 when nothing is known).
  uint64_t extract_must_have_mask() const;

  // The one-line plan text, e.g. Range("age", Gte, Number(18.0)).
  std::string plan_text() const;
  void append_plan_text(std::string& out) const;

  Filter clone() const { return *this; }

  const Node& node() const { return node_; }

 private:
  void index_values();
  bool in_values(const Json& v, const std::vector<Json>& values) const;

  Node node_;
  // For an In or Nin with a long list; shared by copies (it never changes).
  std::shared_ptr<const filter::ValueLookup> lookup_;
};

// An RFC 3339 date-time with its offset, as nanoseconds since 1970-01-01T00:00:00Z;
// nothing when the text is not one or the instant does not fit in i64.
std::optional<int64_t> parse_rfc3339_nanos(std::string_view text);

}  // namespace ruzorira
