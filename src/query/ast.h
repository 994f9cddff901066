#pragma once
// The OQL syntax tree. Every node owns its data (nothing points into the text or the
// tokens). Trees are built once by the parser and then only read.
//
// Depth: the parser bounds every nesting (parentheses, NOT, document filters, arrays)
// at 128 levels, except AND/OR chains, whose height grows with the operand count. A
// Predicate is therefore stored flat (see below), so that destroying, copying,
// comparing, printing and evaluating it never recurse at all.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <absl/container/inlined_vector.h>

#include "base/json.h"
#include "document/filter.h"

namespace ruzorira {

enum class EdgeDirection : uint8_t { Outgoing = 0, Incoming = 1, Both = 2 };

// Names are the debug texts.
enum class OqlCompOp : uint8_t { Eq, Ne, Gt, Gte, Lt, Lte };
enum class AggFunc : uint8_t { Count, Sum, Avg, Min, Max, Collect };
const char* comp_op_name(OqlCompOp op);
const char* agg_func_name(AggFunc f);

// A literal of the text, and the runtime value of query evaluation.
class OqlLiteral {
 public:
  enum class Kind : uint8_t { Int, Float, Str, Bool, Null };

  OqlLiteral() = default;  // Null
  static OqlLiteral make_int(int64_t v) { return OqlLiteral(Kind::Int, v); }
  static OqlLiteral make_float(double v) { return OqlLiteral(Kind::Float, v); }
  static OqlLiteral make_str(std::string v) { return OqlLiteral(Kind::Str, std::move(v)); }
  static OqlLiteral make_bool(bool v) { return OqlLiteral(Kind::Bool, v); }
  static OqlLiteral null() { return OqlLiteral(); }

  Kind kind() const { return kind_; }
  int64_t int_value() const { return std::get<int64_t>(value_); }
  double float_value() const { return std::get<double>(value_); }
  const std::string& str_value() const { return std::get<std::string>(value_); }
  bool bool_value() const { return std::get<bool>(value_); }

  // Same kind and value; floats by ==.
  bool operator==(const OqlLiteral& o) const { return kind_ == o.kind_ && value_ == o.value_; }

  // Int(30), Float(2.0), Str("Bob"), Bool(true), Null.
  void append_debug_text(std::string& out) const;
  std::string debug_text() const;

 private:
  template <class V>
  OqlLiteral(Kind k, V v) : kind_(k), value_(std::move(v)) {}

  Kind kind_ = Kind::Null;
  std::variant<std::monostate, int64_t, double, std::string, bool> value_;
};

// var.field: a field of the payload of the node bound to var.
struct OqlProperty {
  std::string var;
  std::string field;
  bool operator==(const OqlProperty&) const = default;
};

// A comparison operand or an ORDER BY key.
struct OqlExpr {
  std::variant<OqlProperty, OqlLiteral> value;

  const OqlProperty* property() const { return std::get_if<OqlProperty>(&value); }
  const OqlLiteral* literal() const { return std::get_if<OqlLiteral>(&value); }
  bool operator==(const OqlExpr&) const = default;

  // Property { var: "n", field: "age" } or Literal(Int(30)).
  void append_debug_text(std::string& out) const;
  std::string debug_text() const;
};

// Whether two filters are the same tree: equal plan texts (which print every
// field, operator and value, strings quoted and numbers exactly).
bool same_filter(const Filter& a, const Filter& b);

// ---------------------------------------------------------------- predicates

enum class PredicateKind : uint8_t { Compare, DocFilter, And, Or, Not };

struct PredicateCompare {
  OqlExpr left;  // always a property as parsed
  OqlCompOp op;
  OqlExpr right;
  bool operator==(const PredicateCompare&) const = default;
};

struct PredicateDocFilter {
  std::optional<std::string> var;  // v MATCHES {...}; none for a bare {...}
  Filter filter;
  bool operator==(const PredicateDocFilter& o) const {
    return var == o.var && same_filter(filter, o.filter);
  }
};

// The WHERE condition. The nodes are kept in one vector in post-order (children before
// their parent, the root last), each with the size of its subtree, so a node's subtree
// is the range that ends at it:
//   And/Or at i: right child i-1, left child i-1-size(i-1);  Not at i: child i-1.
// Combining (And, Or, Not) appends, so left-leaning chains build in linear time.
class Predicate {
 public:
  using Index = size_t;

  static Predicate compare(OqlExpr left, OqlCompOp op, OqlExpr right);
  static Predicate doc_filter(std::optional<std::string> var, Filter filter);
  static Predicate make_and(Predicate left, Predicate right);
  static Predicate make_or(Predicate left, Predicate right);
  static Predicate make_not(Predicate child);

  size_t node_count() const { return nodes_.size(); }
  Index root() const { return nodes_.size() - 1; }
  PredicateKind kind(Index i) const { return nodes_[i].kind; }
  size_t subtree_size(Index i) const { return nodes_[i].size; }
  Index right(Index i) const { return i - 1; }
  Index left(Index i) const { return i - 1 - nodes_[i - 1].size; }
  Index child(Index i) const { return i - 1; }
  const PredicateCompare& compare_at(Index i) const {
    return std::get<PredicateCompare>(leaves_[nodes_[i].leaf]);
  }
  const PredicateDocFilter& doc_filter_at(Index i) const {
    return std::get<PredicateDocFilter>(leaves_[nodes_[i].leaf]);
  }

  // The value of the tree when every leaf (Compare or DocFilter node) has the value
  // leaf_value(index); And and Or stop at the first operand that decides. Uses an
  // explicit stack, so its depth does not depend on the tree's height.
  template <class LeafFn>
  bool evaluate(LeafFn&& leaf_value) const;

  bool operator==(const Predicate& o) const;

  // And(Compare { left: ..., op: Gte, right: ... }, Not(...)): the tree's nesting is
  // printed, but by a loop.
  void append_debug_text(std::string& out) const;
  std::string debug_text() const;

 private:
  struct Node {
    PredicateKind kind;
    size_t size;  // nodes in the subtree, this one included
    size_t leaf;  // index into leaves_ (Compare, DocFilter)
    bool operator==(const Node&) const = default;
  };
  using Leaf = std::variant<PredicateCompare, PredicateDocFilter>;

  Predicate() = default;
  static Predicate combine(PredicateKind kind, Predicate left, Predicate right);

  std::vector<Node> nodes_;
  std::vector<Leaf> leaves_;
};

template <class LeafFn>
bool Predicate::evaluate(LeafFn&& leaf_value) const {
  // Stages of an And/Or/Not frame: 0 not started, 1 left operand done (And/Or),
  // 2 operand done (Not), 3 right operand done (And/Or). `value` holds the value of the
  // operand finished last.
  struct Frame {
    Index node;
    uint8_t stage;
  };
  // Inline room for the usual depths: evaluation runs once per row or scanned node.
  absl::InlinedVector<Frame, 16> stack{{root(), 0}};
  bool value = false;
  while (!stack.empty()) {
    Frame& f = stack.back();
    const Index node = f.node;
    const PredicateKind k = kind(node);
    switch (f.stage) {
      case 0:
        if (k == PredicateKind::Compare || k == PredicateKind::DocFilter) {
          value = leaf_value(node);
          stack.pop_back();
        } else if (k == PredicateKind::Not) {
          f.stage = 2;
          stack.push_back({child(node), 0});
        } else {
          f.stage = 1;
          stack.push_back({left(node), 0});
        }
        break;
      case 1:
        // false decides an And, true an Or; otherwise the right operand decides.
        if (value == (k == PredicateKind::Or)) {
          stack.pop_back();
        } else {
          f.stage = 3;
          stack.push_back({right(node), 0});
        }
        break;
      case 2:
        value = !value;
        stack.pop_back();
        break;
      default:
        stack.pop_back();
        break;
    }
  }
  return value;
}

// ---------------------------------------------------------------- patterns

struct OqlNodePattern {
  std::optional<std::string> var;
  std::optional<Filter> filter;
  bool operator==(const OqlNodePattern& o) const;
};

struct OqlEdgePattern {
  std::vector<std::string> labels;                    // any of them; empty matches every label
  std::optional<std::pair<uint64_t, uint64_t>> hops;  // min..max; none is one hop
  EdgeDirection direction = EdgeDirection::Outgoing;
  bool operator==(const OqlEdgePattern&) const = default;
};

// A linear path: edge i joins node i and node i+1. With an edge, every node has a var.
struct OqlPattern {
  std::vector<OqlNodePattern> nodes;
  std::vector<OqlEdgePattern> edges;
  bool operator==(const OqlPattern&) const = default;
};

// ---------------------------------------------------------------- queries

struct ExpandClause {
  std::vector<std::string> labels;
  uint64_t min_depth = 0;
  uint64_t max_depth = 0;  // >= min_depth
  EdgeDirection direction = EdgeDirection::Outgoing;
  bool operator==(const ExpandClause&) const = default;
};

namespace entry {
struct Match {
  OqlPattern pattern;
  bool operator==(const Match&) const = default;
};
struct OptionalMatch {
  OqlPattern pattern;
  bool operator==(const OptionalMatch&) const = default;
};
struct Find {
  Filter filter;
  bool operator==(const Find& o) const { return same_filter(filter, o.filter); }
};
struct Search {
  std::vector<double> vector;
  std::optional<ExpandClause> expand;
  uint64_t top_k = 0;
  bool operator==(const Search&) const = default;
};
}  // namespace entry
using QueryEntry = std::variant<entry::Match, entry::OptionalMatch, entry::Find, entry::Search>;

struct RankClause {
  std::string var;
  std::vector<double> vector;
  uint64_t top_k = 0;
  bool operator==(const RankClause&) const = default;
};

namespace ret {
struct Var {
  std::string name;
  bool operator==(const Var&) const = default;
};
struct Property {
  std::string var;
  std::string field;
  bool operator==(const Property&) const = default;
};
// The argument of an aggregate is a variable or one property; aggregates do not nest.
struct Aggregate {
  AggFunc func;
  std::variant<Var, Property> arg;
  bool operator==(const Aggregate&) const = default;
};
}  // namespace ret
using ReturnExprKind = std::variant<ret::Var, ret::Property, ret::Aggregate>;

struct ReturnExpr {
  ReturnExprKind kind;
  std::optional<std::string> alias;
  bool distinct = false;
  bool operator==(const ReturnExpr&) const = default;
};

namespace ret {
struct All {
  bool operator==(const All&) const = default;
};
// Every item a bare variable without alias or DISTINCT.
struct Variables {
  std::vector<std::string> names;
  bool operator==(const Variables&) const = default;
};
struct Expressions {
  std::vector<ReturnExpr> items;
  bool operator==(const Expressions&) const = default;
};
}  // namespace ret
using ReturnClause = std::variant<ret::All, ret::Variables, ret::Expressions>;

struct OrderExpr {
  OqlExpr expr;
  bool descending = false;
  bool operator==(const OrderExpr&) const = default;
};

struct OqlQuery {
  QueryEntry entry;
  std::optional<Predicate> where_clause;
  std::optional<RankClause> rank;
  ReturnClause return_clause;
  std::vector<OrderExpr> order_by;
  std::optional<uint64_t> limit;
  std::optional<uint64_t> offset;
  bool explain = false;
  bool operator==(const OqlQuery&) const = default;
};

// ---------------------------------------------------------------- statements

struct MutationSource {
  OqlPattern pattern;
  std::optional<Predicate> where_clause;
  bool operator==(const MutationSource&) const = default;
};

struct CreateNode {
  std::string var;  // written, or "_auto_<n>"; unique within one CREATE
  Json payload;     // always an object
  bool operator==(const CreateNode& o) const {
    return var == o.var && json_equal(payload, o.payload);
  }
};

struct CreateEdge {
  std::string src;
  std::string dst;
  std::string label;  // empty when none is written
  float weight = 1.0f;
  bool operator==(const CreateEdge&) const = default;
};

struct SetAssignment {
  std::string var;
  std::string field;
  Json value;
  bool operator==(const SetAssignment& o) const {
    return var == o.var && field == o.field && json_equal(value, o.value);
  }
};

namespace action {
struct Create {
  std::vector<CreateNode> nodes;  // each var once, in order of first appearance
  std::vector<CreateEdge> edges;  // in written order; src and dst name entries of nodes
  bool operator==(const Create&) const = default;
};
struct Set {
  std::vector<SetAssignment> assignments;
  bool operator==(const Set&) const = default;
};
struct Delete {
  std::vector<std::string> vars;
  bool detach = false;
  bool operator==(const Delete&) const = default;
};
}  // namespace action
using MutationAction = std::variant<action::Create, action::Set, action::Delete>;

struct OqlMutation {
  std::optional<MutationSource> source;  // none for a statement that begins with CREATE
  MutationAction action;
  bool operator==(const OqlMutation&) const = default;
};

using OqlStatement = std::variant<OqlQuery, OqlMutation>;

// The read query that finds the rows of a write statement's MATCH part: the pattern
// and WHERE copied, RETURN *, nothing else.
OqlQuery build_match_query(const OqlPattern& pattern, const std::optional<Predicate>& where);

}  // namespace ruzorira
