/*
 * Turns query expressions into runtime values, compares them, and decides whether a WHERE
 * predicate holds for a row of bindings, a single node, or a column slot. In each of these forms
 * operands become a ValueRef and meet in compare_refs, so the typing rules live in one place. The
 * payload-based forms share one PayloadCache among the leaves of an evaluation. SlotPredicate
 * splits the work: make resolves literals and columns once, then eval runs per slot with no name
 * lookups. A SlotPredicate keeps pointers into its predicate, which must outlive it.
 */
#include "query/eval.h"

#include <cmath>

namespace ruzorira {

namespace {

// The 64-bit float epsilon, an absolute tolerance for float equality.
constexpr double kFloatEqTolerance = 2.220446049250313e-16;

bool float_rule(double l, OqlCompOp op, double r) {
  const double d = std::fabs(l - r);
  switch (op) {
    case OqlCompOp::Eq:
      return d < kFloatEqTolerance;
    case OqlCompOp::Ne:
      return d >= kFloatEqTolerance;
    case OqlCompOp::Gt:
      return l > r;
    case OqlCompOp::Gte:
      return l >= r;
    case OqlCompOp::Lt:
      return l < r;
    case OqlCompOp::Lte:
      return l <= r;
  }
  return false;
}

// Derives the six operators from == and < alone, which is valid only for totally ordered types
// such as int64_t and string_view. Doubles go to float_rule instead: with NaN, !(l < r) would be
// true.
template <class V>
bool ordered_rule(const V& l, OqlCompOp op, const V& r) {
  switch (op) {
    case OqlCompOp::Eq:
      return l == r;
    case OqlCompOp::Ne:
      return !(l == r);
    case OqlCompOp::Gt:
      return r < l;
    case OqlCompOp::Gte:
      return !(l < r);
    case OqlCompOp::Lt:
      return l < r;
    case OqlCompOp::Lte:
      return !(r < l);
  }
  return false;
}

// A runtime value that borrows its text from the payload or the literal, so that a
// comparison copies nothing; the rules are those of OqlLiteral.
struct ValueRef {
  OqlLiteral::Kind kind = OqlLiteral::Kind::Null;
  int64_t i = 0;
  double f = 0;
  bool b = false;
  std::string_view s;
};

ValueRef ref_of_literal(const OqlLiteral& l) {
  ValueRef r;
  r.kind = l.kind();
  switch (l.kind()) {
    case OqlLiteral::Kind::Int:
      r.i = l.int_value();
      break;
    case OqlLiteral::Kind::Float:
      r.f = l.float_value();
      break;
    case OqlLiteral::Kind::Str:
      // The view points into the literal, so the literal must outlive the returned ref.
      r.s = l.str_value();
      break;
    case OqlLiteral::Kind::Bool:
      r.b = l.bool_value();
      break;
    case OqlLiteral::Kind::Null:
      break;
  }
  return r;
}

// The table of json_to_runtime, from a member's column cell.
ValueRef ref_of_cell(const FieldColumn::Cell& c) {
  ValueRef r;
  switch (c.type) {
    case Json::value_t::boolean:
      r.kind = OqlLiteral::Kind::Bool;
      r.b = c.b;
      break;
    case Json::value_t::number_unsigned:
      // 9223372036854775807 stays an Int; 9223372036854775808 no longer fits int64_t and becomes a
      // Float, which keeps only about 53 significant bits. json_to_runtime must draw the same
      // line, or a filter and a returned value would disagree.
      if (c.u <= static_cast<uint64_t>(INT64_MAX)) {
        r.kind = OqlLiteral::Kind::Int;
        r.i = static_cast<int64_t>(c.u);
      } else {
        r.kind = OqlLiteral::Kind::Float;
        r.f = static_cast<double>(c.u);
      }
      break;
    case Json::value_t::number_integer:
      r.kind = OqlLiteral::Kind::Int;
      r.i = c.i;
      break;
    case Json::value_t::number_float:
      r.kind = OqlLiteral::Kind::Float;
      r.f = c.f;
      break;
    case Json::value_t::string:
      r.kind = OqlLiteral::Kind::Str;
      r.s = *c.s;
      break;
    // JSON null, arrays and objects keep the default kind, Null, and so fail every comparison.
    default:
      break;
  }
  return r;
}

ValueRef ref_of_json(const Json& v) { return ref_of_cell(FieldColumn::cell_of(&v)); }

// Dispatches on the pair of kinds. An Int facing a Float is widened to double, so integers beyond
// 2^53 may round: 9007199254740993 equals 9007199254740992.0 here, while two Ints compare exactly.
bool compare_refs(const ValueRef& left, OqlCompOp op, const ValueRef& right) {
  using K = OqlLiteral::Kind;
  const K a = left.kind;
  const K b = right.kind;
  if (a == K::Int && b == K::Int) return ordered_rule(left.i, op, right.i);
  if (a == K::Int && b == K::Float) return float_rule(static_cast<double>(left.i), op, right.f);
  if (a == K::Float && b == K::Int) return float_rule(left.f, op, static_cast<double>(right.i));
  if (a == K::Float && b == K::Float) return float_rule(left.f, op, right.f);
  // string_view compares through char_traits<char>, which orders bytes as unsigned.
  if (a == K::Str && b == K::Str) return ordered_rule(left.s, op, right.s);
  // Booleans have equality but no order, so false < true is false.
  if (a == K::Bool && b == K::Bool) {
    if (op == OqlCompOp::Eq) return left.b == right.b;
    if (op == OqlCompOp::Ne) return left.b != right.b;
    return false;
  }
  // Mismatched kinds and Null give false for Ne as well: 1 != "1" does not hold, nor does Null =
  // Null.
  return false;
}

// The payload of the node asked for last, so that the comparisons of one evaluation
// look a node up once.
class PayloadCache {
 public:
  explicit PayloadCache(const MemTableBase& store) : store_(store) {}
  const Json* get(uint64_t id) {
    // known_ tells an empty cache from one holding id 0, and lets a null payload be remembered
    // like any other answer.
    if (!known_ || id != id_) {
      id_ = id;
      payload_ = store_.get_payload(id);
      known_ = true;
    }
    return payload_;
  }

 private:
  const MemTableBase& store_;
  uint64_t id_ = 0;
  const Json* payload_ = nullptr;
  bool known_ = false;
};

// An operand whose property (if any) reads the given node; no node reads as Null.
ValueRef operand_ref(const OqlExpr& e, std::optional<uint64_t> node, PayloadCache& cache) {
  if (const OqlLiteral* l = e.literal()) return ref_of_literal(*l);
  // Literals are handled first because they need no node; from here on the operand is a property.
  if (!node) return {};
  const OqlProperty& p = *e.property();
  // The name id means the node's own id, so a payload member called id cannot be reached through a
  // property.
  if (p.field == "id") {
    ValueRef r;
    r.kind = OqlLiteral::Kind::Int;
    r.i = static_cast<int64_t>(*node);
    return r;
  }
  const Json* m = payload_member(cache.get(*node), p.field);
  return m ? ref_of_json(*m) : ValueRef{};
}

OqlLiteral member_value(const Json* payload, std::string_view field) {
  const Json* m = payload_member(payload, field);
  return m ? json_to_runtime(*m) : OqlLiteral::null();
}

OqlLiteral property_of_node(const OqlProperty& p, uint64_t id, const MemTableBase& store) {
  if (p.field == "id") return OqlLiteral::make_int(static_cast<int64_t>(id));
  return member_value(store.get_payload(id), p.field);
}

// An unbound node or an absent payload fails the filter without asking it.
bool doc_filter_on(const PredicateDocFilter& f, std::optional<uint64_t> id, PayloadCache& cache) {
  if (!id) return false;
  const Json* payload = cache.get(*id);
  return payload && f.filter.matches(*payload);
}

}  // namespace

// A linear scan in which the first entry of a given name wins.
std::optional<size_t> find_slot(const VarSlots& slots, std::string_view var) {
  for (const auto& [name, slot] : slots)
    if (name == var) return slot;
  return std::nullopt;
}

OqlLiteral json_to_runtime(const Json& v) {
  if (v.is_boolean()) return OqlLiteral::make_bool(v.get<bool>());
  // The unsigned test must precede is_number_integer, which is also true for unsigned values; the
  // signed branch would turn 2^63 into a negative number.
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    if (u <= static_cast<uint64_t>(INT64_MAX)) return OqlLiteral::make_int(static_cast<int64_t>(u));
    return OqlLiteral::make_float(static_cast<double>(u));
  }
  if (v.is_number_integer()) return OqlLiteral::make_int(v.get<int64_t>());
  if (v.is_number_float()) return OqlLiteral::make_float(v.get<double>());
  if (v.is_string()) return OqlLiteral::make_str(v.get<std::string>());
  return OqlLiteral::null();
}

// Accepts a null payload, so callers can pass a lookup result straight in. A member that holds
// JSON null still gives a pointer; nullptr means there is no such member.
const Json* payload_member(const Json* payload, std::string_view field) {
  if (!payload || !payload->is_object()) return nullptr;
  auto it = payload->find(field);
  return it == payload->end() ? nullptr : &*it;
}

OqlLiteral eval_oql_expr(const OqlExpr& e, const std::vector<std::optional<uint64_t>>& bindings,
                         const VarSlots& slots, const MemTableBase& store) {
  if (const OqlLiteral* l = e.literal()) return *l;
  const OqlProperty& p = *e.property();
  const auto slot = find_slot(slots, p.var);
  // A variable can be unbound in three ways: its name has no slot, its slot lies past the end of
  // the row, or the slot is empty. All read as Null.
  if (!slot || *slot >= bindings.size() || !bindings[*slot]) return OqlLiteral::null();
  return property_of_node(p, *bindings[*slot], store);
}

// The property's variable name is not checked: whatever it is, the property reads node id.
OqlLiteral eval_oql_expr_single(const OqlExpr& e, uint64_t id, const MemTableBase& store) {
  if (const OqlLiteral* l = e.literal()) return *l;
  return property_of_node(*e.property(), id, store);
}

bool compare_runtime(const OqlLiteral& left, OqlCompOp op, const OqlLiteral& right) {
  return compare_refs(ref_of_literal(left), op, ref_of_literal(right));
}

bool eval_predicate_env(const Predicate& p, const std::vector<std::optional<uint64_t>>& bindings,
                        const VarSlots& slots, const MemTableBase& store) {
  PayloadCache cache(store);
  auto bound = [&](std::string_view var) -> std::optional<uint64_t> {
    const auto slot = find_slot(slots, var);
    if (!slot || *slot >= bindings.size()) return std::nullopt;
    return bindings[*slot];
  };
  auto node_of = [&](const OqlExpr& e) -> std::optional<uint64_t> {
    const OqlProperty* prop = e.property();
    return prop ? bound(prop->var) : std::nullopt;
  };
  // The predicate combines the leaves itself; this callback answers for one leaf and takes
  // anything that is not a Compare to be a document filter.
  return p.evaluate([&](Predicate::Index i) {
    if (p.kind(i) == PredicateKind::Compare) {
      const PredicateCompare& c = p.compare_at(i);
      return compare_refs(operand_ref(c.left, node_of(c.left), cache), c.op,
                          operand_ref(c.right, node_of(c.right), cache));
    }
    const PredicateDocFilter& f = p.doc_filter_at(i);
    std::optional<uint64_t> node;
    if (f.var) {
      node = bound(*f.var);
    } else {
      // A filter that names no variable applies to the first bound slot: bindings {none, 7, 9}
      // test node 7. With nothing bound it is false.
      for (const auto& b : bindings)
        if (b) {
          node = b;
          break;
        }
    }
    return doc_filter_on(f, node, cache);
  });
}

bool eval_predicate_single(const Predicate& p, uint64_t id, const MemTableBase& store) {
  PayloadCache cache(store);
  return p.evaluate([&](Predicate::Index i) {
    if (p.kind(i) == PredicateKind::Compare) {
      const PredicateCompare& c = p.compare_at(i);
      return compare_refs(operand_ref(c.left, id, cache), c.op, operand_ref(c.right, id, cache));
    }
    return doc_filter_on(p.doc_filter_at(i), id, cache);
  });
}

namespace {

// slot and id must belong to the same node: columns are read by slot, while the id operand uses
// id.
ValueRef operand_value(const SlotPredicate::Operand& o, uint64_t slot, uint64_t id) {
  using K = SlotPredicate::Operand::Kind;
  switch (o.kind) {
    case K::Literal:
      return ref_of_literal(*o.literal);
    case K::Column:
      return ref_of_cell(o.column->at(slot));
    case K::Id: {
      ValueRef r;
      r.kind = OqlLiteral::Kind::Int;
      r.i = static_cast<int64_t>(id);
      return r;
    }
    case K::Null:
      break;
  }
  return {};
}

// Whether the subtree at i is made of And nodes and comparisons only; appends the
// comparisons in evaluation order.
bool collect_and_chain(const Predicate& p, Predicate::Index i, std::vector<size_t>& out) {
  if (p.kind(i) == PredicateKind::Compare) {
    out.push_back(i);
    return true;
  }
  if (p.kind(i) != PredicateKind::And) return false;
  // Left before right keeps evaluation order. On false, out may already hold some comparisons, so
  // the caller must discard it.
  return collect_and_chain(p, p.left(i), out) && collect_and_chain(p, p.right(i), out);
}

}  // namespace

std::optional<SlotPredicate> SlotPredicate::make(const Predicate& p, const std::string& var,
                                                 const MemTableBase& store) {
  SlotPredicate sp;
  sp.p_ = &p;
  // One entry per predicate node, so that the index evaluate hands back finds its leaf directly.
  sp.leaves_.resize(p.node_count());
  auto operand = [&](const OqlExpr& e) {
    Operand o;
    if (const OqlLiteral* l = e.literal()) {
      o.kind = Operand::Kind::Literal;
      o.literal = l;
      return o;
    }
    const OqlProperty& prop = *e.property();
    if (prop.var != var) return o;  // no slot in a one-variable row: Null
    if (prop.field == "id") {
      o.kind = Operand::Kind::Id;
    } else {
      o.kind = Operand::Kind::Column;
      o.column = store.field_column(prop.field);
    }
    return o;
  };
  for (Predicate::Index i = 0; i < p.node_count(); ++i) {
    // One document filter anywhere rules out the column form; the caller then needs another
    // evaluator.
    if (p.kind(i) == PredicateKind::DocFilter) return std::nullopt;
    if (p.kind(i) != PredicateKind::Compare) continue;
    const PredicateCompare& c = p.compare_at(i);
    sp.leaves_[i] = Leaf{operand(c.left), c.op, operand(c.right)};
  }
  // Chains are bounded by the parser's nesting limit only through And/Or chains,
  // which grow to the left: walk them without recursing on the left side.
  std::vector<size_t> chain;
  Predicate::Index i = p.root();
  bool chain_ok = true;
  std::vector<size_t> rights;
  // a AND b AND c parses as And(And(a, b), c): rights collects c, b and i stops at a. Reading
  // rights backwards below gives the chain a, b, c.
  while (p.kind(i) == PredicateKind::And) {
    rights.push_back(p.right(i));
    i = p.left(i);
  }
  // The leftmost node may be something other than a comparison, an Or for instance, and then the
  // general path is used.
  if (p.kind(i) != PredicateKind::Compare) chain_ok = false;
  if (chain_ok) {
    chain.push_back(i);
    for (auto r = rights.rbegin(); r != rights.rend() && chain_ok; ++r)
      chain_ok = collect_and_chain(p, *r, chain);
  }
  sp.and_chain_ = chain_ok;
  if (chain_ok) sp.chain_ = std::move(chain);
  return sp;
}

bool SlotPredicate::eval(uint64_t slot, uint64_t id) const {
  auto leaf = [&](size_t i) {
    const Leaf& l = leaves_[i];
    return compare_refs(operand_value(l.left, slot, id), l.op, operand_value(l.right, slot, id));
  };
  // The first false comparison settles an And, so the rest are skipped. Other shapes go through
  // evaluate with the same leaf test.
  if (and_chain_) {
    for (size_t i : chain_)
      if (!leaf(i)) return false;
    return true;
  }
  return p_->evaluate([&](Predicate::Index i) { return leaf(i); });
}

}  // namespace ruzorira
