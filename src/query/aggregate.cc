/*
 * Folds query rows into one result row per group. apply_aggregation splits the return items into
 * grouping keys and aggregates, writes a key text for each row and gathers row pointers under
 * equal texts in an ordered map. It then builds one row per map entry, from the group's first row
 * and from compute_aggregate, which reads payload fields through the store. Rows that do not bind
 * an aggregate's variable add nothing to it, and no state outlives a call.
 */
#include "query/aggregate.h"

#include <cmath>
#include <map>

#include "query/eval.h"

namespace ruzorira {

namespace {

const std::string& arg_var(const AggArg& arg) {
  if (const auto* v = std::get_if<ret::Var>(&arg)) return v->name;
  return std::get<ret::Property>(arg).var;
}

// Null means the row does not bind the variable; callers skip it rather than fail.
const RowCell* cell_of(const IdRow& row, const std::string& var) {
  auto it = row.find(var);
  return it == row.end() ? nullptr : &it->second;
}

}  // namespace

// Without an alias the item must hold an aggregate, or std::get throws. Only A to Z are folded,
// whatever the locale, so Count becomes count.
std::string aggregate_column_name(const ReturnExpr& item) {
  if (item.alias) return *item.alias;
  std::string name = agg_func_name(std::get<ret::Aggregate>(item.kind).func);
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return name;
}

std::optional<double> resolve_inner_numeric(const AggArg& arg, const IdRow& row,
                                            const MemTableBase& store) {
  const RowCell* cell = cell_of(row, arg_var(arg));
  if (!cell) return std::nullopt;
  // A bound variable is worth 1, so SUM(n) over three rows that bind n gives 3 and AVG(n) gives 1.
  if (std::holds_alternative<ret::Var>(arg)) return 1.0;
  const Json* m = payload_member(cell_payload(*cell, store), std::get<ret::Property>(arg).field);
  if (!m || !m->is_number()) return std::nullopt;
  return json_number_as_f64(*m);
}

Json compute_aggregate(AggFunc func, const AggArg& arg, const std::vector<const IdRow*>& group,
                       const MemTableBase& store) {
  const std::string& var = arg_var(arg);
  switch (func) {
    case AggFunc::Count: {
      uint64_t n = 0;
      for (const IdRow* r : group) n += cell_of(*r, var) ? 1 : 0;
      return Json(n);
    }
    case AggFunc::Collect: {
      Json out = Json::array();
      for (const IdRow* r : group) {
        const RowCell* cell = cell_of(*r, var);
        if (!cell) continue;
        if (std::holds_alternative<ret::Var>(arg)) {
          out.push_back(Json(cell->id));
        } else if (const Json* m = payload_member(cell_payload(*cell, store),
                                                  std::get<ret::Property>(arg).field)) {
          // A payload without the field adds no element, so the array can be shorter than the
          // group.
          out.push_back(*m);
        }
      }
      return out;
    }
    default:
      break;
  }
  std::vector<double> values;
  for (const IdRow* r : group)
    if (const auto v = resolve_inner_numeric(arg, *r, store)) values.push_back(*v);
  // JSON has no infinity or NaN, so a sum that overflows, such as 1e308 + 1e308, becomes null.
  auto finite_or_null = [](double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); };
  switch (func) {
    case AggFunc::Sum: {
      // Starting from 0.0 would turn a sum of nothing but -0.0 values into 0.0; -0.0 leaves each
      // first value unchanged.
      double sum = -0.0;
      for (double v : values) sum += v;
      return finite_or_null(sum);
    }
    case AggFunc::Avg: {
      if (values.empty()) return Json(nullptr);
      double sum = -0.0;
      for (double v : values) sum += v;
      return finite_or_null(sum / static_cast<double>(values.size()));
    }
    case AggFunc::Min:
    case AggFunc::Max: {
      // front() below needs a value; a group without numbers yields null.
      if (values.empty()) return Json(nullptr);
      double best = values.front();
      for (double v : values)
        if (func == AggFunc::Min ? v < best : v > best) best = v;
      return Json(best);
    }
    default:
      return Json(nullptr);
  }
}

std::vector<IdRow> apply_aggregation(std::vector<IdRow> rows, const std::vector<ReturnExpr>& items,
                                     const MemTableBase& store) {
  std::vector<IdRow> out;
  if (rows.empty()) return out;
  std::vector<const ReturnExpr*> keys;
  std::vector<const ReturnExpr*> aggs;
  for (const ReturnExpr& it : items)
    (std::holds_alternative<ret::Aggregate>(it.kind) ? aggs : keys).push_back(&it);

  // The groups point into rows, which must stay unchanged until the last result is built. Without
  // keys each row gets the empty text, so all land in one group.
  std::map<std::string, std::vector<const IdRow*>> groups;
  for (const IdRow& row : rows) {
    std::string key;
    bool first = true;
    for (const ReturnExpr* k : keys) {
      std::string part;
      if (const auto* v = std::get_if<ret::Var>(&k->kind)) {
        const RowCell* cell = cell_of(row, v->name);
        if (!cell) continue;
        part = v->name + ":" + std::to_string(cell->id);
      } else {
        const auto& p = std::get<ret::Property>(k->kind);
        const RowCell* cell = cell_of(row, p.var);
        if (!cell) continue;
        part = p.var + "." + p.field + "=";
        const Json* m = payload_member(cell_payload(*cell, store), p.field);
        // A missing field is keyed like a stored null. Keyed by n and m.age, a row with n at id 7
        // and age 30 gets n:7|m.age=30.
        if (!append_compact_json(part, m ? *m : Json(nullptr))) part += "null";
      }
      if (!first) key += "|";
      key += part;
      first = false;
    }
    groups[key].push_back(&row);
  }

  for (const auto& [key, group] : groups) {
    IdRow result;
    for (const ReturnExpr* k : keys) {
      const std::string& var = std::holds_alternative<ret::Var>(k->kind)
                                   ? std::get<ret::Var>(k->kind).name
                                   : std::get<ret::Property>(k->kind).var;
      // A property key carries over its variable's whole cell, so n.age and n.name fill the single
      // entry n, taken from the group's earliest input row.
      if (const RowCell* cell = cell_of(*group.front(), var)) result[var] = *cell;
    }
    for (const ReturnExpr* a : aggs) {
      const auto& agg = std::get<ret::Aggregate>(a->kind);
      const std::string name = aggregate_column_name(*a);
      Json payload = Json::object();
      payload[name] = compute_aggregate(agg.func, agg.arg, group, store);
      result[name] = computed_cell(std::move(payload));
    }
    out.push_back(std::move(result));
  }
  return out;
}

}  // namespace ruzorira
