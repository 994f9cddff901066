// Document filters and JSON literals.
#include <cmath>

#include "query/parser.h"
#include "query/parser_internal.h"

namespace ruzorira {

// Builds Filter trees and JSON values from the "{...}" and "[...]" literals of a query.
// parse_doc_filter loops over its open braces and gives each field entry to parse_field_condition,
// which makes an Eq from a plain value or sends each $operator to parse_filter_op_value. Operands
// come from parse_json_value, which passes "[" on to parse_json_array_value. Braces and arrays
// raise the same depth_, and guards reset it on the way out, so a failed parse leaves it as it was
// found.
ParseResult<Filter> OqlParser::parse_doc_filter() {
  // Filters nested through $and/$or are kept in a vector rather than on the call
  // stack; each open "{" is one level of the shared depth.
  struct Restore {
    size_t& depth;
    size_t value;
    // An error return leaves levels still counted; this sets the counter back to its value on
    // entry. On success the closing braces have already done so.
    ~Restore() { depth = value; }
  } restore{depth_, depth_};
  struct Open {
    // Conditions read directly inside this brace; they are joined with AND when it closes.
    std::vector<Filter> conditions;
    bool in_logical = false;  // inside the "[...]" of a $and or $or condition
    // Meaningful only while in_logical is set.
    bool is_and = false;
    // Finished filters of the $and or $or list being read.
    std::vector<Filter> members;
  };
  std::vector<Open> open;
  auto open_filter = [&]() -> ParseResult<void> {
    // Tested before the level is counted, so 128 open levels pass and the next one fails.
    if (depth_ + 1 > kMaxParseDepth)
      return parse_error("Parser recursion depth exceeded (doc filter nesting too deep)");
    ++depth_;
    RZ_TRY(expect(OqlTokenKind::LBrace));
    open.emplace_back();
    return {};
  };
  RZ_TRY(open_filter());
  for (;;) {
    // Fetched again on every pass because open_filter() may reallocate the vector and leave an
    // older reference dangling.
    Open& f = open.back();
    if (f.in_logical) {
      if (!at(OqlTokenKind::RBracket)) {
        RZ_TRY(open_filter());  // a member filter
        continue;
      }
      advance();
      if (f.is_and) {
        f.conditions.emplace_back(filter::And{std::move(f.members)});
      } else {
        f.conditions.emplace_back(filter::Or{std::move(f.members)});
      }
      // A moved-from vector has unspecified contents; clearing it lets a second $and or $or in the
      // same brace start empty.
      f.members.clear();
      f.in_logical = false;
    } else if (at(OqlTokenKind::RBrace)) {
      advance();
      // Moved out first, since pop_back() destroys the Open that f refers to.
      std::vector<Filter> conditions = std::move(f.conditions);
      open.pop_back();
      --depth_;
      // "{a: {}}" ends here as well as "{}", because an empty operator object adds no condition.
      if (conditions.empty()) return parse_error("文档过滤不能为空");
      // A single condition is returned bare: "{a: 1}" gives an Eq, while "{a: 1, b: 2}" gives an
      // And of two.
      Filter done = conditions.size() == 1 ? std::move(conditions.front())
                                           : Filter(filter::And{std::move(conditions)});
      if (open.empty()) return done;
      // The level below is always inside a $and or $or list, the only place where a nested brace
      // is opened.
      open.back().members.push_back(std::move(done));
    } else {
      const OqlToken& t = current();
      const bool field =
          t.is(OqlTokenKind::Ident) || t.is(OqlTokenKind::StringLit) || t.is(OqlTokenKind::Rank);
      const bool logical =
          t.is(OqlTokenKind::DollarOp) && (t.text() == "$and" || t.text() == "$or");
      if (field) {
        RZ_TRY(parse_field_condition(f.conditions));
      } else if (logical) {
        f.is_and = advance().text() == "$and";
        RZ_TRY(expect(OqlTokenKind::Colon));
        RZ_TRY(expect(OqlTokenKind::LBracket));
        f.in_logical = true;
        // Skips the comma check, so a comma directly after "[" is refused.
        continue;
      } else {
        return got("Unexpected token in doc filter: ", t);
      }
    }
    // Commas between conditions and between members are optional.
    if (at(OqlTokenKind::Comma)) advance();
  }
}

ParseResult<void> OqlParser::parse_field_condition(std::vector<Filter>& out) {
  RZ_ASSIGN_OR_RETURN(auto key, parse_field_name());
  RZ_TRY(expect(OqlTokenKind::Colon));
  // A "{" after the colon always starts operators, so a field cannot be compared with an object
  // literal. "{age: {$gte: 18, $lt: 65}}" appends two conditions, both on age.
  if (!at(OqlTokenKind::LBrace)) {
    RZ_ASSIGN_OR_RETURN(auto value, parse_json_value());
    out.emplace_back(filter::Eq{std::move(key), std::move(value)});
    return {};
  }
  // An operator object; it may be empty and then adds nothing.
  advance();
  for (;;) {
    if (at(OqlTokenKind::RBrace)) {
      advance();
      return {};
    }
    // At the end of input this is Eof, which is no operator, so an unclosed object ends in an
    // error.
    const OqlToken& op = advance();
    if (!op.is(OqlTokenKind::DollarOp)) return got("Expected $operator, got ", op);
    RZ_TRY(expect(OqlTokenKind::Colon));
    RZ_ASSIGN_OR_RETURN(auto f, parse_filter_op_value(key, op.text()));
    out.push_back(std::move(f));
    if (at(OqlTokenKind::Comma)) advance();
  }
}

namespace {

bool is_one_of(const std::string& op, std::initializer_list<const char*> names) {
  for (const char* n : names)
    if (op == n) return true;
  return false;
}

}  // namespace

// Called with the cursor just behind the colon; op includes its "$". The operator decides which
// kind of value may follow.
ParseResult<Filter> OqlParser::parse_filter_op_value(const std::string& field,
                                                     const std::string& op) {
  if (op == "$eq" || op == "$ne") {
    RZ_ASSIGN_OR_RETURN(auto value, parse_json_value());
    if (op == "$eq") return Filter(filter::Eq{field, std::move(value)});
    return Filter(filter::Ne{field, std::move(value)});
  }
  if (op == "$in" || op == "$nin" || op == "$all") {
    // A list is required, even for one value; "[]" is accepted.
    RZ_ASSIGN_OR_RETURN(auto values, parse_json_array());
    if (op == "$in") return Filter(filter::In{field, std::move(values)});
    if (op == "$nin") return Filter(filter::Nin{field, std::move(values)});
    return Filter(filter::All{field, std::move(values)});
  }
  if (op == "$size") {
    RZ_ASSIGN_OR_RETURN(auto n, parse_positive_int());
    return Filter(filter::Size{field, n});
  }
  if (op == "$exists") {
    const OqlToken& t = advance();
    if (!t.is(OqlTokenKind::BoolLit)) return got("$exists expects boolean, got ", t);
    return Filter(filter::Exists{field, t.bool_value()});
  }
  if (op == "$type" || op == "$startsWith" || op == "$contains") {
    const OqlToken& t = advance();
    if (!t.is(OqlTokenKind::StringLit)) {
      const std::string prefix = op + " expects string, got ";
      return got(prefix.c_str(), t);
    }
    if (op == "$type") return Filter(filter::TypeMatch{field, t.text()});
    if (op == "$startsWith") return Filter(filter::StartsWith{field, t.text()});
    return Filter(filter::Contains{field, t.text()});
  }
  if (is_one_of(op, {"$gt", "$gte", "$lt", "$lte", "$after", "$afterEq", "$before", "$beforeEq"})) {
    // The JSON filter reader checks these values, so both forms give the same
    // filters and messages.
    RZ_ASSIGN_OR_RETURN(auto value, parse_json_value());
    // Wraps the operand as the reader expects it: age with $gt and 18 becomes {"age": {"$gt":
    // 18}}.
    Json operand = Json::object();
    operand[op] = std::move(value);
    Json doc = Json::object();
    doc[field] = std::move(operand);
    auto f = Filter::from_json(doc);
    if (!f.ok()) return parse_error(std::move(f).error());
    return std::move(f).value();
  }
  // A $and or $or under a field name ends here too, as those are recognised only directly inside a
  // filter's brace.
  return parse_error("Unknown operator: " + op);
}

ParseResult<Json> OqlParser::parse_json_value() {
  const OqlToken& t = current();
  switch (t.kind()) {
    case OqlTokenKind::IntLit: {
      advance();
      // Stored as the JSON reader stores integers: unsigned unless negative.
      const int64_t v = t.int_value();
      if (v >= 0) return Json(static_cast<uint64_t>(v));
      return Json(v);
    }
    case OqlTokenKind::FloatLit: {
      advance();
      const double v = t.float_value();
      // JSON has no notation for infinity or NaN, so such a value becomes null.
      if (!std::isfinite(v)) return Json(nullptr);
      return Json(v);
    }
    case OqlTokenKind::StringLit:
      advance();
      return Json(t.text());
    case OqlTokenKind::BoolLit:
      advance();
      return Json(t.bool_value());
    case OqlTokenKind::Null:
      advance();
      return Json(nullptr);
    case OqlTokenKind::LBracket:
      return parse_json_array_value();
    default:
      // A "{" also lands here: object literals are not accepted as values.
      return got("Expected JSON value, got ", t);
  }
}

ParseResult<std::vector<Json>> OqlParser::parse_json_array() {
  RZ_ASSIGN_OR_RETURN(Json array, parse_json_array_value());
  // get_ref needs the value to be an array, which parse_json_array_value returns whenever it
  // succeeds. The elements are moved out, not copied.
  return std::move(array.get_ref<Json::array_t&>());
}

ParseResult<Json> OqlParser::parse_json_array_value() {
  // Nested arrays are kept in a vector rather than on the call stack. Each open "[" is
  // one level of the shared depth, and arrays alone stay within what the JSON reader
  // accepts inside a payload object.
  const size_t entry_depth = depth_;
  const size_t entry_arrays = array_depth_;
  struct Restore {
    OqlParser& p;
    size_t depth, arrays;
    ~Restore() { p.depth_ = depth, p.array_depth_ = arrays; }
  } restore{*this, entry_depth, entry_arrays};

  std::vector<Json> open;  // arrays being filled, innermost last
  auto open_array = [&]() -> ParseResult<void> {
    // depth_ already counts the filters and NOTs around this literal: with 120 levels open, the
    // shared limit leaves room for 8 nested arrays.
    if (depth_ + 1 > kMaxParseDepth || array_depth_ + 1 > kMaxJsonArrayDepth)
      return parse_error("Parser recursion depth exceeded (JSON array nesting too deep)");
    ++depth_;
    ++array_depth_;
    RZ_TRY(expect(OqlTokenKind::LBracket));
    open.push_back(Json::array());
    return {};
  };
  RZ_TRY(open_array());
  for (;;) {
    if (at(OqlTokenKind::RBracket)) {
      advance();
      Json done = std::move(open.back());
      open.pop_back();
      --depth_;
      --array_depth_;
      if (open.empty()) return done;
      // The finished array becomes one element of its parent. For "[1, [2]]" the inner [2] closes
      // first and is appended to [1].
      open.back().push_back(std::move(done));
    } else if (at(OqlTokenKind::LBracket)) {
      RZ_TRY(open_array());
      // Goes straight to the first element, so "[," is refused, while a comma after an element is
      // optional.
      continue;
    } else {
      RZ_ASSIGN_OR_RETURN(Json v, parse_json_value());  // a scalar: "[" was handled above
      open.back().push_back(std::move(v));
    }
    if (at(OqlTokenKind::Comma)) advance();
  }
}

}  // namespace ruzorira
