// Graph algorithms on a graph and parameters read from the input: any weights a table
// accepts, any seed scores (NaN and infinities included), any bias and alpha. Checks
// what every call promises: expansion results best first in the total order with
// distinct ids, reachability paths that chain along real edges, communities that
// partition the nodes they hold.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "base/score_order.h"
#include "graph/leiden.h"
#include "graph/reachability.h"
#include "graph/traversal.h"
#include "index/exact.h"

using namespace ruzorira;

namespace {

// Consumes the input from the front. Once it is used up each further byte reads as 0, so a short
// or empty input still drives the whole run, with zeros for the remaining parameters.
struct Reader {
  std::span<const uint8_t> in;
  uint8_t u8() {
    if (in.empty()) return 0;
    const uint8_t v = in[0];
    in = in.subspan(1);
    return v;
  }
  float f32() {
    uint32_t b = 0;
    // The first byte is the lowest: 00 00 80 3f gives 0x3f800000, which is 1.0f. Any bit pattern
    // can result, so NaN and infinities reach the calls below.
    for (int i = 0; i < 4; ++i) b |= uint32_t{u8()} << (8 * i);
    float f;
    std::memcpy(&f, &b, 4);
    return f;
  }
};

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader r{{data, size}};
  const uint64_t n = 1 + r.u8() % 24;
  MemTable<float> t(2);
  for (uint64_t id = 1; id <= n; ++id) {
    // A refused vector is replaced by a plain finite one, so that ids 1 to n are there for the
    // links and the start node below.
    if (!t.insert_with_id(id, std::vector<float>{r.f32(), r.f32()}, Json::object()).ok()) {
      (void)t.insert_with_id(id, std::vector<float>{1.0f, 0.0f}, Json::object());
    }
  }
  static const char* kLabels[] = {"a", "b", "inhibition", ""};
  for (int e = r.u8() % 64; e > 0; --e) {
    const uint64_t a = 1 + r.u8() % n, b = 1 + r.u8() % n;
    (void)t.link(a, b, kLabels[r.u8() % 4], r.f32());  // non-finite weights are refused
  }

  ExpansionParams p;
  p.expand_depth = r.u8() % 6;
  p.enable_degree_damping = r.u8() & 1;
  p.max_frontier = r.u8() % 4;
  p.teleport_alpha = r.f32();
  p.enable_refractory_fatigue = r.u8() & 1;
  if (r.u8() & 1) p.diffusion_bias = std::vector<float>{r.f32(), r.f32()};
  if (r.u8() & 1) p.expand_labels = std::vector<std::string>{kLabels[r.u8() % 4]};
  std::vector<SearchHit> seeds;
  // Ids run from 0 to n + 1, so a seed can name a node that was never inserted, and seeds may
  // repeat an id.
  for (int s = r.u8() % 6; s > 0; --s) seeds.push_back(SearchHit{r.u8() % (n + 2), r.f32(), {}});
  // Taken before the move below, after which the vector's size can't be relied on.
  const size_t seed_count = seeds.size();
  const auto hits = expand_graph(t, std::move(seeds), p);
  if (p.expand_depth > 0 && seed_count > 0) {
    absl::flat_hash_set<uint64_t> ids;
    for (size_t i = 0; i < hits.size(); ++i) {
      check(ids.insert(hits[i].id).second && t.contains(hits[i].id));
      if (i > 0) {
        // Compares keys, not floats: with a NaN score a plain >= would be false even in a correct
        // order. Ties pass.
        check(score_order::total_key(hits[i - 1].score) >= score_order::total_key(hits[i].score));
      }
    }
  }

  ReachabilityConfig rc;
  rc.min_depth = r.u8() % 3;
  // Added to the minimum so the range is never inverted: a minimum of 2 gives a maximum of 2 to 5.
  rc.max_depth = rc.min_depth + r.u8() % 4;
  rc.max_visited_nodes = 1 + r.u8() % 30;
  rc.direction = static_cast<ReachabilityDirection>(r.u8() % 3);
  if (r.u8() & 1) rc.labels = std::vector<std::string>{kLabels[r.u8() % 4]};
  const uint64_t start = 1 + r.u8() % n;
  if (const auto res = reachability::traverse(t, start, rc); res.ok()) {
    for (const ReachabilityResult& x : *res) {
      // A path holds one node more than it has steps: depth 2 means three nodes and two steps.
      check(x.path.size() == x.depth + 1 && x.steps.size() == x.depth);
      check(x.path.front() == start && x.path.back() == x.target_id);
      for (size_t k = 0; k < x.steps.size(); ++k)
        check(x.steps[k].from_id == x.path[k] && x.steps[k].to_id == x.path[k + 1]);
    }
  }

  LeidenResult lr = leiden::run_leiden(AdjacencySnapshot::take(t), r.u8() % 4, r.u8() % 20);
  uint64_t members = 0;
  for (uint32_t c = 1; c <= lr.num_clusters(); ++c) {
    check(lr.community_size(c) > 0);
    for (uint64_t id : lr.members(c)) check(lr.community_of(id) == c);
    members += lr.community_size(c);
  }
  // Together with the membership check above, equal totals mean that no node is left out or
  // counted twice.
  check(members == lr.node_communities().size());
  leiden::compute_centroids(lr, gather_centroid_vectors(t, lr), t.dim());
  return 0;
}
