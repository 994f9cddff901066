// bench/run graph: graph algorithms on generated directed graphs, side by side with
// networkx, igraph and networkit on the same edge list in the same run.
//   1. label-propagation clustering (snapshot of the node table + passes, Python
//      defaults: at most 15 passes, communities of 3 or more) against networkx
//      asyn_lpa_communities, igraph community_label_propagation and networkit PLP
//      (1 thread for the ratio, also 8);
//   2. full reachability from one node with every path built, against networkx
//      single_source_shortest_path;
//   3. spreading-activation latency for 10 and 100 seeds at depth 3 and 5.
// Graphs: 100k nodes / 500k edges and (without --quick) 1M nodes / 5M edges; blocks
// of 100 nodes receive 80 % of their nodes' edges, weights in [0.5, 1.5).
// Last line: RESULT lpa_s=... networkx_lpa_s=... igraph_lpa_s=... networkit_lpa_s=...
//   ratio_networkx=... ratio_igraph=... ratio_networkit=... reach_s=... networkx_reach_s=...
// (ratio = peer time / ours; figures of the 100k graph).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "bench_util.h"
#include "graph/leiden.h"
#include "graph/reachability.h"
#include "graph/traversal.h"
#include "storage/memtable.h"

using namespace ruzorira;
using Clock = std::chrono::steady_clock;

namespace {

double secs_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// One directed edge, held as zero-based node positions rather than table ids. The edge vector is
// dumped to disk byte for byte, so a change in field order, type or size changes the file format
// the peer tasks are given.
struct EdgeRec {
  uint32_t s, d;
  float w;
};
// Two 4-byte integers and a 4-byte float leave no padding. With padding, the raw dump would carry
// extra bytes between fields or records.
static_assert(sizeof(EdgeRec) == 12);

// Draws candidates until m distinct directed edges are held. Self-loops and repeats are thrown
// away, while s to d and d to s count as two edges. n must be above zero, and m must not exceed n
// * (n - 1), or the loop can't end. The same arguments give the same list.
std::vector<EdgeRec> generate(uint32_t n, uint64_t m, uint64_t seed) {
  bench::Rng rng{seed * 0x9E3779B97F4A7C15ull + 7};
  constexpr uint32_t kBlock = 100;
  absl::flat_hash_set<uint64_t> seen;
  seen.reserve(m);
  std::vector<EdgeRec> edges;
  edges.reserve(m);
  while (edges.size() < m) {
    const uint32_t s = static_cast<uint32_t>(rng.next() % n);
    uint32_t d;
    if (rng.next() % 10 < 8) {
      // Integer division rounds down to the start of the block: s = 257 gives base 200, so d falls
      // in 200..299. The min handles a short last block: with n = 250 only 50 positions remain,
      // and d stays below n.
      const uint32_t base = s / kBlock * kBlock;
      d = base + static_cast<uint32_t>(rng.next() % std::min(kBlock, n - base));
    } else {
      // This draw covers the whole graph, so it can land in the source's own block as well.
      d = static_cast<uint32_t>(rng.next() % n);
    }
    // The key holds s in the upper 32 bits and d in the lower 32, so no two ordered pairs share
    // one. A rejected pair adds nothing to edges, and the loop draws again.
    if (s == d || !seen.insert(uint64_t{s} << 32 | d).second) continue;
    const float w = 1.0f + 0.5f * rng.uniform();
    edges.push_back({s, d, w});
  }
  return edges;
}

// Node ids are positions + 1 (id 0 is reserved).
MemTable<float> load(uint32_t n, const std::vector<EdgeRec>& edges) {
  MemTable<float> t(1);
  if (!t.try_reserve_for_insert(n).ok()) std::abort();
  // Every node shares this one-element vector; nodes differ only by id, payload and links.
  const std::vector<float> v{1.0f};
  for (uint32_t i = 0; i < n; ++i) {
    Json p = Json::object();
    p["i"] = i;
    if (!t.insert_with_id(i + 1, v, std::move(p)).ok()) std::abort();
  }
  // Links come after all the inserts because an edge can point to a node with a higher id than its
  // source.
  for (const EdgeRec& e : edges)
    if (!t.link(e.s + 1, e.d + 1, "e", e.w).ok()) std::abort();
  return t;
}

using Figures = std::map<std::string, std::string>;

// Runs one peer task; its key=value output, or nothing when Python or the script is
// not available or the task failed.
Figures run_peer(const std::string& file, uint32_t n, const std::string& task, int threads = 1) {
  Figures out;
  const char* py = std::getenv("RZ_BENCH_PYTHON");
  const char* script = std::getenv("RZ_BENCH_PEERS");
  // An empty map is a normal result here: num turns each absent figure into NaN, and the benchmark
  // goes on without the peer.
  if (!py || !script) return out;
  const std::string cmd = "timeout 1800 " + std::string(py) + " " + script + " " + file + " " +
                          std::to_string(n) + " " + task + " " + std::to_string(threads) +
                          " 2>/dev/null";
  return ruzorira::bench::run_key_values(cmd);
}

// A missing key gives NaN, not 0, so a ratio built on it prints as nan instead of looking like a
// measured value.
double num(const Figures& f, const std::string& key) {
  const auto it = f.find(key);
  return it == f.end() ? std::nan("") : std::atof(it->second.c_str());
}

struct GraphFigures {
  double lpa_s = 0, networkx_lpa_s = 0, igraph_lpa_s = 0, networkit_lpa_s = 0;
  double reach_s = 0, networkx_reach_s = 0;
};

// Returns the shortest of reps runs, or infinity if reps is 0. Whatever f builds and destroys
// within the call is part of the time, and variables it captures by reference keep the values of
// the last run.
template <class F>
double best_of(int reps, F&& f) {
  double best = std::numeric_limits<double>::infinity();
  for (int r = 0; r < reps; ++r) {
    const auto t0 = Clock::now();
    f();
    best = std::min(best, secs_since(t0));
  }
  return best;
}

void spreading(const MemTable<float>& t, uint32_t n) {
  // The fixed seed repeats the same sequence of seed nodes and scores in every run.
  bench::Rng rng{99};
  for (uint64_t depth : {3u, 5u}) {
    for (size_t seeds : {10u, 100u}) {
      ExpansionParams p;
      p.expand_depth = depth;
      p.teleport_alpha = 0.15f;
      p.enable_degree_damping = true;
      std::vector<double> us;
      size_t hits = 0;
      for (int rep = 0; rep < 30; ++rep) {
        // The hits are built before the clock starts, and anew for each repetition because the
        // call below moves them away.
        std::vector<SearchHit> s;
        for (size_t k = 0; k < seeds; ++k)
          s.push_back(SearchHit{1 + rng.next() % n, 0.5f + 0.5f * rng.uniform(), Json()});
        const auto t0 = Clock::now();
        hits = expand_graph(t, std::move(s), p).size();
        us.push_back(secs_since(t0) * 1e6);
      }
      // With 30 sorted samples the median is read at index 15 and p90 at index 27.
      std::sort(us.begin(), us.end());
      std::printf("  spreading %3zu seeds depth %lu: median %.0f us, p90 %.0f us (%zu hits)\n",
                  seeds, static_cast<unsigned long>(depth), us[us.size() / 2],
                  us[us.size() * 9 / 10], hits);
    }
  }
}

GraphFigures run_graph(uint32_t n, uint64_t m, bool with_spreading) {
  GraphFigures g;
  std::printf("graph: %u nodes, %lu edges\n", n, static_cast<unsigned long>(m));
  auto t0 = Clock::now();
  const std::vector<EdgeRec> edges = generate(n, m, n);
  const std::string file = "/tmp/rz_bench_graph_" + std::to_string(n) + ".bin";
  if (FILE* f = std::fopen(file.c_str(), "wb")) {
    std::fwrite(edges.data(), sizeof(EdgeRec), edges.size(), f);
    // Closing flushes the buffered records, so it has to happen before a peer is started on the
    // file.
    std::fclose(f);
  }
  const MemTable<float> t = load(n, edges);
  std::printf("  generated and loaded in %.1f s\n", secs_since(t0));
  const int reps = n <= 100000 ? 3 : 1;

  uint32_t clusters = 0;
  // The snapshot is taken inside the timed call, so lpa_s covers both the copy and the passes.
  g.lpa_s = best_of(reps, [&] {
    clusters = leiden::run_leiden(AdjacencySnapshot::take(t), 3, 15).num_clusters();
  });
  std::printf("  lpa ours (snapshot + at most 15 passes): %.3f s, %u communities\n", g.lpa_s,
              clusters);
  double snap_s = best_of(reps, [&] { (void)AdjacencySnapshot::take(t); });
  const AdjacencySnapshot snap = AdjacencySnapshot::take(t);
  // Reuses one snapshot, so only the passes are timed. It overwrites clusters, which is why the
  // 15-pass count is printed earlier.
  double conv_s =
      best_of(reps, [&] { clusters = leiden::run_leiden(snap, 3, 100).num_clusters(); });
  std::printf(
      "  lpa ours: snapshot %.3f s; at most 100 passes %.3f s, %u "
      "communities\n",
      snap_s, conv_s, clusters);

  const Figures nx = run_peer(file, n, "networkx_lpa");
  const Figures ig = run_peer(file, n, "igraph_lpa");
  const Figures nk1 = run_peer(file, n, "networkit_lpa", 1);
  // The 8-thread figure appears only in the printed lines; GraphFigures keeps the 1-thread time.
  const Figures nk8 = run_peer(file, n, "networkit_lpa", 8);
  g.networkx_lpa_s = num(nx, "networkx_lpa_s");
  g.igraph_lpa_s = num(ig, "igraph_lpa_s");
  g.networkit_lpa_s = num(nk1, "networkit_lpa_s");
  std::printf(
      "  lpa networkx %.3f s (%s communities), igraph %.3f s (%s), networkit 1t %.3f s "
      "(%s), 8t %.3f s\n",
      g.networkx_lpa_s,
      nx.count("networkx_lpa_clusters") ? nx.at("networkx_lpa_clusters").c_str() : "-",
      g.igraph_lpa_s, ig.count("igraph_lpa_clusters") ? ig.at("igraph_lpa_clusters").c_str() : "-",
      g.networkit_lpa_s,
      nk1.count("networkit_lpa_clusters") ? nk1.at("networkit_lpa_clusters").c_str() : "-",
      num(nk8, "networkit_lpa_s"));
  std::printf(
      "  lpa ratios (peer / ours): networkx %.1f, igraph %.2f, networkit 1t %.2f, "
      "networkit 8t %.2f\n",
      g.networkx_lpa_s / g.lpa_s, g.igraph_lpa_s / g.lpa_s, g.networkit_lpa_s / g.lpa_s,
      num(nk8, "networkit_lpa_s") / g.lpa_s);

  ReachabilityConfig rc;
  rc.min_depth = 1;
  // The largest 64-bit values lift both limits, so neither depth nor node count cuts the traversal
  // short.
  rc.max_depth = std::numeric_limits<uint64_t>::max();
  rc.max_visited_nodes = std::numeric_limits<uint64_t>::max();
  size_t reached = 0, steps = 0;
  g.reach_s = best_of(reps, [&] {
    const auto r = reachability::traverse(t, 1, rc);
    if (!r.ok()) std::abort();
    reached = r->size();
    // Reset in each repetition; otherwise three runs would report three times the steps.
    steps = 0;
    for (const auto& x : *r) steps += x.steps.size();
  });
  const Figures nxr = run_peer(file, n, "networkx_reach");
  g.networkx_reach_s = num(nxr, "networkx_reach_s");
  std::printf(
      "  reach ours %.3f s (%zu nodes, %zu steps), networkx %.3f s (%s nodes), ratio %.1f\n",
      g.reach_s, reached, steps, g.networkx_reach_s,
      nxr.count("networkx_reach_nodes") ? nxr.at("networkx_reach_nodes").c_str() : "-",
      g.networkx_reach_s / g.reach_s);
  if (with_spreading) spreading(t, n);
  // Removed only after the last peer task, since they all read this one file.
  std::remove(file.c_str());
  return g;
}

}  // namespace

int main() {
  // Must precede the first output on stdout.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // progress shows while peers run
  const GraphFigures small = run_graph(100000, 500000, true);
  if (!bench::quick()) (void)run_graph(1000000, 5000000, false);
  // A ratio above 1 means ours was faster: 2.0 s for a peer against 0.5 s gives 4.0.
  std::printf(
      "\nRESULT lpa_s=%.4f networkx_lpa_s=%.4f igraph_lpa_s=%.4f networkit_lpa_s=%.4f "
      "ratio_networkx=%.1f ratio_igraph=%.2f ratio_networkit=%.2f reach_s=%.4f "
      "networkx_reach_s=%.4f\n",
      small.lpa_s, small.networkx_lpa_s, small.igraph_lpa_s, small.networkit_lpa_s,
      small.networkx_lpa_s / small.lpa_s, small.igraph_lpa_s / small.lpa_s,
      small.networkit_lpa_s / small.lpa_s, small.reach_s, small.networkx_reach_s);
  return 0;
}
