/*
 * Runs a parsed query against the in-memory node table and turns the outcome into rows of views.
 * execute_oql_ids drives the work: the entry clause produces rows of node ids, then ranking,
 * aggregation or DISTINCT, ordering, offset, limit and pruning marks follow in that order. Rows
 * carry light cells throughout, and materialize_rows or execute_oql_records builds views just for
 * the rows that survive. Row caps cut the input quietly, while exceeded budgets end the query with
 * an error.
 */
#include "query/executor.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <optional>

#include <absl/container/flat_hash_set.h>
#include <tbb/task_arena.h>

#include "graph/constrained.h"
#include "graph/reachability.h"
#include "index/exact.h"
#include "query/aggregate.h"
#include "query/eval.h"
#include "query/order.h"
#include "query/pattern.h"
#include "query/plan.h"
#include "vector/vector.h"

namespace ruzorira {

namespace {

// Null for the other forms of RETURN. The pointer refers into the query, which must stay alive.
const std::vector<ReturnExpr>* expr_items(const OqlQuery& q) {
  const auto* e = std::get_if<ret::Expressions>(&q.return_clause);
  return e ? &e->items : nullptr;
}

// Each item names one variable; an aggregate gives the one in its argument. The pointer refers
// into k.
const std::string* kind_var(const ReturnExprKind& k) {
  if (const auto* v = std::get_if<ret::Var>(&k)) return &v->name;
  if (const auto* p = std::get_if<ret::Property>(&k)) return &p->var;
  const auto& arg = std::get<ret::Aggregate>(k).arg;
  if (const auto* v = std::get_if<ret::Var>(&arg)) return &v->name;
  return &std::get<ret::Property>(arg).var;
}

// FIND rows have a single cell, so one name must serve: that of the first RETURN item, or _ when
// there is none. RETURN n.name, m.age keys the cell as n.
std::string find_row_key(const ReturnClause& ret) {
  if (const auto* v = std::get_if<ret::Variables>(&ret))
    return v->names.empty() ? "_" : v->names.front();
  if (const auto* e = std::get_if<ret::Expressions>(&ret))
    return e->items.empty() ? "_" : *kind_var(e->items.front().kind);
  return "_";
}

template <VectorElement T>
std::vector<IdRow> run_find(const entry::Find& find, const OqlQuery& query,
                            const MemTable<T>& store, uint64_t row_cap) {
  std::vector<IdRow> rows;
  const std::string key = find_row_key(query.return_clause);
  // The slot table lists every live node once; a node whose fast-label mask lacks a
  // bit the filter needs is passed over without reading its payload.
  // Equalities on strings read the field columns instead.
  const uint64_t mask = find.filter.extract_must_have_mask();
  // Without a value here the filter cannot use columns, and each candidate's payload is read
  // instead.
  const std::optional<SlotFilter> columns = SlotFilter::make(find.filter, store);
  const auto& ids = store.slot_to_id();
  const std::vector<uint64_t>& masks = store.fast_labels();
  for (size_t s = 0; s < ids.size(); ++s) {
    // Tested before any work, so a cap of 0 gives no rows. The cap counts accepted rows, not slots
    // visited.
    if (rows.size() >= row_cap) break;
    const uint64_t id = ids[s];
    // Id 0 marks a slot without a live node. The mask is a necessary condition only: with a mask
    // of 0b101, labels 0b100 are rejected, but labels 0b111 still have to pass the filter.
    if (id == 0 || (masks[s] & mask) != mask) continue;
    if (columns && !columns->matches(s)) continue;
    // When the column test is exact it decides the whole filter, and it is enough that a payload
    // entry exists. Otherwise it only thins out candidates and the filter runs on the payload.
    if (columns && columns->exact()) {
      if (!store.payload_entry(id)) continue;
    } else {
      const Json* payload = store.get_payload(id);
      if (!payload || !find.filter.matches(*payload)) continue;
    }
    if (query.where_clause && !eval_predicate_single(*query.where_clause, id, store)) continue;
    if (!node_viewable(store, id)) continue;
    IdRow row;
    // The cell holds a node id, no computed value, and is not pruned.
    row[key] = RowCell{id, nullptr, false};
    rows.push_back(std::move(row));
  }
  return rows;
}

// Keeps the first row for each combination of DISTINCT values, in the original order: cities Oslo,
// Rome, Oslo leave rows 1 and 2. Items without DISTINCT do not enter the key. The caller sends
// queries with aggregates elsewhere, so only variables and properties matter here.
void distinct_pass(std::vector<IdRow>& rows, const std::vector<ReturnExpr>& items, bool is_find,
                   const MemTableBase& store) {
  std::vector<const ReturnExpr*> keyed;
  std::vector<std::string> texts;
  for (const ReturnExpr& it : items)
    if (it.distinct) {
      keyed.push_back(&it);
      // The item texts are the same for every row, so they are formatted once.
      texts.push_back(format_return_expr(it));
    }
  absl::flat_hash_set<std::string> seen;
  std::vector<IdRow> kept;
  for (IdRow& row : rows) {
    std::string key;
    for (size_t i = 0; i < keyed.size(); ++i) {
      if (i) key += "|";
      key += texts[i];
      key += "=";
      // Stays null when the variable or member is missing, so such rows share a key with rows
      // whose member is an explicit JSON null.
      Json value(nullptr);
      const ReturnExprKind& k = keyed[i]->kind;
      if (const auto* v = std::get_if<ret::Var>(&k)) {
        auto it = row.find(v->name);
        if (it != row.end()) {
          // In FIND a bare name reads the payload member of that name; in other queries it stands
          // for the node and is compared by id.
          if (is_find) {
            if (const Json* m = payload_member(cell_payload(it->second, store), v->name))
              value = *m;
          } else {
            value = Json(it->second.id);
          }
        }
      } else if (const auto* p = std::get_if<ret::Property>(&k)) {
        auto it = row.find(p->var);
        if (it != row.end())
          if (const Json* m = payload_member(cell_payload(it->second, store), p->field)) value = *m;
      }
      if (!append_compact_json(key, value)) key += "null";
    }
    // The row is moved only when its key is new; duplicates stay behind and are dropped with the
    // old vector.
    if (seen.insert(key).second) kept.push_back(std::move(row));
  }
  rows = std::move(kept);
}

template <class T>
T convert_element(double x);

float to_f32_rounded(double x) {
  // Out-of-range finite values round to the infinities, without an undefined cast.
  constexpr double kMax = std::numeric_limits<float>::max();
  // The constant is the midpoint between the largest float and 2^128. Below it the nearest float
  // is still the maximum; from it upward the result is infinity. So 3.4028235e38 gives the maximum
  // and 3.5e38 gives infinity. The negative side mirrors this.
  if (x > kMax)
    return x < 3.4028235677973366e38 ? std::numeric_limits<float>::max()
                                     : std::numeric_limits<float>::infinity();
  if (x < -kMax)
    return x > -3.4028235677973366e38 ? -std::numeric_limits<float>::max()
                                      : -std::numeric_limits<float>::infinity();
  // NaN fails both range tests and arrives here, where the cast keeps it NaN.
  return static_cast<float>(x);
}

template <>
float convert_element<float>(double x) {
  return to_f32_rounded(x);
}
template <>
f16 convert_element<f16>(double x) {
  // Goes through float, so the value is rounded twice on its way to 16 bits.
  return f32_to_f16(to_f32_rounded(x));
}
template <>
uint64_t convert_element<uint64_t>(double x) {
  // Integers pass through float as well and keep 24 significant bits: 16777217 becomes 16777216.
  const float f = to_f32_rounded(x);
  // Truncation toward zero; NaN and negatives give 0, 2^64 and above the largest word.
  if (!(f > 0.0f)) return 0;
  // The constant is 2^64, the first float that no longer fits. Casting it would be undefined, so
  // it saturates.
  if (f >= 18446744073709551616.0f) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(f);
}

}  // namespace

// Keeps the length of the input; comparing it with the store's dimension is left to the callers.
template <VectorElement T>
std::vector<T> convert_query_vector(const std::vector<double>& v) {
  std::vector<T> out;
  out.reserve(v.size());
  for (double x : v) out.push_back(convert_element<T>(x));
  return out;
}

// Decides how many rows the entry clause may produce. Ranking, ordering, DISTINCT and aggregates
// must see rows beyond the final LIMIT, so they rule out an early stop and use a fixed cap. Only a
// plain query may stop at limit plus offset.
uint64_t choose_row_cap(const OqlQuery& query) {
  if (query.rank) return oql::kRankingRowCap;
  if (!query.order_by.empty()) return oql::kDefaultRowCap;
  if (const auto* items = expr_items(query)) {
    for (const ReturnExpr& it : *items)
      if (it.distinct || std::holds_alternative<ret::Aggregate>(it.kind))
        return oql::kDefaultRowCap;
  }
  if (query.limit) {
    // The skipped rows must be produced as well: LIMIT 10 OFFSET 20 needs 30. The sum saturates at
    // UINT64_MAX, since a wrapped one would give a cap far too small.
    const uint64_t offset = query.offset.value_or(0);
    const uint64_t sum = *query.limit > UINT64_MAX - offset ? UINT64_MAX : *query.limit + offset;
    return std::min(sum, oql::kDefaultRowCap);
  }
  return oql::kDefaultRowCap;
}

// RETURN lists are as long as the query text: names are checked against sets, not
// against the lists built so far.
std::vector<std::string> get_prunable_vars(const std::vector<ReturnExpr>& items) {
  // The variable an item (or its aggregate's argument) names, and whether it names it
  // as a whole.
  auto target = [](const ReturnExpr& it) -> std::pair<const std::string*, bool> {
    if (const auto* v = std::get_if<ret::Var>(&it.kind)) return {&v->name, true};
    if (const auto* p = std::get_if<ret::Property>(&it.kind)) return {&p->var, false};
    const auto& arg = std::get<ret::Aggregate>(it.kind).arg;
    if (const auto* v = std::get_if<ret::Var>(&arg)) return {&v->name, true};
    return {&std::get<ret::Property>(arg).var, false};
  };
  // Collected in a full pass first, because a later item can ask for the whole node: in RETURN
  // n.name, m.age, m only n may be pruned. The sets hold views into items.
  absl::flat_hash_set<std::string_view> whole;
  for (const ReturnExpr& it : items)
    if (const auto [name, is_whole] = target(it); is_whole) whole.insert(*name);
  std::vector<std::string> out;
  absl::flat_hash_set<std::string_view> seen;
  for (const ReturnExpr& it : items) {
    const auto [name, is_whole] = target(it);
    if (!is_whole && !whole.contains(*name) && seen.insert(*name).second) out.push_back(*name);
  }
  return out;
}

// Variable names in order of first appearance, without repeats: RETURN b.x, a, b gives b, a.
std::vector<std::string> extract_vars_from_exprs(const std::vector<ReturnExpr>& items) {
  std::vector<std::string> out;
  absl::flat_hash_set<std::string_view> seen;
  for (const ReturnExpr& it : items) {
    const std::string& v = *kind_var(it.kind);
    if (seen.insert(v).second) out.push_back(v);
  }
  return out;
}

template <VectorElement T>
Result<std::vector<IdRow>> execute_search(const entry::Search& search,
                                          const std::optional<Predicate>& where,
                                          const MemTable<T>& store, uint64_t row_cap) {
  const std::vector<T> q = convert_query_vector<T>(search.vector);
  // Every score ranks, NaN last (exact search leaves non-finite ones out); a query of
  // another length matches nothing.
  std::vector<uint64_t> candidates;
  // A query vector of the wrong length leaves the candidates empty and is not an error, unlike in
  // apply_graph_first_rank.
  if (q.size() == store.dim()) {
    // Isolation keeps this thread, while it waits for parallel work inside, from picking up
    // unrelated outer tasks and running them nested in this query.
    const std::vector<exact::Candidate> best = tbb::this_task_arena::isolate([&] {
      return exact::top_candidates<exact::NanLastOrder, T>(store, std::span<const T>(q),
                                                           search.top_k);
    });
    candidates.reserve(best.size());
    for (const exact::Candidate& c : best) candidates.push_back(c.id);
  }

  if (search.expand) {
    const ExpandClause& ex = *search.expand;
    // Starts with the search hits themselves, so expansion adds to them and never drops one,
    // whatever min_depth is.
    absl::flat_hash_set<uint64_t> ids(candidates.begin(), candidates.end());
    ReachabilityConfig cfg;
    if (!ex.labels.empty()) cfg.labels = ex.labels;
    cfg.min_depth = ex.min_depth;
    cfg.max_depth = ex.max_depth;
    cfg.max_visited_nodes = oql::kReachabilityVisitBudget;
    // The cast goes by number, so both enums must list their directions with the same values.
    cfg.direction = static_cast<ReachabilityDirection>(static_cast<uint8_t>(ex.direction));
    uint64_t visits = 0;
    for (uint64_t start : candidates) {
      auto tree = reachability::walk(store, start, cfg);
      if (!tree.ok()) return unexpected(std::move(tree).error());
      // cfg limits one walk; this sum limits them together. A node reached from several starts
      // counts for each walk. The test follows the walk, so the last one can overshoot the total
      // before the query fails.
      visits += tree->visited_count();
      if (visits > oql::kExpandTotalVisitBudget)
        return unexpected(OrvaneError::query_execution(
            oql::kExpandVisitBudgetMessage + std::to_string(oql::kExpandTotalVisitBudget)));
      for (size_t i = 0; i < tree->size(); ++i) {
        ids.insert(tree->target_id(i));
        // Tested at each insertion, so the set stops growing as soon as it passes the budget. The
        // query fails then, as a shortened result would look complete.
        if (ids.size() > oql::kCandidateBudget)
          return unexpected(OrvaneError::query_execution(oql::kExpandBudgetMessage +
                                                         std::to_string(oql::kCandidateBudget)));
      }
    }
    candidates.assign(ids.begin(), ids.end());
    // The hash set has no stable order, so sorting by id makes the result repeatable. After an
    // expansion, rows therefore come in id order and not by score.
    std::sort(candidates.begin(), candidates.end());
  }

  std::vector<IdRow> rows;
  for (uint64_t id : candidates) {
    if (rows.size() >= row_cap) break;
    // WHERE runs after the top_k cut, so a search with top_k 10 can return fewer than 10 rows even
    // if more nodes would match.
    if (where && !eval_predicate_single(*where, id, store)) continue;
    if (!node_viewable(store, id)) continue;
    IdRow row;
    row["_"] = RowCell{id, nullptr, false};
    rows.push_back(std::move(row));
  }
  return rows;
}

// Reduces the rows to one per anchor, the node bound to the ranked variable, scores the anchors
// against the query vector and returns the best top_k rows in score order.
template <VectorElement T>
Result<std::vector<IdRow>> apply_graph_first_rank(std::vector<IdRow> rows, const RankClause& rank,
                                                  const MemTable<T>& store) {
  const std::vector<T> q = convert_query_vector<T>(rank.vector);
  if (q.size() != store.dim())
    return unexpected(OrvaneError::dimension_mismatch(store.dim(), q.size()));
  // The signature is the list of node ids in a row, taken in the row's own iteration order; it
  // picks one row among several with the same anchor.
  struct Kept {
    std::vector<uint64_t> signature;
    size_t row;
  };
  // An ordered map, so the ids handed to scoring below ascend.
  std::map<uint64_t, Kept> anchors;
  for (size_t r = 0; r < rows.size(); ++r) {
    auto it = rows[r].find(rank.var);
    if (it == rows[r].end())
      return unexpected(OrvaneError::query_execution(oql::kRankUnboundPrefix + rank.var +
                                                     oql::kRankUnboundSuffix));
    std::vector<uint64_t> sig;
    for (const auto& [key, cell] : rows[r]) sig.push_back(cell.id);
    // The smallest signature wins: for anchor 5, rows [5, 9] and [5, 7] keep [5, 7] whichever
    // comes first. The signature is copied here because the comparison on the next line still
    // needs it.
    auto [pos, inserted] = anchors.try_emplace(it->second.id, Kept{sig, r});
    if (!inserted && sig < pos->second.signature) pos->second = Kept{std::move(sig), r};
  }
  // Counts distinct anchors after the reduction, so many rows on few anchors pass.
  if (anchors.size() > oql::kAnchorBudget)
    return unexpected(OrvaneError::query_execution(oql::kAnchorBudgetMessage +
                                                   std::to_string(oql::kAnchorBudget)));
  std::vector<uint64_t> ids;
  ids.reserve(anchors.size());
  for (const auto& [anchor, kept] : anchors) {
    const auto slot = store.slot_of(anchor);
    // A single anchor without a vector fails the whole query instead of being left out.
    if (!slot || !store.slot_vector(*slot))
      return unexpected(OrvaneError::query_execution(
          oql::kAnchorNoVectorPrefix + std::to_string(anchor) + oql::kAnchorNoVectorSuffix));
    ids.push_back(anchor);
  }
  std::vector<exact::Candidate> scored =
      constrained::score_anchors(store, std::span<const T>(q), ids);
  // Sorting must precede the cut, or top_k would keep arbitrary anchors.
  exact::sort_candidates(scored);
  if (rank.top_k < scored.size()) scored.resize(rank.top_k);
  std::vector<IdRow> out;
  out.reserve(scored.size());
  // Relies on scoring to return ids taken from the list, each at most once: at() throws for an
  // unknown id, and a row moved twice would have lost its cells.
  for (const exact::Candidate& c : scored) out.push_back(std::move(rows[anchors.at(c.id).row]));
  return out;
}

template <VectorElement T>
Result<std::vector<IdRow>> execute_oql_ids(const OqlQuery& query, const MemTable<T>& store,
                                           const ExecuteOptions& options) {
  std::vector<IdRow> rows;
  // An explained query is not run: its plan comes back as one computed cell and the clauses below
  // are skipped.
  if (query.explain) {
    IdRow row;
    row["plan"] = computed_cell(explain_plan(query, store));
    rows.push_back(std::move(row));
    return rows;
  }
  // A cap given in the options replaces the derived one entirely.
  const uint64_t cap = options.row_cap.value_or(choose_row_cap(query));
  if (const auto* m = std::get_if<entry::Match>(&query.entry)) {
    auto r = execute_match(m->pattern, query, store, cap, false);
    if (!r.ok()) return r;
    rows = std::move(*r);
  } else if (const auto* o = std::get_if<entry::OptionalMatch>(&query.entry)) {
    auto r = execute_match(o->pattern, query, store, cap, true);
    if (!r.ok()) return r;
    rows = std::move(*r);
  } else if (const auto* f = std::get_if<entry::Find>(&query.entry)) {
    rows = run_find(*f, query, store, cap);
  } else {
    // The last alternative: std::get throws if the entry is anything but a search.
    auto r = execute_search(std::get<entry::Search>(query.entry), query.where_clause, store, cap);
    if (!r.ok()) return r;
    rows = std::move(*r);
  }
  // Ranking comes before aggregation because it needs the cells of the matched nodes.
  if (query.rank) {
    auto r = apply_graph_first_rank(std::move(rows), *query.rank, store);
    if (!r.ok()) return r;
    rows = std::move(*r);
  }
  const std::vector<ReturnExpr>* items = expr_items(query);
  if (items) {
    const bool aggregate = std::any_of(items->begin(), items->end(), [](const ReturnExpr& it) {
      return std::holds_alternative<ret::Aggregate>(it.kind);
    });
    const bool distinct =
        std::any_of(items->begin(), items->end(), [](const ReturnExpr& it) { return it.distinct; });
    // An aggregate anywhere takes precedence, and distinct_pass is then not run even if another
    // item is DISTINCT.
    if (aggregate)
      rows = apply_aggregation(std::move(rows), *items, store);
    else if (distinct)
      distinct_pass(rows, *items, std::holds_alternative<entry::Find>(query.entry), store);
  }
  // Sorting must come before offset and limit, which cut by position. It sees the rows that
  // aggregation made, if there was any.
  if (!query.order_by.empty() && rows.size() >= 2) sort_results(rows, query.order_by, store);
  if (query.offset) {
    // Erasing past the end would be undefined, so a large offset clears the rows. With 25 rows,
    // OFFSET 20 LIMIT 10 leaves 5.
    if (*query.offset >= rows.size())
      rows.clear();
    else
      rows.erase(rows.begin(), rows.begin() + static_cast<ptrdiff_t>(*query.offset));
  }
  if (query.limit && *query.limit < rows.size()) rows.resize(*query.limit);
  if (items) {
    // Marks come last so that only surviving rows are touched. They change no values, just how
    // much of the node is put in its view; a row may lack the variable, hence the lookup.
    for (const std::string& v : get_prunable_vars(*items))
      for (IdRow& row : rows) {
        auto it = row.find(v);
        if (it != row.end()) it->second.pruned = true;
      }
  }
  return rows;
}

namespace {
// Each row's cells as views: `view(cell)` gives a cell's view, or none for a node that
// is gone (rows hold only viewable nodes, and the lock keeps them so).
template <class View, class MakeView>
std::vector<std::map<std::string, View>> map_cells(const std::vector<IdRow>& rows,
                                                   MakeView&& view) {
  std::vector<std::map<std::string, View>> out;
  out.reserve(rows.size());
  for (const IdRow& row : rows) {
    std::map<std::string, View> r;
    for (const auto& [key, cell] : row) {
      // A cell without a view is left out while its row stays, so the output has as many rows as
      // the input, some perhaps with fewer cells.
      if (std::optional<View> v = view(cell)) r.emplace(key, std::move(*v));
    }
    out.push_back(std::move(r));
  }
  return out;
}
}  // namespace

template <VectorElement T>
std::vector<ResultRow<T>> materialize_rows(const std::vector<IdRow>& rows,
                                           const MemTable<T>& store) {
  return map_cells<NodeView<T>>(rows, [&](const RowCell& cell) -> std::optional<NodeView<T>> {
    NodeView<T> view;
    // Tested first, because a computed cell stands for no node and its id must not be looked up.
    if (cell.computed) {
      view.payload = *cell.computed;
    } else if (cell.pruned) {
      // A pruned view keeps id and payload only: nothing else is copied.
      const PayloadEntry* entry = store.payload_entry(cell.id);
      if (!entry) return std::nullopt;
      view.id = cell.id;
      view.payload = entry->get();
    } else if (auto built = build_node(store, cell.id)) {
      view = std::move(*built);
    } else {
      return std::nullopt;
    }
    return view;
  });
}

template <VectorElement T>
Result<std::vector<RecordRow>> execute_oql_records(const OqlQuery& query,
                                                   const MemTable<T>& store) {
  auto ids = execute_oql_ids(query, store);
  if (!ids.ok()) return unexpected(std::move(ids).error());
  // The fields of the views materialize_rows would build, without their vectors and
  // edge lists.
  return map_cells<RecordView>(*ids, [&](const RowCell& cell) -> std::optional<RecordView> {
    RecordView view;
    if (cell.computed) {
      view.payload = *cell.computed;
      return view;
    }
    const PayloadEntry* entry = store.payload_entry(cell.id);
    // Pruned cells need only a payload entry, as in materialize_rows; the others must also be
    // viewable, so that both forms of output drop the same cells.
    if (!entry || (!cell.pruned && !node_viewable(store, cell.id))) return std::nullopt;
    view.id = cell.id;
    view.payload = entry->get();
    // The edge count is filled in only for nodes returned whole; a pruned view keeps the default.
    if (!cell.pruned) view.num_edges = store.get_edges(cell.id).size();
    return view;
  });
}

template <VectorElement T>
Result<std::vector<ResultRow<T>>> execute_oql(const OqlQuery& query, const MemTable<T>& store) {
  auto ids = execute_oql_ids(query, store);
  // The error is rewrapped because the two Result types hold different values.
  if (!ids.ok()) return unexpected(std::move(ids).error());
  return materialize_rows(*ids, store);
}

// The template bodies live in this source file, so other files can link only to the element types
// instantiated here. A new public template needs a line in this macro, with a signature that
// matches its definition.
#define RZ_INSTANTIATE(T)                                                                      \
  template std::vector<T> convert_query_vector<T>(const std::vector<double>&);                 \
  template Result<std::vector<IdRow>> execute_search(                                          \
      const entry::Search&, const std::optional<Predicate>&, const MemTable<T>&, uint64_t);    \
  template Result<std::vector<IdRow>> apply_graph_first_rank(                                  \
      std::vector<IdRow>, const RankClause&, const MemTable<T>&);                              \
  template Result<std::vector<IdRow>> execute_oql_ids(const OqlQuery&, const MemTable<T>&,     \
                                                      const ExecuteOptions&);                  \
  template std::vector<ResultRow<T>> materialize_rows(const std::vector<IdRow>&,               \
                                                      const MemTable<T>&);                     \
  template Result<std::vector<ResultRow<T>>> execute_oql(const OqlQuery&, const MemTable<T>&); \
  template Result<std::vector<RecordRow>> execute_oql_records(const OqlQuery&, const MemTable<T>&);
RZ_FOR_EACH_ELEMENT(RZ_INSTANTIATE)
#undef RZ_INSTANTIATE

}  // namespace ruzorira
