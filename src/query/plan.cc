/*
 * Builds a JSON plan for a read query without running it: the text comes from the query's syntax
 * tree, and the store is asked only for its node count. explain_plan first settles the entry's
 * name, detail and candidate strategy, then renders the RETURN clause, then gathers the
 * optimization notes. Some notes are found by searching the strategy text, so the strategy must be
 * set before them. The formatting functions keep no state between calls.
 */
#include "query/plan.h"

#include "query/executor.h"
#include "query/pattern.h"

namespace ruzorira {

namespace {

// The separator goes only between parts: no parts give an empty string, and "A" and "B" with "|"
// give "A|B".
std::string join(const std::vector<std::string>& parts, const char* sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string arg_text(const std::variant<ret::Var, ret::Property>& arg) {
  if (const auto* v = std::get_if<ret::Var>(&arg)) return v->name;
  const auto& p = std::get<ret::Property>(arg);
  return p.var + "." + p.field;
}

// Looks only at the pattern's first node and first edge, and a filter on that node wins over edge
// labels. The pattern must have at least one node, since front() on an empty vector is undefined.
std::string candidate_strategy(const OqlPattern& p) {
  const OqlNodePattern& first = p.nodes.front();
  if (first.filter) {
    if (extract_id_from_filter(*first.filter)) return "id_shortcut O(1)";
    return "filter_scan (with inline filter)";
  }
  if (!p.edges.empty()) {
    const OqlEdgePattern& e = p.edges.front();
    // With a minimum of zero hops the start node can match without having an edge, so the labels
    // cannot narrow the candidates: *0..2 falls through to the full scan, *1..2 does not.
    if (!e.labels.empty() && !(e.hops && e.hops->first == 0))
      return "label_index pushdown (labels: [" + join(e.labels, ", ") + "])";
  }
  return "full_scan O(N)";
}

}  // namespace

// A filtered node a, labels X and Y with 1 to 3 hops and an unnamed node give "(a
// {filter})-[:X|Y*1..3]->(_)".
std::string format_pattern_detail(const OqlPattern& pattern) {
  std::string out;
  for (size_t i = 0; i < pattern.nodes.size(); ++i) {
    const OqlNodePattern& n = pattern.nodes[i];
    out += "(";
    out += n.var ? *n.var : "_";
    if (n.filter) out += " {filter}";
    out += ")";
    // Edge i joins nodes i and i + 1, so the last node has none to print.
    if (i < pattern.edges.size()) {
      const OqlEdgePattern& e = pattern.edges[i];
      out += "-[";
      if (!e.labels.empty()) out += ":" + join(e.labels, "|");
      if (e.hops)
        out += "*" + std::to_string(e.hops->first) + ".." + std::to_string(e.hops->second);
      out += "]->";
    }
  }
  return out;
}

std::string format_return_expr_kind(const ReturnExprKind& kind) {
  if (const auto* v = std::get_if<ret::Var>(&kind)) return v->name;
  if (const auto* p = std::get_if<ret::Property>(&kind)) return p->var + "." + p->field;
  // The last alternative is taken with std::get, which throws std::bad_variant_access if a new
  // kind is added without a branch here.
  const auto& a = std::get<ret::Aggregate>(kind);
  return std::string(agg_func_name(a.func)) + "(" + arg_text(a.arg) + ")";
}

std::string format_return_expr(const ReturnExpr& item) {
  std::string out = item.distinct ? "DISTINCT " : "";
  out += format_return_expr_kind(item.kind);
  if (item.alias) out += " AS " + *item.alias;
  return out;
}

Json explain_plan(const OqlQuery& query, const MemTableBase& store) {
  std::string entry_name;
  std::string detail;
  std::string strategy;
  if (const auto* m = std::get_if<entry::Match>(&query.entry)) {
    entry_name = "MATCH";
    detail = format_pattern_detail(m->pattern);
    strategy = candidate_strategy(m->pattern);
  } else if (const auto* o = std::get_if<entry::OptionalMatch>(&query.entry)) {
    entry_name = "OPTIONAL MATCH";
    detail = format_pattern_detail(o->pattern);
    strategy = candidate_strategy(o->pattern);
  } else if (const auto* f = std::get_if<entry::Find>(&query.entry)) {
    entry_name = "FIND";
    detail = f->filter.plan_text();
    strategy = "full_scan";
  } else {
    const auto& s = std::get<entry::Search>(query.entry);
    entry_name = "SEARCH";
    detail = "TOP " + std::to_string(s.top_k) + (s.expand ? " + EXPAND" : "");
    strategy = "vector_index";
  }

  std::string ret_text;
  // Stays null for RETURN * and for plain variables, which skips the per-expression notes below.
  // Otherwise it points into the query, so nothing is copied.
  const std::vector<ReturnExpr>* items = nullptr;
  if (std::holds_alternative<ret::All>(query.return_clause)) {
    ret_text = "ALL (*)";
  } else if (const auto* v = std::get_if<ret::Variables>(&query.return_clause)) {
    ret_text = "variables: [" + join(v->names, ", ") + "]";
  } else {
    items = &std::get<ret::Expressions>(query.return_clause).items;
    std::vector<std::string> texts;
    for (const ReturnExpr& it : *items) texts.push_back(format_return_expr(it));
    ret_text = "expressions: [" + join(texts, ", ") + "]";
  }

  Json opts = Json::array();
  // Matches the wording candidate_strategy returns; changing it there without changing it here
  // silently drops the note.
  if (strategy.find("id_shortcut") != std::string::npos) opts.push_back("ID O(1) shortcut");
  if (strategy.find("label_index") != std::string::npos) opts.push_back("label index pushdown");
  if (items) {
    bool distinct = false;
    bool aggregate = false;
    for (const ReturnExpr& it : *items) {
      distinct = distinct || it.distinct;
      aggregate = aggregate || std::holds_alternative<ret::Aggregate>(it.kind);
    }
    if (!get_prunable_vars(*items).empty()) opts.push_back("projection pruning");
    if (distinct) opts.push_back("DISTINCT dedup");
    if (aggregate) opts.push_back("aggregation");
  }
  if (query.limit) opts.push_back("LIMIT early termination");
  if (query.rank) opts.push_back("GraphFirst exact anchor ranking");

  Json plan = Json::object();
  plan["candidate_strategy"] = strategy;
  plan["detail"] = detail;
  plan["entry"] = entry_name;
  plan["optimizations"] = std::move(opts);
  plan["predicate"] = query.where_clause ? query.where_clause->debug_text() : "none";
  plan["return"] = ret_text;
  plan["total_nodes"] = store.node_count();
  // Tests presence, not value: LIMIT 0 is still reported, while an absent limit leaves the key
  // out.
  if (query.limit) plan["limit"] = *query.limit;
  if (query.offset) plan["offset"] = *query.offset;
  if (!query.order_by.empty())
    plan["order_by_count"] = static_cast<uint64_t>(query.order_by.size());
  return plan;
}

}  // namespace ruzorira
