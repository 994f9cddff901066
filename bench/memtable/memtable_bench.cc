// bench/run memtable: node table write rates at dimension 768.
//   1. inserts per second filling a table to 10k, 100k and 1M nodes, without and with
//      the memory-limit check the engine makes after every insert (one
//      estimated_memory_bytes call, compared with a limit that is never reached);
//   2. the same with ZeVUza upkeep: a table of N nodes with an index, then N/10 more
//      inserts (at most 5000) kept in step with the index, without and with the check;
//   3. deletes per second on graphs where 90 % of the edges share one label, at 100k
//      and 1M edges (the cost per delete should not grow with the label's size);
//   4. resident memory per node against estimated_memory_bytes per node.
// Last line: RESULT insert_per_s=... insert_limit_per_s=... ratio_limit=... delete_per_s=...
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "index/zevuza_table.h"
#include "storage/memtable.h"

using namespace ruzorira;
using Clock = std::chrono::steady_clock;

namespace {

double secs(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

struct Gen {
  uint64_t s;
  explicit Gen(uint64_t seed) : s(seed * 0x9E3779B97F4A7C15ull + 1) {}
  uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  void fill(std::vector<float>& v) {
    for (float& x : v)
      x = static_cast<float>(static_cast<int64_t>(next() % 20001) - 10000) / 10000.0f;
  }
};

uint64_t rss_bytes() {
  std::ifstream f("/proc/self/statm");
  uint64_t size = 0, resident = 0;
  f >> size >> resident;
  return resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

Json payload_for(uint64_t id) {
  Json p = Json::object();
  p["id"] = id;
  p["kind"] = (id % 3 == 0) ? "doc" : "note";
  return p;
}

// Inserts ids [from, to) into t; with `limit`, checks the estimate after each insert
// as the engine does. Returns inserts per second.
double fill(MemTable<float>& t, uint64_t from, uint64_t to, bool limit, uint64_t dim) {
  std::vector<float> v(dim);
  Gen g(from);
  volatile uint64_t sink = 0;
  const uint64_t lim = ~0ull;
  const auto t0 = Clock::now();
  for (uint64_t id = from; id < to; ++id) {
    g.fill(v);
    if (!t.insert_with_id(id, v, payload_for(id)).ok()) std::abort();
    if (limit && t.estimated_memory_bytes() > lim) sink = sink + 1;
  }
  return double(to - from) / secs(t0, Clock::now());
}

// Inserts ids [from, to) into a (no check) and b (check after every insert) in
// alternating chunks, so both see the same machine state; returns the two rates.
std::pair<double, double> fill_pair(MemTable<float>& a, MemTable<float>& b, uint64_t from,
                                    uint64_t to, uint64_t dim, uint64_t chunk) {
  double ta = 0, tb = 0;
  bool a_first = true;
  for (uint64_t c = from; c < to; c += chunk, a_first = !a_first) {
    const uint64_t e = std::min(to, c + chunk);
    const auto t0 = Clock::now();
    fill(a_first ? a : b, c, e, !a_first, dim);
    const auto t1 = Clock::now();
    fill(a_first ? b : a, c, e, a_first, dim);
    const auto t2 = Clock::now();
    ta += a_first ? secs(t0, t1) : secs(t1, t2);
    tb += a_first ? secs(t1, t2) : secs(t0, t1);
  }
  return {double(to - from) / ta, double(to - from) / tb};
}

ZeVUza build_index(const MemTable<float>& t) {
  auto z = build_zevuza_over<float>(t);
  if (!z) std::abort();
  return std::move(*z);
}

struct DeleteRow {
  uint64_t edges;
  double per_s;
  double us;
};

// A graph of nodes with 10 out-edges each; 90 % of the edges carry "common", the
// rest one of 10 rare labels. Deletes `deletes` random nodes.
DeleteRow delete_rate(uint64_t nodes, uint64_t deletes, bool shared) {
  MemTable<float> t(8);
  std::vector<float> v(8, 0.5f);
  for (uint64_t id = 1; id <= nodes; ++id)
    if (!t.insert_with_id(id, v, Json::object()).ok()) std::abort();
  std::mt19937_64 rng(99);
  const std::string rare[10] = {"r0", "r1", "r2", "r3", "r4", "r5", "r6", "r7", "r8", "r9"};
  for (uint64_t s = 1; s <= nodes; ++s) {
    for (int k = 0; k < 10; ++k) {
      const uint64_t d = 1 + rng() % nodes;
      std::string label = "common";
      if (!shared) {
        label = std::to_string(rng() % 1000);
      } else if (rng() % 10 == 0) {
        label = rare[rng() % 10];
      }
      if (!t.link(s, d, label, 1.0f).ok()) std::abort();
    }
  }
  const uint64_t edges = t.edge_count();
  std::vector<uint64_t> order(nodes);
  for (uint64_t i = 0; i < nodes; ++i) order[i] = i + 1;
  std::shuffle(order.begin(), order.end(), rng);
  const auto t0 = Clock::now();
  for (uint64_t i = 0; i < deletes; ++i)
    if (!t.remove(order[i]).ok()) std::abort();
  const double s = secs(t0, Clock::now());
  return {edges, double(deletes) / s, s / double(deletes) * 1e6};
}

}  // namespace

int main() {
  const char* q = std::getenv("RZ_BENCH_QUICK");
  const bool quick = q && std::string(q) == "1";
  const uint64_t dim = 768;
  std::vector<uint64_t> sizes{10000, 100000};
  if (!quick) sizes.push_back(1000000);

  std::printf("Node table writes, f32 dim %llu, payload {\"id\":n,\"kind\":...}, one thread\n\n",
              static_cast<unsigned long long>(dim));
  std::printf("%-44s %10s %14s %14s %8s\n", "scenario", "nodes", "inserts/s", "with limit/s",
              "ratio");
  double last_plain = 0, last_limit = 0;
  double mem_est_per_node = 0, mem_rss_per_node = 0, est_ns = 0, walk_ms = 0;
  uint64_t mem_nodes = 0;
  for (uint64_t n : sizes) {
    double plain = 0, limited = 0;
    {
      const uint64_t rss0 = rss_bytes();
      MemTable<float> a(dim), b(dim);
      // Room for every node up front (as a transaction or an expected count at open
      // asks for), so that no container reallocation lands in the timings.
      if (!a.try_reserve_for_insert(n).ok() || !b.try_reserve_for_insert(n).ok()) std::abort();
      std::tie(plain, limited) = fill_pair(a, b, 1, n + 1, dim, 500);
      // What one estimate costs: the running totals, and the walk over every
      // container that they replace.
      volatile uint64_t sink = 0;
      const auto e0 = Clock::now();
      for (int i = 0; i < 1000000; ++i) sink = sink + a.estimated_memory_bytes();
      const auto e1 = Clock::now();
      sink = sink + a.estimated_memory_bytes_full();
      const auto e2 = Clock::now();
      est_ns = secs(e0, e1) * 1e3;  // 1e6 calls: seconds * 1e9 / 1e6
      walk_ms = secs(e1, e2) * 1e3;
      mem_nodes = n;
      mem_rss_per_node = double(rss_bytes() - rss0) / double(2 * n);
      mem_est_per_node = double(a.estimated_memory_bytes()) / double(n);
    }
    std::printf("%-44s %10llu %14.0f %14.0f %8.3f\n", "fill reserved table, no index",
                static_cast<unsigned long long>(n), plain, limited, limited / plain);
    std::printf("%-44s %10s estimate %.1f ns (running totals), full walk %.2f ms\n", "", "", est_ns,
                walk_ms);
    std::fflush(stdout);
    last_plain = plain;
    last_limit = limited;
  }

  // ZeVUza upkeep: build the index once over n nodes, then time the extra inserts.
  const uint64_t zsizes_quick[] = {10000, 100000};
  const uint64_t zsizes_full[] = {10000, 100000, 1000000};
  const auto zsizes = quick
                          ? std::vector<uint64_t>(std::begin(zsizes_quick), std::end(zsizes_quick))
                          : std::vector<uint64_t>(std::begin(zsizes_full), std::end(zsizes_full));
  for (uint64_t n : zsizes) {
    MemTable<float> t(dim);
    fill(t, 1, n + 1, false, dim);
    const auto b0 = Clock::now();
    ZeVUza base = build_index(t);
    const double build_s = secs(b0, Clock::now());
    const uint64_t extra = std::min<uint64_t>(n / 10, 5000);
    // Two copies of the same starting point, one per variant.
    MemTable<float> t2(dim);
    fill(t2, 1, n + 1, false, dim);
    if (!t2.install_zevuza(base) || !t.install_zevuza(std::move(base))) std::abort();
    const auto [up, up_lim] = fill_pair(t, t2, n + 1, n + 1 + extra, dim, 50);
    if (!t.zevuza() || !t2.zevuza()) std::abort();
    char name[64];
    std::snprintf(name, sizeof name, "+%llu inserts with ZeVUza upkeep",
                  static_cast<unsigned long long>(extra));
    std::printf("%-44s %10llu %14.0f %14.0f %8.3f   (index build %.1f s)\n", name,
                static_cast<unsigned long long>(n), up, up_lim, up_lim / up, build_s);
    std::fflush(stdout);
  }

  std::printf("\nDeleting 10%% of the nodes of a graph with 10 random out-edges per node\n");
  std::printf("%-34s %10s %12s %14s %12s\n", "labels", "nodes", "edges", "deletes/s", "us/delete");
  double delete_per_s = 0;
  for (uint64_t nodes : {uint64_t{10000}, uint64_t{100000}}) {
    for (bool shared : {true, false}) {
      const DeleteRow r = delete_rate(nodes, nodes / 10, shared);
      std::printf("%-34s %10llu %12llu %14.0f %12.2f\n",
                  shared ? "90% under one label" : "spread over 1000 labels",
                  static_cast<unsigned long long>(nodes), static_cast<unsigned long long>(r.edges),
                  r.per_s, r.us);
      if (shared) delete_per_s = r.per_s;
    }
  }

  {
    // One node linking to 200k others (a loader re-creates such a hub edge by edge).
    const uint64_t fan = 200000;
    MemTable<float> t(8);
    std::vector<float> v(8, 0.5f);
    for (uint64_t id = 1; id <= fan + 1; ++id)
      if (!t.insert_with_id(id, v, Json::object()).ok()) std::abort();
    const auto t0 = Clock::now();
    for (uint64_t d = 2; d <= fan + 1; ++d)
      if (!t.link(1, d, "member", 1.0f).ok()) std::abort();
    const double s = secs(t0, Clock::now());
    std::printf("\nLinking one node to %llu others: %.0f links/s\n",
                static_cast<unsigned long long>(fan), double(fan) / s);
  }

  std::printf(
      "\nMemory after filling %llu nodes: resident %.0f B/node, estimate %.0f B/node "
      "(vector alone %llu B)\n",
      static_cast<unsigned long long>(mem_nodes), mem_rss_per_node, mem_est_per_node,
      static_cast<unsigned long long>(dim * 4));
  std::printf(
      "RESULT insert_per_s=%.0f insert_limit_per_s=%.0f ratio_limit=%.3f delete_per_s=%.0f\n",
      last_plain, last_limit, last_limit / last_plain, delete_per_s);
  return 0;
}
