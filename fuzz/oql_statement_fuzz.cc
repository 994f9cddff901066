// Write statements come from Python callers: any text must parse into a statement or
// be refused with a message; parsing is deterministic and leaves the depth counter at 0;
// a mutation's MATCH part becomes a query, and CREATE keeps its invariants.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string_view>

#include "oql_parse_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ruzorira;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = parse_both_ways(text, &OqlParser::parse_statement, &parse_oql_statement);
  if (!parsed) return 0;
  const auto* m = std::get_if<OqlMutation>(&*parsed);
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
