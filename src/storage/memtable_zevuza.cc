// Node table: keeping the ZeVUza index in step with inserts, deletes and vector
// updates (with the 25 % rule), the transaction pass, and the 1-bit slot signatures.

#include <type_traits>
#include <variant>

#include "log.h"
#include "storage/memtable.h"

namespace ruzorira {

namespace {
constexpr const char* kDegradedMsg = memtable::kZevuzaDegradedMessage;

bool too_dirty(const ZeVUza& z) {
  const unsigned __int128 d = z.dirty_count;
  return z.num_nodes != 0 && 4 * d > z.num_nodes;
}

uint64_t list_key(size_t layer, uint32_t node) { return (uint64_t{layer} << 32) | node; }
}  // namespace

namespace memtable {

template <VectorElement T>
BqSignature bq_signature_of(std::span<const T> v) {
  BqSignature sig{};
  const size_t n = std::min<size_t>(v.size(), 64 * kBqSignatureWords);
  for (size_t k = 0; k < n; ++k) {
    bool set = false;
    if constexpr (std::is_same_v<T, uint64_t>) {
      set = v[k] != 0;
    } else {
      set = VectorType<T>::to_f32(v[k]) > 0.0f;  // NaN and both zeros give 0
    }
    if (set) sig[k / 64] |= uint64_t{1} << (k % 64);
  }
  return sig;
}

template BqSignature bq_signature_of<float>(std::span<const float>);
template BqSignature bq_signature_of<f16>(std::span<const f16>);
template BqSignature bq_signature_of<uint64_t>(std::span<const uint64_t>);

}  // namespace memtable

// ---- base -------------------------------------------------------------------------

bool MemTableBase::install_zevuza(ZeVUza index) {
  if (!zevuza_supported() || index.dim != dim_) return false;
  zevuza_ = std::make_unique<ZeVUza>(std::move(index));
  recount_zevuza();
  return true;
}

void MemTableBase::discard_zevuza() {
  zevuza_.reset();
  zev_list_len_.clear();
  zev_upper_cells_ = 0;
}

bool MemTableBase::apply_dirty_rule(const char* message) {
  if (!zevuza_ || !too_dirty(*zevuza_)) return false;
  discard_zevuza();
  RZ_LOG_DEBUG(memtable::kLogTarget, "{}", message);
  return true;
}

void MemTableBase::invalidate_zevuza_for_delete(uint64_t id) {
  if (!zevuza_) return;
  zevuza_->soft_delete(id);
  apply_dirty_rule(kDegradedMsg);
}

void MemTableBase::recount_zevuza() {
  zev_list_len_.clear();
  zev_upper_cells_ = 0;
  if (!zevuza_) return;
  const auto& upper = zevuza_->upper;
  for (size_t L = 0; L < upper.size(); ++L) {
    for (size_t x = 0; x < upper[L].size(); ++x) {
      const size_t n = upper[L][x].size();
      if (n == 0) continue;
      zev_list_len_[list_key(L + 1, static_cast<uint32_t>(x))] = static_cast<uint32_t>(n);
      zev_upper_cells_ += n;
    }
  }
}

void MemTableBase::note_zevuza_insert() {
  // An insert changes the new node's upper lists and the lists of the nodes it
  // links to at each layer: exactly the members of its own lists.
  const ZeVUza& z = *zevuza_;
  if (z.num_nodes == 0) return;
  const uint32_t node = static_cast<uint32_t>(z.num_nodes - 1);
  const size_t level = std::min<size_t>(z.levels[node], z.upper.size());
  auto update = [&](size_t L, uint32_t x) {
    const uint64_t now = z.upper[L - 1][x].size();
    const uint64_t key = list_key(L, x);
    const auto it = zev_list_len_.find(key);
    const uint64_t before = it == zev_list_len_.end() ? 0 : it->second;
    zev_upper_cells_ += now - before;  // wraps back when the list shrank
    if (now == 0) {
      if (it != zev_list_len_.end()) zev_list_len_.erase(it);
    } else if (it == zev_list_len_.end()) {
      zev_list_len_.emplace(key, static_cast<uint32_t>(now));
    } else {
      it->second = static_cast<uint32_t>(now);
    }
  };
  for (size_t L = 1; L <= level; ++L) {
    update(L, node);
    for (const uint32_t s : z.upper[L - 1][node]) update(L, s);
  }
}

// ---- element-typed ----------------------------------------------------------------

template <VectorElement T>
bool MemTable<T>::zevuza_add(uint64_t id, std::span<const T> v, uint64_t slot) {
  // An id never has two live index nodes: a stale one would point at a reused slot.
  zevuza_->soft_delete(id);
  const std::vector<float> f = to_f32(v);
  uint64_t rng = memtable::zevuza_seed(id);
  if (!zevuza_->insert(f, id, slot, rng)) return false;
  note_zevuza_insert();
  return true;
}

template <VectorElement T>
void MemTable<T>::zevuza_sync_tx_entries(std::span<const WalEntry<T>> entries) {
  if (!zevuza_supported()) return;
  const bool present_at_start = zevuza_ != nullptr;
  for (const WalEntry<T>& entry : entries) {
    if (const auto* ins = std::get_if<wal::Insert<T>>(&entry)) {
      if (!zevuza_ || ins->vector.size() != dim_) continue;
      const uint64_t s = slot_of(ins->id).value_or(0);
      if (!zevuza_add(ins->id, ins->vector, s)) {
        discard_zevuza();
      } else {
        ++zevuza_->dirty_count;
      }
    } else if (const auto* del = std::get_if<wal::Delete>(&entry)) {
      invalidate_zevuza_for_delete(del->id);
    } else if (const auto* upd = std::get_if<wal::UpdateVector<T>>(&entry)) {
      if (!zevuza_ || upd->vector.size() != dim_) continue;
      const uint64_t s = slot_of(upd->id).value_or(0);
      if (!zevuza_add(upd->id, upd->vector, s)) {
        discard_zevuza();
      } else {
        apply_dirty_rule(kDegradedMsg);
      }
    }
  }
  if (!present_at_start) return;
  if (zevuza_ && !too_dirty(*zevuza_)) return;
  build_zevuza_impl();
}

template <VectorElement T>
void MemTable<T>::build_zevuza_impl() {
  if (!bq_signatures_fresh()) {
    rebuild_bq_signatures(signature_slot_count());
    bq_dirty_ = false;
  }
  if (vectors_.slot_count() == 0 || payloads_.empty()) {
    discard_zevuza();
    return;
  }
  std::vector<float> flat;
  std::vector<uint64_t> ids, slots;
  flat.reserve(static_cast<size_t>(payloads_.size() * dim_));
  ids.reserve(payloads_.size());
  slots.reserve(payloads_.size());
  std::vector<float> buf(static_cast<size_t>(dim_));
  for (uint64_t s = 0; s < slot_to_id_.size(); ++s) {
    const uint64_t x = slot_to_id_[s];
    if (x == 0 || !contains(x)) continue;
    const auto v = vectors_.get(s);
    if (!v) continue;
    widen_to_f32(*v, buf.data());
    flat.insert(flat.end(), buf.begin(), buf.end());
    ids.push_back(x);
    slots.push_back(s);
  }
  if (ids.empty()) {
    discard_zevuza();
    return;
  }
  auto q = std::make_unique<ZeVUza>(static_cast<size_t>(dim_), ZevuzaConfig{16, 128, 1.2f});
  if (!q->batch_build_experimental_v2(flat, ids, slots)) {
    discard_zevuza();
    return;
  }
  zevuza_ = std::move(q);
  recount_zevuza();
  if (vectors_.has_map()) vectors_.advise_random();
  RZ_LOG_INFO(memtable::kLogTarget,
              "ZeVUza 索引自动构建完成 (ZeVUza index auto-built): {} 个节点，dim={}", ids.size(),
              dim_);
}

template <VectorElement T>
uint64_t MemTable<T>::signature_slot_count() const {
  return vectors_.slot_count();
}

template <VectorElement T>
bool MemTable<T>::bq_signatures_fresh() const {
  return bq_signatures_.size() == signature_slot_count() && !bq_dirty_;
}

template <VectorElement T>
void MemTable<T>::rebuild_bq_signatures(uint64_t n) {
  bq_signatures_.clear();
  bq_signatures_.reserve(static_cast<size_t>(n));
  for (uint64_t i = 0; i < n; ++i) {
    const auto v = vectors_.get(i);
    bq_signatures_.push_back(v ? memtable::bq_signature_of<T>(*v) : BqSignature{});
  }
}

#define RZ_MEMTABLE_ZEVUZA(T)                                                        \
  template bool MemTable<T>::zevuza_add(uint64_t, std::span<const T>, uint64_t);     \
  template void MemTable<T>::zevuza_sync_tx_entries(std::span<const WalEntry<T>>);   \
  template void MemTable<T>::build_zevuza_impl();                                    \
  template uint64_t MemTable<T>::signature_slot_count() const;                       \
  template bool MemTable<T>::bq_signatures_fresh() const;                            \
  template void MemTable<T>::rebuild_bq_signatures(uint64_t);
RZ_MEMTABLE_ZEVUZA(float)
RZ_MEMTABLE_ZEVUZA(f16)
RZ_MEMTABLE_ZEVUZA(uint64_t)
#undef RZ_MEMTABLE_ZEVUZA

}  // namespace ruzorira
