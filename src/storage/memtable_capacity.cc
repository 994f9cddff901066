// Node table: capacity planning for batches of inserts and the memory estimate the
// engine checks against a memory limit.

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <limits>
#include <new>
#include <stdexcept>

#include "storage/memtable.h"

namespace ruzorira {

namespace {

constexpr const char* kTooBig =
    "memory allocation failed because the computed capacity exceeded the collection's maximum";
constexpr const char* kAllocFailed =
    "memory allocation failed because the memory allocator returned an error";

OrvaneError overflow(const char* label) {
  return OrvaneError::capacity_allocation_failed(std::string(label) + "容量计算溢出");
}

// Grows a container to the modelled capacity; the model moves only on success.
template <class Reserve>
Result<void> grow_to(CapacityModel& model, uint64_t len, uint64_t n, uint64_t max_size,
                     const char* prefix, Reserve&& reserve) {
  if (model.spare(len) >= n) return {};
  const uint64_t cap = model.grown(len, n);
  if (cap == std::numeric_limits<uint64_t>::max() || cap > max_size)
    return OrvaneError::capacity_allocation_failed(std::string(prefix) + kTooBig);
  try {
    reserve(static_cast<size_t>(cap));
  } catch (const std::length_error&) {
    return OrvaneError::capacity_allocation_failed(std::string(prefix) + kTooBig);
  } catch (const std::bad_alloc&) {
    return OrvaneError::capacity_allocation_failed(std::string(prefix) + kAllocFailed);
  }
  model.cap = cap;
  return {};
}

// The most entries a map of this value type may be asked to hold: its slots and one
// control byte each must stay addressable (a signed 64-bit byte count).
template <class Map>
uint64_t map_max(const Map&) {
  return static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) /
         (sizeof(typename Map::slot_type) + 1) / 8 * 7;
}

// Reserves room in an Abseil map. A map whose growth throws is left unusable, so the
// block the reserve will allocate (at most the next power of two of slots above the
// entries plus one in seven, a control byte each) is requested and freed first: when
// that fails, the map is not touched.
template <class Map>
void reserve_map(Map& m, size_t entries) {
  const uint64_t want = static_cast<uint64_t>(entries) + entries / 7 + 2;
  if (want > (uint64_t{1} << 62)) throw std::length_error("map capacity");
  uint64_t bytes = 0;
  if (__builtin_mul_overflow(std::bit_ceil(want), sizeof(typename Map::slot_type) + 1, &bytes) ||
      __builtin_add_overflow(bytes, uint64_t{64}, &bytes))
    throw std::length_error("map capacity");
  void* trial = std::malloc(static_cast<size_t>(bytes));
  if (trial == nullptr) throw std::bad_alloc();
  std::free(trial);
  m.reserve(entries);
}

// Entries an open-addressing map of this many slots takes before it grows. (A term's
// documents are a list here, so the postings term counts its entries.)
uint64_t map_room(uint64_t capacity) { return capacity - capacity / 8; }

}  // namespace

uint64_t DocumentPart::text_memory_bytes() const {
  TextMemo& memo = *text_memo_;
  if (memo.dirty.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> g(memo.mu);
    if (memo.dirty.load(std::memory_order_relaxed)) {
      uint64_t b = 0;
      for (const auto& [kw, ids] : text_index_.keywords()) b += kw.size() + 8 * ids.size();
      for (const auto& [term, docs] : text_index_.postings())
        b += term.size() + 16 * static_cast<uint64_t>(docs.size());
      b += 16 * map_room(text_index_.doc_lengths().capacity());
      memo.bytes = b;
      memo.dirty.store(false, std::memory_order_release);
    }
    return memo.bytes;
  }
  std::lock_guard<std::mutex> g(memo.mu);
  return memo.bytes;
}

void DocumentPart::add_text(uint64_t id, std::string_view text) {
  TextMemo& memo = *text_memo_;
  if (memo.dirty.load(std::memory_order_relaxed) || text_index_.doc_lengths().contains(id)) {
    text_index_mut().add_text(id, text);
    return;
  }
  // A new document only adds to the postings of its own terms.
  std::vector<std::string> terms = tokenize(text);
  std::sort(terms.begin(), terms.end());
  terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
  auto measure = [&] {
    uint64_t b = 16 * map_room(text_index_.doc_lengths().capacity());
    for (const std::string& t : terms) {
      const auto it = text_index_.postings().find(key_view(t));
      if (it != text_index_.postings().end())
        b += it->first.size() + 16 * static_cast<uint64_t>(it->second.size());
    }
    return b;
  };
  const uint64_t before = measure();
  text_index_.add_text(id, text);
  const uint64_t after = measure();
  std::lock_guard<std::mutex> g(memo.mu);
  memo.bytes += after - before;  // wraps back when the figure shrank
}

void DocumentPart::add_keyword(uint64_t id, std::string_view keyword) {
  TextMemo& memo = *text_memo_;
  if (memo.dirty.load(std::memory_order_relaxed)) {
    text_index_.add_keyword(id, keyword);
    return;
  }
  const std::string lowered = to_lower_full(keyword);
  const bool known = text_index_.keywords().contains(key_view(lowered));
  text_index_.add_keyword(id, keyword);
  std::lock_guard<std::mutex> g(memo.mu);
  memo.bytes += (known ? 0 : lowered.size()) + 8;
}

Result<void> DocumentPart::try_reserve(uint64_t n) {
  return grow_to(payloads_cap_, payloads_.size(), n, map_max(payloads_),
                 "Payload 映射预留失败: ", [&](size_t c) { reserve_map(payloads_, c); });
}

uint64_t DocumentPart::memory_bytes() const {
  uint64_t b = payload_raw_bytes_;
  b += json_sink_->bytes.load(std::memory_order_relaxed);
  b += text_memory_bytes();
  b += field_column_bytes();
  return b;
}

uint64_t DocumentPart::memory_bytes_full() const {
  uint64_t b = 0;
  for (const auto& [id, e] : payloads_) {
    b += e.raw().size();
    if (e.is_parsed()) b += memtable::estimate_json_memory(e.get());
  }
  for (const auto& [kw, ids] : text_index_.keywords()) b += kw.size() + 8 * ids.size();
  for (const auto& [term, docs] : text_index_.postings())
    b += term.size() + 16 * static_cast<uint64_t>(docs.size());
  b += 16 * map_room(text_index_.doc_lengths().capacity());
  b += field_column_bytes_full();
  return b;
}

template <VectorElement T>
Result<uint64_t> MemTable<T>::estimate_reserve_bytes(uint64_t n) const {
  if (n == 0) return uint64_t{0};
  const uint64_t v_spare = vecs_.pool().spare_room();
  const uint64_t v_new = n - std::min(n, v_spare);
  uint64_t elements = 0, vec_bytes = 0;
  if (__builtin_mul_overflow(v_new, dim_, &elements) ||
      __builtin_mul_overflow(elements, kElementSize, &vec_bytes))
    return overflow("向量增量层");
  const uint64_t p_new = n - std::min(n, docs_.spare_room());
  uint64_t p96 = 0;
  if (__builtin_mul_overflow(p_new, uint64_t{96}, &p96) ||
      p96 > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    return overflow("Payload 映射");
  const uint64_t i_new = n - std::min(n, id_to_slot_cap_.spare(id_to_slot_.size()));
  if (i_new >= (uint64_t{1} << 58)) return overflow("ID 映射");
  const uint64_t s_new = n - std::min(n, slot_to_id_cap_.spare(slot_to_id_.size()));
  if (s_new >= (uint64_t{1} << 60)) return overflow("槽位数组");
  uint64_t bytes = vec_bytes;
  if (__builtin_add_overflow(bytes, 192 * p_new, &bytes) ||
      __builtin_add_overflow(bytes, 64 * i_new, &bytes) ||
      __builtin_add_overflow(bytes, 16 * s_new, &bytes))
    return overflow("核心容器");
  return bytes;
}

template <VectorElement T>
Result<void> MemTable<T>::try_reserve_for_insert(uint64_t n) {
  if (n == 0) return {};
  RZ_TRY(vecs_.pool_mut().try_reserve_nodes(n));
  RZ_TRY(docs_.try_reserve(n));
  RZ_TRY(grow_to(id_to_slot_cap_, id_to_slot_.size(), n, map_max(id_to_slot_),
                 "ID 映射预留失败: ", [&](size_t c) { reserve_map(id_to_slot_, c); }));
  RZ_TRY(grow_to(slot_to_id_cap_, slot_to_id_.size(), n, slot_to_id_.max_size(),
                 "槽位数组预留失败: ", [&](size_t c) { slot_to_id_.reserve(c); }));
  RZ_TRY(grow_to(fast_labels_cap_, fast_labels_.size(), n, fast_labels_.max_size(),
                 "快速标签数组预留失败: ", [&](size_t c) { fast_labels_.reserve(c); }));
  return {};
}

template <VectorElement T>
uint64_t MemTable<T>::estimated_memory_bytes() const {
  uint64_t b = docs_.memory_bytes();
  b += graph_.memory_bytes();
  b += vecs_.memory_bytes();
  b += 8 * static_cast<uint64_t>(slot_to_id_.size());
  b += 16 * static_cast<uint64_t>(id_to_slot_.size());
  return b;
}

template <VectorElement T>
uint64_t MemTable<T>::estimated_memory_bytes_full() const {
  uint64_t b = docs_.memory_bytes_full();
  b += graph_.memory_bytes_full();
  b += vecs_.memory_bytes_full();
  b += 8 * static_cast<uint64_t>(slot_to_id_.size());
  b += 16 * static_cast<uint64_t>(id_to_slot_.size());
  return b;
}

#define RZ_MEMTABLE_CAPACITY(T)                                                  \
  template Result<uint64_t> MemTable<T>::estimate_reserve_bytes(uint64_t) const; \
  template Result<void> MemTable<T>::try_reserve_for_insert(uint64_t);           \
  template uint64_t MemTable<T>::estimated_memory_bytes() const;                 \
  template uint64_t MemTable<T>::estimated_memory_bytes_full() const;
RZ_FOR_EACH_ELEMENT(RZ_MEMTABLE_CAPACITY)
#undef RZ_MEMTABLE_CAPACITY

}  // namespace ruzorira
