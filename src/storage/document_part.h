#pragma once
// The node table's documents: every live node's payload (parsed on first read), the
// optional property index over top-level payload fields, the field columns scans read,
// and the text index. Implemented in memtable.cc (payload upkeep),
// memtable_property.cc, memtable_columns.cc and memtable_capacity.cc (text, capacity,
// memory).
//
// The payload map holds exactly the live nodes: the table's contains() and
// node_count() are its. What the part keeps true:
// - for each indexed field, the property index lists exactly the nodes whose payload
//   holds the field, under the value's key (value_to_index_key), in the order they
//   were added; a key whose nodes are gone stays, with an empty list. The table calls
//   index_add/index_remove beside put/erase when has_indexes();
// - a kept field column describes the payloads as they are: every put or erase drops
//   the columns;
// - the payload map's capacity follows its CapacityModel, and the real map is
//   reserved to match;
// - the memory figure is a set of running totals: raw payload text, parsed payloads
//   (lazy parses report through the ParseSink from reader threads), the text index
//   (recomputed on read after text_index_mut()) and the kept columns.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "base/huge_pages.h"
#include "base/json.h"
#include "base/result.h"
#include "document/payload.h"
#include "index/text.h"
#include "storage/capacity_model.h"
#include "storage/ordered_list.h"
#include "storage/string_key.h"

namespace ruzorira {

namespace memtable {

// The property-index key of a value: "null", "b:true", "n:<number text>",
// "s:<string>", "j:<compact JSON>".
std::string value_to_index_key(const Json& value);

// Estimated in-memory size of a parsed payload (string and list lengths stand for
// their capacities).
uint64_t estimate_json_memory(const Json& value);

}  // namespace memtable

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

class DocumentPart {
 public:
  // Every search looks up its best hits' payloads here at random: in huge pages past
  // 2 MiB, those lookups cost no page-table walks.
  using PayloadMap =
      absl::flat_hash_map<uint64_t, PayloadEntry, absl::Hash<uint64_t>, std::equal_to<uint64_t>,
                          HugePageAllocator<std::pair<const uint64_t, PayloadEntry>>>;

  DocumentPart();
  DocumentPart(DocumentPart&&) noexcept;
  DocumentPart& operator=(DocumentPart&&) noexcept;
  DocumentPart(const DocumentPart&) = delete;
  DocumentPart& operator=(const DocumentPart&) = delete;
  ~DocumentPart();

  // ---- payloads ----------------------------------------------------------------
  bool contains(uint64_t id) const { return payloads_.contains(id); }
  uint64_t size() const { return payloads_.size(); }
  // In the map's (unspecified) order.
  std::vector<uint64_t> all_ids() const;
  const PayloadEntry* entry(uint64_t id) const;
  const PayloadMap& entries() const { return payloads_; }
  void prefetch(uint64_t id) const { payloads_.prefetch(id); }
  // O(1): the payload texts' bytes, summed.
  uint64_t raw_bytes() const { return payload_raw_bytes_; }
  // Sets (or replaces) a node's payload, counting it in the totals.
  void put(uint64_t id, PayloadEntry entry);
  void erase(uint64_t id);

  // ---- property index (memtable_property.cc) -----------------------------------
  bool has_indexes() const { return !indexed_fields_.empty(); }
  void index_add(uint64_t id, const Json& payload);
  void index_remove(uint64_t id, const Json& payload);
  std::optional<std::vector<uint64_t>> find_by_property_index(std::string_view field,
                                                              const Json& value) const;
  void create_index(std::string_view field);
  void drop_index(std::string_view field);
  bool is_indexed(std::string_view field) const {
    return indexed_fields_.contains(key_view(field));
  }
  std::vector<std::string> indexed_fields() const;

  // ---- field columns (memtable_columns.cc) --------------------------------------
  static constexpr size_t kMaxFieldColumns = 8;
  static constexpr uint64_t kFieldCellBytes = 16;
  // The column of `field` over the slots `slot_ids` (0: free), built on first use and
  // kept until a payload is put or erased; at most kMaxFieldColumns are kept. Safe
  // from many readers at once.
  std::shared_ptr<const FieldColumn> field_column(std::string_view field,
                                                  std::span<const uint64_t> slot_ids) const;

  // ---- text index (memtable_capacity.cc) ---------------------------------------
  const TextIndex& text_index() const { return text_index_; }
  TextIndex& text_index_mut();
  void add_text(uint64_t id, std::string_view text);
  void add_keyword(uint64_t id, std::string_view keyword);

  // ---- capacity and memory (memtable_capacity.cc) ------------------------------
  // Payload-map entries that fit without growing it.
  uint64_t spare_room() const { return payloads_cap_.spare(payloads_.size()); }
  // Grows the payload map so that n more fit (the model moves only on success).
  Result<void> try_reserve(uint64_t n);
  // Room for a loader's run of `n` payloads (the modelled capacity is not touched).
  void reserve_for_load(uint64_t n) { payloads_.reserve(static_cast<size_t>(n)); }
  // Enters a loader's run in bulk (memtable_load.cc): entries[i] for every i with
  // ids[i] != 0 (`live` of them), in the map's hash order. The modelled capacity ends
  // as `live` puts leave it. Returns the first record whose id was already held; its
  // entry is left where it was.
  std::optional<size_t> load_bulk(std::span<const uint64_t> ids,
                                  std::span<std::optional<PayloadEntry>> entries, size_t live);
  // O(1): the running totals.
  uint64_t memory_bytes() const;
  // The same figure by walking every container.
  uint64_t memory_bytes_full() const;
  // Throws InvariantViolation on the first broken rule above.
  void check_invariants() const;

 private:
  void add_json_bytes(const PayloadEntry& e);
  void sub_json_bytes(const PayloadEntry& e);
  uint64_t text_memory_bytes() const;
  // The memory figure of the kept columns: O(1), a running total; and the same by
  // walking them.
  uint64_t field_column_bytes() const;
  uint64_t field_column_bytes_full() const;
  // Lets the kept columns go at a payload change (a later read would rebuild them
  // anyway), so the memory figure does not count them past their use.
  void drop_field_columns();

  PayloadMap payloads_;
  CapacityModel payloads_cap_{CapacityModel::Kind::Map, 0};
  uint64_t payload_raw_bytes_ = 0;
  // Estimates of parsed payloads; lazy parses add to it from reader threads. Its
  // address is stable (entries point at it) even when the table moves.
  std::unique_ptr<PayloadEntry::ParseSink> json_sink_;
  // Counts the puts and erases of payloads (which also come with every slot change).
  uint64_t payload_version_ = 0;

  absl::flat_hash_map<std::string, absl::flat_hash_map<std::string, OrderedList<uint64_t>>>
      property_index_;
  absl::flat_hash_set<std::string> indexed_fields_;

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

  TextIndex text_index_;
  // Text index figure, recomputed on read after text_index_mut().
  struct TextMemo {
    std::mutex mu;
    std::atomic<bool> dirty{false};
    uint64_t bytes = 0;
  };
  std::unique_ptr<TextMemo> text_memo_;
};

}  // namespace ruzorira
