#pragma once
// Spreading-activation expansion of search hits over the node table's labelled,
// weighted, directed graph, and the refractory map it keeps across searches.
//
// Activation starts on the seed hits and flows along out-edges for at most
// `expand_depth` iterations. In every iteration a share `teleport_alpha` of each
// active node's activation returns to the seeds, and what a node cannot pass on (no
// usable out-edge) returns to them as well. Edges excite or inhibit (label
// "inhibition" or a negative weight). Three optional modulations act on every edge:
// hub damping by the target's in-degree, a gate favouring targets whose vector points
// along a bias direction, and refractory fatigue (top hits of one search are damped,
// once, in the next search that asks for it).
//
// All arithmetic is f32 in a fixed order. Every order that reaches the result is
// fixed too (frontier nodes spread in ascending id; equal values are ordered by
// ascending id), so the same call on the same table gives the same bits every time.
//
// The caller holds the node table's read lock for the whole call; the refractory
// map's own lock is taken inside it (innermost of all).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/sync.h"
#include "document/node.h"
#include "storage/memtable.h"

namespace ruzorira {

// What graph expansion reads from the search configuration. The pipeline fills it
// from its sanitised configuration.
struct ExpansionParams {
  // Maximum number of spreading iterations; 0 returns the seeds unchanged.
  uint64_t expand_depth = 0;
  // Hub damping by the target's in-degree.
  bool enable_degree_damping = false;
  // Largest number of nodes carried from one iteration into the next; 0 = no limit.
  uint64_t max_frontier = 0;
  // Share of an active node's activation returned to the seeds per iteration. Clamped
  // to [0, 1] here as well (NaN counts as 0).
  float teleport_alpha = 0.0f;
  // Reads and updates the node table's refractory map.
  bool enable_refractory_fatigue = false;
  // Bias direction of the edge gate; absent or empty = no gate.
  std::optional<std::vector<float>> diffusion_bias;
  // Only edges with one of these labels are followed; absent = every label, an empty
  // list = no edge.
  std::optional<std::vector<std::string>> expand_labels;
};

namespace traversal {

inline constexpr float kFatigueFactor = 0.15f;
inline constexpr float kDampingExponent = 0.55f;
inline constexpr const char* kInhibitionLabel = "inhibition";
// The refractory update looks at this many of the best hits.
inline constexpr size_t kMarkingLimit = 15;

}  // namespace traversal

// The refractory map of the node table's search state: node id -> flag (1 =
// refractory, 0 = cleared), behind its own reader-writer lock. Once that lock is
// poisoned, every operation here quietly does nothing (a lookup reads "not
// refractory") and the lock stays poisoned: fatigue is then off for good, but search
// goes on.
class RefractoryMap {
 public:
  explicit RefractoryMap(const MemTableBase& table) : lock_(&table.search_state()) {}

  // Whether the node's flag is set. Takes the read lock for this one read.
  bool is_refractory(uint64_t id) const;
  // Sets the flag of every listed id that has an entry back to 0.
  void recover(std::span<const uint64_t> ids) const;
  // Sets the flag of every listed id to 1, creating entries.
  void mark(std::span<const uint64_t> ids) const;
  // Empties the map (clear-search-state).
  void clear() const;
  // Entries held (0 when poisoned).
  uint64_t size() const;

 private:
  RwLock<MemTableBase::SearchState>* lock_;
};

// Expands `seeds` (taken over) over the graph; one hit per stored node that received
// activation, seeds included, with a fresh copy of its payload and its accumulated
// activation as score, best first (IEEE total order, then ascending id). With
// expand_depth 0 or no seeds, the seeds come back unchanged. Never fails.
template <VectorElement T>
std::vector<SearchHit> expand_graph(const MemTable<T>& memtable, std::vector<SearchHit> seeds,
                                    const ExpansionParams& params);

// The same with the parameters spelled out.
template <VectorElement T>
std::vector<SearchHit> expand_graph_with_labels(const MemTable<T>& memtable,
                                                std::vector<SearchHit> seeds, uint64_t depth,
                                                bool enable_degree_damping, uint64_t max_frontier,
                                                float teleport_alpha, bool refractory,
                                                std::optional<std::vector<float>> diffusion_bias,
                                                std::optional<std::vector<std::string>> labels);

#define RZ_INSTANCE(T)                                    \
  extern template std::vector<SearchHit> expand_graph<T>( \
      const MemTable<T>&, std::vector<SearchHit>, const ExpansionParams&);
RZ_FOR_EACH_ELEMENT(RZ_INSTANCE)
#undef RZ_INSTANCE

}  // namespace ruzorira
