#pragma once
// The node table's graph: every node's outgoing labelled, weighted edges and what
// follows from them (in-degrees, the distinct sources of each target, the (source,
// target) pairs of each label). Implemented in memtable_edges.cc, the loaders' bulk
// path in memtable_load.cc.
//
// The part does not know which nodes are live: the table checks both ends before it
// links and removes a node's edges when it deletes the node. What the part keeps true
// (check_invariants):
// - a source's list never holds two edges with the same (target, label), and no list
//   or map entry is empty;
// - every edge counts once in its target's in-degree; the source is in the target's
//   reverse list exactly while an edge joins them, and (source, target) is in the
//   label's pair list exactly while an edge with that label joins them, in the order
//   they were first added;
// - a source with more than kEdgeKeysAt edges keeps counts of its edges' (target,
//   label) hashes, so linking does not scan its list, and beside each count where in
//   the list an edge with that hash sits, so re-weighting one does not scan either
//   (a hint: a stale or colliding one falls back to the scan);
// - the running totals (edges, label pairs: the part's memory figure) and the count
//   of changes (edges added, removed or reweighted) follow every change.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/functional/function_ref.h>

#include "base/result.h"
#include "document/node.h"
#include "storage/ordered_list.h"
#include "storage/string_key.h"

namespace ruzorira {

using EdgePair = std::pair<uint64_t, uint64_t>;  // (source, target)

class GraphPart {
 public:
  // One edge of a batch.
  struct EdgeRecord {
    uint64_t src;
    uint64_t dst;
    std::string_view label;
    float weight;
  };
  using IsLive = absl::FunctionRef<bool(uint64_t)>;

  // ---- reads -------------------------------------------------------------------
  // Outgoing edges in insertion order; empty when the id has none.
  std::span<const Edge> edges_of(uint64_t id) const;
  bool has_edges(uint64_t id) const { return out_edges_.contains(id); }
  // A hint that edges_of(id) comes soon: its map entry is fetched meanwhile.
  void prefetch_edges(uint64_t id) const { out_edges_.prefetch(id); }
  bool empty() const { return out_edges_.empty(); }
  // Sorted by source id, then label bytes.
  std::vector<IncomingEdge> incoming(uint64_t id, std::optional<std::string_view> label) const;
  uint64_t in_degree(uint64_t id) const;
  const OrderedList<uint64_t>* in_neighbor_list(uint64_t id) const;
  const OrderedList<EdgePair>* label_pair_list(std::string_view label) const;
  uint64_t edge_count() const { return out_edge_count_; }
  // The label bytes of every edge, summed. O(labels): a label's pair list holds one
  // pair for each edge with that label.
  uint64_t label_bytes() const;
  // Edges added, removed or reweighted so far.
  uint64_t changes() const { return changes_; }
  // Out-list entries the unlinks have looked at so far (their cost).
  uint64_t TEST_unlink_scanned() const { return unlink_scanned_; }
  // Out-list entries the links have looked at so far to find an edge to re-weight.
  uint64_t TEST_link_scanned() const { return link_scanned_; }

  // ---- changes (the table has checked that both ends are live) -------------------
  // Adds the edge, or reweights the one with the same (target, label).
  void link(uint64_t src, uint64_t dst, std::string_view label, float weight);
  // link() on each edge in order after checking it (both ends `live`, the weight, the
  // label's length), stopping at the first refused one with the table's error.
  // `nodes` (the live count) sizes the maps of an empty graph.
  Result<void> link_batch(std::span<const EdgeRecord> edges, uint64_t nodes, IsLive live);
  // The loaders' bulk path for an empty graph: the edges (all valid) with both ends
  // given as slots, `slot_ids` naming the id of each slot. The same result as
  // link_batch.
  void link_resolved(std::span<const EdgeRecord> edges, std::span<const uint32_t> src_slot,
                     std::span<const uint32_t> dst_slot, std::span<const uint64_t> slot_ids);
  // Removes src's edges to dst (only those with `label` when given); returns how many
  // went. Keeps the others' order.
  uint64_t unlink(uint64_t src, uint64_t dst, const std::string_view* label);
  // unlink(src, d, nullptr) for every d of dsts, in one pass over src's list.
  uint64_t unlink_targets(uint64_t src, std::span<const uint64_t> dsts);
  // Removes every edge into and out of id.
  void remove_node(uint64_t id);

  // ---- memory and checks -------------------------------------------------------
  // O(1): 40 bytes an edge and 16 a label pair.
  uint64_t memory_bytes() const { return 40 * out_edge_count_ + 16 * label_pair_count_; }
  // The same by walking the lists.
  uint64_t memory_bytes_full() const;
  // Throws InvariantViolation on the first broken rule above; every edge's ends must
  // be `live`.
  void check_invariants(IsLive live) const;

 private:
  // For sources with more than kEdgeKeysAt edges: hash of (target, label) -> how many
  // edges have it, and the list position of one of them.
  static constexpr size_t kEdgeKeysAt = 32;
  struct EdgeKeySlot {
    uint32_t count = 0;
    uint32_t pos = 0;  // a hint: checked before use
  };
  using EdgeKeys = absl::flat_hash_map<uint64_t, EdgeKeySlot>;
  static uint64_t edge_key(uint64_t target, std::string_view label);
  static EdgeKeys keys_of(const std::vector<Edge>& list);
  // The edge of `list` (src's) with (dst, label), or null.
  Edge* find_edge(uint64_t src, std::vector<Edge>& list, uint64_t dst, std::string_view label);
  // src's list lost entries from position `from` on: the positions recorded for the
  // edges from there on may be stale until the next lookup refreshes them.
  void note_moved(uint64_t src, size_t from);
  // Brings the recorded positions of src's edges (`list`) up to date.
  void refresh_positions(uint64_t src, const std::vector<Edge>& list, EdgeKeys& keys);
  void note_edge_added(uint64_t src, const std::vector<Edge>& list);
  // Returns whether another edge of src shares e's hash.
  bool note_edge_removed(uint64_t src, const Edge& e);
  // Removes the edges of src's list that `drop(edge)` picks (src has a list), keeping
  // the others' order and the label pairs, edge keys and edge count in step; returns
  // how many went. The in-side is the caller's.
  template <class Drop>
  uint64_t remove_out_edges(uint64_t src, Drop&& drop);
  void erase_label_pair(std::string_view label, EdgePair pair);
  void erase_in_neighbor(uint64_t target, uint64_t source);
  void lower_in_degree(uint64_t target, uint64_t by);

  absl::flat_hash_map<uint64_t, std::vector<Edge>> out_edges_;
  absl::flat_hash_map<uint64_t, EdgeKeys> edge_keys_;
  // Sources whose recorded positions may be stale from a list position on: removals
  // only note where, so that unlinking or deleting one neighbour of a hub at a time
  // costs no key lookups; the next re-weighting lookup refreshes them, once.
  absl::flat_hash_map<uint64_t, size_t> stale_from_;
  absl::flat_hash_map<uint64_t, uint64_t> in_degree_;
  absl::flat_hash_map<uint64_t, OrderedList<uint64_t>> in_neighbors_;
  absl::flat_hash_map<std::string, OrderedList<EdgePair>> label_index_;
  uint64_t out_edge_count_ = 0;
  uint64_t label_pair_count_ = 0;
  uint64_t changes_ = 0;
  uint64_t unlink_scanned_ = 0;
  uint64_t link_scanned_ = 0;
};

}  // namespace ruzorira
