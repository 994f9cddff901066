// Write statements come from Python callers: any text must parse into a statement or
// be refused with a message; parsing is deterministic and leaves the depth counter at 0;
// a mutation's MATCH part becomes a query, and CREATE keeps its invariants.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string_view>

#include "query/parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ruzorira;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto tokens = OqlLexer(text).tokenize();
  if (!tokens.ok()) return 0;
  OqlParser parser(std::move(tokens).value());
  auto first = parser.parse_statement();
  if (parser.depth() != 0) std::abort();
  auto second = parse_oql_statement(text);
  if (first.ok() != second.ok()) std::abort();
  if (!first.ok()) {
    if (!(first.error() == second.error()) || first.error().message.empty()) std::abort();
    return 0;
  }
  if (!(*first == *second)) std::abort();
  const auto* m = std::get_if<OqlMutation>(&*first);
  if (!m) return 0;
  if (m->source) {
    const OqlQuery q = build_match_query(m->source->pattern, m->source->where_clause);
    if (!(std::get<entry::Match>(q.entry).pattern == m->source->pattern)) std::abort();
    if (q.where_clause) (void)q.where_clause->debug_text();
  }
  if (const auto* c = std::get_if<action::Create>(&m->action)) {
    std::set<std::string> names;
    for (const auto& n : c->nodes) {
      if (!names.insert(n.var).second || !n.payload.is_object()) std::abort();
      if (!to_compact_json(n.payload)) std::abort();
    }
    for (const auto& e : c->edges)
      if (!names.count(e.src) || !names.count(e.dst)) std::abort();
  }
  return 0;
}
