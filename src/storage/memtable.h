#pragma once
// The node table: the in-memory store of one database. Every node's slot, vector,
// payload and edges, the reverse adjacency, the label and property indexes, the
// per-slot fast-label masks and 1-bit slot signatures, the optional ZeVUza index and
// the text index.
//
// The table has no lock of its own (apart from the refractory map): the engine holds
// a reader-writer lock around it. Mutations need the write lock, reads the read lock;
// reads may run on many threads, including the first parse of a payload. A failed
// mutation leaves the table exactly as it was: everything is validated first.
//
// The memory estimate is kept as running totals updated by each mutation (and by
// lazy payload parses), so reading it costs O(1) even for a large table; the
// container capacities it depends on are modelled explicitly (see CapacityModel).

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

#include "base/json.h"
#include "base/prefetch.h"
#include "base/result.h"
#include "base/sync.h"
#include "document/node.h"
#include "document/payload.h"
#include "index/text.h"
#include "index/zevuza.h"
#include "storage/ordered_list.h"
#include "storage/vec_pool.h"
#include "vector/vector.h"

namespace ruzorira {

// The 1-bit sign signature of one slot: bit k of word j is set when element 64j+k
// is positive (f32, widened f16) or non-zero (u64). It has the width of a query
// signature's plane, so elements from kMaxQuerySignatureDim (3072) on are ignored.
inline constexpr size_t kBqSignatureWords = kQueryPlaneWords;
using BqSignature = std::array<uint64_t, kBqSignatureWords>;
// Labels are stored with a 16-bit length.
inline constexpr size_t kMaxEdgeLabelBytes = 65535;

using EdgePair = std::pair<uint64_t, uint64_t>;  // (source, target)

// Heterogeneous lookups in string-keyed maps take Abseil's view type.
inline absl::string_view key_view(std::string_view s) { return {s.data(), s.size()}; }

namespace memtable {

inline constexpr const char* kLogTarget = "ruzorira::storage::memtable";
// Logged (DEBUG) when the 25 % rule discards the index after an insert or vector
// update, and after a delete or a transaction's vector update.
inline constexpr const char* kZevuzaDirtyMessage =
    "ZeVUza 索引增量变更超过 25%，已丢弃 (ZeVUza index >25% dirty, discarded)，下次搜索前将自动重建";
inline constexpr const char* kZevuzaDegradedMessage =
    "ZeVUza 索引退化超过 25%，已丢弃 (ZeVUza index >25% degraded, discarded)，下次搜索前将自动重建";

// The property-index key of a value: "null", "b:true", "n:<number text>",
// "s:<string>", "j:<compact JSON>".
std::string value_to_index_key(const Json& value);

// Estimated in-memory size of a parsed payload (string and list lengths stand for
// their capacities).
uint64_t estimate_json_memory(const Json& value);

// The 1-bit signature of one vector.
template <VectorElement T>
BqSignature bq_signature_of(std::span<const T> v);

// The generator state the index draws a node's level from: the same id always
// draws the same level.
constexpr uint64_t zevuza_seed(uint64_t id) { return id * 0x9E3779B97F4A7C15ull; }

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

// One top-level payload member of every slot, as scans read it (see
// MemTableBase::field_column). A cell holds the member's JSON type and scalar; a free
// slot, a payload that is not an object and a missing member read as null, arrays and
// objects as their type alone. Strings point into the parsed payloads, so a column is
// only read under the same read lock it was taken under.
struct FieldColumn {
  struct Cell {
    Json::value_t type = Json::value_t::null;
    union {
      int64_t i;
      uint64_t u;
      double f;
      bool b;
      const std::string* s;
    };
    Cell() : i(0) {}
  };
  // The cell of one member (nullptr: missing).
  static Cell cell_of(const Json* member);

  std::vector<Cell> cells;  // by slot; slots past the end read as null
  const Cell& at(uint64_t slot) const {
    static const Cell kNull;
    return slot < cells.size() ? cells[slot] : kNull;
  }
};

// Explicit model of a growable container's capacity, so that capacity-dependent
// figures are the same on every platform and library: lists grow to at least twice
// their capacity and at least 4 elements; maps take a power-of-two bucket count and
// hold 7/8 of it (3 and 7 entries for 4 and 8 buckets).
struct CapacityModel {
  enum class Kind : uint8_t { List, Map };
  Kind kind = Kind::List;
  uint64_t cap = 0;

  uint64_t spare(uint64_t len) const { return cap > len ? cap - len : 0; }
  // The capacity after making room for `n` more at length `len` (no change when
  // there is room). Saturates instead of overflowing.
  uint64_t grown(uint64_t len, uint64_t n) const;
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
  bool contains(uint64_t id) const { return payloads_.contains(id); }
  uint64_t node_count() const { return payloads_.size(); }
  // In the map's (unspecified) order.
  std::vector<uint64_t> all_node_ids() const;
  uint64_t dim() const { return dim_; }
  std::optional<uint64_t> slot_of(uint64_t id) const;
  // The parsed payload (parsed on first read), or nullptr.
  const Json* get_payload(uint64_t id) const;
  const PayloadEntry* payload_entry(uint64_t id) const;
  // A hint that the slot's entries, and payload_entry(id) when `payload`, are read soon.
  void prefetch_node(uint64_t id, uint64_t slot, bool payload) const {
    if (payload) payloads_.prefetch(id);
    if (slot < slot_to_id_.size()) prefetch_read(slot_to_id_.data() + slot);
    if (slot < fast_labels_.size()) prefetch_read(fast_labels_.data() + slot);
  }
  // Outgoing edges in insertion order; empty when the id has none.
  std::span<const Edge> get_edges(uint64_t id) const;

  const std::vector<uint64_t>& slot_to_id() const { return slot_to_id_; }
  // The slot table as exact search reads it: slots (free ones included) and the id
  // of a slot, 0 when free.
  uint64_t slot_count() const { return slot_to_id_.size(); }
  uint64_t slot_id(uint64_t s) const { return s < slot_to_id_.size() ? slot_to_id_[s] : 0; }
  const std::vector<uint64_t>& fast_labels() const { return fast_labels_; }
  const std::vector<uint64_t>& free_slots() const { return free_slots_; }
  uint64_t next_id() const { return next_id_; }
  // Restored by a loader from the main file.
  void set_next_id(uint64_t v) { next_id_ = v; }
  uint64_t mutation_version() const { return mutation_version_; }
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
    payloads_.prefetch(id);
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
  struct EdgeRecord {
    uint64_t src;
    uint64_t dst;
    std::string_view label;
    float weight;
  };
  // link() on each edge in order, stopping at the first error, with the same result;
  // faster for a loader's long runs of edges from one source.
  Result<void> link_batch(std::span<const EdgeRecord> edges);
  // link_batch for a loader's whole edge block, with the same result and the same
  // error, built in bulk (memtable_load.cc). On a table that already has edges, or for
  // a short list, it is link_batch. After an error the loader drops the table: the bulk
  // path then has linked nothing, link_batch the edges before the refused one.
  Result<void> link_loaded(std::span<const EdgeRecord> edges);
  Result<void> unlink(uint64_t src, uint64_t dst);
  Result<void> unlink_label(uint64_t src, uint64_t dst, std::string_view label);
  // Sorted by source id, then label bytes.
  std::vector<IncomingEdge> get_incoming_edges(
      uint64_t id, std::optional<std::string_view> label = std::nullopt) const;
  uint64_t in_degree(uint64_t id) const;
  // Distinct sources with an edge to id, in the order they were added.
  std::vector<uint64_t> in_neighbors(uint64_t id) const;
  const OrderedList<uint64_t>* in_neighbor_list(uint64_t id) const;
  // (source, target) of every edge with this label, in the order they were added.
  std::vector<EdgePair> label_pairs(std::string_view label) const;
  const OrderedList<EdgePair>* label_pair_list(std::string_view label) const;
  uint64_t edge_count() const { return out_edge_count_; }

  // ---- property index (memtable_property.cc) -----------------------------------
  void add_to_property_index(uint64_t id, const Json& payload);
  void remove_from_property_index(uint64_t id, const Json& payload);
  std::optional<std::vector<uint64_t>> find_by_property_index(std::string_view field,
                                                              const Json& value) const;
  void create_index(std::string_view field);
  void drop_index(std::string_view field);
  bool is_indexed(std::string_view field) const {
    return indexed_fields_.contains(key_view(field));
  }
  std::vector<std::string> indexed_fields() const;

  // ---- field columns (memtable_columns.cc) --------------------------------------
  // The column of one top-level payload member, built on first use (one pass over the
  // payloads, parsing them) and kept until a payload is put or erased; at most
  // kMaxFieldColumns are kept. Safe from many readers at once.
  static constexpr size_t kMaxFieldColumns = 8;
  std::shared_ptr<const FieldColumn> field_column(std::string_view field) const;
  // A kept column counts toward the memory estimate with its field name and
  // kFieldCellBytes a slot.
  static constexpr uint64_t kFieldCellBytes = 16;

  // ---- text index --------------------------------------------------------------
  const TextIndex& text_index() const { return text_index_; }
  // For other changes under the write lock; the memory figure is then recomputed on
  // its next read.
  TextIndex& text_index_mut();
  // TextIndex::add_text and add_keyword with the memory figure kept as a running
  // total (a node's first document and every keyword; re-indexing a node's document
  // falls back to the recount).
  void add_text(uint64_t id, std::string_view text);
  void add_keyword(uint64_t id, std::string_view keyword);

  // ---- ZeVUza and signatures (memtable_zevuza.cc) ------------------------------
  const ZeVUza* zevuza() const { return zevuza_.get(); }
  // Whether this store keeps a ZeVUza index at all (dim 1 to 3072); larger stores
  // search exactly.
  bool zevuza_supported() const { return dim_ >= 1 && dim_ <= kMaxQuerySignatureDim; }
  // Installs an index built elsewhere (pipeline, loader). Refused (false) when the
  // store does not keep one or the index's dim differs.
  bool install_zevuza(ZeVUza index);
  // Why an index read from a file does not describe this store, or nullopt when it
  // does, by what is cheap to check: every live index node's slot holds its id, every
  // live node of the store has exactly one live index node, and the changes counted
  // (at least the tombstones) obey the 25 % rule.
  std::optional<std::string> zevuza_misfit(const ZeVUza& index) const;
  void discard_zevuza();
  bool zevuza_auto() const { return zevuza_auto_; }
  void set_zevuza_auto(bool v) { zevuza_auto_ = v; }
  bool zevuza_suspended() const { return zevuza_suspended_; }
  void set_zevuza_suspended(bool v) { zevuza_suspended_ = v; }
  // Soft-deletes the id in the index, then the 25 % rule.
  void invalidate_zevuza_for_delete(uint64_t id);

  const std::vector<BqSignature>& bq_signatures() const { return bq_signatures_; }
  bool bq_dirty() const { return bq_dirty_; }
  // true: every signature may be stale; false: all are current.
  void set_bq_dirty(bool v) {
    bq_dirty_ = v;
    bq_stale_listed_ = !v;
    bq_stale_slots_.clear();
  }
  // Stored signatures restored by a loader (which then clears bq_dirty).
  void set_bq_signatures(std::vector<BqSignature> sigs) {
    bq_signatures_ = std::move(sigs);
    bq_stale_listed_ = !bq_dirty_;
    bq_stale_slots_.clear();
  }

  // The refractory map of graph expansion; its lock is the innermost of all.
  RwLock<SearchState>& search_state() const { return *search_state_; }

 protected:
  // Payload map upkeep with the running totals.
  void put_payload(uint64_t id, PayloadEntry entry);
  void erase_payload(uint64_t id);
  void add_json_bytes(const PayloadEntry& e);
  void sub_json_bytes(const PayloadEntry& e);

  // Slot table upkeep with the capacity models.
  void push_slot(uint64_t id, uint64_t mask);
  void put_id_slot(uint64_t id, uint64_t slot);

  // Removes every edge into and out of id, with its reverse and label entries.
  void remove_all_edges(uint64_t id);
  void erase_label_pair(std::string_view label, EdgePair pair);
  // Keys of a long out-edge list, so that linking a new edge from a node with many
  // edges does not scan its list (the loader links every stored edge).
  static uint64_t edge_key(uint64_t target, std::string_view label);
  void note_edge_added(uint64_t src, const std::vector<Edge>& list);
  void note_edge_removed(uint64_t src, const Edge& e);
  void erase_in_neighbor(uint64_t target, uint64_t source);
  void lower_in_degree(uint64_t target, uint64_t by);
  // Removes src's edges to dst (only those with `label` when given) with their
  // reverse and label entries; returns how many went. Keeps the others' order.
  uint64_t drop_out_edges(uint64_t src, uint64_t dst, const std::string_view* label);

  // A slot's vector changed: its signature is stale. The slots are listed (so that a
  // refresh recomputes only them) while the list stays short.
  void mark_bq_stale(uint64_t slot);

  // 25 % rule on the present index; discards it (with the message) when it fires.
  // Returns whether it was discarded.
  bool apply_dirty_rule(const char* message);
  uint64_t zevuza_memory_bytes() const;
  uint64_t text_memory_bytes() const;
  // The memory figure of the kept columns: O(1), a running total; and the same by
  // walking them.
  uint64_t field_column_bytes() const;
  uint64_t field_column_bytes_full() const;
  // Lets the kept columns go at a payload change (a later read would rebuild them
  // anyway), so the memory figure does not count them past their use.
  void drop_field_columns();

  // Fields (the vector pool, first of all, lives in MemTable<T>).
  std::vector<BqSignature> bq_signatures_;
  TextIndex text_index_;
  std::vector<uint64_t> slot_to_id_;
  std::vector<uint64_t> fast_labels_;
  std::vector<uint64_t> free_slots_;
  std::unique_ptr<ZeVUza> zevuza_;
  absl::flat_hash_map<uint64_t, PayloadEntry> payloads_;
  absl::flat_hash_map<uint64_t, std::vector<Edge>> out_edges_;
  // For sources with more than kEdgeKeysAt edges: hash of (target, label) -> edges.
  static constexpr size_t kEdgeKeysAt = 32;
  absl::flat_hash_map<uint64_t, absl::flat_hash_map<uint64_t, uint32_t>> edge_keys_;
  absl::flat_hash_map<uint64_t, uint64_t> in_degree_;
  absl::flat_hash_map<uint64_t, OrderedList<uint64_t>> in_neighbors_;
  absl::flat_hash_map<std::string, OrderedList<EdgePair>> label_index_;
  absl::flat_hash_map<std::string, absl::flat_hash_map<std::string, OrderedList<uint64_t>>>
      property_index_;
  absl::flat_hash_set<std::string> indexed_fields_;
  absl::flat_hash_map<uint64_t, uint64_t> id_to_slot_;
  uint64_t dim_ = 0;
  uint64_t next_id_ = 1;
  uint64_t mutation_version_ = 0;
  uint64_t vector_version_ = 0;
  std::unique_ptr<RwLock<SearchState>> search_state_;
  bool bq_dirty_ = false;
  // While bq_stale_listed_, bq_dirty_ means exactly the signatures of these slots (and
  // of none of the slots past the signatures' count) are stale.
  bool bq_stale_listed_ = true;
  std::vector<uint64_t> bq_stale_slots_;
  bool zevuza_auto_ = true;
  bool zevuza_suspended_ = false;

  // Modelled capacities (see CapacityModel).
  CapacityModel payloads_cap_{CapacityModel::Kind::Map, 0};
  CapacityModel id_to_slot_cap_{CapacityModel::Kind::Map, 0};
  CapacityModel slot_to_id_cap_{CapacityModel::Kind::List, 0};
  CapacityModel fast_labels_cap_{CapacityModel::Kind::List, 0};

  // Running totals of the memory estimate.
  uint64_t payload_raw_bytes_ = 0;
  // Estimates of parsed payloads; lazy parses add to it from reader threads. Its
  // address is stable (entries point at it) even when the table moves.
  std::unique_ptr<PayloadEntry::ParseSink> json_sink_;
  uint64_t out_edge_count_ = 0;
  uint64_t label_pair_count_ = 0;
  // Text index figure, recomputed on read after text_index_mut().
  struct TextMemo {
    std::mutex mu;
    std::atomic<bool> dirty{false};
    uint64_t bytes = 0;
  };
  std::unique_ptr<TextMemo> text_memo_;
  // Field columns of the payloads as they were at payload_version_ == version.
  struct ColumnCache {
    std::mutex mu;
    uint64_t version = 0;
    absl::flat_hash_map<std::string, std::shared_ptr<const FieldColumn>> columns;
    // The memory figure of `columns`, changed under mu and read without it.
    std::atomic<uint64_t> bytes{0};
    void clear() {
      columns.clear();
      bytes.store(0, std::memory_order_relaxed);
    }
  };
  std::unique_ptr<ColumnCache> column_cache_;
  // Counts the puts and erases of payloads (which also come with every slot change).
  uint64_t payload_version_ = 0;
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
  // The same with the payload entry already built (the engine logged its text).
  Result<void> insert_with_entry(uint64_t id, std::span<const T> v, PayloadEntry payload);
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
  Result<void> update_payload_entry(uint64_t id, PayloadEntry payload);

  // ---- reads -------------------------------------------------------------------
  std::optional<std::span<const T>> get_vector(uint64_t id) const;
  std::optional<std::span<const T>> slot_vector(uint64_t s) const { return vectors_.get(s); }
  const VecPool<T>& vectors() const { return vectors_; }
  VecPool<T>& vectors_mut() { return vectors_; }

  // ---- capacity and memory (memtable_capacity.cc) ------------------------------
  Result<uint64_t> estimate_reserve_bytes(uint64_t n) const;
  Result<void> try_reserve_for_insert(uint64_t n);
  // O(1): the running totals.
  uint64_t estimated_memory_bytes() const;
  // The same figure by walking every container (tests, checks).
  uint64_t estimated_memory_bytes_full() const;

  // ---- ZeVUza upkeep and signatures (memtable_zevuza.cc) -----------------------
  // The index pass after a transaction applied with the upkeep suspended: each change
  // in order, then a rebuild when an index present at the start was discarded or is
  // past the 25 % rule.
  void zevuza_sync_changes(std::span<const VectorChange<T>> changes);
  void rebuild_bq_signatures(uint64_t n);
  // Brings every slot signature up to date at the least cost: the slots changed since
  // they were current, when those are known, and the slots added since; otherwise
  // all of them. Clears bq_dirty.
  void refresh_bq_signatures();
  // Appends the signatures of slots [current count, n) and keeps the others: enough
  // when slots were only added since the signatures were current (not dirty).
  void extend_bq_signatures(uint64_t n);
  // Slots the signatures must cover: base count + delta length / dim.
  uint64_t signature_slot_count() const;
  bool bq_signatures_fresh() const;
  // Checks the index and signatures against the table (tests); throws
  // InvariantViolation on the first difference.
  void check_invariants() const;

 private:
  std::vector<float> to_f32(std::span<const T> v) const;
  // Inserts (id, v, s) into the present index; false when the index is full.
  bool zevuza_add(uint64_t id, std::span<const T> v, uint64_t slot);
  void build_zevuza_impl();
  Result<void> insert_entry(uint64_t id, std::span<const T> v, PayloadEntry entry, uint64_t mask);

  VecPool<T> vectors_;
};

#define RZ_INSTANCE(T) extern template class MemTable<T>;
RZ_FOR_EACH_ELEMENT(RZ_INSTANCE)
#undef RZ_INSTANCE

}  // namespace ruzorira
