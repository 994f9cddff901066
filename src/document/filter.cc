/*
 * Turns a JSON filter document into a tree of condition nodes, then tests payloads against that
 * tree or describes it. Filter::from_json checks the nesting depth and builds the nodes
 * recursively; matches walks them for one payload, and each node reads one top-level payload
 * member or combines its children. Time bounds are parsed once, while the tree is built, by the
 * same RFC 3339 reader that later parses the payload's text. Long value lists can be tested
 * through a hash index instead of a scan, with the same answer, and a per-thread counter records
 * how many values were compared. The tree also yields a bit mask that a matching payload must
 * carry, and a readable text for query plans.
 */
#include "document/filter.h"

#include <algorithm>
#include <cstring>

#include <absl/hash/hash.h>

#include "document/payload.h"

namespace ruzorira {

// ---------------------------------------------------------------- RFC 3339

namespace {

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // The year is taken to start in March, so January and February belong to the year before and a
  // leap day is the last day of its year. For 1970-01-01 this gives y = 1969, era 4, yoe 369, doy
  // 306 and doe 135080, and 4 * 146097 + 135080 - 719468 is 0.
  y -= m <= 2;
  // Integer division rounds toward zero, so negative years are shifted by 399 to round down.
  // January of year 0 gives y = -1, hence era -1 and yoe 399, which keeps yoe within 0..399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of the March-based year, from 0. The factor 153/5 reproduces the 31, 30, 31, 30, 31 run of
  // month lengths: March starts at 2/5 = 0 and April at 155/5 = 31. Adding -3 to the unsigned
  // month wraps around to the right value.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  // No yoe / 400 term is needed: yoe stays below 400, and the leap day of the era's last year
  // falls at that year's end, where doy already counts it.
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 Gregorian years have 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool is_leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must be 1..12, since it indexes the table; the parser checks it before calling.
unsigned days_in_month(int64_t y, unsigned m) {
  static const unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Reads exactly n decimal digits at s[i..].
bool digits(std::string_view s, size_t& i, size_t n, unsigned& out) {
  // On failure i stays where it was, but out may already hold the digits read so far, so callers
  // must not use it.
  if (i + n > s.size()) return false;
  out = 0;
  for (size_t k = 0; k < n; ++k) {
    const char c = s[i + k];
    if (c < '0' || c > '9') return false;
    out = out * 10 + static_cast<unsigned>(c - '0');
  }
  i += n;
  return true;
}

// Steps over c only if it is the next character; at the end of the text or on another character i
// is left alone.
bool expect(std::string_view s, size_t& i, char c) {
  if (i >= s.size() || s[i] != c) return false;
  ++i;
  return true;
}

}  // namespace

std::optional<int64_t> parse_rfc3339_nanos(std::string_view s) {
  // date "T" time ["." fraction] ("Z" / ("+" / "-") hh ":" mm). The separator and the
  // "Z" may be lower case, the separator a space; fraction digits beyond the ninth are
  // read and ignored; a leap second (60) counts as the next second.
  size_t i = 0;
  unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!digits(s, i, 4, year) || !expect(s, i, '-') || !digits(s, i, 2, month) ||
      !expect(s, i, '-') || !digits(s, i, 2, day))
    return std::nullopt;
  if (i >= s.size() || (s[i] != 'T' && s[i] != 't' && s[i] != ' ')) return std::nullopt;
  ++i;
  if (!digits(s, i, 2, hour) || !expect(s, i, ':') || !digits(s, i, 2, minute) ||
      !expect(s, i, ':') || !digits(s, i, 2, second))
    return std::nullopt;
  int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t n = 0;
    // Weight of the first fraction digit in nanoseconds, divided by ten after each digit used:
    // ".5" gives 5 * 100000000 and ".05" gives 5 * 10000000.
    int64_t scale = 100000000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (n < 9) {
        nanos += (s[i] - '0') * scale;
        scale /= 10;
      }
      // Digits past the ninth are counted too, so that n == 0 means exactly a point with no digit
      // after it, which is refused.
      ++n;
      ++i;
    }
    if (n == 0) return std::nullopt;
  }
  int64_t offset = 0;
  if (i >= s.size()) return std::nullopt;
  if (s[i] == 'Z' || s[i] == 'z') {
    ++i;
  } else if (s[i] == '+' || s[i] == '-') {
    const bool neg = s[i] == '-';
    ++i;
    unsigned oh = 0, om = 0;
    if (!digits(s, i, 2, oh) || !expect(s, i, ':') || !digits(s, i, 2, om)) return std::nullopt;
    if (oh > 23 || om > 59) return std::nullopt;
    // Seconds that local time is ahead of UTC. They are subtracted below, so
    // 1970-01-01T08:00:00+08:00 becomes 28800 - 28800 = 0.
    offset = (static_cast<int64_t>(oh) * 60 + om) * 60;
    if (neg) offset = -offset;
  } else {
    return std::nullopt;
  }
  // The whole text must be used up; a trailing space or a second zone makes it invalid.
  if (i != s.size()) return std::nullopt;
  // The order of the tests matters: the month is known to be in range before days_in_month indexes
  // with it. 2023-02-29 fails here, 2024-02-29 passes.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return std::nullopt;
  if (hour > 23 || minute > 59 || second > 60) return std::nullopt;
  const int64_t secs =
      days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
  // Four-digit years reach far beyond what 64-bit nanoseconds can hold (roughly the years 1677 to
  // 2262), so the product is formed in 128 bits and rejected if it doesn't fit. The fraction is
  // added forward in time before 1970 as well: 1969-12-31T23:59:59.5Z is -1000000000 + 500000000 =
  // -500000000.
  const __int128 total = static_cast<__int128>(secs) * 1000000000 + nanos;
  if (total < std::numeric_limits<int64_t>::min() || total > std::numeric_limits<int64_t>::max())
    return std::nullopt;
  return static_cast<int64_t>(total);
}

// ---------------------------------------------------------------- from_json

namespace {

using namespace filter;

const char* op_name(CompareOp op) {
  switch (op) {
    case CompareOp::Gt:
      return "Gt";
    case CompareOp::Gte:
      return "Gte";
    case CompareOp::Lt:
      return "Lt";
    case CompareOp::Lte:
      return "Lte";
  }
  return "Gt";
}

// An empty result means the operator is of another family, not that it is an error; field_operator
// then tries its next group.
std::optional<CompareOp> range_op(std::string_view op) {
  if (op == "$gt") return CompareOp::Gt;
  if (op == "$gte") return CompareOp::Gte;
  if (op == "$lt") return CompareOp::Lt;
  if (op == "$lte") return CompareOp::Lte;
  return std::nullopt;
}

// Time operators reuse the comparison codes with later meaning greater, so "$after" is Gt and
// "$beforeEq" is Lte.
std::optional<CompareOp> time_op(std::string_view op) {
  if (op == "$after") return CompareOp::Gt;
  if (op == "$afterEq") return CompareOp::Gte;
  if (op == "$before") return CompareOp::Lt;
  if (op == "$beforeEq") return CompareOp::Lte;
  return std::nullopt;
}

using FilterResult = Result<Filter, std::string>;

std::vector<Json> copy_elements(const Json& array) {
  return std::vector<Json>(array.begin(), array.end());
}

// Builds the node for one operator on one field. Operand types are checked here, so matches can
// rely on them; a wrong type or an unknown operator returns a message instead of a node.
FilterResult field_operator(const std::string& field, const std::string& op, const Json& operand) {
  if (op == "$eq") return Filter(Eq{field, operand});
  if (op == "$ne") return Filter(Ne{field, operand});
  if (auto cmp = range_op(op)) {
    // The operand's type fixes the kind of comparison for good: a number bound will match only
    // numbers and a string bound only strings.
    if (operand.is_number())
      return Filter(Range{field, *cmp, ComparableValue(json_number_as_f64(operand))});
    if (operand.is_string())
      return Filter(Range{field, *cmp, ComparableValue(operand.get<std::string>())});
    return unexpected(op + " 需要数字或字符串");
  }
  if (op == "$in" || op == "$nin" || op == "$all") {
    if (!operand.is_array()) return unexpected(op + " 需要数组");
    if (op == "$in") return Filter(In{field, copy_elements(operand)});
    if (op == "$nin") return Filter(Nin{field, copy_elements(operand)});
    return Filter(All{field, copy_elements(operand)});
  }
  if (op == "$exists") {
    if (!operand.is_boolean()) return unexpected(std::string("$exists 需要布尔值"));
    return Filter(Exists{field, operand.get<bool>()});
  }
  if (op == "$size") {
    // A non-negative integer written without fraction or exponent.
    if (operand.is_number_unsigned()) return Filter(Size{field, operand.get<uint64_t>()});
    if (operand.is_number_integer() && operand.get<int64_t>() >= 0)
      return Filter(Size{field, static_cast<uint64_t>(operand.get<int64_t>())});
    return unexpected(std::string("$size 需要正整数"));
  }
  if (op == "$type" || op == "$startsWith" || op == "$contains") {
    if (!operand.is_string()) return unexpected(op + " 需要字符串");
    std::string s = operand.get<std::string>();
    // The type name isn't checked against the known ones; a name that json_type_name never returns
    // gives a condition that matches nothing.
    if (op == "$type") return Filter(TypeMatch{field, std::move(s)});
    if (op == "$startsWith") return Filter(StartsWith{field, std::move(s)});
    return Filter(Contains{field, std::move(s)});
  }
  if (auto cmp = time_op(op)) {
    if (!operand.is_string()) return unexpected(op + " 需要 RFC3339 字符串");
    const auto& text = operand.get_ref<const std::string&>();
    // Parsing the bound here reports a bad time when the filter is built and leaves only the
    // payload's text to parse for each match.
    auto instant = parse_rfc3339_nanos(text);
    if (!instant) return unexpected(op + " 包含无效 RFC3339 时间: " + text);
    return Filter(TimeRange{field, *cmp, *instant});
  }
  return unexpected("未知操作符: " + op);
}

// Collects one condition per operator or plain field and joins them with And. {"age": {"$gte": 18,
// "$lt": 65}} gives And of two Range nodes, while {"age": 18} gives a bare Eq. It calls itself for
// the elements of $and and $or, so the caller must have bounded the depth, and the first error
// ends the whole build.
FilterResult from_json_impl(const Json& value) {
  if (!value.is_object()) return unexpected(std::string("过滤条件必须是 JSON 对象"));
  std::vector<Filter> conds;
  for (auto it = value.begin(); it != value.end(); ++it) {
    const std::string& key = it.key();
    const Json& v = it.value();
    if (key == "$and" || key == "$or") {
      // The array may be empty: And without children matches every payload, Or without children
      // matches none.
      if (!v.is_array()) return unexpected(key + " 必须是数组");
      std::vector<Filter> children;
      children.reserve(v.size());
      for (const auto& e : v) {
        auto child = from_json_impl(e);
        if (!child.ok()) return child;
        children.push_back(std::move(child).value());
      }
      if (key == "$and") {
        conds.emplace_back(And{std::move(children)});
      } else {
        conds.emplace_back(Or{std::move(children)});
      }
      continue;
    }
    // A value that isn't an object is short for $eq, arrays and null included. An object is always
    // read as a set of operators, so equality with an object has to be written with $eq.
    if (!v.is_object()) {
      conds.emplace_back(Eq{key, v});
      continue;
    }
    for (auto op = v.begin(); op != v.end(); ++op) {
      auto c = field_operator(key, op.key(), op.value());
      if (!c.ok()) return c;
      conds.push_back(std::move(c).value());
    }
  }
  // Reached with nothing collected for {} and for a field whose operator object is empty, such as
  // {"a": {}}. It applies to the elements of $and and $or as well.
  if (conds.empty()) return unexpected(std::string("过滤条件不能为空"));
  // A single condition is returned without an And around it, which saves a level in the tree and
  // in the plan text.
  if (conds.size() == 1) return std::move(conds.front());
  return Filter(And{std::move(conds)});
}

}  // namespace

Result<Filter, std::string> Filter::from_json(const Json& value) {
  if (!value.is_object()) return unexpected(std::string("过滤条件必须是 JSON 对象"));
  // Evaluation and destruction walk the tree recursively; the reader never produces
  // deeper values, but a caller building the value itself could.
  if (json_depth(value) > kJsonMaxDepth)
    return unexpected(std::string("过滤条件嵌套过深 (Filter nested too deeply)"));
  return from_json_impl(value);
}

// ---------------------------------------------------------------- matches

namespace {

// Looks the field up as one literal key, so "a.b" is a key containing a dot and not a path. The
// pointer refers into the payload and lasts only as long as that stays unchanged. A member holding
// null gives a non-null pointer, which sets it apart from an absent one.
const Json* member(const Json& payload, const std::string& field) {
  if (!payload.is_object()) return nullptr;
  auto it = payload.find(field);
  return it == payload.end() ? nullptr : &*it;
}

// With doubles, a NaN on either side makes all four comparisons false. Strings compare byte by
// byte, so "10" sorts before "9".
template <class A>
bool compare(const A& a, CompareOp op, const A& b) {
  switch (op) {
    case CompareOp::Gt:
      return a > b;
    case CompareOp::Gte:
      return a >= b;
    case CompareOp::Lt:
      return a < b;
    case CompareOp::Lte:
      return a <= b;
  }
  return false;
}

// An absent member or one that isn't a number fails every comparison.
bool number_compare(const Json* m, CompareOp op, double bound) {
  return m && m->is_number() && compare(json_number_as_f64(*m), op, bound);
}

// Values an $in / $nin / $all test compared on this thread (its cost), added once a
// value looked for: in the module each use of a thread-local is a call.
thread_local uint64_t tl_values_compared = 0;

bool any_equal(const Json& v, const std::vector<Json>& values) {
  size_t i = 0;
  while (i < values.size() && !json_equal(v, values[i])) ++i;
  // A hit at index i has cost i + 1 comparisons and a miss has cost values.size(). The minimum
  // covers the miss, where i + 1 would be one too many, and the empty list, which costs 0.
  tl_values_compared += std::min(i + 1, values.size());
  return i < values.size();
}

// A scalar's lookup key: values json_equal calls equal get the same key (integers by
// their 64 bits, other numbers by their f64 with -0.0 as 0.0, strings by their bytes).
uint64_t scalar_key(const Json& v) {
  // The kind keeps types apart whose bits coincide, such as false and the integer 0. Equal keys
  // don't prove equality: signed -1 and the largest unsigned integer have the same 64 bits, so a
  // lookup must still confirm with json_equal.
  uint64_t kind = 0, bits = 0;
  switch (v.type()) {
    case Json::value_t::null:
      kind = 1;
      break;
    case Json::value_t::boolean:
      kind = 2, bits = v.get<bool>();
      break;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      kind = 3, bits = v.get<uint64_t>();
      break;
    case Json::value_t::number_float: {
      double d = v.get<double>();
      // Not a no-op: -0.0 compares equal to 0.0 but has its sign bit set, and without this the two
      // would get different keys. Any change to what json_equal treats as equal has to be mirrored
      // in these keys.
      if (d == 0.0) d = 0.0;
      kind = 4;
      std::memcpy(&bits, &d, sizeof bits);
      break;
    }
    case Json::value_t::string:
      kind = 5, bits = absl::HashOf(v.get_ref<const std::string&>());
      break;
    default:
      kind = 6;
      break;
  }
  // Abseil's hash may differ from one run of the process to the next, so keys are for use in
  // memory and must not be stored.
  return absl::HashOf(kind, bits);
}

// Any value's lookup key: values json_equal calls equal get the same key. An array or
// object folds in its kind, size and (objects) keys, then its members in order, by an
// explicit stack.
uint64_t value_key(const Json& v) {
  if (!v.is_structured()) return scalar_key(v);
  uint64_t h = 0;
  // The stack holds pointers into v, so nothing is copied, and nesting depth costs heap space
  // rather than call stack.
  std::vector<const Json*> stack{&v};
  while (!stack.empty()) {
    const Json* x = stack.back();
    stack.pop_back();
    if (!x->is_structured()) {
      h = absl::HashOf(h, scalar_key(*x));
      continue;
    }
    // The size separates values with the same scalars in different shapes: [[1], 2] folds in sizes
    // 2, 1 and [[1, 2]] folds in sizes 1, 2.
    h = absl::HashOf(h, x->is_array() ? uint64_t{7} : uint64_t{8}, uint64_t{x->size()});
    if (x->is_object())
      for (auto it = x->begin(); it != x->end(); ++it) h = absl::HashOf(h, it.key());
    // Members are pushed last to first so that they are popped first to last, each with its whole
    // subtree before the next.
    for (auto it = x->rbegin(); it != x->rend(); ++it) stack.push_back(&*it);
  }
  return h;
}

}  // namespace

namespace filter {

// Maps each key to the positions of the values that have it, duplicates included. Positions are
// 32-bit, so the caller must keep the list within UINT32_MAX elements.
ValueLookup::ValueLookup(const std::vector<Json>& values) {
  by_key_.reserve(values.size());
  for (size_t i = 0; i < values.size(); ++i)
    by_key_[value_key(values[i])].push_back(static_cast<uint32_t>(i));
}

// The list passed must have the same content and order as the one indexed, because only positions
// were kept. A key that isn't present settles the answer without a comparison; otherwise
// json_equal decides among the candidates, which may be there only through a hash collision.
bool ValueLookup::contains(const Json& v, const std::vector<Json>& values) const {
  const auto it = by_key_.find(value_key(v));
  if (it == by_key_.end()) return false;
  const std::vector<uint32_t>* candidates = &it->second;
  size_t k = 0;
  while (k < candidates->size() && !json_equal(v, values[(*candidates)[k]])) ++k;
  tl_values_compared += std::min(k + 1, candidates->size());
  return k < candidates->size();
}

uint64_t TEST_values_compared() { return tl_values_compared; }

}  // namespace filter

// Indexes the list of an In or Nin node and does nothing for other nodes, children of And and Or
// included. Short lists are left to the scan, and lists too long for 32-bit positions are too.
// Once lookup_ is set, the node's values must not change, or the positions would point at the
// wrong elements.
void Filter::index_values() {
  const std::vector<Json>* values = nullptr;
  if (const auto* in = std::get_if<filter::In>(&node_)) values = &in->values;
  if (const auto* nin = std::get_if<filter::Nin>(&node_)) values = &nin->values;
  if (values == nullptr || values->size() < filter::ValueLookup::kMinValues ||
      values->size() > UINT32_MAX)
    return;
  lookup_ = std::make_shared<const filter::ValueLookup>(*values);
}

// Both routes end in json_equal, so the index changes the cost and not the answer.
bool Filter::in_values(const Json& v, const std::vector<Json>& values) const {
  return lookup_ ? lookup_->contains(v, values) : any_equal(v, values);
}

namespace {

// Merges the lambdas into one visitor for std::visit. A node type without a suitable lambda fails
// to compile, so a new node needs a case both in matches and in append_plan_text.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace

bool Filter::matches(const Json& p) const {
  return std::visit(
      Overload{
          [&](const Eq& f) {
            const Json* m = member(p, f.field);
            return m && json_equal(*m, f.value);
          },
          [&](const Ne& f) {
            const Json* m = member(p, f.field);
            // An absent field counts as not equal, so Ne is the exact negation of Eq; Nin below
            // mirrors In in the same way.
            return !m || !json_equal(*m, f.value);
          },
          [&](const Gt& f) { return number_compare(member(p, f.field), CompareOp::Gt, f.bound); },
          [&](const Gte& f) { return number_compare(member(p, f.field), CompareOp::Gte, f.bound); },
          [&](const Lt& f) { return number_compare(member(p, f.field), CompareOp::Lt, f.bound); },
          [&](const Lte& f) { return number_compare(member(p, f.field), CompareOp::Lte, f.bound); },
          [&](const Range& f) {
            const Json* m = member(p, f.field);
            if (!m) return false;
            // A number bound is handled entirely here. Past this line the bound is a string, and
            // so must the member be.
            if (const double* b = std::get_if<double>(&f.bound)) return number_compare(m, f.op, *b);
            if (!m->is_string()) return false;
            return compare(m->get_ref<const std::string&>(), f.op, std::get<std::string>(f.bound));
          },
          [&](const TimeRange& f) {
            const Json* m = member(p, f.field);
            if (!m || !m->is_string()) return false;
            // The payload's text is parsed on each test. Text that isn't a valid time matches
            // neither $before nor $after.
            auto t = parse_rfc3339_nanos(m->get_ref<const std::string&>());
            return t && compare(*t, f.op, f.instant);
          },
          [&](const In& f) {
            const Json* m = member(p, f.field);
            return m && in_values(*m, f.values);
          },
          [&](const And& f) {
            // Children are tested in order and the first failure ends the walk, so a cheap or
            // selective condition placed first saves work.
            for (const auto& c : f.children)
              if (!c.matches(p)) return false;
            return true;
          },
          [&](const Or& f) {
            for (const auto& c : f.children)
              if (c.matches(p)) return true;
            return false;
          },
          [&](const Exists& f) { return (member(p, f.field) != nullptr) == f.present; },
          [&](const Nin& f) {
            const Json* m = member(p, f.field);
            return !m || !in_values(*m, f.values);
          },
          [&](const Size& f) {
            const Json* m = member(p, f.field);
            return m && m->is_array() && m->size() == f.size;
          },
          [&](const All& f) {
            const Json* m = member(p, f.field);
            // The member must be an array even if the wanted list is empty; with an empty list
            // every array then matches.
            if (!m || !m->is_array()) return false;
            const auto& elems = m->get_ref<const Json::array_t&>();
            // A long list against a long array: hash the array once instead of scanning
            // it for every value (both can hold millions of values).
            if (f.values.size() >= filter::ValueLookup::kMinValues &&
                elems.size() >= filter::ValueLookup::kMinValues && elems.size() <= UINT32_MAX) {
              // The roles are swapped compared with In: here the payload's array is indexed and
              // the filter's values are looked up in it. The index lives for this one call, since
              // each payload has its own array. With m wanted values and n elements this takes
              // about m + n steps instead of up to m * n.
              const filter::ValueLookup lookup(elems);
              for (const auto& want : f.values)
                if (!lookup.contains(want, elems)) return false;
              return true;
            }
            for (const auto& want : f.values)
              if (!any_equal(want, elems)) return false;
            return true;
          },
          [&](const TypeMatch& f) {
            const Json* m = member(p, f.field);
            return m && f.type_name == json_type_name(*m);
          },
          [&](const StartsWith& f) {
            const Json* m = member(p, f.field);
            return m && m->is_string() &&
                   std::string_view(m->get_ref<const std::string&>()).starts_with(f.prefix);
          },
          [&](const Contains& f) {
            const Json* m = member(p, f.field);
            return m && m->is_string() &&
                   m->get_ref<const std::string&>().find(f.needle) != std::string::npos;
          },
      },
      node_);
}

// ---------------------------------------------------------------- must-have mask

uint64_t Filter::extract_must_have_mask() const {
  // Each bit returned must be one that every matching payload carries, so any doubtful case
  // returns 0, which demands nothing. Eq on "city" with "Paris" asks for the bit of the leaf
  // "city:Paris". The text drops the type, so true and "true" share a leaf; the mask can rule a
  // payload out, but matches must confirm it. This leaf format has to agree with the one used for
  // payloads.
  if (const auto* eq = std::get_if<Eq>(&node_)) {
    const Json& v = eq->value;
    std::string leaf = eq->field;
    leaf.push_back(':');
    if (v.is_string()) {
      leaf += v.get_ref<const std::string&>();
    } else if (v.is_number()) {
      // 0.0 equals -0.0 but their texts differ: either may be the payload's leaf.
      if (v.is_number_float() && v.get<double>() == 0.0) return 0;
      append_json_number(leaf, v);
    } else if (v.is_boolean()) {
      leaf += v.get<bool>() ? "true" : "false";
    } else {
      return 0;  // null, arrays and objects leave no leaf of their own
    }
    return leaf_bit(leaf);
  }
  if (const auto* a = std::get_if<And>(&node_)) {
    uint64_t m = 0;
    // All children must hold, so their demands add up, and a child that gives 0 weakens nothing.
    for (const auto& c : a->children) m |= c.extract_must_have_mask();
    return m;
  }
  // Or lands here too: a payload may match through either branch, so no single branch's bits can
  // be demanded. The negative conditions and the ranges name no exact leaf.
  return 0;
}

// ---------------------------------------------------------------- plan text

namespace {

// Writes s in double quotes with control characters escaped, so that the plan text stays on one
// line. Other bytes, multi-byte UTF-8 included, are copied unchanged.
void append_quoted(std::string& out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        // Continues the for loop, skipping the general handling after the switch.
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case 0:
        out += "\\0";
        continue;
      default:
        break;
    }
    uint32_t cp = c;
    bool control = c < 0x20 || c == 0x7F;
    // C1 controls (U+0080..U+009F) arrive as C2 80..C2 9F.
    if (c == 0xC2 && i + 1 < s.size()) {
      const unsigned char n = static_cast<unsigned char>(s[i + 1]);
      if (n >= 0x80 && n <= 0x9F) {
        cp = n;
        control = true;
        ++i;
      }
    }
    if (control) {
      out += "\\u{";
      if (cp >= 16) out.push_back(kHex[cp >> 4]);
      out.push_back(kHex[cp & 15]);
      out.push_back('}');
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
}

// Writes a value with its type spelled out, so that 1 and "1" differ in a plan: [1, "a"] becomes
// Array [Number(1), String("a")]. It recurses once per nesting level, relying on the depth limit
// in from_json.
void append_json_debug(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::boolean:
      out += v.get<bool>() ? "Bool(true)" : "Bool(false)";
      return;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      out += "Number(";
      append_json_number(out, v);
      out.push_back(')');
      return;
    case Json::value_t::string:
      out += "String(";
      append_quoted(out, v.get_ref<const std::string&>());
      out.push_back(')');
      return;
    case Json::value_t::array: {
      out += "Array [";
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ", ";
        first = false;
        append_json_debug(out, e);
      }
      out.push_back(']');
      return;
    }
    case Json::value_t::object: {
      out += "Object {";
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ", ";
        first = false;
        append_quoted(out, it.key());
        out += ": ";
        append_json_debug(out, it.value());
      }
      out.push_back('}');
      return;
    }
    default:
      out += "Null";
      return;
  }
}

void append_values(std::string& out, const std::vector<Json>& values) {
  out.push_back('[');
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out += ", ";
    append_json_debug(out, values[i]);
  }
  out.push_back(']');
}

// Recurses through append_plan_text, so nested And and Or nodes print in full and in the order in
// which they are tested.
void append_children(std::string& out, const std::vector<Filter>& children) {
  out.push_back('[');
  for (size_t i = 0; i < children.size(); ++i) {
    if (i) out += ", ";
    children[i].append_plan_text(out);
  }
  out.push_back(']');
}

// Leaves the parenthesis open for the caller to add the operands; append_plan_text closes it after
// its visit.
void open(std::string& out, const char* name, const std::string& field) {
  out += name;
  out.push_back('(');
  append_quoted(out, field);
  out += ", ";
}

}  // namespace

// Each case writes its name, an opening parenthesis and the operands, and leaves out the last
// parenthesis. A $gt filter on "name" with bound "m" gives Range("name", Gt, String("m")).
void Filter::append_plan_text(std::string& out) const {
  std::visit(
      Overload{
          [&](const Eq& f) { open(out, "Eq", f.field), append_json_debug(out, f.value); },
          [&](const Ne& f) { open(out, "Ne", f.field), append_json_debug(out, f.value); },
          [&](const Gt& f) {
            open(out, "Gt", f.field), append_f64(out, f.bound, FloatStyle::Debug);
          },
          [&](const Gte& f) {
            open(out, "Gte", f.field), append_f64(out, f.bound, FloatStyle::Debug);
          },
          [&](const Lt& f) {
            open(out, "Lt", f.field), append_f64(out, f.bound, FloatStyle::Debug);
          },
          [&](const Lte& f) {
            open(out, "Lte", f.field), append_f64(out, f.bound, FloatStyle::Debug);
          },
          [&](const Range& f) {
            open(out, "Range", f.field);
            out += op_name(f.op);
            if (const double* b = std::get_if<double>(&f.bound)) {
              out += ", Number(";
              append_f64(out, *b, FloatStyle::Debug);
            } else {
              out += ", String(";
              append_quoted(out, std::get<std::string>(f.bound));
            }
            // Closes only the inner Number( or String(; the one opened for Range is closed at the
            // end of the function.
            out.push_back(')');
          },
          [&](const TimeRange& f) {
            open(out, "TimeRange", f.field);
            out += op_name(f.op);
            out += ", ";
            // The instant prints as nanoseconds since 1970, not as the text it was given in:
            // 1970-01-01T00:00:01Z shows as 1000000000.
            out += std::to_string(f.instant);
          },
          [&](const In& f) { open(out, "In", f.field), append_values(out, f.values); },
          [&](const And& f) { out += "And(", append_children(out, f.children); },
          [&](const Or& f) { out += "Or(", append_children(out, f.children); },
          [&](const Exists& f) {
            open(out, "Exists", f.field), out += f.present ? "true" : "false";
          },
          [&](const Nin& f) { open(out, "Nin", f.field), append_values(out, f.values); },
          [&](const Size& f) { open(out, "Size", f.field), out += std::to_string(f.size); },
          [&](const All& f) { open(out, "All", f.field), append_values(out, f.values); },
          [&](const TypeMatch& f) {
            open(out, "TypeMatch", f.field), append_quoted(out, f.type_name);
          },
          [&](const StartsWith& f) {
            open(out, "StartsWith", f.field), append_quoted(out, f.prefix);
          },
          [&](const Contains& f) { open(out, "Contains", f.field), append_quoted(out, f.needle); },
      },
      node_);
  // Closes the node for every case, And and Or included, so a new case must open exactly one
  // parenthesis and not close it.
  out.push_back(')');
}

std::string Filter::plan_text() const {
  std::string s;
  append_plan_text(s);
  return s;
}

}  // namespace ruzorira
