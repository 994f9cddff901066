#pragma once
// Shared fixtures of the ZeVUza tests: seeded clustered data and the structural
// invariant checker.

#include <algorithm>
#include <cmath>
#include <random>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "index/zevuza.h"

namespace ruzorira::testing {

// n vectors of `dim` f32 values drawn around `clusters` seeded centres.
inline std::vector<float> clustered(size_t n, size_t dim, uint64_t seed, size_t clusters = 8) {
  std::mt19937_64 g(seed);
  std::normal_distribution<float> nd(0.0f, 1.0f);
  std::vector<float> centres(clusters * dim);
  for (auto& c : centres) c = nd(g);
  std::vector<float> out(n * dim);
  for (size_t i = 0; i < n; ++i) {
    const size_t c = g() % clusters;
    for (size_t j = 0; j < dim; ++j) out[i * dim + j] = centres[c * dim + j] + 0.4f * nd(g);
  }
  return out;
}

// n consecutive ids (or slots) from `from`.
inline std::vector<uint64_t> iota_ids(size_t n, uint64_t from) {
  std::vector<uint64_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = from + i;
  return v;
}

// Test-only write access to an index's internals, for tests that damage an index on
// purpose or put it into states insertion cannot reach quickly.
struct ZevuzaAccess {
  static ZevuzaCells& l0(ZeVUza& z) { return z.l0_; }
  // Counted rows, as a file with a row longer than m0 loads.
  static void widen(ZeVUza& z) { z.widen_l0(); }
  static void renumber(ZeVUza& z, std::span<const uint32_t> order) { z.renumber(order); }
  static std::vector<std::vector<std::vector<uint32_t>>>& upper(ZeVUza& z) { return z.upper_; }
  static size_t& max_level(ZeVUza& z) { return z.max_level_; }
  static size_t& num_nodes(ZeVUza& z) { return z.num_nodes_; }
  // Every node's id (slot), in node order, as held.
  static HugePageVector<uint64_t> ids(const ZeVUza& z) {
    HugePageVector<uint64_t> out;
    for (const auto& node : z.nodes_) out.push_back(node.id);
    return out;
  }
  static HugePageVector<uint64_t> slots(const ZeVUza& z) {
    HugePageVector<uint64_t> out;
    for (const auto& node : z.nodes_) out.push_back(node.slot);
    return out;
  }
};

// A bulk build numbers its nodes by neighbourhood, not in the order given: the node
// that holds each input, for inputs given the distinct slots first_slot, first_slot+1, ...
inline std::vector<uint32_t> node_of_input(const ZeVUza& z, uint64_t first_slot) {
  std::vector<uint32_t> out(z.num_nodes(), UINT32_MAX);
  for (uint32_t k = 0; k < z.num_nodes(); ++k) out.at(z.node_slot(k) - first_slot) = k;
  return out;
}

enum class Reach {
  AllLive,     // every live node is reachable from the entry point on layer 0
  NotChecked,  // for degenerate data (a handful of distinct signatures, all ties)
};

// Returns an empty string when the index is consistent, else what is wrong.
// `l0_limit` is the largest row degree allowed.
inline std::string check_invariants(const ZeVUza& z, size_t l0_limit,
                                    Reach reach = Reach::AllLive) {
  const size_t n = z.num_nodes();
  const size_t stride = z.l0_stride();
  // Compact rows have no count cell: their neighbours end at the first empty cell.
  const size_t first = z.l0_compact() ? 0 : 1;
  auto fail = [](const std::string& s) { return s; };
  if (ZevuzaAccess::ids(z).size() != n || z.tombstones().size() != n || z.levels().size() != n ||
      z.l0().size() != n * stride || z.bq().count() != n) {
    return fail("per-node list sizes differ from num_nodes");
  }
  if (z.m0() != 2 * z.m() || stride != (first == 0 ? z.m0() : 2 * z.m0() + 1)) {
    return fail("m0 or stride not from m");
  }
  // node_slot answers without a load below the count of nodes at their own slot: the
  // count must be exactly that run, whatever order inserts, deletes and undone inserts
  // left the slots in.
  const HugePageVector<uint64_t> slots = ZevuzaAccess::slots(z);
  const size_t below = z.slot_is_node_below();
  if (below > n) return fail("slot-is-node count above num_nodes");
  for (size_t i = 0; i < below; ++i) {
    if (slots[i] != i) return fail("node below the slot-is-node count at another slot");
  }
  if (below < n && slots[below] == below) return fail("slot-is-node count stops short");
  for (size_t i = 0; i < n; ++i) {
    if (z.node_slot(static_cast<uint32_t>(i)) != slots[i]) return fail("node_slot differs");
  }
  if (n > 0 && z.entry_point() >= n) return fail("entry_point out of range");
  if (z.max_level() > z.upper().size()) return fail("max_level above the layer count");
  if (z.memory_bytes() != z.stats().memory_bytes) return fail("running memory figure off");
  for (size_t i = 0; i < n; ++i) {
    const uint32_t* cells = z.l0().data() + i * stride;
    const uint32_t* nbs = cells + first;
    size_t count = 0;
    if (first != 0) {
      count = cells[0];
    } else {
      while (count < stride && cells[count] != kZevuzaEmpty) ++count;
    }
    if (count > l0_limit) return fail("l0 degree above limit at " + std::to_string(i));
    if (count + first > stride) return fail("l0 degree above the row at " + std::to_string(i));
    if (z.l0_neighbors(static_cast<uint32_t>(i)).size() != count) {
      return fail("l0 neighbour span off at " + std::to_string(i));
    }
    std::set<uint32_t> seen;
    for (size_t j = 0; j < count; ++j) {
      if (nbs[j] >= n) return fail("l0 neighbour out of range at " + std::to_string(i));
      if (nbs[j] == i) return fail("l0 self-loop at " + std::to_string(i));
      if (!seen.insert(nbs[j]).second) return fail("l0 duplicate at " + std::to_string(i));
    }
    for (size_t j = count + first; j < stride; ++j) {
      if (cells[j] != kZevuzaEmpty)
        return fail("non-empty cell after count at " + std::to_string(i));
    }
  }
  // A search starts at the entry point: every live node must be reachable from it.
  if (reach == Reach::AllLive) {
    const std::vector<bool> seen = z.reachable_nodes();
    for (size_t i = 0; i < n; ++i) {
      if (!z.tombstones()[i] && !seen[i]) return fail("unreachable live node " + std::to_string(i));
    }
  }
  for (size_t L = 0; L < z.upper().size(); ++L) {
    if (z.upper()[L].size() != n) return fail("upper layer without n lists");
    for (size_t i = 0; i < n; ++i) {
      const auto& list = z.upper()[L][i];
      if (list.size() > z.m()) return fail("upper degree above m");
      std::set<uint32_t> seen;
      for (uint32_t v : list) {
        if (v >= n || v == i || !seen.insert(v).second) return fail("bad upper list");
      }
    }
  }
  return "";
}

// Whether two indexes hold the same graph, nodes, ids, counters and parameters.
inline bool same_index(const ZeVUza& a, const ZeVUza& b) {
  return a.dim() == b.dim() && a.num_nodes() == b.num_nodes() && a.m() == b.m() &&
         a.ef_construction() == b.ef_construction() && a.alpha() == b.alpha() &&
         a.max_level() == b.max_level() && a.dirty_count() == b.dirty_count() &&
         a.entry_point() == b.entry_point() && a.bq().count() == b.bq().count() &&
         a.bq().pos_plane() == b.bq().pos_plane() &&
         a.bq().strong_plane() == b.bq().strong_plane() && a.l0_compact() == b.l0_compact() &&
         a.l0() == b.l0() && a.upper() == b.upper() && a.levels() == b.levels() &&
         ZevuzaAccess::ids(a) == ZevuzaAccess::ids(b) &&
         ZevuzaAccess::slots(a) == ZevuzaAccess::slots(b) &&
         a.slot_is_node_below() == b.slot_is_node_below() && a.tombstones() == b.tombstones() &&
         a.id_to_node() == b.id_to_node() && a.memory_bytes() == b.memory_bytes();
}

}  // namespace ruzorira::testing
