/*
 * Builds the flat WHERE tree, compares syntax nodes and prints their debug texts. A predicate
 * starts as one leaf from compare or doc_filter; make_and, make_or and make_not take their
 * operands by value and append a new root, which keeps nodes in post-order and leaves in
 * left-to-right order. Equality and printing rest on that layout: trees are compared as plain
 * vectors, and the printer finds children by index arithmetic from the root.
 */
#include "query/ast.h"

#include "query/lexer.h"

namespace ruzorira {

const char* comp_op_name(OqlCompOp op) {
  switch (op) {
    case OqlCompOp::Eq:
      return "Eq";
    case OqlCompOp::Ne:
      return "Ne";
    case OqlCompOp::Gt:
      return "Gt";
    case OqlCompOp::Gte:
      return "Gte";
    case OqlCompOp::Lt:
      return "Lt";
    case OqlCompOp::Lte:
      return "Lte";
  }
  return "Eq";
}

// aggregate_column_name lowers these texts for items without an alias, so changing one also
// changes a result column's name.
const char* agg_func_name(AggFunc f) {
  switch (f) {
    case AggFunc::Count:
      return "Count";
    case AggFunc::Sum:
      return "Sum";
    case AggFunc::Avg:
      return "Avg";
    case AggFunc::Min:
      return "Min";
    case AggFunc::Max:
      return "Max";
    case AggFunc::Collect:
      return "Collect";
  }
  return "Count";
}

void OqlLiteral::append_debug_text(std::string& out) const {
  switch (kind_) {
    case Kind::Int:
      out += "Int(";
      out += std::to_string(int_value());
      break;
    case Kind::Float:
      out += "Float(";
      append_f64(out, float_value(), FloatStyle::Debug);
      break;
    case Kind::Str:
      out += "Str(";
      append_quoted_text(out, str_value());
      break;
    case Kind::Bool:
      out += bool_value() ? "Bool(true" : "Bool(false";
      break;
    case Kind::Null:
      out += "Null";
      // Null carries no value, so it returns before the closing parenthesis that the other kinds
      // share.
      return;
  }
  out.push_back(')');
}

std::string OqlLiteral::debug_text() const {
  std::string s;
  append_debug_text(s);
  return s;
}

void OqlExpr::append_debug_text(std::string& out) const {
  // The variant holds a property or a literal, so literal() is non-null once this test fails.
  if (const auto* p = property()) {
    out += "Property { var: ";
    append_quoted_text(out, p->var);
    out += ", field: ";
    append_quoted_text(out, p->field);
    out += " }";
    return;
  }
  out += "Literal(";
  literal()->append_debug_text(out);
  out.push_back(')');
}

std::string OqlExpr::debug_text() const {
  std::string s;
  append_debug_text(s);
  return s;
}

bool same_filter(const Filter& a, const Filter& b) { return a.plan_text() == b.plan_text(); }

// ---------------------------------------------------------------- predicates

Predicate Predicate::compare(OqlExpr left, OqlCompOp op, OqlExpr right) {
  Predicate p;
  p.leaves_.emplace_back(PredicateCompare{std::move(left), op, std::move(right)});
  // A leaf is a subtree of size 1 and refers to the first entry of leaves_; combine shifts that
  // index when the tree becomes a right operand.
  p.nodes_.push_back({PredicateKind::Compare, 1, 0});
  return p;
}

Predicate Predicate::doc_filter(std::optional<std::string> var, Filter filter) {
  Predicate p;
  p.leaves_.emplace_back(PredicateDocFilter{std::move(var), std::move(filter)});
  p.nodes_.push_back({PredicateKind::DocFilter, 1, 0});
  return p;
}

// Subtree sizes are relative and survive the append; only leaf indexes need shifting. For (A and
// B) or C, the nodes become A, B, And, C, Or with sizes 1, 1, 3, 1, 5. From Or at 4, the right
// child is 3 and the left is 3 - 1 = 2, the And.
Predicate Predicate::combine(PredicateKind kind, Predicate left, Predicate right) {
  // Appends to the left operand, which in a chain is the large accumulated one.
  Predicate p = std::move(left);
  // Must be read before the right operand's leaves are appended, since it is the position where
  // the first of them will land.
  const size_t leaf_base = p.leaves_.size();
  for (Node n : right.nodes_) {
    n.leaf += leaf_base;
    p.nodes_.push_back(n);
  }
  for (auto& l : right.leaves_) p.leaves_.push_back(std::move(l));
  // The size is computed before the push, so the + 1 counts the new root itself.
  p.nodes_.push_back({kind, p.nodes_.size() + 1, 0});
  return p;
}

Predicate Predicate::make_and(Predicate left, Predicate right) {
  return combine(PredicateKind::And, std::move(left), std::move(right));
}

Predicate Predicate::make_or(Predicate left, Predicate right) {
  return combine(PredicateKind::Or, std::move(left), std::move(right));
}

Predicate Predicate::make_not(Predicate child) {
  Predicate p = std::move(child);
  // The child's root is the last node, directly before the new one, which is where child() looks.
  // No leaves are added, so its leaf indexes stay valid.
  p.nodes_.push_back({PredicateKind::Not, p.nodes_.size() + 1, 0});
  return p;
}

// The node comparison includes the leaf index, which combine also shifts in And, Or and Not nodes.
// That shift depends only on the tree's shape, so it cannot make equal trees differ.
bool Predicate::operator==(const Predicate& o) const {
  // Leaves are kept in left-to-right order, so equal trees have equal vectors.
  return nodes_ == o.nodes_ && leaves_ == o.leaves_;
}

void Predicate::append_debug_text(std::string& out) const {
  // Work items: a node to print, or a piece of punctuation to append.
  struct Item {
    Index node;
    const char* text;  // non-null: append this instead
  };
  std::vector<Item> stack{{root(), nullptr}};
  while (!stack.empty()) {
    // Copied, not referenced: the pop ends the element's life, and the pushes below may reallocate
    // the stack.
    const Item it = stack.back();
    stack.pop_back();
    if (it.text) {
      out += it.text;
      continue;
    }
    const Index i = it.node;
    switch (kind(i)) {
      case PredicateKind::Compare: {
        const auto& c = compare_at(i);
        out += "Compare { left: ";
        c.left.append_debug_text(out);
        out += ", op: ";
        out += comp_op_name(c.op);
        out += ", right: ";
        c.right.append_debug_text(out);
        out += " }";
        break;
      }
      case PredicateKind::DocFilter: {
        const auto& d = doc_filter_at(i);
        out += "DocFilter { var: ";
        if (d.var) {
          out += "Some(";
          append_quoted_text(out, *d.var);
          out.push_back(')');
        } else {
          out += "None";
        }
        out += ", filter: ";
        d.filter.append_plan_text(out);
        out += " }";
        break;
      }
      case PredicateKind::Not:
        out += "Not(";
        stack.push_back({0, ")"});
        stack.push_back({child(i), nullptr});
        break;
      case PredicateKind::And:
      case PredicateKind::Or:
        out += kind(i) == PredicateKind::And ? "And(" : "Or(";
        // Pushed in reverse of the printed order, since the last item pushed is popped first. The
        // left operand's own items go on top of these, so it is printed in full before the comma
        // appears. The 0 in a text item is never read as a node.
        stack.push_back({0, ")"});
        stack.push_back({right(i), nullptr});
        stack.push_back({0, ", "});
        stack.push_back({left(i), nullptr});
        break;
    }
  }
}

std::string Predicate::debug_text() const {
  std::string s;
  append_debug_text(s);
  return s;
}

// ---------------------------------------------------------------- patterns, queries

bool OqlNodePattern::operator==(const OqlNodePattern& o) const {
  // Comparing presence first means both filters exist or neither does, which makes the dereference
  // of o.filter below valid.
  if (var != o.var || filter.has_value() != o.filter.has_value()) return false;
  return !filter || same_filter(*filter, *o.filter);
}

OqlQuery build_match_query(const OqlPattern& pattern, const std::optional<Predicate>& where) {
  // The values are matched to OqlQuery's members by position: entry, condition, rank, return
  // clause, ordering, limit, offset, explain. Reordering those members means reordering this list.
  return OqlQuery{entry::Match{pattern}, where,        std::nullopt, ret::All{}, {},
                  std::nullopt,          std::nullopt, false};
}

}  // namespace ruzorira
