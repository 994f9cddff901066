#pragma once
// The node table: the in-memory store of one database. It owns the slot table (the id
// of each slot, the free slots, each slot's fast-label mask, the slot of each id) and
// composes three parts, each with its own data, invariants and memory total:
// GraphPart (edges, reverse lists, label pairs), DocumentPart (payloads, property
// index, field columns, text index) and VectorPart<T> (the vector pool, the 1-bit slot
// signatures, the ZeVUza index and its upkeep). The table does what crosses parts:
// validation, node insertion and deletion, the index build over the live nodes, the
// consistency check.
//
// The table has no lock of its own (apart from the refractory map): the engine holds
// a reader-writer lock around it. Mutations need the write lock, reads the read lock;
// reads may run on many threads, including the first parse of a payload. A failed
// mutation leaves the table exactly as it was: everything is validated first.
//
// The memory estimate is the sum of the parts' running totals and the slot table's,
// so reading it costs O(1) even for a large table; the container capacities it
// depends on are modelled explicitly (see CapacityModel).

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <absl/hash/hash.h>
#include <absl/strings/string_view.h>

#include "base/huge_pages.h"
#include "base/json.h"
#include "base/prefetch.h"
#include "base/result.h"
#include "base/sync.h"
#include "document/node.h"
#include "document/payload.h"
#include "index/text.h"
#include "index/zevuza.h"
#include "storage/capacity_model.h"
#include "storage/document_part.h"
#include "storage/graph_part.h"
#include "storage/ordered_list.h"
#include "storage/vec_pool.h"
#include "storage/vector_part.h"
#include "vector/vector.h"

namespace ruzorira {

// Labels are stored with a 16-bit length.
inline constexpr size_t kMaxEdgeLabelBytes = 65535;

namespace memtable {

inline constexpr const char* kLogTarget = "ruzorira::storage::memtable";
// Logged (DEBUG) when the 25 % rule discards the index after an insert or vector
// update, and after a delete or a transaction's vector update.
inline constexpr const char* kZevuzaDirtyMessage =
    "ZeVUza 索引增量变更超过 25%，已丢弃 (ZeVUza index >25% dirty, discarded)，下次搜索前将自动重建";
inline constexpr const char* kZevuzaDegradedMessage =
    "ZeVUza 索引退化超过 25%，已丢弃 (ZeVUza index >25% degraded, discarded)，下次搜索前将自动重建";

}  // namespace memtable

// A node whose vector a transaction changed, as the index pass after it is told: in
// list order, with the vector written (empty for a delete). The vector is the one the
// change wrote, even when a later change in the same list replaced it.
template <VectorElement T>
struct VectorChange {
  enum class Kind : uint8_t { Inserted, Deleted, Updated };
  Kind kind = Kind::Inserted;
  uint64_t id = 0;
  std::span<const T> vector;
};

class MemTableBase {
 public:
  using SearchState = absl::flat_hash_map<uint64_t, uint8_t>;

  explicit MemTableBase(uint64_t dim);
  MemTableBase(MemTableBase&&) noexcept;
  MemTableBase& operator=(MemTableBase&&) noexcept;
  MemTableBase(const MemTableBase&) = delete;
  MemTableBase& operator=(const MemTableBase&) = delete;
  ~MemTableBase();

  // ---- reads -------------------------------------------------------------------
  bool contains(uint64_t id) const { return docs_.contains(id); }
  uint64_t node_count() const { return docs_.size(); }
  // In the map's (unspecified) order.
  std::vector<uint64_t> all_node_ids() const { return docs_.all_ids(); }
  uint64_t dim() const { return dim_; }
  std::optional<uint64_t> slot_of(uint64_t id) const;
  // The parsed payload (parsed on first read), or nullptr.
  const Json* get_payload(uint64_t id) const {
    const PayloadEntry* e = docs_.entry(id);
    return e == nullptr ? nullptr : &e->get();
  }
  const PayloadEntry* payload_entry(uint64_t id) const { return docs_.entry(id); }
  // A hint that the slot's entries, and payload_entry(id) when `payload`, are read soon.
  void prefetch_node(uint64_t id, uint64_t slot, bool payload) const {
    if (payload) docs_.prefetch(id);
    if (slot < slot_to_id_.size()) prefetch_read(slot_to_id_.data() + slot);
    if (slot < fast_labels_.size()) prefetch_read(fast_labels_.data() + slot);
  }
  // Outgoing edges in insertion order; empty when the id has none.
  std::span<const Edge> get_edges(uint64_t id) const { return graph_.edges_of(id); }
  // Hints that payload_entry(id) or get_edges(id) comes soon (the file writer's walk).
  void prefetch_payload(uint64_t id) const { docs_.prefetch(id); }
  void prefetch_edges(uint64_t id) const { graph_.prefetch_edges(id); }
  // The bytes of every payload text and of every edge's label, summed without a walk
  // over the nodes (what the file writer sizes its blocks from).
  uint64_t payload_text_bytes() const { return docs_.raw_bytes(); }
  uint64_t edge_label_bytes() const { return graph_.label_bytes(); }

  const HugePageVector<uint64_t>& slot_to_id() const { return slot_to_id_; }
  // The slot table as exact search reads it: slots (free ones included) and the id
  // of a slot, 0 when free.
  uint64_t slot_count() const { return slot_to_id_.size(); }
  uint64_t slot_id(uint64_t s) const { return s < slot_to_id_.size() ? slot_to_id_[s] : 0; }
  const std::vector<uint64_t>& fast_labels() const { return fast_labels_; }
  const std::vector<uint64_t>& free_slots() const { return free_slots_; }
  uint64_t next_id() const { return next_id_; }
  // Restored by a loader from the main file.
  void set_next_id(uint64_t v) { next_id_ = v; }
  // Counts every change: the table's own and the graph's.
  uint64_t mutation_version() const { return mutation_version_ + graph_.changes(); }
  uint64_t vector_version() const { return vector_version_; }

  // ---- loading (the data-file loaders) -----------------------------------------
  // Appends one stored slot without touching the vector pool (the loader fills the
  // pool itself and checks that both agree). No entry: a free slot. Otherwise a live
  // node whose fast-label mask has every bit set; an id that an earlier slot already
  // holds moves to this slot, and the earlier slot, now free, is returned so that the
  // loader can zero its vector. next_id is raised above the id when needed.
  std::optional<uint64_t> load_slot(uint64_t id, std::optional<PayloadEntry> entry);
  // Room for `slots` more slots in the slot and payload maps, so a loader's long run of
  // load_slot does not rehash (the modelled capacities are not touched). The caller
  // bounds `slots` by what the file can hold.
  void reserve_for_load(uint64_t slots);
  // A hint that load_slot(id, ...) comes soon: its map entries are fetched meanwhile.
  void prefetch_load_slot(uint64_t id) const {
    docs_.prefetch(id);
    id_to_slot_.prefetch(id);
  }
  // load_slot on each record in order (ids[i] 0: a free slot, entries[i] unused), with
  // the same result when no id repeats, built in bulk (memtable_load.cc): each map is
  // filled in its own hash order, the maps side by side. Returns the first record whose
  // id an earlier slot holds, or nullopt; after that the loader drops the table.
  std::optional<size_t> load_slots(std::span<const uint64_t> ids,
                                   std::span<std::optional<PayloadEntry>> entries);

  // ---- edges (memtable_edges.cc) -----------------------------------------------
  Result<void> validate_link(uint64_t src, uint64_t dst) const;
  // Everything link checks: both ends, the weight, the label's length.
  Result<void> validate_edge(uint64_t src, uint64_t dst, std::string_view label,
                             float weight) const;
  Result<void> link(uint64_t src, uint64_t dst, std::string_view label, float weight);
  // One edge of link_batch.
  using EdgeRecord = GraphPart::EdgeRecord;
  // link() on each edge in order, stopping at the first error, with the same result;
  // faster for a loader's long runs of edges from one source.
  Result<void> link_batch(std::span<const EdgeRecord> edges);
  // link_batch for a loader's whole edge block, with the same result and the same
  // error, built in bulk (memtable_load.cc). On a table that already has edges, or for
  // a short list, it is link_batch. After an error the loader drops the table: the bulk
  // path then has linked nothing, link_batch the edges before the refused one.
  Result<void> link_loaded(std::span<const EdgeRecord> edges);
  // link_loaded in two steps, so that a loader links the edges while the payload load
  // fills the slot table of a new table. The loader resolves the ends against
  // `slot_ids` (the id each slot will hold, 0 for a free one, as the payload records
  // list them) with dense_slots and resolve_loaded, piece by piece as it reads the
  // records; link_loaded_resolved then links them into the graph, which the payload
  // load never touches, or does nothing (done false) where link_loaded would not take
  // its bulk path. Once the payload load is in, with exactly those slots,
  // finish_early_link gives link_loaded's result: the refused edge's error (nothing
  // linked then), or link_loaded itself when nothing was done.
  struct EarlyLink {
    bool done = false;
    size_t refused = 0;  // the first refused edge; the edge count when none
  };
  // The slot of each live id as a table indexed by id - low (empty when the ids are
  // spread much wider than the slots, or an id is in two slots).
  struct DenseSlots {
    uint64_t low = 0;
    std::vector<uint32_t> slot;
  };
  static DenseSlots dense_slots(std::span<const uint64_t> slot_ids);
  // Both ends of edges[from, to) to slots through `dense` (into src_slot[i] and
  // dst_slot[i]): the first record link_batch would refuse (source, then target, then
  // weight, then label length), or `to`.
  static size_t resolve_loaded(std::span<const EdgeRecord> edges, size_t from, size_t to,
                               const DenseSlots& dense, uint32_t* src_slot, uint32_t* dst_slot);
  // The edges resolved up to `refused` (the first refused record, or edges.size()).
  EarlyLink link_loaded_resolved(std::span<const EdgeRecord> edges,
                                 std::span<const uint32_t> src_slot,
                                 std::span<const uint32_t> dst_slot, size_t refused,
                                 std::span<const uint64_t> slot_ids);
  Result<void> finish_early_link(std::span<const EdgeRecord> edges,
                                 std::span<const uint64_t> slot_ids, const EarlyLink& early);
  Result<void> unlink(uint64_t src, uint64_t dst);
  Result<void> unlink_label(uint64_t src, uint64_t dst, std::string_view label);
  // unlink(src, d) for every d of dsts, with one pass over src's edges instead of one
  // each (a detaching delete unlinks every target of a node).
  Result<void> unlink_targets(uint64_t src, std::span<const uint64_t> dsts);
  uint64_t TEST_unlink_scanned() const { return graph_.TEST_unlink_scanned(); }
  uint64_t TEST_link_scanned() const { return graph_.TEST_link_scanned(); }
  // Sorted by source id, then label bytes.
  std::vector<IncomingEdge> get_incoming_edges(
      uint64_t id, std::optional<std::string_view> label = std::nullopt) const {
    return graph_.incoming(id, label);
  }
  uint64_t in_degree(uint64_t id) const { return graph_.in_degree(id); }
  // Distinct sources with an edge to id, in the order they were added.
  std::vector<uint64_t> in_neighbors(uint64_t id) const;
  const OrderedList<uint64_t>* in_neighbor_list(uint64_t id) const {
    return graph_.in_neighbor_list(id);
  }
  // (source, target) of every edge with this label, in the order they were added.
  std::vector<EdgePair> label_pairs(std::string_view label) const;
  const OrderedList<EdgePair>* label_pair_list(std::string_view label) const {
    return graph_.label_pair_list(label);
  }
  uint64_t edge_count() const { return graph_.edge_count(); }

  // ---- property index (memtable_property.cc) -----------------------------------
  std::optional<std::vector<uint64_t>> find_by_property_index(std::string_view field,
                                                              const Json& value) const {
    return docs_.find_by_property_index(field, value);
  }
  void create_index(std::string_view field) { docs_.create_index(field); }
  void drop_index(std::string_view field) { docs_.drop_index(field); }
  bool is_indexed(std::string_view field) const { return docs_.is_indexed(field); }
  std::vector<std::string> indexed_fields() const { return docs_.indexed_fields(); }

  // ---- field columns (memtable_columns.cc) --------------------------------------
  // The column of one top-level payload member, built on first use (one pass over the
  // payloads, parsing them) and kept until a payload is put or erased; at most
  // kMaxFieldColumns are kept. Safe from many readers at once.
  static constexpr size_t kMaxFieldColumns = DocumentPart::kMaxFieldColumns;
  std::shared_ptr<const FieldColumn> field_column(std::string_view field) const {
    return docs_.field_column(field, slot_to_id_);
  }
  // A kept column counts toward the memory estimate with its field name and
  // kFieldCellBytes a slot.
  static constexpr uint64_t kFieldCellBytes = DocumentPart::kFieldCellBytes;

  // ---- text index --------------------------------------------------------------
  const TextIndex& text_index() const { return docs_.text_index(); }
  // For other changes under the write lock; the memory figure is then recomputed on
  // its next read.
  TextIndex& text_index_mut() { return docs_.text_index_mut(); }
  // TextIndex::add_text and add_keyword with the memory figure kept as a running
  // total (a node's first document and every keyword; re-indexing a node's document
  // falls back to the recount).
  void add_text(uint64_t id, std::string_view text) { docs_.add_text(id, text); }
  void add_keyword(uint64_t id, std::string_view keyword) { docs_.add_keyword(id, keyword); }

  // ---- ZeVUza (the index itself is the vector part's, in MemTable<T>) ----------
  // Whether this store keeps a ZeVUza index at all (dim 1 to 3072); larger stores
  // search exactly.
  bool zevuza_supported() const { return memtable::zevuza_supported(dim_); }
  // Why an index read from a file does not describe this store, or nullopt when it
  // does, by what is cheap to check: every live index node's slot holds its id, every
  // live node of the store has exactly one live index node, and the changes counted
  // (at least the tombstones) obey the 25 % rule.
  std::optional<std::string> zevuza_misfit(const ZeVUza& index) const;

  // The refractory map of graph expansion; its lock is the innermost of all.
  RwLock<SearchState>& search_state() const { return *search_state_; }

 protected:
  // Whether link_loaded takes its bulk path for this many edges and slots.
  bool bulk_link_fits(size_t edges, size_t slots) const;
  // The error link_batch gives for edges[bad], which the bulk check refused.
  Result<void> refuse_loaded(std::span<const EdgeRecord> edges, size_t bad) const;

  // Slot table upkeep with the capacity models.
  void push_slot(uint64_t id, uint64_t mask);
  void put_id_slot(uint64_t id, uint64_t slot);

  // The slot table: the id of each slot (0: free), the free slots (reused last-freed
  // first), each slot's fast-label mask, and the slot of each live id. The vector part
  // (in MemTable<T>) holds a vector for every slot.
  // Read at random for every node a search scores.
  HugePageVector<uint64_t> slot_to_id_;
  std::vector<uint64_t> fast_labels_;
  std::vector<uint64_t> free_slots_;
  GraphPart graph_;
  DocumentPart docs_;
  absl::flat_hash_map<uint64_t, uint64_t> id_to_slot_;
  uint64_t dim_ = 0;
  uint64_t next_id_ = 1;
  uint64_t mutation_version_ = 0;
  uint64_t vector_version_ = 0;
  std::unique_ptr<RwLock<SearchState>> search_state_;

  // Modelled capacities (see CapacityModel).
  CapacityModel id_to_slot_cap_{CapacityModel::Kind::Map, 0};
  CapacityModel slot_to_id_cap_{CapacityModel::Kind::List, 0};
  CapacityModel fast_labels_cap_{CapacityModel::Kind::List, 0};
};

template <VectorElement T>
class MemTable : public MemTableBase {
 public:
  static constexpr uint64_t kElementSize = VectorType<T>::kSize;

  // An empty table of this dim (1 or more; the engine checks the range).
  explicit MemTable(uint64_t dim);
  MemTable(MemTable&&) noexcept = default;
  MemTable& operator=(MemTable&&) noexcept = default;

  // ---- validation --------------------------------------------------------------
  static Result<void> validate_vector(std::span<const T> v);
  Result<void> validate_insert_with_id(uint64_t id, std::span<const T> v) const;
  Result<void> validate_update_vector(uint64_t id, std::span<const T> v) const;

  // ---- mutations ---------------------------------------------------------------
  Result<void> insert_with_id(uint64_t id, std::span<const T> v, Json payload);
  // The same with the payload already logged as `text` (payload_text of `value`): the
  // node keeps the text alone and parses it on first read, as after a restart; the
  // fast-label mask and the property index are taken from `value` (non-finite numbers
  // as null, as the text has them).
  Result<void> insert_logged(uint64_t id, std::span<const T> v, Json value, std::string text);
  // A node whose payload is kept as unparsed text (loaders, log replay): it is parsed
  // on first read, and its slot's fast-label mask has every bit set.
  Result<void> insert_loaded(uint64_t id, std::span<const T> v, PayloadEntry payload);
  // Log replay: the node as it was logged, without the value check (a logged vector is
  // kept as written). Refuses only id 0, a present id and a wrong length; keeps the
  // index upkeep and signature bookkeeping of a live insert.
  Result<void> insert_replayed(uint64_t id, std::span<const T> v, Json payload);
  Result<void> remove(uint64_t id);
  // Also spelled delete_node: delete is a keyword.
  Result<void> delete_node(uint64_t id) { return remove(id); }
  Result<void> update_vector(uint64_t id, std::span<const T> v);
  Result<void> update_payload(uint64_t id, Json payload);
  // The payload already logged as `text`, kept as insert_logged keeps it.
  Result<void> update_payload_logged(uint64_t id, Json value, std::string text);

  // ---- reads -------------------------------------------------------------------
  std::optional<std::span<const T>> get_vector(uint64_t id) const;
  std::optional<std::span<const T>> slot_vector(uint64_t s) const { return vecs_.pool().get(s); }
  const VecPool<T>& vectors() const { return vecs_.pool(); }
  VecPool<T>& vectors_mut() { return vecs_.pool_mut(); }

  // ---- capacity and memory (memtable_capacity.cc) ------------------------------
  Result<uint64_t> estimate_reserve_bytes(uint64_t n) const;
  Result<void> try_reserve_for_insert(uint64_t n);
  // O(1): the running totals.
  uint64_t estimated_memory_bytes() const;
  // The same figure by walking every container (tests, checks).
  uint64_t estimated_memory_bytes_full() const;

  // ---- ZeVUza upkeep and signatures (memtable_zevuza.cc) -----------------------
  const ZeVUza* zevuza() const { return vecs_.index(); }
  // Installs an index built elsewhere (pipeline, loader). Refused (false) when the
  // store does not keep one or the index's dim differs.
  bool install_zevuza(ZeVUza index) { return vecs_.install_index(std::move(index)); }
  void discard_zevuza() { vecs_.discard_index(); }
  bool zevuza_auto() const { return vecs_.index_auto(); }
  void set_zevuza_auto(bool v) { vecs_.set_index_auto(v); }
  bool zevuza_suspended() const { return vecs_.index_suspended(); }
  void set_zevuza_suspended(bool v) { vecs_.set_index_suspended(v); }
  // Soft-deletes the id in the index, then the 25 % rule.
  void invalidate_zevuza_for_delete(uint64_t id) { vecs_.index_remove(id); }

  const SlotSignatures& bq_signatures() const { return vecs_.signatures(); }
  bool bq_dirty() const { return vecs_.signatures_dirty(); }
  // true: every signature may be stale; false: all are current.
  void set_bq_dirty(bool v) { vecs_.set_signatures_dirty(v); }
  // Stored signatures restored by a loader (which then clears bq_dirty).
  void set_bq_signatures(SlotSignatures sigs) { vecs_.set_signatures(std::move(sigs)); }
  // The index pass after a transaction applied with the upkeep suspended: each change
  // in order, then a rebuild when an index present at the start was discarded or is
  // past the 25 % rule.
  void zevuza_sync_changes(std::span<const VectorChange<T>> changes);
  void rebuild_bq_signatures(uint64_t n) { vecs_.rebuild_signatures(n); }
  // Brings every slot signature up to date at the least cost: the slots changed since
  // they were current, when those are known, and the slots added since; otherwise
  // all of them. Clears bq_dirty.
  void refresh_bq_signatures() { vecs_.refresh_signatures(); }
  // Appends the signatures of slots [current count, n) and keeps the others: enough
  // when slots were only added since the signatures were current (not dirty).
  void extend_bq_signatures(uint64_t n) { vecs_.extend_signatures(n); }
  // Slots the signatures must cover: base count + delta length / dim.
  uint64_t signature_slot_count() const { return vecs_.pool().slot_count(); }
  bool bq_signatures_fresh() const { return vecs_.signatures_fresh(); }
  // A live slot whose vector disagrees with its stored signature (see
  // VectorPart::signature_disagreement), checking at most max_checks slots.
  std::optional<uint64_t> vector_signature_disagreement(uint64_t max_checks) const {
    return vecs_.signature_disagreement(max_checks, [this](uint64_t s) { return slot_id(s) != 0; });
  }
  // Checks the index and signatures against the table (tests); throws
  // InvariantViolation on the first difference.
  void check_invariants() const;

 private:
  void build_zevuza_impl();
  // `value`: the entry's value when the entry holds it unparsed (nullptr: entry.get()).
  Result<void> insert_entry(uint64_t id, std::span<const T> v, PayloadEntry entry, uint64_t mask,
                            const Json* value = nullptr);
  Result<void> replace_payload(uint64_t id, PayloadEntry entry, const Json* value);

  VectorPart<T> vecs_;
};

#define RZ_INSTANCE(T) extern template class MemTable<T>;
RZ_FOR_EACH_ELEMENT(RZ_INSTANCE)
#undef RZ_INSTANCE

}  // namespace ruzorira
