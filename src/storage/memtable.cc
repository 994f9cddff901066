// Node table: construction, validation, insertion, deletion, vector and payload
// updates and the plain reads.

#include "storage/memtable.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "base/saturating.h"

namespace ruzorira {

namespace {
// Keeps each node's data in step across the slot table, vector pool, payload map, edge graph and
// optional vector index. An insert is validated first, then takes a free slot or appends one, and
// records the vector, the property index entries, the payload and the id's slot in that order.
// Removal undoes this and puts the slot on the free list, while updates keep the slot. Slot number
// s means the same node in slot_to_id_, fast_labels_ and the vector pool, so all three must grow
// together. Container growth follows modelled capacities, and version counters record changes.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
}  // namespace

// ---- capacity model ---------------------------------------------------------------

uint64_t CapacityModel::grown(uint64_t len, uint64_t n) const {
  // Enough spare room returns cap unchanged, which is how callers know that no reserve is needed.
  if (spare(len) >= n) return cap;
  const uint64_t required = sat_add(len, n);
  // Lists double, with a floor of 4: from capacity 0, the first element gives 4 and the fifth
  // gives 8.
  if (kind == Kind::List) return std::max({sat_mul(cap, 2), required, uint64_t{4}});
  // Maps: room for the required entries and at least one more than now, in a
  // power-of-two bucket array filled to 7/8.
  const uint64_t need = std::max(required, sat_add(cap, 1));
  if (need < 4) return 3;
  if (need < 8) return 7;
  // Beyond this bound need * 8 would wrap around, so the result saturates instead.
  if (need > kMax / 8) return kMax;
  const uint64_t adjusted = need * 8 / 7;
  if (adjusted > (uint64_t{1} << 63)) return kMax;
  // For need 8, adjusted is 9, which rounds up to 16 buckets and a capacity of 14. For need 15,
  // adjusted is 17, giving 32 buckets and 28.
  const uint64_t buckets = std::bit_ceil(adjusted);
  return buckets / 8 * 7;
}

// ---- documents --------------------------------------------------------------------

DocumentPart::DocumentPart()
    : json_sink_(std::make_unique<PayloadEntry::ParseSink>()),
      column_cache_(std::make_unique<ColumnCache>()),
      text_memo_(std::make_unique<TextMemo>()) {
  // The sink measures with the same function that add_json_bytes and sub_json_bytes use, so what a
  // later parse adds is what removal subtracts.
  json_sink_->measure = &memtable::estimate_json_memory;
}

// Stored entries hold the raw address of the sink. It lives on the heap, so that address survives
// a move of this object.
DocumentPart::DocumentPart(DocumentPart&&) noexcept = default;
DocumentPart& DocumentPart::operator=(DocumentPart&&) noexcept = default;
DocumentPart::~DocumentPart() = default;

std::vector<uint64_t> DocumentPart::all_ids() const {
  std::vector<uint64_t> ids;
  ids.reserve(payloads_.size());
  for (const auto& [id, _] : payloads_) ids.push_back(id);
  return ids;
}

const PayloadEntry* DocumentPart::entry(uint64_t id) const {
  const auto it = payloads_.find(id);
  return it == payloads_.end() ? nullptr : &it->second;
}

TextIndex& DocumentPart::text_index_mut() {
  // The flag is set when the reference is handed out, not when the index changes, so call this
  // again for each round of changes rather than keeping the reference.
  text_memo_->dirty.store(true, std::memory_order_release);
  return text_index_;
}

void DocumentPart::add_json_bytes(const PayloadEntry& e) {
  // An unparsed entry adds nothing here; its parsed size is reported through the sink when it is
  // first read.
  if (e.is_parsed())
    json_sink_->bytes.fetch_add(memtable::estimate_json_memory(e.get()), std::memory_order_relaxed);
}

void DocumentPart::sub_json_bytes(const PayloadEntry& e) {
  // Under the write lock no parse is in flight: a parsed entry has reported.
  if (e.is_parsed())
    json_sink_->bytes.fetch_sub(memtable::estimate_json_memory(e.get()), std::memory_order_relaxed);
}

void DocumentPart::put(uint64_t id, PayloadEntry entry) {
  auto it = payloads_.find(id);
  if (it != payloads_.end()) {
    // The old entry's sizes must come off the totals before the assignment below destroys it.
    sub_json_bytes(it->second);
    payload_raw_bytes_ -= it->second.raw().size();
    it->second = std::move(entry);
  } else {
    // Only a new id can grow the map. Reserving exactly when the model grows keeps the modelled
    // capacity and the real container moving together.
    const uint64_t cap = payloads_cap_.grown(payloads_.size(), 1);
    if (cap != payloads_cap_.cap) {
      payloads_.reserve(cap);
      payloads_cap_.cap = cap;
    }
    it = payloads_.emplace(id, std::move(entry)).first;
  }
  // The sink is attached to the stored entry, not to the moved-from argument, so that a later
  // parse reports to this part's total.
  it->second.set_parse_sink(json_sink_.get());
  payload_raw_bytes_ += it->second.raw().size();
  add_json_bytes(it->second);
  ++payload_version_;
  drop_field_columns();
}

void DocumentPart::erase(uint64_t id) {
  const auto it = payloads_.find(id);
  // An absent id changes nothing, so the version and the kept field columns stay valid.
  if (it == payloads_.end()) return;
  sub_json_bytes(it->second);
  payload_raw_bytes_ -= it->second.raw().size();
  payloads_.erase(it);
  ++payload_version_;
  drop_field_columns();
}

// ---- the table --------------------------------------------------------------------

MemTableBase::MemTableBase(uint64_t dim)
    : dim_(dim), search_state_(std::make_unique<RwLock<SearchState>>()) {
  // Every slot must add dim elements to the pool; the engine accepts 1 to 65536.
  RZ_CHECK(dim >= 1, "node table dimension must be at least 1");
}

MemTableBase::MemTableBase(MemTableBase&&) noexcept = default;
MemTableBase& MemTableBase::operator=(MemTableBase&&) noexcept = default;
MemTableBase::~MemTableBase() = default;

std::optional<uint64_t> MemTableBase::slot_of(uint64_t id) const {
  const auto it = id_to_slot_.find(id);
  if (it == id_to_slot_.end()) return std::nullopt;
  return it->second;
}

// Appends to both lists, so slot_to_id_ and fast_labels_ keep equal lengths. Adding to one alone
// would shift every later mask to the wrong slot.
void MemTableBase::push_slot(uint64_t id, uint64_t mask) {
  const uint64_t c1 = slot_to_id_cap_.grown(slot_to_id_.size(), 1);
  if (c1 != slot_to_id_cap_.cap) {
    slot_to_id_.reserve(c1);
    slot_to_id_cap_.cap = c1;
  }
  const uint64_t c2 = fast_labels_cap_.grown(fast_labels_.size(), 1);
  if (c2 != fast_labels_cap_.cap) {
    fast_labels_.reserve(c2);
    fast_labels_cap_.cap = c2;
  }
  slot_to_id_.push_back(id);
  fast_labels_.push_back(mask);
}

void MemTableBase::put_id_slot(uint64_t id, uint64_t slot) {
  const auto it = id_to_slot_.find(id);
  // A present id is only repointed, with no growth; load_slot relies on this when an id appears a
  // second time.
  if (it != id_to_slot_.end()) {
    it->second = slot;
    return;
  }
  const uint64_t cap = id_to_slot_cap_.grown(id_to_slot_.size(), 1);
  if (cap != id_to_slot_cap_.cap) {
    id_to_slot_.reserve(cap);
    id_to_slot_cap_.cap = cap;
  }
  id_to_slot_.emplace(id, slot);
}

std::optional<uint64_t> MemTableBase::load_slot(uint64_t id, std::optional<PayloadEntry> entry) {
  const uint64_t s = slot_to_id_.size();
  // Id 0 marks the slot as free, and the slot still takes a place so that later slot numbers match
  // the stored ones.
  if (!entry) {
    push_slot(0, 0);
    free_slots_.push_back(s);
    return std::nullopt;
  }
  std::optional<uint64_t> freed;
  // Suppose slot 0 holds id 5, slot 1 is free and id 5 comes again as slot 2. Slot 0 is cleared,
  // the free list goes from [1] to [0, 1], id 5 then maps to slot 2, and 0 is returned.
  if (const auto it = id_to_slot_.find(id); it != id_to_slot_.end()) {
    freed = it->second;
    slot_to_id_[*freed] = 0;
    fast_labels_[*freed] = 0;
    // Free slots stay in ascending order, as a load lists them.
    free_slots_.insert(std::lower_bound(free_slots_.begin(), free_slots_.end(), *freed), *freed);
  }
  // Computing the real mask would need the parsed payload, so every bit is set and the text stays
  // unparsed.
  push_slot(id, ~uint64_t{0});
  docs_.put(id, std::move(*entry));
  put_id_slot(id, s);
  // A damaged header must not make the store hand out an id it holds.
  if (id >= next_id_) next_id_ = id == kMax ? kMax : id + 1;
  return freed;
}

// ---- the element-typed table ------------------------------------------------------

namespace {
constexpr const char* kNanVector =
    "向量包含 NaN 或 Infinity，已拒绝插入以防止搜索污染 (Vector contains NaN or Infinity; insert "
    "rejected)";
constexpr const char* kReservedId = "节点 ID 0 为内部保留值";
}  // namespace

template <VectorElement T>
MemTable<T>::MemTable(uint64_t dim) : MemTableBase(dim), vecs_(dim) {}

template <VectorElement T>
Result<void> MemTable<T>::validate_vector(std::span<const T> v) {
  // Integer elements have no NaN or infinity, so the scan is compiled out for uint64_t.
  if constexpr (!std::is_same_v<T, uint64_t>) {
    for (const T x : v) {
      if (!std::isfinite(VectorType<T>::to_f32(x))) return OrvaneError::invalid_vector(kNanVector);
    }
  }
  return {};
}

template <VectorElement T>
Result<void> MemTable<T>::validate_insert_with_id(uint64_t id, std::span<const T> v) const {
  // Id 0 is the free-slot marker in slot_to_id_, so a node stored under it would look like an
  // empty slot.
  if (id == 0) return OrvaneError::invalid_input(kReservedId);
  if (contains(id)) return OrvaneError::node_already_exists(id);
  if (v.size() != dim_) return OrvaneError::dimension_mismatch(dim_, v.size());
  return validate_vector(v);
}

template <VectorElement T>
Result<void> MemTable<T>::validate_update_vector(uint64_t id, std::span<const T> v) const {
  // The vector is checked before the id, so a wrong length for an absent node is reported as a
  // dimension mismatch.
  if (v.size() != dim_) return OrvaneError::dimension_mismatch(dim_, v.size());
  RZ_TRY(validate_vector(v));
  if (!contains(id)) return OrvaneError::node_not_found(id);
  return {};
}

template <VectorElement T>
Result<void> MemTable<T>::insert_with_id(uint64_t id, std::span<const T> v, Json payload) {
  RZ_TRY(validate_insert_with_id(id, v));
  // The mask has to be taken before the payload is moved into the entry.
  const uint64_t mask = fast_label_mask(payload);
  // Building the entry can refuse the payload (too deep, not UTF-8): before any change.
  RZ_ASSIGN_OR_RETURN(PayloadEntry entry, PayloadEntry::from_value(std::move(payload)));
  return insert_entry(id, v, std::move(entry), mask);
}

template <VectorElement T>
Result<void> MemTable<T>::insert_logged(uint64_t id, std::span<const T> v, Json value,
                                        std::string text) {
  RZ_TRY(validate_insert_with_id(id, v));
  replace_non_finite_with_null(value);
  const uint64_t mask = fast_label_mask(value);
  // Passing the value along lets insert_entry fill the property index without parsing the text
  // just stored.
  return insert_entry(id, v, PayloadEntry::from_written_text(std::move(text)), mask, &value);
}

template <VectorElement T>
Result<void> MemTable<T>::insert_loaded(uint64_t id, std::span<const T> v, PayloadEntry payload) {
  RZ_TRY(validate_insert_with_id(id, v));
  // No parsed value is passed, so if a property index exists, insert_entry parses the payload at
  // once to fill it.
  return insert_entry(id, v, std::move(payload), ~uint64_t{0});
}

template <VectorElement T>
Result<void> MemTable<T>::insert_replayed(uint64_t id, std::span<const T> v, Json payload) {
  // These checks are spelled out rather than taken from validate_insert_with_id, because that one
  // would also refuse non-finite elements.
  if (id == 0) return OrvaneError::invalid_input(kReservedId);
  if (contains(id)) return OrvaneError::node_already_exists(id);
  if (v.size() != dim_) return OrvaneError::dimension_mismatch(dim_, v.size());
  uint64_t mask = fast_label_mask(payload);
  auto entry = PayloadEntry::from_value(std::move(payload));
  if (!entry.ok()) {
    // The log's text came through the reader, so this cannot refuse; null keeps the
    // node rather than losing it.
    mask = 0;
    entry = PayloadEntry::from_value(Json());
  }
  return insert_entry(id, v, std::move(entry).value(), mask);
}

template <VectorElement T>
Result<void> MemTable<T>::insert_entry(uint64_t id, std::span<const T> v, PayloadEntry entry,
                                       uint64_t mask, const Json* value) {
  uint64_t s = 0;
  if (!free_slots_.empty()) {
    // The last freed slot is reused first, so a delete followed by an insert lands in the same
    // slot. The check comes before the pop, so a mismatch is caught before anything changes.
    s = free_slots_.back();
    RZ_CHECK(s < slot_to_id_.size() && slot_to_id_[s] == 0, "free slot list out of step");
    free_slots_.pop_back();
    vecs_.put(s, v);
    slot_to_id_[s] = id;
    fast_labels_[s] = mask;
  } else {
    s = slot_to_id_.size();
    // The pool's append takes no slot number, so its count must already equal s for the vector and
    // the id to land in the same slot.
    RZ_CHECK(vecs_.pool().slot_count() == s, "slot table and vector pool out of step");
    vecs_.append(v);
    push_slot(id, mask);
  }
  // Indexing must come before docs_.put, which moves the entry away.
  if (docs_.has_indexes()) docs_.index_add(id, value != nullptr ? *value : entry.get());
  docs_.put(id, std::move(entry));
  put_id_slot(id, s);
  // Saturates: 0 is reserved and must never be handed out again.
  if (id >= next_id_) next_id_ = id == kMax ? kMax : id + 1;
  // A suspended or absent index is left alone. If the index cannot take the node, it is dropped
  // whole rather than kept with a node missing.
  if (!vecs_.index_suspended() && vecs_.index()) {
    if (!vecs_.index_add(id, v, s)) {
      vecs_.discard_index();
    } else {
      vecs_.index_count_insert();
      vecs_.apply_dirty_rule(memtable::kZevuzaDirtyMessage);
    }
  }
  ++mutation_version_;
  ++vector_version_;
  return {};
}

template <VectorElement T>
Result<void> MemTable<T>::remove(uint64_t id) {
  const PayloadEntry* entry = docs_.entry(id);
  if (entry == nullptr) return OrvaneError::node_not_found(id);
  const auto sit = id_to_slot_.find(id);
  std::optional<uint64_t> freed;
  if (sit != id_to_slot_.end()) {
    const uint64_t s = sit->second;
    // Both bounds are checked before the first change, so a failed check leaves the node in place.
    RZ_CHECK(s < slot_to_id_.size() && s < vecs_.pool().slot_count(), "slot out of range");
    id_to_slot_.erase(sit);
    vecs_.clear(s);
    slot_to_id_[s] = 0;
    free_slots_.push_back(s);
    freed = s;
  }
  // The property index needs the old payload to find what to remove, and entry points into the
  // map, so this must precede docs_.erase.
  if (docs_.has_indexes()) docs_.index_remove(id, entry->get());
  docs_.erase(id);
  graph_.remove_node(id);
  // With no slot found, no single signature can be singled out, so all of them are marked stale.
  if (!freed) vecs_.set_signatures_dirty(true);
  if (!vecs_.index_suspended()) vecs_.index_remove(id);
  ++mutation_version_;
  ++vector_version_;
  return {};
}

template <VectorElement T>
Result<void> MemTable<T>::update_vector(uint64_t id, std::span<const T> v) {
  RZ_TRY(validate_update_vector(id, v));
  const auto s = slot_of(id);
  if (!s) return OrvaneError::node_not_found(id);
  // The node keeps its slot, so the id mapping and the label mask need no change.
  vecs_.put(*s, v);
  if (!vecs_.index_suspended() && vecs_.index()) {
    // index_add soft-deletes the old node (counting it dirty when it was live).
    if (!vecs_.index_add(id, v, *s)) {
      vecs_.discard_index();
    } else {
      vecs_.apply_dirty_rule(memtable::kZevuzaDirtyMessage);
    }
  }
  ++mutation_version_;
  ++vector_version_;
  return {};
}

template <VectorElement T>
Result<void> MemTable<T>::update_payload(uint64_t id, Json payload) {
  // Presence is checked before the entry is built, so an absent id is reported even when the
  // payload would also be refused.
  if (!contains(id)) return OrvaneError::node_not_found(id);
  RZ_ASSIGN_OR_RETURN(PayloadEntry entry, PayloadEntry::from_value(std::move(payload)));
  return replace_payload(id, std::move(entry), nullptr);
}

template <VectorElement T>
Result<void> MemTable<T>::update_payload_logged(uint64_t id, Json value, std::string text) {
  replace_non_finite_with_null(value);
  return replace_payload(id, PayloadEntry::from_written_text(std::move(text)), &value);
}

template <VectorElement T>
Result<void> MemTable<T>::replace_payload(uint64_t id, PayloadEntry entry, const Json* given) {
  const PayloadEntry* old = docs_.entry(id);
  if (old == nullptr) return OrvaneError::node_not_found(id);
  // This reference may point into entry, so it must not be used after entry is moved into
  // docs_.put below.
  const Json& value = given != nullptr ? *given : entry.get();
  const uint64_t mask = fast_label_mask(value);
  if (const auto s = slot_of(id)) {
    RZ_CHECK(*s < fast_labels_.size(), "slot out of range");
    fast_labels_[*s] = mask;
  }
  if (docs_.has_indexes()) {
    // The old value leaves the index before the new one enters, and both steps come before
    // docs_.put overwrites what old points to.
    docs_.index_remove(id, old->get());
    docs_.index_add(id, value);
  }
  docs_.put(id, std::move(entry));
  // vector_version_ stays as it is, because a payload change leaves the vectors untouched.
  ++mutation_version_;
  return {};
}

template <VectorElement T>
std::optional<std::span<const T>> MemTable<T>::get_vector(uint64_t id) const {
  const auto s = slot_of(id);
  if (!s) return std::nullopt;
  // The span views the pool's own storage rather than a copy, so use it under the same lock as the
  // read.
  return vecs_.pool().get(*s);
}

// The member templates are defined here and not in the header, so these instantiations give other
// translation units the symbols they link against.
#define RZ_INSTANCE(T) template class MemTable<T>;
RZ_FOR_EACH_ELEMENT(RZ_INSTANCE)
#undef RZ_INSTANCE

}  // namespace ruzorira
