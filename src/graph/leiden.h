#pragma once
// Community clustering by weighted label propagation, with centroids.
//
// Every node starts in a community of its own, then repeatedly joins the community
// its outgoing edges pull hardest towards (the largest f32 sum of edge weights per
// neighbour community), until a pass moves nothing or the pass limit is reached;
// moves count at once within a pass. Communities smaller than a minimum are dropped
// and the rest are numbered 1, 2, ... in the order of their working values.
//
// The work is split so that the node table is locked only while it is copied: the
// caller takes an AdjacencySnapshot under the table's read lock, releases it, runs
// run_leiden without any lock, and for centroids copies the members' vectors under a
// second read lock (gather_centroid_vectors) and averages them without a lock.
//
// Results are fixed by the snapshot: passes visit nodes in the snapshot's order
// (ascending id when taken from a table), and between equal sums the smallest
// community value wins. Parts of the work run on the data-parallel pool; the result
// does not depend on the number of threads.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "storage/memtable.h"

namespace ruzorira {

// A private copy of the graph's out-edges: node ids in visiting order, and per node
// its (target, weight) pairs in stored order. Labels are ignored; parallel edges and
// self-loops stay separate pairs; incoming edges are not added.
class AdjacencySnapshot {
 public:
  struct Pair {
    uint64_t neighbor = 0;
    float weight = 0.0f;
  };

  AdjacencySnapshot() = default;

  // Every stored node of the table in ascending id, with its out-edges. Needs the
  // table's read lock.
  static AdjacencySnapshot take(const MemTableBase& table);

  // Appends a node (it is visited after those added before) with its out-edges.
  // Each id may be added once.
  void add_node(uint64_t id, std::span<const Pair> pairs = {});

  std::span<const uint64_t> node_ids() const { return ids_; }
  // The pairs of the i-th node.
  std::span<const Pair> adjacency(size_t i) const {
    return {pairs_.data() + offsets_[i], pairs_.data() + offsets_[i + 1]};
  }
  uint64_t pair_count() const { return pairs_.size(); }

 private:
  std::vector<uint64_t> ids_;
  std::vector<uint64_t> offsets_{0};  // ids_.size() + 1 entries
  std::vector<Pair> pairs_;
};

class LeidenResult;
// The members' vectors widened to f32, by node id.
using CentroidVectors = absl::flat_hash_map<uint64_t, std::vector<float>>;

namespace leiden {

// Clusters the snapshot: at most max_iterations passes; communities with fewer than
// min_community_size members are dropped (0 and 1 keep all). Never fails.
LeidenResult run_leiden(const AdjacencySnapshot& snapshot, uint64_t min_community_size,
                        uint64_t max_iterations);

// Fills the result's centroids: per community, the mean (summed in f64, members in
// ascending id, rounded to f32 at the end) of its members' vectors that `vectors`
// holds, the first min(length, dim) elements of each, as a list of dim floats. A
// community none of whose members has a vector gets none. Does nothing when the
// result or `vectors` is empty.
void compute_centroids(LeidenResult& result, const CentroidVectors& vectors, uint64_t dim);

}  // namespace leiden

// Surviving communities with ids 1..num_clusters, their members and, once computed,
// their centroids.
class LeidenResult {
 public:
  uint32_t num_clusters() const { return static_cast<uint32_t>(members_.size()); }
  // Node id -> community id, for every node of a surviving community.
  const absl::flat_hash_map<uint64_t, uint32_t>& node_communities() const {
    return node_communities_;
  }
  std::optional<uint32_t> community_of(uint64_t id) const;
  // Members of community `cid` (1-based) in ascending node id; empty for an unknown id.
  std::span<const uint64_t> members(uint32_t cid) const;
  uint64_t community_size(uint32_t cid) const { return members(cid).size(); }
  // The community's centroid, or nullptr (not computed, or no member had a vector).
  const std::vector<float>* centroid(uint32_t cid) const;
  // Number of communities with a centroid.
  uint64_t centroid_count() const;

 private:
  friend LeidenResult leiden::run_leiden(const AdjacencySnapshot&, uint64_t, uint64_t);
  friend void leiden::compute_centroids(LeidenResult&, const CentroidVectors&, uint64_t);
  absl::flat_hash_map<uint64_t, uint32_t> node_communities_;
  std::vector<std::vector<uint64_t>> members_;                // index cid - 1
  std::vector<std::optional<std::vector<float>>> centroids_;  // empty until computed
};

// The vectors of the result's members that the table still holds, widened to f32
// (f16 exactly, a u64 word as its value rounded to the nearest f32). Needs the table's
// read lock.
template <VectorElement T>
CentroidVectors gather_centroid_vectors(const MemTable<T>& table, const LeidenResult& result);

#define RZ_INSTANCE(T)                                                           \
  extern template CentroidVectors gather_centroid_vectors<T>(const MemTable<T>&, \
                                                             const LeidenResult&);
RZ_FOR_EACH_ELEMENT(RZ_INSTANCE)
#undef RZ_INSTANCE

}  // namespace ruzorira
