// Read queries from Python callers run against a small fixed graph: cycles, a hub,
// self-loops, parallel edges, null and non-object payloads. Any text must either be
// refused or run to rows that keep the executor's promises, within a bounded time: a
// watchdog aborts an input that uses more than three seconds of its thread's CPU time,
// so work that grows exponentially with the query shows up as a crash. CPU time rather
// than wall time, so a busy machine does not trip it; three seconds because a query
// that runs the step budget out takes about one under the optimised sanitizers (the
// watchdog allows unoptimised builds five times as long).
#include <cstdint>
#include <string_view>
#include <variant>
#include <vector>

#include "cpu_watchdog.h"
#include "query/executor.h"
#include "query/parser.h"

using namespace ruzorira;
using ruzorira::fuzzing::CpuWatchdog;

namespace {

constexpr int64_t kCpuLimitNs = 3'000'000'000;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// 1..12 form a ring (i -> i+1, 12 -> 1, label "next"); hub 20 links to and from every
// ring node ("in", "out"); 5, 6 and 20 carry self-loops; 3 -> 4 holds parallel edges
// ("a", "a", "b"); 7 and 8 have null payloads, 9 a number, 10 an array; 30 and 31
// stand alone.
const MemTable<float>& fixed_store() {
  static const MemTable<float>* store = [] {
    auto* t = new MemTable<float>(2);
    auto add = [&](uint64_t id, const char* payload) {
      const float x = static_cast<float>(id % 5) - 2.0f;
      check(t->insert_with_id(id, std::vector<float>{x, 1.0f}, parse_json(payload).value()).ok());
    };
    const char* kPayloads[] = {
        R"({"name":"ann","age":30,"city":"Oslo","tags":["x","y"]})",
        R"({"name":"bob","age":25.5,"city":"Rome","score":-1})",
        R"({"name":"cy","age":30,"nested":{"k":[1,[2,{"z":null}]]}})",
        R"({"name":"dee","age":null,"t":"2024-01-02T03:04:05Z"})",
        R"({"name":"eve","age":99999999999999999999,"city":"Oslo"})",
        R"({"name":"","age":-3,"flag":true})",
    };
    for (uint64_t id = 1; id <= 12; ++id) {
      if (id == 7 || id == 8)
        add(id, "null");
      else if (id == 9)
        add(id, "42");
      else if (id == 10)
        add(id, R"([1,"a",null])");
      else
        add(id, kPayloads[id % 6]);
    }
    add(20, R"({"name":"hub","age":50,"kind":"hub"})");
    add(30, R"({"name":"lone"})");
    add(31, "{}");
    for (uint64_t id = 1; id <= 12; ++id) {
      check(t->link(id, id % 12 + 1, "next", 1.0f).ok());
      check(t->link(20, id, "out", 0.5f).ok());
      check(t->link(id, 20, "in", 2.0f).ok());
    }
    for (uint64_t id : {5, 6, 20}) check(t->link(id, id, "self", 1.0f).ok());
    check(t->link(3, 4, "a", 1.0f).ok());
    check(t->link(3, 4, "a", 3.0f).ok());
    check(t->link(3, 4, "b", -1.0f).ok());
    return t;
  }();
  return *store;
}

bool has_aggregate(const OqlQuery& q) {
  const auto* e = std::get_if<ret::Expressions>(&q.return_clause);
  if (!e) return false;
  for (const ReturnExpr& it : e->items)
    if (std::holds_alternative<ret::Aggregate>(it.kind)) return true;
  return false;
}

void run(std::string_view text) {
  auto q = parse_oql(text);
  if (!q.ok()) {
    check(!q.error().message.empty());
    return;
  }
  const MemTable<float>& store = fixed_store();
  auto rows = execute_oql(*q, store);
  if (!rows.ok()) {
    check(!rows.error().message().empty());
    return;
  }
  if (q->explain) {
    check(rows->size() == 1 && rows->front().size() == 1 && rows->front().count("plan") == 1);
    return;
  }
  if (q->limit) check(rows->size() <= *q->limit);
  if (!has_aggregate(*q)) check(rows->size() <= choose_row_cap(*q));
  for (const auto& row : *rows)
    for (const auto& [column, view] : row) {
      check(!column.empty());
      // A stored node is returned as it is stored; computed records carry id 0.
      if (view.id != 0) {
        check(store.contains(view.id));
        check(view.vector.empty() || view.vector.size() == store.dim());
      } else {
        check(view.vector.empty() && view.edges.empty());
      }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static CpuWatchdog watchdog("oql_exec_fuzz", kCpuLimitNs);
  watchdog.begin();
  run(std::string_view(reinterpret_cast<const char*>(data), size));
  watchdog.end();
  return 0;
}
