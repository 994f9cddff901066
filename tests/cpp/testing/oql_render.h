/*
 * Writes parsed OQL trees as one line of text, so a test can compare a whole parse result with a
 * single expected string. render_statement accepts both kinds of statement: it hands queries to
 * render_query and writes mutations itself. Both pass patterns, name lists and vectors to the
 * small helpers, which build and return strings and share no state. Optional clauses are written
 * only when the tree holds them, so a missing LIMIT leaves no trace while a limit of 0 prints
 * LIMIT 0.
 */
#pragma once
// A compact one-line rendering of parsed OQL trees for test tables, close to the text
// that produced them: MATCH (a)-[:x *1..2]->(b) WHERE <predicate debug text> RETURN ...

#include <string>

#include "base/json.h"
#include "query/ast.h"
#include "query/lexer.h"

namespace ruzorira::testing {

inline std::string render_names(const std::vector<std::string>& names, const char* sep) {
  std::string s;
  // The separator goes before each name but the first, so {a, b} with "|" gives a|b and an empty
  // list gives an empty string.
  for (size_t i = 0; i < names.size(); ++i) s += (i ? sep : "") + names[i];
  return s;
}

inline std::string render_numbers(const std::vector<double>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) s += ",";
    append_f64(s, v[i], FloatStyle::Debug);
  }
  return s + "]";
}

inline std::string render_pattern(const OqlPattern& p) {
  std::string s;
  for (size_t i = 0; i < p.nodes.size(); ++i) {
    if (i) {
      // Edge i - 1 joins nodes i - 1 and i, so a pattern of n nodes needs at least n - 1 edges.
      const auto& e = p.edges[i - 1];
      std::string body;
      if (!e.labels.empty()) body += ":" + render_names(e.labels, "|");
      // No space parts the labels from the hops: label x with hops 1 and 2 gives :x*1..2. Both
      // bounds are printed even when they are equal.
      if (e.hops)
        body += "*" + std::to_string(e.hops->first) + ".." + std::to_string(e.hops->second);
      if (e.direction == EdgeDirection::Incoming) {
        s += "<-[" + body + "]-";
      } else {
        // A direction that is neither Incoming nor Outgoing gets no arrowhead on either side.
        s += "-[" + body + (e.direction == EdgeDirection::Outgoing ? "]->" : "]-");
      }
    }
    const auto& n = p.nodes[i];
    s += "(" + n.var.value_or("");
    // The space is there only to part a variable from its filter; a node with neither prints as
    // ().
    if (n.filter) s += (n.var ? " " : "") + n.filter->plan_text();
    s += ")";
  }
  return s;
}

inline std::string render_kind(const ReturnExprKind& k) {
  if (const auto* v = std::get_if<ret::Var>(&k)) return v->name;
  if (const auto* p = std::get_if<ret::Property>(&k)) return p->var + "." + p->field;
  // std::get throws on an alternative not tested above, so a new kind of return expression fails
  // loudly here.
  const auto& a = std::get<ret::Aggregate>(k);
  std::string arg =
      std::holds_alternative<ret::Var>(a.arg)
          ? std::get<ret::Var>(a.arg).name
          : std::get<ret::Property>(a.arg).var + "." + std::get<ret::Property>(a.arg).field;
  return std::string(agg_func_name(a.func)) + "(" + arg + ")";
}

inline std::string render_query(const OqlQuery& q) {
  std::string s = q.explain ? "EXPLAIN " : "";
  if (const auto* m = std::get_if<entry::Match>(&q.entry)) {
    s += "MATCH " + render_pattern(m->pattern);
  } else if (const auto* o = std::get_if<entry::OptionalMatch>(&q.entry)) {
    // Expected strings need OPTIONAL alone here, without MATCH.
    s += "OPTIONAL " + render_pattern(o->pattern);
  } else if (const auto* f = std::get_if<entry::Find>(&q.entry)) {
    s += "FIND " + f->filter.plan_text();
  } else {
    const auto& se = std::get<entry::Search>(q.entry);
    s += "SEARCH " + render_numbers(se.vector) + " TOP " + std::to_string(se.top_k);
    if (se.expand) {
      const auto& e = *se.expand;
      // Indexed by the enum's numeric value, so these names must stay in the order in which the
      // directions are declared.
      static const char* kDir[] = {"OUTGOING", "INCOMING", "BOTH"};
      s += std::string(" EXPAND ") + kDir[static_cast<int>(e.direction)] + " [";
      if (!e.labels.empty()) s += ":" + render_names(e.labels, "|");
      s += "*" + std::to_string(e.min_depth) + ".." + std::to_string(e.max_depth) + "]";
    }
  }
  if (q.where_clause) s += " WHERE " + q.where_clause->debug_text();
  if (q.rank)
    s += " RANK " + q.rank->var + " " + render_numbers(q.rank->vector) + " TOP " +
         std::to_string(q.rank->top_k);
  s += " RETURN ";
  if (std::holds_alternative<ret::All>(q.return_clause)) {
    s += "*";
  } else if (const auto* v = std::get_if<ret::Variables>(&q.return_clause)) {
    // Vars(...) and Exprs(...) show which alternative the parser chose, which the bare names would
    // not reveal.
    s += "Vars(" + render_names(v->names, ", ") + ")";
  } else {
    s += "Exprs(";
    const auto& items = std::get<ret::Expressions>(q.return_clause).items;
    for (size_t i = 0; i < items.size(); ++i) {
      if (i) s += ", ";
      if (items[i].distinct) s += "DISTINCT ";
      s += render_kind(items[i].kind);
      if (items[i].alias) s += " AS " + *items[i].alias;
    }
    s += ")";
  }
  for (size_t i = 0; i < q.order_by.size(); ++i) {
    // The first key brings the ORDER word and later ones a comma, so an empty list prints nothing.
    // Ascending keys carry no mark.
    s += i ? ", " : " ORDER ";
    s += q.order_by[i].expr.debug_text() + (q.order_by[i].descending ? " DESC" : "");
  }
  if (q.limit) s += " LIMIT " + std::to_string(*q.limit);
  if (q.offset) s += " OFFSET " + std::to_string(*q.offset);
  return s;
}

// The placeholder lets a row with a payload that can't be written still produce a comparable
// string.
inline std::string render_json(const Json& v) { return to_compact_json(v).value_or("<bad utf-8>"); }

inline std::string render_statement(const OqlStatement& st) {
  if (const auto* q = std::get_if<OqlQuery>(&st)) return "Query: " + render_query(*q);
  const auto& m = std::get<OqlMutation>(st);
  std::string s = "Mutation:";
  if (m.source) {
    s += " MATCH " + render_pattern(m.source->pattern);
    if (m.source->where_clause) s += " WHERE " + m.source->where_clause->debug_text();
  }
  if (const auto* c = std::get_if<action::Create>(&m.action)) {
    // Both lists are printed even when empty, so a lone node still ends in edges[].
    s += " CREATE nodes[";
    for (size_t i = 0; i < c->nodes.size(); ++i)
      s += (i ? ", " : "") + c->nodes[i].var + " " + render_json(c->nodes[i].payload);
    s += "] edges[";
    for (size_t i = 0; i < c->edges.size(); ++i) {
      const auto& e = c->edges[i];
      s += (i ? ", " : "") + e.src + "-" + e.label + ":" + format_f32(e.weight, FloatStyle::Debug) +
           "->" + e.dst;
    }
    s += "]";
  } else if (const auto* set = std::get_if<action::Set>(&m.action)) {
    s += " SET";
    for (size_t i = 0; i < set->assignments.size(); ++i) {
      const auto& a = set->assignments[i];
      s += (i ? ", " : " ") + a.var + "." + a.field + "=" + render_json(a.value);
    }
  } else {
    const auto& d = std::get<action::Delete>(m.action);
    s += std::string(d.detach ? " DETACH DELETE " : " DELETE ") + render_names(d.vars, ", ");
  }
  return s;
}

}  // namespace ruzorira::testing
