// Node table: a full consistency check of every derived structure against the
// primary data (slots, payloads, out-edges). Tests run it after every step; it walks
// everything, so it is never called on a hot path.

#include <algorithm>
#include <string>

#include "storage/memtable.h"

namespace ruzorira {

namespace {
// Stops at the first failed comparison by throwing InvariantViolation, so later lines may lean on
// what earlier ones proved. The table's check settles slots and id maps first, then runs the graph
// and document checks, and ends with signatures, the index and the memory totals. The graph and
// document checks rebuild their figures from edges and payloads and compare in both directions:
// nothing stale kept, nothing missing.
void check(bool ok, const std::string& what) {
  if (!ok) throw InvariantViolation("node table check: " + what);
}
}  // namespace

// Rebuilds in-degrees, sources and label pairs from out_edges_ alone, then compares. Edges 1->2
// "a", 1->2 "b" and 3->2 "a" must give an edge count of 3, in-degree 3 and two distinct sources
// for node 2, two pairs under "a" and one under "b".
void GraphPart::check_invariants(IsLive live) const {
  // Edges and the structures that follow them.
  absl::flat_hash_map<uint64_t, uint64_t> deg;
  absl::flat_hash_map<uint64_t, absl::flat_hash_set<uint64_t>> sources;
  absl::flat_hash_map<std::string, absl::flat_hash_set<EdgePair>> pairs;
  uint64_t edges = 0;
  for (const auto& [src, list] : out_edges_) {
    check(live(src), "edge from a node that is not live");
    for (size_t i = 0; i < list.size(); ++i) {
      const Edge& e = list[i];
      check(live(e.target_id), "edge to a node that is not live");
      check(std::isfinite(e.weight), "edge weight not finite");
      // Target and label together identify an edge within one source's list. Comparing with each
      // earlier edge makes this quadratic in the list's length.
      for (size_t j = 0; j < i; ++j)
        check(!(list[j].target_id == e.target_id && list[j].label == e.label), "duplicate edge");
      ++deg[e.target_id];
      sources[e.target_id].insert(src);
      pairs[e.label].insert({src, e.target_id});
      ++edges;
    }
  }
  check(edges == out_edge_count_, "edge count out of step");
  for (const auto& [src, list] : out_edges_) {
    const auto k = edge_keys_.find(src);
    // Keys are required only above kEdgeKeysAt, but a list that shrank back keeps its map, so a
    // short list may have one too.
    check(k != edge_keys_.end() || list.size() <= kEdgeKeysAt, "long edge list without keys");
    if (k == edge_keys_.end()) continue;
    absl::flat_hash_map<uint64_t, uint32_t> want;
    // Edges can share a hash, so keys are compared by count: three edges of which two collide give
    // two keys, with counts 2 and 1.
    for (const Edge& e : list) ++want[edge_key(e.target_id, e.label)];
    check(want.size() == k->second.size(), "edge keys out of step");
    for (const auto& [key, slot] : k->second) {
      const auto w = want.find(key);
      check(w != want.end() && w->second == slot.count, "edge keys out of step");
    }
    // A position is exact unless a hash shared by two edges, or a removal noted since,
    // leaves it stale.
    const auto stale = stale_from_.find(src);
    // Without a stale note the whole list must be exact. With a note at 3, only positions 0 to 2
    // are compared; find_edge() rewrites the rest when it next runs for this source.
    const size_t exact_below = stale == stale_from_.end() ? list.size() : stale->second;
    for (size_t i = 0; i < std::min(exact_below, list.size()); ++i) {
      const EdgeKeySlot& slot = k->second.at(edge_key(list[i].target_id, list[i].label));
      check(slot.count > 1 || slot.pos == i, "edge key position out of step");
    }
  }
  for (const auto& [src, keys] : edge_keys_)
    check(out_edges_.contains(src), "edge keys of a node without edges");
  for (const auto& [src, from] : stale_from_)
    check(edge_keys_.contains(src), "stale edge key positions of a list without keys");
  for (const auto& [t, d] : in_degree_) check(deg[t] == d, "in-degree out of step");
  // The opposite direction: in_degree() answers 0 for a missing entry, which cannot match a target
  // that has edges.
  for (const auto& [t, d] : deg) check(in_degree(t) == d, "in-degree missing");
  for (const auto& [t, list] : in_neighbors_) {
    check(list.size() == sources[t].size(), "reverse list out of step");
    list.for_each([&](uint64_t u) { check(sources[t].contains(u), "stale reverse entry"); });
  }
  for (const auto& [t, set] : sources) {
    const auto* l = in_neighbor_list(t);
    check(l && l->size() == set.size(), "reverse list missing");
  }
  uint64_t npairs = 0;
  for (const auto& [label, list] : label_index_) {
    npairs += list.size();
    const auto it = pairs.find(label);
    check(it != pairs.end() ? list.size() == it->second.size() : list.empty(),
          "label list out of step");
    // The iterator is valid whenever this lambda runs: a label unknown to pairs got past the check
    // above only with an empty list.
    list.for_each([&](const EdgePair& p) { check(it->second.contains(p), "stale label pair"); });
  }
  check(npairs == label_pair_count_, "label pair count out of step");
  uint64_t label_total = 0;
  for (const auto& [src, list] : out_edges_)
    for (const Edge& e : list) label_total += e.label.size();
  // Target and label are unique within a source, so each edge accounts for one label pair.
  // label_bytes(), which multiplies label length by pair count, must therefore equal the sum over
  // edges.
  check(label_total == label_bytes(), "label byte total out of step");
  for (const auto& [label, set] : pairs) {
    const auto* l = label_pair_list(label);
    check(l && l->size() == set.size(), "label list missing");
  }
}

void DocumentPart::check_invariants() const {
  check(payloads_.size() <= payloads_cap_.cap || payloads_.empty(),
        "payload map larger than its modelled capacity");
  // payload_raw_bytes_ is the running total that memory_bytes() starts from, so drift here would
  // skew the memory estimate.
  uint64_t raw = 0;
  for (const auto& [id, entry] : payloads_) raw += entry.raw().size();
  check(raw == payload_raw_bytes_, "payload text total out of step");
  // Property index: exactly the live nodes holding each indexed field.
  for (const std::string& field : indexed_fields_) {
    absl::flat_hash_map<std::string, absl::flat_hash_set<uint64_t>> want;
    for (const auto& [id, entry] : payloads_) {
      // An unparsed entry is read through a copy, so the check parses nothing.
      const PayloadEntry copy = entry.is_parsed() ? PayloadEntry::from_raw("null").value() : entry;
      // A parsed entry is read in place; for it the copy is only a cheap placeholder.
      const Json& p = entry.is_parsed() ? entry.get() : copy.get();
      if (!p.is_object()) continue;
      const auto m = p.find(field);
      if (m != p.end()) want[memtable::value_to_index_key(*m)].insert(id);
    }
    const auto f = property_index_.find(field);
    // A missing map is accepted as long as no payload holds the indexed member.
    check(f != property_index_.end() || want.empty(), "indexed field without a map");
    if (f == property_index_.end()) continue;
    for (const auto& [key, list] : f->second) {
      const auto w = want.find(key);
      // An emptied list may stay under its key and counts as 0 ids; the lambda below, which reads
      // through w, then has nothing to visit.
      check(list.size() == (w == want.end() ? 0 : w->second.size()), "property list out of step");
      list.for_each([&](uint64_t id) { check(w->second.contains(id), "stale property entry"); });
    }
    // Finds values that payloads hold but the index lacks, which the loop over the index cannot
    // see.
    for (const auto& [key, set] : want) {
      const auto k = f->second.find(key);
      check(k != f->second.end() && k->second.size() == set.size(), "property key missing");
    }
  }
}

// Slots come first because the later steps index fast_labels_ by slot and dereference slot_of(),
// which needs the slot and id maps to agree.
template <VectorElement T>
void MemTable<T>::check_invariants() const {
  // Slots, free list, id maps, masks.
  const uint64_t slots = vectors().slot_count();
  check(slot_to_id_.size() == slots, "slot table length differs from the pool's slots");
  check(fast_labels_.size() == slots, "mask list length differs from the pool's slots");
  check(id_to_slot_.size() == docs_.size(), "id map and payloads differ in size");
  check(slot_to_id_.size() <= slot_to_id_cap_.cap || slot_to_id_.empty(),
        "slot table longer than its modelled capacity");
  // Id 0 marks an empty slot, so a slot is either listed once in free_slots_ with id 0 or holds
  // the id of a live node.
  absl::flat_hash_map<uint64_t, int> free_seen;
  for (const uint64_t s : free_slots_) {
    check(s < slots, "free slot out of range");
    check(++free_seen[s] == 1, "free slot listed twice");
    check(slot_to_id_[s] == 0, "free slot holds an id");
  }
  uint64_t live_slots = 0;
  for (uint64_t s = 0; s < slots; ++s) {
    const uint64_t x = slot_to_id_[s];
    if (x == 0) {
      check(free_seen.contains(s), "empty slot not in the free list");
      const auto v = vectors().get(s);
      check(v.has_value(), "empty slot without a vector");
      for (const T& e : *v) check(e == VectorType<T>::zero(), "empty slot not zeroed");
      continue;
    }
    ++live_slots;
    check(docs_.contains(x), "slot id without a payload");
    const auto it = id_to_slot_.find(x);
    check(it != id_to_slot_.end() && it->second == s, "slot and id map disagree");
  }
  // Each occupied slot's id has a payload and maps back to that slot, so no id fills two slots.
  // Equal counts then mean every payload has its slot.
  check(live_slots == docs_.size(), "live slots and payloads differ in count");
  for (const auto& [id, entry] : docs_.entries()) {
    check(id != 0, "id 0 is live");
    // next_id_ lies above every live id, except at the 64-bit maximum, beyond which there is no
    // value to move to.
    check(next_id_ > id || next_id_ == ~uint64_t{0}, "next_id not above a live id");
    // Unparsed entries are skipped, since comparing their mask would mean parsing them here.
    if (entry.is_parsed()) {
      const auto s = slot_of(id);
      // A mask computed from the payload, or the all-ones mask of a loaded node.
      const uint64_t m = fast_labels_[*s];
      check(m == fast_label_mask(entry.get()) || m == ~uint64_t{0}, "stale fast-label mask");
    }
  }

  graph_.check_invariants([this](uint64_t id) { return contains(id); });

  docs_.check_invariants();

  // Signatures, when current, match the vectors.
  if (bq_signatures_fresh()) {
    for (uint64_t s = 0; s < slots; ++s) {
      const auto v = vectors().get(s);
      check(bq_signatures().padded(s) == (v ? memtable::bq_signature_of<T>(*v) : BqSignature{}),
            "stale slot signature");
    }
  }

  // ZeVUza: only for supported dims; every live node has one live index node at its
  // slot, and no live index node belongs to a node that is gone.
  if (zevuza() != nullptr) {
    check(zevuza_supported(), "index kept for an unsupported dimension");
    const ZeVUza& z = *zevuza();
    check(!z.too_dirty(), "index kept past the 25 % rule");
    check(vecs_.index_memory_bytes() == z.stats().memory_bytes, "index memory figure out of step");
    // While the index is suspended its nodes are not matched against the payloads; only the checks
    // above apply.
    if (!zevuza_suspended()) {
      for (const auto& [id, entry] : docs_.entries()) {
        const auto it = z.id_to_node().find(id);
        check(it != z.id_to_node().end(), "live node missing from the index");
        check(!z.tombstones()[it->second], "live node tombstoned in the index");
        check(z.node_slot(it->second) == *slot_of(id), "index node at the wrong slot");
      }
      // Tombstoned nodes keep their numbers and are skipped. If two live nodes carried id 7,
      // id_to_node() could name only one of them and the other would fail here.
      for (uint32_t n = 0; n < z.num_nodes(); ++n) {
        if (z.tombstones()[n]) continue;
        check(docs_.contains(z.node_id(n)), "live index node for a deleted id");
        check(z.id_to_node().at(z.node_id(n)) == n, "two live index nodes for one id");
      }
    }
  }

  // The first figure relies on totals kept up to date as data changes, the second recounts them,
  // so a missed update in one of the parts shows up here.
  check(estimated_memory_bytes() == estimated_memory_bytes_full(), "memory totals out of step");
}

// The template's body is in this source file, so it is instantiated here for each element type
// that other files link against.
#define RZ_INSTANCE(T) template void MemTable<T>::check_invariants() const;
RZ_FOR_EACH_ELEMENT(RZ_INSTANCE)
#undef RZ_INSTANCE

}  // namespace ruzorira
