/*
 * Sorts rows by the ORDER BY items. Each row first gets one key per item, a literal or a value
 * from the cell its variable is bound to; then a list of row indexes is sorted on those keys and
 * the rows are moved into that order. Keys of mixed kinds must still compare consistently, as
 * std::stable_sort requires.
 */
#include "query/order.h"

#include <algorithm>
#include <cmath>

#include "query/eval.h"

namespace ruzorira {

namespace {

// Int and Float share a rank so that compare_for_sort goes on to compare them by value.
int kind_rank(OqlLiteral::Kind k) {
  switch (k) {
    case OqlLiteral::Kind::Int:
    case OqlLiteral::Kind::Float:
      return 0;
    case OqlLiteral::Kind::Str:
      return 1;
    case OqlLiteral::Kind::Bool:
      return 2;
    case OqlLiteral::Kind::Null:
      return 3;
  }
  return 3;
}

template <class V>
int three_way(const V& a, const V& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

// i against f without rounding i: exact for every pair, so the order stays transitive.
int compare_int_float(int64_t i, double f) {
  if (std::isnan(f)) return -1;  // numbers before NaN (never produced by payloads)
  constexpr double kTwo63 = 9223372036854775808.0;
  if (f >= kTwo63) return -1;
  if (f < -kTwo63) return 1;
  // Casting i to double would make 9007199254740993 equal to 9007199254740992.0. Comparing whole
  // parts as integers avoids that, and the fraction breaks ties: 2 against 2.5 gives -1, -2
  // against -2.5 gives 1.
  const double t = std::trunc(f);
  const int64_t ti = static_cast<int64_t>(t);  // in range: -2^63 <= t < 2^63
  if (i != ti) return i < ti ? -1 : 1;
  if (f > t) return -1;
  if (f < t) return 1;
  return 0;
}

int compare_floats(double a, double b) {
  const bool na = std::isnan(a);
  const bool nb = std::isnan(b);
  // NaNs equal each other and follow all numbers; plain < would make NaN tie with everything and
  // break the ordering.
  if (na || nb) return na == nb ? 0 : (na ? 1 : -1);
  return three_way(a, b);
}

}  // namespace

OqlLiteral extract_order_key(const OqlExpr& expr, const IdRow& row, const MemTableBase& store) {
  if (const OqlLiteral* l = expr.literal()) return *l;
  const OqlProperty& p = *expr.property();
  auto it = row.find(p.var);
  // A variable the row does not hold falls back to the cell named _; with neither, the key is
  // null.
  if (it == row.end()) it = row.find("_");
  if (it == row.end()) return OqlLiteral::null();
  if (p.field == "id") return OqlLiteral::make_int(static_cast<int64_t>(it->second.id));
  const Json* m = payload_member(cell_payload(it->second, store), p.field);
  return m ? json_to_runtime(*m) : OqlLiteral::null();
}

int compare_for_sort(const OqlLiteral& a, const OqlLiteral& b) {
  using K = OqlLiteral::Kind;
  const int ra = kind_rank(a.kind());
  const int rb = kind_rank(b.kind());
  if (ra != rb) return ra < rb ? -1 : 1;
  switch (a.kind()) {
    case K::Int:
      if (b.kind() == K::Int) return three_way(a.int_value(), b.int_value());
      return compare_int_float(a.int_value(), b.float_value());
    case K::Float:
      if (b.kind() == K::Int) return -compare_int_float(b.int_value(), a.float_value());
      return compare_floats(a.float_value(), b.float_value());
    case K::Str:
      return three_way(a.str_value(), b.str_value());
    default:
      return 0;
  }
}

void sort_results(std::vector<IdRow>& rows, const std::vector<OrderExpr>& items,
                  const MemTableBase& store) {
  // Keys depend only on row and item: derive them once.
  std::vector<std::vector<OqlLiteral>> keys(rows.size());
  for (size_t r = 0; r < rows.size(); ++r)
    for (const OrderExpr& it : items) keys[r].push_back(extract_order_key(it.expr, rows[r], store));
  std::vector<size_t> order(rows.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) {
    for (size_t k = 0; k < items.size(); ++k) {
      int c = compare_for_sort(keys[x][k], keys[y][k]);
      // Flipping the sign leaves ties at 0, so equal rows keep their input order in descending
      // sorts too, while nulls then come first.
      if (items[k].descending) c = -c;
      if (c != 0) return c < 0;
    }
    return false;
  });
  std::vector<IdRow> sorted;
  sorted.reserve(rows.size());
  for (size_t i : order) sorted.push_back(std::move(rows[i]));
  rows = std::move(sorted);
}

}  // namespace ruzorira
