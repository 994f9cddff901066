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

OqlLiteral member_value(const Json* payload, std::string_view field) {
  const Json* m = payload_member(payload, field);
  return m ? json_to_runtime(*m) : OqlLiteral::null();
}

OqlLiteral property_of_node(const OqlProperty& p, uint64_t id, const MemTableBase& store) {
  if (p.field == "id") return OqlLiteral::make_int(static_cast<int64_t>(id));
  return member_value(store.get_payload(id), p.field);
}

bool doc_filter_on(const PredicateDocFilter& f, std::optional<uint64_t> id,
                   const MemTableBase& store) {
  if (!id) return false;
  const Json* payload = store.get_payload(*id);
  return payload && f.filter.matches(*payload);
}

}  // namespace

std::optional<size_t> find_slot(const VarSlots& slots, std::string_view var) {
  for (const auto& [name, slot] : slots)
    if (name == var) return slot;
  return std::nullopt;
}

OqlLiteral json_to_runtime(const Json& v) {
  if (v.is_boolean()) return OqlLiteral::make_bool(v.get<bool>());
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
  if (!slot || *slot >= bindings.size() || !bindings[*slot]) return OqlLiteral::null();
  return property_of_node(p, *bindings[*slot], store);
}

OqlLiteral eval_oql_expr_single(const OqlExpr& e, uint64_t id, const MemTableBase& store) {
  if (const OqlLiteral* l = e.literal()) return *l;
  return property_of_node(*e.property(), id, store);
}

bool compare_runtime(const OqlLiteral& left, OqlCompOp op, const OqlLiteral& right) {
  using K = OqlLiteral::Kind;
  const K a = left.kind();
  const K b = right.kind();
  if (a == K::Int && b == K::Int) return ordered_rule(left.int_value(), op, right.int_value());
  if (a == K::Int && b == K::Float)
    return float_rule(static_cast<double>(left.int_value()), op, right.float_value());
  if (a == K::Float && b == K::Int)
    return float_rule(left.float_value(), op, static_cast<double>(right.int_value()));
  if (a == K::Float && b == K::Float)
    return float_rule(left.float_value(), op, right.float_value());
  if (a == K::Str && b == K::Str) {
    // std::string compares through char_traits<char>, which orders bytes as unsigned.
    return ordered_rule(left.str_value(), op, right.str_value());
  }
  if (a == K::Bool && b == K::Bool) {
    if (op == OqlCompOp::Eq) return left.bool_value() == right.bool_value();
    if (op == OqlCompOp::Ne) return left.bool_value() != right.bool_value();
    return false;
  }
  return false;
}

bool eval_predicate_env(const Predicate& p, const std::vector<std::optional<uint64_t>>& bindings,
                        const VarSlots& slots, const MemTableBase& store) {
  return p.evaluate([&](Predicate::Index i) {
    if (p.kind(i) == PredicateKind::Compare) {
      const PredicateCompare& c = p.compare_at(i);
      return compare_runtime(eval_oql_expr(c.left, bindings, slots, store), c.op,
                             eval_oql_expr(c.right, bindings, slots, store));
    }
    const PredicateDocFilter& f = p.doc_filter_at(i);
    std::optional<uint64_t> node;
    if (f.var) {
      const auto slot = find_slot(slots, *f.var);
      if (slot && *slot < bindings.size()) node = bindings[*slot];
    } else {
      for (const auto& b : bindings)
        if (b) {
          node = b;
          break;
        }
    }
    return doc_filter_on(f, node, store);
  });
}

bool eval_predicate_single(const Predicate& p, uint64_t id, const MemTableBase& store) {
  return p.evaluate([&](Predicate::Index i) {
    if (p.kind(i) == PredicateKind::Compare) {
      const PredicateCompare& c = p.compare_at(i);
      return compare_runtime(eval_oql_expr_single(c.left, id, store), c.op,
                             eval_oql_expr_single(c.right, id, store));
    }
    return doc_filter_on(p.doc_filter_at(i), id, store);
  });
}

}  // namespace ruzorira
