#pragma once

#include <functional>
// The node table's vectors: the pool of vectors by slot, the 1-bit signature of every
// slot, and the optional ZeVUza index with its upkeep state. Implemented in
// memtable_zevuza.cc.
//
// Slots are the table's: it decides which slot a node takes and hands the part the
// vectors; the index build over the live nodes is the table's too (it reads slots and
// payloads). What the part keeps true:
// - the pool holds one vector for every slot of the table, a free slot's zeroed;
// - signatures: when not dirty, every signature below their count is that of its
//   slot's vector as it is now; while dirty and the stale slots are listed, exactly
//   the listed ones may be stale (a list grown past max(1024, count / 8) turns into
//   "all may be stale"); slots past the count are computed by the next refresh or
//   extension;
// - the index is kept only for dims 1 to kMaxQuerySignatureDim and never past the
//   25 % rule: a change the index cannot take, or one that makes it too dirty,
//   discards it (a later search builds a new one). While upkeep is suspended (a
//   transaction) the table hands the changes over afterwards;
// - the memory figure: the pool's delta and merged cache, and the index (O(1)).

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <utility>
#include <vector>

#include "base/error.h"
#include "index/bq.h"
#include "index/zevuza.h"
#include "storage/vec_pool.h"
#include "vector/vector.h"

namespace ruzorira {

// The 1-bit sign signature of one slot: bit k of word j is set when element 64j+k
// is positive (f32, widened f16) or non-zero (u64). It has the width of a query
// signature's plane, so elements from kMaxQuerySignatureDim (3072) on are ignored.
inline constexpr size_t kBqSignatureWords = kQueryPlaneWords;
using BqSignature = std::array<uint64_t, kBqSignatureWords>;

// Every slot's signature, each in the words its dim can set (ceil(min(dim, 3072) / 64),
// at least one): the words past those are always zero, and a store of small vectors
// would otherwise hold mostly zeros (368 of 384 bytes a slot at dim 128). The data
// file keeps the full width; `padded` and `set_padded` convert.
class SlotSignatures {
 public:
  static constexpr size_t words_for(uint64_t dim) {
    const uint64_t d = dim < kMaxQuerySignatureDim ? dim : kMaxQuerySignatureDim;
    return d == 0 ? 1 : static_cast<size_t>((d + 63) / 64);
  }
  explicit SlotSignatures(uint64_t dim) : words_(words_for(dim)) {}

  size_t words() const { return words_; }
  size_t size() const { return data_.size() / words_; }
  size_t capacity() const { return data_.capacity() / words_; }
  bool empty() const { return data_.empty(); }
  void clear() { data_.clear(); }
  // New signatures are all zeros.
  void resize(size_t n) { data_.resize(n * words_, uint64_t{0}); }
  // New signatures are left unset, for a caller that writes every one of them next
  // (zeroing a large block first would cost a pass over all of it on one thread).
  void resize_for_overwrite(size_t n) { data_.resize(n * words_); }
  void reserve(size_t n) { data_.reserve(n * words_); }
  // Heap bytes held.
  uint64_t memory_bytes() const { return data_.capacity() * sizeof(uint64_t); }

  std::span<const uint64_t> operator[](size_t s) const {
    return {data_.data() + s * words_, words_};
  }
  // The slot's signature in its narrow words.
  void set(size_t s, const BqSignature& sig) {
    std::copy_n(sig.begin(), words_, data_.begin() + static_cast<std::ptrdiff_t>(s * words_));
  }
  // The slot's signature at the full width, the words past its own zero.
  BqSignature padded(size_t s) const {
    BqSignature out{};
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(s * words_), words_, out.begin());
    return out;
  }
  // Signature s from kBqSignatureWords little-endian words at `src` (any alignment); the
  // words past its own are dropped (a signature never sets them).
  void set_padded(size_t s, const unsigned char* src) {
    std::memcpy(data_.data() + s * words_, src, words_ * sizeof(uint64_t));
  }
  // Signatures [from, from + n) at the full width, zero-padded, into `out`
  // (n * kBqSignatureWords words).
  void copy_padded(size_t from, size_t n, uint64_t* out) const {
    std::fill_n(out, n * kBqSignatureWords, uint64_t{0});
    for (size_t i = 0; i < n; ++i) {
      std::copy_n(data_.data() + (from + i) * words_, words_, out + i * kBqSignatureWords);
    }
  }

  bool operator==(const SlotSignatures& o) const = default;

 private:
  // Leaves elements made by resize(n) unset; everything else as std::allocator.
  template <class U>
  struct UnsetAllocator : std::allocator<U> {
    template <class V>
    struct rebind {
      using other = UnsetAllocator<V>;
    };
    UnsetAllocator() = default;
    template <class V>
    UnsetAllocator(const UnsetAllocator<V>&) noexcept {}
    template <class V>
    void construct(V* p) noexcept {
      ::new (static_cast<void*>(p)) V;
    }
    template <class V, class... A>
    void construct(V* p, A&&... a) {
      ::new (static_cast<void*>(p)) V(std::forward<A>(a)...);
    }
  };

  size_t words_;
  std::vector<uint64_t, UnsetAllocator<uint64_t>> data_;
};

namespace memtable {

// The 1-bit signature of one vector.
template <VectorElement T>
BqSignature bq_signature_of(std::span<const T> v);

// The generator state the index draws a node's level from: the same id always
// draws the same level.
constexpr uint64_t zevuza_seed(uint64_t id) { return id * 0x9E3779B97F4A7C15ull; }

// Whether a store of this dim keeps a ZeVUza index at all; larger stores search
// exactly.
constexpr bool zevuza_supported(uint64_t dim) { return dim >= 1 && dim <= kMaxQuerySignatureDim; }

}  // namespace memtable

template <VectorElement T>
class VectorPart {
 public:
  static constexpr uint64_t kElementSize = VectorType<T>::kSize;

  explicit VectorPart(uint64_t dim) : pool_(dim), signatures_(dim) {}

  // ---- the pool ----------------------------------------------------------------
  const VecPool<T>& pool() const { return pool_; }
  VecPool<T>& pool_mut() { return pool_; }
  // A new slot past the end (its signature is computed when the count reaches it).
  void append(std::span<const T> v) { pool_.append(v); }
  // The slot's vector replaced, or zeroed (a freed slot): its signature is stale.
  void put(uint64_t slot, std::span<const T> v) {
    pool_.update(slot, v);
    mark_stale(slot);
  }
  void clear(uint64_t slot) {
    pool_.zero_slot(slot);
    mark_stale(slot);
  }

  // ---- signatures --------------------------------------------------------------
  const SlotSignatures& signatures() const { return signatures_; }
  bool signatures_dirty() const { return dirty_; }
  // true: every signature may be stale; false: all are current.
  void set_signatures_dirty(bool v) {
    dirty_ = v;
    stale_listed_ = !v;
    stale_slots_.clear();
  }
  // Stored signatures restored by a loader (which then clears the dirty mark).
  // Their width must be this part's dim's (InvariantViolation otherwise).
  void set_signatures(SlotSignatures sigs) {
    RZ_CHECK(sigs.words() == signatures_.words(), "slot signature width differs from the dim's");
    signatures_ = std::move(sigs);
    stale_listed_ = !dirty_;
    stale_slots_.clear();
  }
  // Every slot's signature is there and current.
  bool signatures_fresh() const { return signatures_.size() == pool_.slot_count() && !dirty_; }
  void rebuild_signatures(uint64_t n);
  void refresh_signatures();
  void extend_signatures(uint64_t n);
  // A slot among up to max_checks evenly spaced ones, each passing `check`, whose
  // signature is known current yet differs from its vector's: the vectors are not the
  // ones the signatures were computed from. None when all agree or nothing is known.
  std::optional<uint64_t> signature_disagreement(uint64_t max_checks,
                                                 const std::function<bool(uint64_t)>& check) const;

  // ---- the index ---------------------------------------------------------------
  const ZeVUza* index() const { return index_.get(); }
  // Refused (false) when the store keeps no index or the index's dim differs.
  bool install_index(ZeVUza index);
  void discard_index() { index_.reset(); }
  bool index_auto() const { return auto_; }
  void set_index_auto(bool v) { auto_ = v; }
  bool index_suspended() const { return suspended_; }
  void set_index_suspended(bool v) { suspended_ = v; }
  // Inserts (id, v, slot) into the present index after soft-deleting the id's live
  // node; false when the index cannot take it (full, or out of memory: it is then as
  // it was, without this node).
  bool index_add(uint64_t id, std::span<const T> v, uint64_t slot);
  // Counts an inserted node toward the 25 % rule.
  void index_count_insert() { index_->add_dirty(); }
  // The 25 % rule on the present index: discards it (logging `message`) when it
  // fires; returns whether it did.
  bool apply_dirty_rule(const char* message);
  // Soft-deletes the id in the present index, then the 25 % rule.
  void index_remove(uint64_t id);

  // ---- memory ------------------------------------------------------------------
  uint64_t index_memory_bytes() const { return index_ ? index_->memory_bytes() : 0; }
  uint64_t memory_bytes() const {
    return kElementSize * (static_cast<uint64_t>(pool_.delta().size()) + pool_.merged_len()) +
           index_memory_bytes();
  }
  // The same, the index's figure by walking it.
  uint64_t memory_bytes_full() const {
    return kElementSize * (static_cast<uint64_t>(pool_.delta().size()) + pool_.merged_len()) +
           (index_ ? index_->stats().memory_bytes : 0);
  }

 private:
  // A slot's vector changed. The slots are listed (so that a refresh recomputes only
  // them) while the list stays short.
  void mark_stale(uint64_t slot);

  VecPool<T> pool_;
  SlotSignatures signatures_;
  bool dirty_ = false;
  // While stale_listed_, dirty_ means exactly the signatures of these slots (and of
  // none of the slots past the signatures' count) are stale.
  bool stale_listed_ = true;
  std::vector<uint64_t> stale_slots_;
  std::unique_ptr<ZeVUza> index_;
  bool auto_ = true;
  bool suspended_ = false;
};

#define RZ_INSTANCE(T) extern template class VectorPart<T>;
RZ_FOR_EACH_ELEMENT(RZ_INSTANCE)
#undef RZ_INSTANCE

}  // namespace ruzorira
