// Node table: labelled weighted edges and the structures that follow them (in-degree,
// distinct incoming sources, label pairs): the graph part, and the table's checks of
// both ends.

#include <algorithm>
#include <cmath>

#include "storage/memtable.h"

namespace ruzorira {

namespace {
// Shared by validate_edge() and link_batch(), which repeats the same tests per record, so both
// paths report a bad edge in the same words.
constexpr const char* kBadWeight = "边权重必须是有限浮点数 (Edge weight must be finite)";
constexpr const char* kLongLabel =
    "边标签超过 65535 字节，无法存储 (Edge label longer than 65535 bytes cannot be stored)";
}  // namespace

// The source is tested first, so when both ends are missing the error names the source.
Result<void> MemTableBase::validate_link(uint64_t src, uint64_t dst) const {
  if (!contains(src)) return OrvaneError::node_not_found(src);
  if (!contains(dst)) return OrvaneError::node_not_found(dst);
  return {};
}

Result<void> MemTableBase::validate_edge(uint64_t src, uint64_t dst, std::string_view label,
                                         float weight) const {
  RZ_TRY(validate_link(src, dst));
  if (!std::isfinite(weight)) return OrvaneError::invalid_input(kBadWeight);
  // The main file stores a label's length in 16 bits: refuse what it cannot hold.
  if (label.size() > kMaxEdgeLabelBytes) return OrvaneError::invalid_input(kLongLabel);
  return {};
}

// label_pair_count_ falls only when a pair was really removed, so a repeated call does no harm. A
// label whose last pair goes loses its entry, which keeps unused labels from piling up in the map.
void GraphPart::erase_label_pair(std::string_view label, EdgePair pair) {
  const auto it = label_index_.find(key_view(label));
  if (it == label_index_.end()) return;
  if (it->second.erase(pair)) --label_pair_count_;
  if (it->second.empty()) label_index_.erase(it);
}

// Callers use this only once no edge from source to target remains, whatever its label; a source
// with a second label must stay listed.
void GraphPart::erase_in_neighbor(uint64_t target, uint64_t source) {
  const auto it = in_neighbors_.find(target);
  if (it == in_neighbors_.end()) return;
  it->second.erase(source);
  if (it->second.empty()) in_neighbors_.erase(it);
}

// The subtraction is clamped so the unsigned count cannot wrap. An entry that reaches 0 is erased,
// and in_degree() reads a missing entry as 0.
void GraphPart::lower_in_degree(uint64_t target, uint64_t by) {
  const auto it = in_degree_.find(target);
  if (it == in_degree_.end()) return;
  it->second -= std::min(it->second, by);
  if (it->second == 0) in_degree_.erase(it);
}

// The source is not hashed because each source has its own key map. Different edges can yield the
// same value, so users of the key must compare target and label too. absl::Hash values differ
// between processes and must not be stored on disk.
uint64_t GraphPart::edge_key(uint64_t target, std::string_view label) {
  return absl::Hash<std::pair<uint64_t, absl::string_view>>()({target, key_view(label)});
}

namespace {
// A position beyond 32 bits is stored as one that fails its check: the lookup scans.
uint32_t position_hint(size_t i) { return i <= UINT32_MAX ? static_cast<uint32_t>(i) : 0; }
}  // namespace

// When several edges share a hash, count tells how many and pos keeps the last of them. That is
// enough, because find_edge() verifies the position and scans if it does not fit.
GraphPart::EdgeKeys GraphPart::keys_of(const std::vector<Edge>& list) {
  EdgeKeys keys;
  keys.reserve(list.size());
  for (size_t i = 0; i < list.size(); ++i) {
    EdgeKeySlot& slot = keys[edge_key(list[i].target_id, list[i].label)];
    ++slot.count;
    slot.pos = position_hint(i);
  }
  return keys;
}

// Must run after the push_back, since it reads the new edge from the end of the list. Below the
// threshold no map exists; the append that takes the list past kEdgeKeysAt keys the whole list,
// and later appends touch one key each.
void GraphPart::note_edge_added(uint64_t src, const std::vector<Edge>& list) {
  if (const auto it = edge_keys_.find(src); it != edge_keys_.end()) {
    EdgeKeySlot& slot = it->second[edge_key(list.back().target_id, list.back().label)];
    ++slot.count;
    slot.pos = position_hint(list.size() - 1);
    return;
  }
  if (list.size() <= kEdgeKeysAt) return;
  edge_keys_.emplace(src, keys_of(list));
}

// Returns true only when another edge with the same hash survives. The stored position may then be
// that of the removed edge, so the caller must mark the whole list stale.
bool GraphPart::note_edge_removed(uint64_t src, const Edge& e) {
  const auto it = edge_keys_.find(src);
  if (it == edge_keys_.end()) return false;
  const auto k = it->second.find(edge_key(e.target_id, e.label));
  if (k == it->second.end()) return false;
  if (--k->second.count == 0) {
    it->second.erase(k);
    return false;
  }
  return true;  // another edge shares the hash: its position is unknown here
}

// Keeps the smallest position noted: after removals at 5 and then at 3, everything from 3 on needs
// rewriting. Lists without keys need no note.
void GraphPart::note_moved(uint64_t src, size_t from) {
  if (!edge_keys_.contains(src)) return;
  const auto [it, fresh] = stale_from_.try_emplace(src, from);
  if (!fresh) it->second = std::min(it->second, from);
}

// Puts off the cost of shifted positions until a lookup needs them, so several removals in a row
// share one pass. If the edge at 40 left a list of 100, positions 40 to 98 are rewritten and those
// below are left alone.
void GraphPart::refresh_positions(uint64_t src, const std::vector<Edge>& list, EdgeKeys& keys) {
  const auto stale = stale_from_.find(src);
  if (stale == stale_from_.end()) return;
  for (size_t i = stale->second; i < list.size(); ++i) {
    const auto k = keys.find(edge_key(list[i].target_id, list[i].label));
    if (k != keys.end()) k->second.pos = position_hint(i);
  }
  stale_from_.erase(stale);
}

// The stored position is a hint that is verified against target and label before use. Positions
// must be refreshed first, or a shifted edge would fail that test and cost a full scan.
Edge* GraphPart::find_edge(uint64_t src, std::vector<Edge>& list, uint64_t dst,
                           std::string_view label) {
  const auto keys = edge_keys_.find(src);
  if (keys != edge_keys_.end()) {
    refresh_positions(src, list, keys->second);
    const auto k = keys->second.find(edge_key(dst, label));
    // A hash that is not in the map proves the edge absent, so linking a new edge to a long list
    // usually needs no scan.
    if (k == keys->second.end()) return nullptr;
    if (k->second.pos < list.size()) {
      Edge& e = list[k->second.pos];
      if (e.target_id == dst && e.label == label) return &e;
    }
  }
  // A short list, or a hash that two edges share.
  for (Edge& e : list) {
    ++link_scanned_;
    if (e.target_id == dst && e.label == label) return &e;
  }
  return nullptr;
}

// All validation happens before the graph is touched, because GraphPart::link() cannot report an
// error.
Result<void> MemTableBase::link(uint64_t src, uint64_t dst, std::string_view label, float weight) {
  RZ_TRY(validate_edge(src, dst, label, weight));
  graph_.link(src, dst, label, weight);
  return {};
}

// Adds an edge, or updates the weight when source, target and label already match. Linking 1->2
// "a" again with the same weight leaves changes_ alone. Adding 1->2 "b" raises the in-degree of 2
// to 2, while its list of distinct sources still holds 1 once.
void GraphPart::link(uint64_t src, uint64_t dst, std::string_view label, float weight) {
  // This may create an empty list, but find_edge() then finds nothing and the push_back below
  // fills it, so no empty list is left behind.
  auto& list = out_edges_[src];
  if (Edge* e = find_edge(src, list, dst, label)) {
    if (e->weight != weight) {
      e->weight = weight;
      ++changes_;
    }
    return;
  }
  list.push_back(Edge{dst, std::string(label), weight});
  note_edge_added(src, list);
  ++out_edge_count_;
  ++in_degree_[dst];
  in_neighbors_[dst].push_back(src);
  auto lit = label_index_.find(key_view(label));
  if (lit == label_index_.end())
    lit = label_index_.emplace(std::string(label), OrderedList<EdgePair>{}).first;
  if (lit->second.push_back({src, dst})) ++label_pair_count_;
  ++changes_;
}

Result<void> MemTableBase::link_batch(std::span<const EdgeRecord> edges) {
  return graph_.link_batch(edges, node_count(), [this](uint64_t id) { return contains(id); });
}

// Stops at the first bad record and returns its error; the records before it stay linked.
Result<void> GraphPart::link_batch(std::span<const EdgeRecord> edges, uint64_t nodes, IsLive live) {
  // As link(), with what consecutive edges share looked up once: the source's list
  // and key map (a file lists one source's edges together) and the recent labels'
  // pair lists. Map entries stay put until their own map gains a key.
  if (out_edges_.empty() && !edges.empty()) {
    // Neither sources nor targets can outnumber the edges or the nodes: 1000 edges among 50 nodes
    // reserve 50 entries. Reserving up front avoids repeated rehashing during a first load.
    const size_t guess = std::min<size_t>(edges.size(), nodes);
    out_edges_.reserve(guess);
    in_degree_.reserve(guess);
    in_neighbors_.reserve(guess);
  }
  struct LabelSlot {
    std::string_view label;
    OrderedList<EdgePair>* pairs;
  };
  constexpr size_t kLabelSlots = 8;
  LabelSlot labels[kLabelSlots];
  size_t label_count = 0, label_next = 0;
  uint64_t cur_src = 0;
  std::vector<Edge>* list = nullptr;
  for (const EdgeRecord& r : edges) {
    // A null list also means that the source has just changed, so its liveness is tested once per
    // run of records with the same source.
    if (list == nullptr || r.src != cur_src) {
      if (!live(r.src)) return OrvaneError::node_not_found(r.src);
      cur_src = r.src;
      list = nullptr;
    }
    if (!live(r.dst)) return OrvaneError::node_not_found(r.dst);
    if (!std::isfinite(r.weight)) return OrvaneError::invalid_input(kBadWeight);
    if (r.label.size() > kMaxEdgeLabelBytes) return OrvaneError::invalid_input(kLongLabel);
    // The list is fetched only after the record has passed its tests. Fetching it earlier would
    // leave an empty list in out_edges_ when the first record of a source is refused.
    if (list == nullptr) list = &out_edges_[r.src];
    if (Edge* e = find_edge(r.src, *list, r.dst, r.label)) {
      if (e->weight != r.weight) {
        e->weight = r.weight;
        ++changes_;
      }
      continue;
    }
    // The vector may reallocate its edges here, but list points to the vector itself and stays
    // valid.
    list->push_back(Edge{r.dst, std::string(r.label), r.weight});
    note_edge_added(r.src, *list);
    ++out_edge_count_;
    ++in_degree_[r.dst];
    in_neighbors_[r.dst].push_back(r.src);
    OrderedList<EdgePair>* pairs = nullptr;
    for (size_t k = 0; k < label_count; ++k) {
      if (labels[k].label == r.label) {
        pairs = labels[k].pairs;
        break;
      }
    }
    if (pairs == nullptr) {
      auto lit = label_index_.find(key_view(r.label));
      if (lit == label_index_.end()) {
        lit = label_index_.emplace(std::string(r.label), OrderedList<EdgePair>{}).first;
        // Cached pairs pointers could dangle after the insertion, so the cache restarts: with
        // three labels cached, a new one leaves just itself in slot 0.
        label_count = 0;  // the map may have moved its entries
        label_next = 0;
      }
      pairs = &lit->second;
      // The key the map holds outlives this call; the record's text may not.
      const LabelSlot slot{std::string_view(lit->first.data(), lit->first.size()), pairs};
      if (label_count < kLabelSlots) {
        labels[label_count++] = slot;
      } else {
        // With all eight slots taken, the ninth label replaces slot 0, the next one slot 1, and so
        // on round.
        labels[label_next] = slot;
        label_next = (label_next + 1) % kLabelSlots;
      }
    }
    if (pairs->push_back({r.src, r.dst})) ++label_pair_count_;
    ++changes_;
  }
  return {};
}

// Removes the edges that drop accepts in one pass, keeping the order of the rest. The source must
// have a list, as the lookup is not tested. Label pairs, keys and the edge count are handled here;
// in-degrees and reverse lists are left to the caller. Dropping B from A B C D moves C to 1 and D
// to 2, and notes positions from 1 as stale.
template <class Drop>
uint64_t GraphPart::remove_out_edges(uint64_t src, Drop&& drop) {
  const auto it = out_edges_.find(src);
  auto& list = it->second;
  uint64_t removed = 0;
  size_t w = 0;
  size_t moved_from = SIZE_MAX;  // the first position whose edge changed
  unlink_scanned_ += list.size();
  for (size_t r = 0; r < list.size(); ++r) {
    if (drop(list[r])) {
      // The edge's label and target are read before a later survivor can be moved over this
      // position.
      erase_label_pair(list[r].label, {src, list[r].target_id});
      // A surviving edge with the same hash may lie anywhere in the list, hence the fallback to 0.
      moved_from = note_edge_removed(src, list[r]) ? 0 : std::min(moved_from, r);
      ++removed;
    } else {
      if (w != r) list[w] = std::move(list[r]);
      ++w;
    }
  }
  if (removed == 0) return 0;
  list.resize(w);
  // An emptied list goes together with its keys and stale note, since neither may exist for a node
  // without edges. The iterator and list reference are dead after the erase.
  if (list.empty()) {
    out_edges_.erase(it);
    edge_keys_.erase(src);
    stale_from_.erase(src);
  } else {
    note_moved(src, moved_from);
  }
  out_edge_count_ -= removed;
  return removed;
}

// A null label removes the edges of every label. With 1->2 under "a" and "b", removing "a" lowers
// the in-degree of 2 from 2 to 1 but keeps 1 in its reverse list. The source must have edges,
// which the callers test with has_edges().
uint64_t GraphPart::unlink(uint64_t src, uint64_t dst, const std::string_view* label) {
  bool other_remains = false;  // another label still joins src to dst
  const uint64_t removed = remove_out_edges(src, [&](const Edge& e) {
    if (e.target_id != dst) return false;
    const bool go = !label || e.label == *label;
    other_remains |= !go;
    return go;
  });
  if (removed == 0) return 0;
  lower_in_degree(dst, removed);
  if (!other_remains) erase_in_neighbor(dst, src);
  // Counts one change per call, however many labels were removed.
  ++changes_;
  return removed;
}

// Scans the source's list once for all targets instead of once per target. Repeated targets
// collapse into one map entry, so none is counted twice.
uint64_t GraphPart::unlink_targets(uint64_t src, std::span<const uint64_t> dsts) {
  if (!out_edges_.contains(src) || dsts.empty()) return 0;
  // Every edge to a listed target goes, whatever its label: no other label remains.
  absl::flat_hash_map<uint64_t, uint64_t> removed_to;  // target -> edges removed
  removed_to.reserve(dsts.size());
  for (const uint64_t d : dsts) removed_to.try_emplace(d, 0);
  const uint64_t removed = remove_out_edges(src, [&](const Edge& e) {
    const auto hit = removed_to.find(e.target_id);
    if (hit == removed_to.end()) return false;
    ++hit->second;
    return true;
  });
  if (removed == 0) return 0;
  for (const auto& [dst, n] : removed_to) {
    if (n == 0) continue;
    lower_in_degree(dst, n);
    erase_in_neighbor(dst, src);
    ++changes_;  // as one unlink per target that lost edges
  }
  return removed;
}

Result<void> MemTableBase::unlink_targets(uint64_t src, std::span<const uint64_t> dsts) {
  // A live source without edges is a successful no-op, and only an unknown source is an error.
  // Targets are not validated; an unknown one matches no edge.
  if (!graph_.has_edges(src)) {
    if (contains(src)) return {};
    return OrvaneError::node_not_found(src);
  }
  graph_.unlink_targets(src, dsts);
  return {};
}

Result<void> MemTableBase::unlink(uint64_t src, uint64_t dst) {
  if (!graph_.has_edges(src)) {
    if (contains(src)) return {};
    return OrvaneError::node_not_found(src);
  }
  graph_.unlink(src, dst, nullptr);
  return {};
}

Result<void> MemTableBase::unlink_label(uint64_t src, uint64_t dst, std::string_view label) {
  if (!graph_.has_edges(src)) {
    if (contains(src)) return {};
    return OrvaneError::node_not_found(src);
  }
  graph_.unlink(src, dst, &label);
  return {};
}

// Clears both directions of a node's edges. The order matters: its own list must be gone before
// the incoming half, which would otherwise meet a self-loop a second time.
void GraphPart::remove_node(uint64_t id) {
  // Outgoing: the node leaves its targets' reverse lists first, so that a self-loop
  // is handled once.
  if (const auto it = out_edges_.find(id); it != out_edges_.end()) {
    // The edges are moved out because erasing the map entry destroys the list, while the loop
    // below still needs them.
    const std::vector<Edge> edges = std::move(it->second);
    out_edges_.erase(it);
    edge_keys_.erase(id);
    stale_from_.erase(id);
    out_edge_count_ -= edges.size();
    for (const Edge& e : edges) {
      // The in-degree falls by one per edge, so two labels to one target lower it by 2. Removing
      // the source from the reverse list a second time has no effect.
      lower_in_degree(e.target_id, 1);
      erase_in_neighbor(e.target_id, id);
      erase_label_pair(e.label, {id, e.target_id});
    }
  }
  // Incoming: every source drops its edges to the node (the others keep their order).
  if (const auto it = in_neighbors_.find(id); it != in_neighbors_.end()) {
    const OrderedList<uint64_t> sources = std::move(it->second);
    in_neighbors_.erase(it);
    sources.for_each([&](uint64_t u) {
      if (!out_edges_.contains(u)) return;
      // The in-degree of the removed node is not lowered edge by edge; its entry is erased as a
      // whole at the end.
      remove_out_edges(u, [id](const Edge& e) { return e.target_id == id; });
    });
  }
  in_degree_.erase(id);
}

// Reverse lists hold only source ids, so labels and weights are read from each source's outgoing
// list. An empty optional means all labels, which differs from asking for the empty label.
std::vector<IncomingEdge> GraphPart::incoming(uint64_t id,
                                              std::optional<std::string_view> label) const {
  std::vector<IncomingEdge> out;
  const auto it = in_neighbors_.find(id);
  if (it == in_neighbors_.end() || it->second.empty() || out_edges_.empty()) return out;
  it->second.for_each([&](uint64_t u) {
    const auto o = out_edges_.find(u);
    if (o == out_edges_.end()) return;
    for (const Edge& e : o->second) {
      if (e.target_id != id) continue;
      if (label && e.label != *label) continue;
      out.push_back(IncomingEdge{u, id, e.label, e.weight});
    }
  });
  if (out.size() > 1) {
    // A source has at most one edge per label to this node, so source and label fix the order
    // completely, independent of the order of linking.
    std::stable_sort(out.begin(), out.end(), [](const IncomingEdge& a, const IncomingEdge& b) {
      if (a.source_id != b.source_id) return a.source_id < b.source_id;
      return a.label < b.label;  // char_traits<char> compares bytes as unsigned
    });
  }
  return out;
}

uint64_t GraphPart::in_degree(uint64_t id) const {
  const auto it = in_degree_.find(id);
  return it == in_degree_.end() ? 0 : it->second;
}

std::vector<uint64_t> MemTableBase::in_neighbors(uint64_t id) const {
  const auto* l = in_neighbor_list(id);
  return l ? l->to_vector() : std::vector<uint64_t>{};
}

// The pointer refers to the stored list and must not be kept across changes to the graph;
// in_neighbors() returns a copy instead.
const OrderedList<uint64_t>* GraphPart::in_neighbor_list(uint64_t id) const {
  const auto it = in_neighbors_.find(id);
  return it == in_neighbors_.end() ? nullptr : &it->second;
}

std::vector<EdgePair> MemTableBase::label_pairs(std::string_view label) const {
  const auto* l = label_pair_list(label);
  return l ? l->to_vector() : std::vector<EdgePair>{};
}

const OrderedList<EdgePair>* GraphPart::label_pair_list(std::string_view label) const {
  const auto it = label_index_.find(key_view(label));
  return it == label_index_.end() ? nullptr : &it->second;
}

// The span views the live list, so linking or unlinking at this source can invalidate it.
std::span<const Edge> GraphPart::edges_of(uint64_t id) const {
  const auto it = out_edges_.find(id);
  if (it == out_edges_.end()) return {};
  return {it->second.data(), it->second.size()};
}

// A label's length counts once per pair, as if each edge stored its own text: "knows" on 4 pairs
// adds 20.
uint64_t GraphPart::label_bytes() const {
  uint64_t b = 0;
  for (const auto& [label, pairs] : label_index_) b += label.size() * pairs.size();
  return b;
}

// Charges 40 bytes per edge and 16 per label pair, so three edges with three pairs give 168.
uint64_t GraphPart::memory_bytes_full() const {
  uint64_t b = 0;
  for (const auto& [id, list] : out_edges_) b += 40 * static_cast<uint64_t>(list.size());
  for (const auto& [label, pairs] : label_index_) b += 16 * static_cast<uint64_t>(pairs.size());
  return b;
}

}  // namespace ruzorira
