#include "query/pattern.h"

#include <algorithm>
#include <atomic>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "document/payload.h"
#include "query/executor.h"

namespace ruzorira {

namespace {

std::optional<uint64_t> id_from_json(const Json& v) {
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    if (u <= static_cast<uint64_t>(INT64_MAX)) return u;
    return std::nullopt;
  }
  if (v.is_number_integer()) return static_cast<uint64_t>(v.get<int64_t>());
  return std::nullopt;
}

bool has_label(const std::vector<std::string>& labels, const std::string& label) {
  return std::find(labels.begin(), labels.end(), label) != labels.end();
}

// An Eq on a field other than "id" whose value the property index lists.
std::optional<std::vector<uint64_t>> indexed_list(const Filter& f, const MemTableBase& store) {
  const auto* eq = std::get_if<filter::Eq>(&f.node());
  if (!eq || eq->field == "id") return std::nullopt;
  return store.find_by_property_index(eq->field, eq->value);
}

// Whether any leaf of the filter names the field "id", which a pattern position
// compares with the node id rather than the payload (so the payload mask says nothing).
bool mentions_id(const Filter& f) {
  if (const auto* a = std::get_if<filter::And>(&f.node())) {
    return std::any_of(a->children.begin(), a->children.end(), mentions_id);
  }
  if (const auto* o = std::get_if<filter::Or>(&f.node())) {
    return std::any_of(o->children.begin(), o->children.end(), mentions_id);
  }
  return std::visit(
      [](const auto& leaf) {
        if constexpr (requires { leaf.field; })
          return leaf.field == "id";
        else
          return false;
      },
      f.node());
}

// The fast-label bits every payload carries for which the predicate can hold with
// `var` bound to its node: string equalities on var's payload fields and document
// filters on var, through And only (0 when nothing is known). And chains grow to the
// left as long as the query text, so the tree is walked with a stack of its own.
uint64_t where_must_have_mask(const Predicate& p, Predicate::Index root, const std::string& var,
                              bool only_var) {
  uint64_t mask = 0;
  std::vector<Predicate::Index> todo{root};
  while (!todo.empty()) {
    const Predicate::Index i = todo.back();
    todo.pop_back();
    switch (p.kind(i)) {
      case PredicateKind::And:
        todo.push_back(p.right(i));
        todo.push_back(p.left(i));
        break;
      case PredicateKind::Compare: {
        const PredicateCompare& c = p.compare_at(i);
        if (c.op != OqlCompOp::Eq) break;
        const OqlProperty* prop = c.left.property() ? c.left.property() : c.right.property();
        const OqlLiteral* lit = c.left.literal() ? c.left.literal() : c.right.literal();
        if (!prop || !lit || prop->var != var || prop->field == "id" ||
            lit->kind() != OqlLiteral::Kind::Str)
          break;
        // A string member is the leaf "field:text" of the payload's mask.
        std::string leaf = prop->field;
        leaf.push_back(':');
        leaf += lit->str_value();
        mask |= leaf_bit(leaf);
        break;
      }
      case PredicateKind::DocFilter: {
        const PredicateDocFilter& f = p.doc_filter_at(i);
        // Without a variable the filter tests the first bound slot: var when it is the
        // pattern's only variable.
        if (f.var ? *f.var != var : !only_var) break;
        mask |= f.filter.extract_must_have_mask();
        break;
      }
      default:
        break;
    }
  }
  return mask;
}

// Start candidates of node 0. `skipped` (when given) receives, per candidate, how many
// nodes of the scan before it were left out because they cannot pass WHERE, and at
// the end the count after the last one: each of those would have cost exactly one
// binding step and given no row.
struct Candidates {
  std::vector<uint64_t> ids;
  std::vector<uint64_t> skipped_before;  // empty when nothing was skipped
  uint64_t skipped_after = 0;
  // WHERE was found true for every candidate (one-position patterns only).
  bool where_known = false;
};

template <VectorElement T>
Candidates start_candidates(const OqlPattern& pattern, const OqlQuery& query,
                            const MemTable<T>& store, bool optional) {
  Candidates c;
  std::vector<uint64_t>& out = c.ids;
  const auto& f = pattern.nodes.front().filter;
  // A one-position MATCH binds and tests each candidate in one step: candidates of a
  // scan whose mask lacks a bit WHERE needs, or whose WHERE read from the field
  // columns is false, are charged that step and skipped.
  uint64_t where_mask = 0;
  std::optional<SlotPredicate> slot_where;
  const bool one_position =
      !optional && pattern.edges.empty() && pattern.nodes.front().var && query.where_clause;
  auto prepare_where = [&] {
    if (!one_position) return;
    const Predicate& w = *query.where_clause;
    where_mask = where_must_have_mask(w, w.root(), *pattern.nodes.front().var, true);
    slot_where = SlotPredicate::make(w, *pattern.nodes.front().var, store);
  };
  const bool skipping = one_position;
  // Full scans go through the slot table, which lists every live node once; the
  // fast-label masks reject most nodes before their payload is read.
  auto scan = [&](uint64_t filter_mask, auto&& pass) {
    const auto& ids = store.slot_to_id();
    const std::vector<uint64_t>& masks = store.fast_labels();
    uint64_t skipped = 0;
    for (size_t s = 0; s < ids.size(); ++s) {
      const uint64_t id = ids[s];
      if (id == 0 || (masks[s] & filter_mask) != filter_mask || !pass(s, id)) continue;
      if ((masks[s] & where_mask) != where_mask || (slot_where && !slot_where->eval(s, id))) {
        ++skipped;
        continue;
      }
      if (skipping) c.skipped_before.push_back(skipped);
      skipped = 0;
      out.push_back(id);
    }
    c.skipped_after = skipped;
    c.where_known = slot_where.has_value();
  };
  if (f) {
    if (const auto id = extract_id_from_filter(*f)) {
      if (store.payload_entry(*id) && matches_filter_with_id(*f, *id, store)) out.push_back(*id);
      return c;
    }
    std::optional<std::vector<uint64_t>> list = indexed_list(*f, store);
    if (!list) {
      if (const auto* a = std::get_if<filter::And>(&f->node())) {
        for (const Filter& m : a->children) {
          list = indexed_list(m, store);
          if (list) break;
        }
      }
    }
    if (list) {
      for (uint64_t id : *list)
        if (matches_filter_with_id(*f, id, store)) out.push_back(id);
      return c;
    }
    const bool by_payload = !mentions_id(*f);
    const uint64_t mask = by_payload ? f->extract_must_have_mask() : 0;
    const std::optional<SlotFilter> columns =
        by_payload ? SlotFilter::make(*f, store) : std::nullopt;
    prepare_where();
    scan(mask, [&](uint64_t s, uint64_t id) {
      if (columns && !columns->matches(s)) return false;
      return (columns && columns->exact()) || matches_filter_with_id(*f, id, store);
    });
    return c;
  }
  if (!optional && !pattern.edges.empty()) {
    const OqlEdgePattern& e = pattern.edges.front();
    if (!e.labels.empty() && !(e.hops && e.hops->first == 0)) {
      absl::flat_hash_set<uint64_t> seen;
      for (const std::string& label : e.labels) {
        const OrderedList<EdgePair>* pairs = store.label_pair_list(label);
        if (!pairs) continue;
        pairs->for_each([&](const EdgePair& p) {
          if (e.direction != EdgeDirection::Incoming && seen.insert(p.first).second)
            out.push_back(p.first);
          if (e.direction != EdgeDirection::Outgoing && seen.insert(p.second).second)
            out.push_back(p.second);
        });
      }
      std::sort(out.begin(), out.end());
      return c;
    }
  }
  prepare_where();
  scan(0, [](uint64_t, uint64_t) { return true; });
  return c;
}

// The neighbours of one labelled edge pattern, as collect_neighbors gives them. Finding
// the edges with an allowed label means reading a node's whole outgoing list, and
// finding whether a source has such an edge into a node means reading the source's
// whole list: a hub reached from many matches would cost its degree each time, which
// no binding step pays for. Lists longer than kScanAt are read once per query instead,
// and what they give is kept, within a budget of edges kept per query (beyond it, lists
// are read each time again) so that a long pattern cannot keep a copy of a hub per edge.
std::atomic<uint64_t> kept_edges_per_query{uint64_t{1} << 22};

class LabelledNeighbors {
 public:
  std::vector<uint64_t> collect(const MemTableBase& store, uint64_t x,
                                const std::vector<std::string>& labels, EdgeDirection direction,
                                uint64_t& budget) {
    if (labels.empty()) return collect_neighbors(store, x, labels, direction);
    std::vector<uint64_t> out;
    if (direction != EdgeDirection::Incoming) {
      const std::span<const Edge> edges = store.get_edges(x);
      auto it = targets_.find(x);
      if (it == targets_.end() && keep(edges.size(), budget)) {
        it = targets_.try_emplace(x).first;
        for (const Edge& e : edges)
          if (has_label(labels, e.label)) it->second.push_back(e.target_id);
      }
      if (it != targets_.end()) {
        out.insert(out.end(), it->second.begin(), it->second.end());
      } else {
        for (const Edge& e : edges)
          if (has_label(labels, e.label)) out.push_back(e.target_id);
      }
    }
    if (direction != EdgeDirection::Outgoing) {
      if (const OrderedList<uint64_t>* sources = store.in_neighbor_list(x)) {
        sources->for_each([&](uint64_t s) {
          if (links_into(store, s, x, labels, budget)) out.push_back(s);
        });
      }
    }
    return out;
  }

 private:
  static constexpr size_t kScanAt = 32;

  // Whether a list of n edges is worth keeping, and room for it is left.
  static bool keep(size_t n, uint64_t& budget) {
    if (n <= kScanAt || n > budget) return false;
    budget -= n;
    return true;
  }

  // Whether s has an edge into x with one of the labels.
  bool links_into(const MemTableBase& store, uint64_t s, uint64_t x,
                  const std::vector<std::string>& labels, uint64_t& budget) {
    const std::span<const Edge> edges = store.get_edges(s);
    auto it = reached_.find(s);
    if (it == reached_.end() && keep(edges.size(), budget)) {
      it = reached_.try_emplace(s).first;
      for (const Edge& e : edges)
        if (has_label(labels, e.label)) it->second.insert(e.target_id);
    }
    if (it != reached_.end()) return it->second.contains(x);
    for (const Edge& e : edges)
      if (e.target_id == x && has_label(labels, e.label)) return true;
    return false;
  }

  // By node: the targets of its edges with an allowed label, in stored order.
  absl::flat_hash_map<uint64_t, std::vector<uint64_t>> targets_;
  // By source: the set of the same targets.
  absl::flat_hash_map<uint64_t, absl::flat_hash_set<uint64_t>> reached_;
};

// One evaluation of a node filter or of WHERE costs a step per kNodesPerStep of its
// nodes on top of the step that reaches it: conditions of ordinary size cost nothing
// extra, while one written out to megabytes cannot turn the step budget into minutes
// of work under the read lock.
constexpr uint64_t kNodesPerStep = 8;

uint64_t filter_nodes(const Filter& f) {
  uint64_t n = 1;  // And/Or nest no deeper than the parser allows
  if (const auto* a = std::get_if<filter::And>(&f.node()))
    for (const Filter& c : a->children) n += filter_nodes(c);
  if (const auto* o = std::get_if<filter::Or>(&f.node()))
    for (const Filter& c : o->children) n += filter_nodes(c);
  return n;
}

uint64_t predicate_nodes(const Predicate& p) {
  uint64_t n = p.node_count();
  for (Predicate::Index i = 0; i < p.node_count(); ++i)
    if (p.kind(i) == PredicateKind::DocFilter) n += filter_nodes(p.doc_filter_at(i).filter) - 1;
  return n;
}

OrvaneError step_budget_error() {
  return OrvaneError::query_execution(std::string(oql::kStepBudgetPrefix) +
                                      std::to_string(oql::kStepBudget) + oql::kStepBudgetSuffix);
}

// The search state of one execute_match call.
template <VectorElement T>
class Matcher {
 public:
  Matcher(const OqlPattern& pattern, const OqlQuery& query, const MemTable<T>& store,
          uint64_t row_cap, std::vector<IdRow>& rows)
      : pattern_(pattern), query_(query), store_(store), row_cap_(row_cap), rows_(rows) {
    for (const OqlNodePattern& n : pattern.nodes) {
      if (n.var && !find_slot(slots_, *n.var)) slots_.emplace_back(*n.var, slots_.size());
      node_slot_.push_back(n.var ? find_slot(slots_, *n.var) : std::nullopt);
      filter_cost_.push_back(n.filter ? filter_nodes(*n.filter) / kNodesPerStep : 0);
    }
    if (query.where_clause) where_cost_ = predicate_nodes(*query.where_clause) / kNodesPerStep;
    projected_ = projected_vars_of(pattern, query.return_clause);
    neighbors_.resize(pattern.edges.size());
  }

  const VarSlots& slots() const { return slots_; }
  const std::vector<std::string>& projected() const { return projected_; }

  // The start candidates of a one-position pattern are known to pass WHERE.
  void set_where_known(bool v) { where_known_ = v; }

  // Charges the start candidates left out before the search: each costs what binding
  // it would have (one step, its node filter and WHERE).
  Result<void> charge_skipped(uint64_t n) {
    return charge(n * (1 + filter_cost_.front() + where_cost_));
  }

  // Runs the search from one start node. Returns true to go on with the next start
  // candidate, false when the row cap is reached.
  Result<bool> run(uint64_t start) {
    bindings_.assign(slots_.size(), std::nullopt);
    stack_.clear();
    visited_.clear();
    push_node(0, start);
    while (!stack_.empty()) {
      const size_t top = stack_.size() - 1;
      Result<bool> r = stack_[top].is_node ? step_node(top) : step_var(top);
      if (!r.ok()) return unexpected(std::move(r).error());
      if (!*r) return false;
    }
    return true;
  }

 private:
  struct Frame {
    bool is_node = true;
    size_t d = 0;  // pattern position (node frame) or edge index (var frame)
    uint64_t x = 0;
    uint64_t hops = 0;  // var frame: hops taken
    uint8_t stage = 0;
    std::optional<uint64_t> saved;  // node frame: the slot's previous content
    std::vector<uint64_t> next;     // neighbours still to try
    size_t pos = 0;
    uint64_t current = 0;  // var frame: the neighbour being expanded
  };

  void push_node(size_t d, uint64_t x) {
    Frame f;
    f.is_node = true;
    f.d = d;
    f.x = x;
    stack_.push_back(std::move(f));
  }
  void push_var(size_t d, uint64_t x, uint64_t hops) {
    Frame f;
    f.is_node = false;
    f.d = d;
    f.x = x;
    f.hops = hops;
    stack_.push_back(std::move(f));
  }

  Result<void> charge(uint64_t n = 1) {
    steps_ += n;
    if (steps_ > oql::kStepBudget) return unexpected(step_budget_error());
    return {};
  }

  void leave_node(size_t top) {
    Frame& f = stack_[top];
    if (const auto slot = node_slot_[f.d]) bindings_[*slot] = f.saved;
    stack_.pop_back();
  }

  Result<bool> step_node(size_t top) {
    Frame& f = stack_[top];
    const size_t d = f.d;
    switch (f.stage) {
      case 0: {
        RZ_TRY(charge());
        const OqlNodePattern& p = pattern_.nodes[d];
        if (p.filter) RZ_TRY(charge(filter_cost_[d]));
        // Start candidates have passed node 0's filter already.
        if (p.filter && d != 0 && !matches_filter_with_id(*p.filter, f.x, store_)) {
          stack_.pop_back();
          return true;
        }
        if (const auto slot = node_slot_[d]) {
          f.saved = bindings_[*slot];
          bindings_[*slot] = f.x;
        }
        if (d < pattern_.edges.size()) {
          const OqlEdgePattern& e = pattern_.edges[d];
          if (e.hops) {
            f.stage = 1;
            visited_.push_back({f.x});
            push_var(d, f.x, 0);
          } else {
            f.stage = 2;
            f.next = neighbors_[d].collect(store_, f.x, e.labels, e.direction, kept_budget_);
          }
          return true;
        }
        // A complete match.
        if (query_.where_clause) RZ_TRY(charge(where_cost_));
        if (!query_.where_clause || where_known_ ||
            eval_predicate_env(*query_.where_clause, bindings_, slots_, store_)) {
          IdRow row;
          for (const std::string& name : projected_) {
            const auto slot = find_slot(slots_, name);
            if (!slot || !bindings_[*slot]) continue;
            if (!node_viewable(store_, *bindings_[*slot])) continue;
            row[name] = RowCell{*bindings_[*slot], nullptr, false};
          }
          rows_.push_back(std::move(row));
          if (rows_.size() >= row_cap_) return false;
        }
        leave_node(top);
        return true;
      }
      case 1:
        visited_.pop_back();
        leave_node(top);
        return true;
      default:
        if (f.pos < f.next.size()) {
          const uint64_t y = f.next[f.pos++];
          push_node(d + 1, y);
        } else {
          leave_node(top);
        }
        return true;
    }
  }

  Result<bool> step_var(size_t top) {
    Frame& f = stack_[top];
    const OqlEdgePattern& e = pattern_.edges[f.d];
    const uint64_t min = e.hops->first;
    const uint64_t max = e.hops->second;
    switch (f.stage) {
      case 0:
        f.stage = 1;
        if (f.hops >= min) push_node(f.d + 1, f.x);
        return true;
      case 1:
        if (f.hops >= max) {
          stack_.pop_back();
          return true;
        }
        f.next = neighbors_[f.d].collect(store_, f.x, e.labels, e.direction, kept_budget_);
        f.stage = 2;
        return true;
      case 2: {
        auto& visited = visited_.back();
        while (f.pos < f.next.size() && visited.contains(f.next[f.pos])) ++f.pos;
        if (f.pos == f.next.size()) {
          stack_.pop_back();
          return true;
        }
        // Every expansion costs a step, also below the minimum hop count.
        RZ_TRY(charge());
        f.current = f.next[f.pos++];
        visited.insert(f.current);
        f.stage = 3;
        const uint64_t y = f.current;
        const uint64_t h = f.hops + 1;
        const size_t d = f.d;
        push_var(d, y, h);
        return true;
      }
      default:
        visited_.back().erase(f.current);
        f.stage = 2;
        return true;
    }
  }

  const OqlPattern& pattern_;
  const OqlQuery& query_;
  const MemTable<T>& store_;
  uint64_t row_cap_;
  std::vector<IdRow>& rows_;
  VarSlots slots_;
  std::vector<std::optional<size_t>> node_slot_;
  std::vector<uint64_t> filter_cost_;  // extra steps per evaluation, by position
  uint64_t where_cost_ = 0;
  std::vector<std::string> projected_;
  std::vector<LabelledNeighbors> neighbors_;  // by edge pattern
  uint64_t kept_budget_ = kept_edges_per_query.load(std::memory_order_relaxed);
  std::vector<std::optional<uint64_t>> bindings_;
  std::vector<Frame> stack_;
  std::vector<absl::flat_hash_set<uint64_t>> visited_;
  uint64_t steps_ = 0;
  bool where_known_ = false;
};

}  // namespace

uint64_t TEST_kept_edges_per_query(uint64_t n) {
  return kept_edges_per_query.exchange(n, std::memory_order_relaxed);
}

std::vector<uint64_t> sorted_node_ids(const MemTableBase& store) {
  std::vector<uint64_t> ids = store.all_node_ids();
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::vector<uint64_t> collect_neighbors(const MemTableBase& store, uint64_t x,
                                        const std::vector<std::string>& labels,
                                        EdgeDirection direction) {
  std::vector<uint64_t> out;
  if (direction != EdgeDirection::Incoming) {
    for (const Edge& e : store.get_edges(x))
      if (labels.empty() || has_label(labels, e.label)) out.push_back(e.target_id);
  }
  if (direction != EdgeDirection::Outgoing) {
    if (const OrderedList<uint64_t>* sources = store.in_neighbor_list(x)) {
      sources->for_each([&](uint64_t s) {
        if (labels.empty()) {
          out.push_back(s);
          return;
        }
        for (const Edge& e : store.get_edges(s)) {
          if (e.target_id == x && has_label(labels, e.label)) {
            out.push_back(s);
            return;
          }
        }
      });
    }
  }
  return out;
}

bool matches_filter_with_id(const Filter& f, uint64_t x, const MemTableBase& store) {
  // And/Or nest at most as deep as the filter parser allows.
  if (const auto* a = std::get_if<filter::And>(&f.node())) {
    for (const Filter& m : a->children)
      if (!matches_filter_with_id(m, x, store)) return false;
    return true;
  }
  if (const auto* o = std::get_if<filter::Or>(&f.node())) {
    for (const Filter& m : o->children)
      if (matches_filter_with_id(m, x, store)) return true;
    return false;
  }
  if (const auto* eq = std::get_if<filter::Eq>(&f.node()); eq && eq->field == "id") {
    const auto id = id_from_json(eq->value);
    return id && *id == x;
  }
  const Json* payload = store.get_payload(x);
  return payload && f.matches(*payload);
}

std::optional<SlotFilter> SlotFilter::make(const Filter& f, const MemTableBase& store) {
  SlotFilter sf;
  std::vector<const Filter*> todo = {&f};
  while (!todo.empty()) {
    const Filter* x = todo.back();
    todo.pop_back();
    if (const auto* a = std::get_if<filter::And>(&x->node())) {
      for (const Filter& c : a->children) todo.push_back(&c);
      continue;
    }
    const auto* eq = std::get_if<filter::Eq>(&x->node());
    if (!eq || !(eq->value.is_string() || eq->value.is_boolean())) {
      sf.exact_ = false;
      continue;
    }
    sf.tests_.push_back({store.field_column(eq->field), &eq->value});
  }
  if (sf.tests_.empty()) return std::nullopt;
  return sf;
}

bool SlotFilter::matches(uint64_t slot) const {
  for (const Test& t : tests_) {
    const FieldColumn::Cell& c = t.column->at(slot);
    if (c.type != t.value->type()) return false;
    if (c.type == Json::value_t::string ? *c.s != t.value->get_ref<const std::string&>()
                                        : c.b != t.value->get<bool>())
      return false;
  }
  return true;
}

std::optional<uint64_t> extract_id_from_filter(const Filter& f) {
  if (const auto* eq = std::get_if<filter::Eq>(&f.node()); eq && eq->field == "id")
    return id_from_json(eq->value);
  if (const auto* a = std::get_if<filter::And>(&f.node())) {
    for (const Filter& m : a->children)
      if (const auto id = extract_id_from_filter(m)) return id;
  }
  return std::nullopt;
}

std::vector<std::string> projected_vars_of(const OqlPattern& pattern, const ReturnClause& ret) {
  std::vector<std::string> out;
  if (const auto* vars = std::get_if<ret::Variables>(&ret)) return vars->names;
  if (const auto* exprs = std::get_if<ret::Expressions>(&ret))
    return extract_vars_from_exprs(exprs->items);
  for (const OqlNodePattern& n : pattern.nodes)
    if (n.var && std::find(out.begin(), out.end(), *n.var) == out.end()) out.push_back(*n.var);
  return out;
}

template <VectorElement T>
Result<std::vector<IdRow>> execute_match(const OqlPattern& pattern, const OqlQuery& query,
                                         const MemTable<T>& store, uint64_t row_cap,
                                         bool optional) {
  std::vector<IdRow> rows;
  Matcher<T> m(pattern, query, store, row_cap, rows);
  const Candidates candidates = start_candidates(pattern, query, store, optional);
  m.set_where_known(candidates.where_known);
  const auto& var0 = pattern.nodes.front().var;
  const bool var0_projected =
      var0 && std::find(m.projected().begin(), m.projected().end(), *var0) != m.projected().end();
  const bool charged_skips = !candidates.skipped_before.empty();
  for (size_t i = 0; i < candidates.ids.size(); ++i) {
    const uint64_t c = candidates.ids[i];
    if (charged_skips) RZ_TRY(m.charge_skipped(candidates.skipped_before[i]));
    const size_t before = rows.size();
    Result<bool> r = m.run(c);
    if (!r.ok()) return unexpected(std::move(r).error());
    if (!*r) return rows;
    if (optional && rows.size() == before) {
      IdRow row;
      if (var0_projected && node_viewable(store, c)) row[*var0] = RowCell{c, nullptr, false};
      rows.push_back(std::move(row));
      if (rows.size() >= row_cap) return rows;
    }
  }
  RZ_TRY(m.charge_skipped(candidates.skipped_after));
  return rows;
}

#define RZ_INSTANCE(T)                                                                  \
  template Result<std::vector<IdRow>> execute_match(const OqlPattern&, const OqlQuery&, \
                                                    const MemTable<T>&, uint64_t, bool);
RZ_FOR_EACH_ELEMENT(RZ_INSTANCE)
#undef RZ_INSTANCE

}  // namespace ruzorira
