// Graph analytics of the database: neighbourhoods, reachability and clustering. The
// clustering runs on a private snapshot so that the store's lock is held only while
// edges and vectors are copied.

#include <algorithm>
#include <deque>
#include <utility>

#include <absl/container/flat_hash_map.h>

#include "engine/database.h"
#include "graph/leiden.h"

namespace ruzorira {

// Breadth-first walk along outgoing edges from `id`, returning the reached ids ordered by hop
// count, then by id. With edges 1->5, 1->3 and 5->2, a walk from 1 at depth 2 gives 3, 5, 2. Depth
// 0 gives an empty result. Absent `labels` follow every edge, while a present but empty list
// follows none.
template <VectorElement T>
std::vector<uint64_t> Database<T>::neighbors(
    uint64_t id, uint64_t depth, const std::optional<std::vector<std::string>>& labels) const {
  std::vector<std::pair<uint64_t, uint64_t>> found;  // (hops, id)
  {
    auto store = read_or_recover(*memtable_);
    absl::flat_hash_map<uint64_t, uint64_t> hops{{id, 0}};
    std::deque<uint64_t> queue{id};
    while (!queue.empty()) {
      const uint64_t node = queue.front();
      queue.pop_front();
      // Copied out of the map, because the try_emplace below may rehash it and invalidate
      // references.
      const uint64_t h = hops.at(node);
      // A node at the depth limit stays in the result but its own edges are not followed.
      if (h >= depth) continue;
      for (const Edge& e : store->get_edges(node)) {
        if (labels && std::find(labels->begin(), labels->end(), e.label) == labels->end()) {
          continue;
        }
        // The first visit is the one with the fewest hops.
        if (hops.try_emplace(e.target_id, h + 1).second) queue.push_back(e.target_id);
      }
    }
    // The start was seeded at 0 hops so that cycles and self-edges could not enter it again; it is
    // not its own neighbour.
    hops.erase(id);
    found.reserve(hops.size());
    for (const auto& [node, h] : hops) found.emplace_back(h, node);
  }
  // The hash map's iteration order is unspecified, so this sort is what makes the result
  // deterministic.
  std::sort(found.begin(), found.end());
  std::vector<uint64_t> ids;
  ids.reserve(found.size());
  for (const auto& f : found) ids.push_back(f.second);
  return ids;
}

// Unlike the clustering, the traversal reads the live store, so `store` is held until it finishes.
// It is declared after `guard` and therefore released before it.
template <VectorElement T>
Result<std::vector<ReachabilityResult>> Database<T>::reachable(
    uint64_t id, const ReachabilityConfig& config) const {
  RZ_ASSIGN_OR_RETURN(OperationGuard guard, enter_operation());
  auto store = read_or_recover(*memtable_);
  return reachability::traverse(*store, id, config);
}

template <VectorElement T>
Result<ClusterResult> Database<T>::leiden_cluster(uint64_t min_community_size,
                                                  uint64_t max_iterations,
                                                  bool compute_centroids) const {
  RZ_ASSIGN_OR_RETURN(OperationGuard guard, enter_operation());
  AdjacencySnapshot snapshot;
  uint64_t dim = 0;
  {
    auto store = read_or_recover(*memtable_);
    snapshot = AdjacencySnapshot::take(*store);
    // Read together with the snapshot, because `store` is gone by the time the centroids need the
    // dimension.
    dim = store->dim();
  }
  LeidenResult clusters = leiden::run_leiden(snapshot, min_community_size, max_iterations);
  if (compute_centroids && !clusters.node_communities().empty()) {
    // Writers may have run since the snapshot: the vectors are those present now.
    CentroidVectors vectors;
    {
      auto store = read_or_recover(*memtable_);
      vectors = gather_centroid_vectors(*store, clusters);
    }
    leiden::compute_centroids(clusters, vectors, dim);
  }
  ClusterResult out;
  out.num_clusters = clusters.num_clusters();
  out.communities.reserve(out.num_clusters);
  // Cluster ids start at 1 but `communities` is indexed from 0: cluster 3 is communities[2], while
  // its centroid is keyed by 3.
  for (uint32_t cid = 1; cid <= out.num_clusters; ++cid) {
    const std::span<const uint64_t> members = clusters.members(cid);
    out.communities.emplace_back(members.begin(), members.end());
    if (!compute_centroids) continue;
    // A cluster without a centroid gets no map entry, so a lookup by cluster id can miss.
    if (const std::vector<float>* c = clusters.centroid(cid)) out.centroids.emplace(cid, *c);
  }
  return out;
}

// The member templates are defined in this source file, so each element type needs an explicit
// instantiation for other sources to link against.
#define RZ_DATABASE_ANALYTICS(T)                                                 \
  template std::vector<uint64_t> Database<T>::neighbors(                         \
      uint64_t, uint64_t, const std::optional<std::vector<std::string>>&) const; \
  template Result<std::vector<ReachabilityResult>> Database<T>::reachable(       \
      uint64_t, const ReachabilityConfig&) const;                                \
  template Result<ClusterResult> Database<T>::leiden_cluster(uint64_t, uint64_t, bool) const;
RZ_FOR_EACH_ELEMENT(RZ_DATABASE_ANALYTICS)
#undef RZ_DATABASE_ANALYTICS

}  // namespace ruzorira
