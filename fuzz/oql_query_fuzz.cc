// Read queries come from Python callers: any text must parse into a tree or be refused
// with a message; parsing is deterministic, leaves the depth counter at 0, and the tree
// can be printed, copied, compared and evaluated.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/utf8.h"
#include "oql_parse_check.h"

namespace {

void exercise(const ruzorira::OqlQuery& q) {
  using namespace ruzorira;
  OqlQuery copy = q;
  if (!(copy == q)) std::abort();
  if (q.where_clause) {
    const Predicate& p = *q.where_clause;
    const std::string debug = p.debug_text();
    if (!is_valid_utf8(debug) || debug != copy.where_clause->debug_text()) std::abort();
    // Leaves alternate true and false by position.
    (void)p.evaluate([](Predicate::Index i) { return (i & 1) == 0; });
  }
  for (const auto& o : q.order_by) (void)o.expr.debug_text();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ruzorira;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto q = parse_both_ways(text, &OqlParser::parse_query, &parse_oql)) exercise(*q);
  return 0;
}
