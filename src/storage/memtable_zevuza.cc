// Node table: the vector part (the ZeVUza index kept in step with inserts, deletes and
// vector updates under the 25 % rule; the 1-bit slot signatures), and the table's
// index pass after a transaction and its index build over the live nodes.

#include <algorithm>
#include <new>
#include <optional>
#include <type_traits>

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "base/log.h"
#include "index/zevuza_table.h"
#include "storage/memtable.h"

namespace ruzorira {

namespace {
constexpr const char* kDegradedMsg = memtable::kZevuzaDegradedMessage;
}  // namespace

namespace memtable {

template <VectorElement T>
BqSignature bq_signature_of(std::span<const T> v) {
  BqSignature sig{};
  const size_t n = std::min<size_t>(v.size(), 64 * kBqSignatureWords);
  // Word by word, without a branch per element, so the compiler can vectorise it.
  for (size_t w = 0; w * 64 < n; ++w) {
    const size_t end = std::min<size_t>(n, w * 64 + 64);
    uint64_t bits = 0;
    for (size_t k = w * 64; k < end; ++k) {
      bool set = false;
      if constexpr (std::is_same_v<T, uint64_t>) {
        set = v[k] != 0;
      } else {
        set = VectorType<T>::to_f32(v[k]) > 0.0f;  // NaN and both zeros give 0
      }
      bits |= uint64_t{set} << (k - w * 64);
    }
    sig[w] = bits;
  }
  return sig;
}

#define RZ_INSTANCE(T) template BqSignature bq_signature_of<T>(std::span<const T>);
RZ_FOR_EACH_ELEMENT(RZ_INSTANCE)
#undef RZ_INSTANCE

}  // namespace memtable

// ---- the table ----------------------------------------------------------------------

std::optional<std::string> MemTableBase::zevuza_misfit(const ZeVUza& index) const {
  if (index.dim() != dim_) return fmt::format("dim {} != {}", index.dim(), dim_);
  const auto& dead = index.tombstones();
  const size_t nodes = index.num_nodes();
  uint64_t live = 0, tombstoned = 0;
  for (uint32_t i = 0; i < nodes; ++i) {
    if (dead[i]) {
      ++tombstoned;
      continue;
    }
    ++live;
    const uint64_t id = index.node_id(i);
    const uint64_t slot = index.node_slot(i);
    if (slot >= slot_to_id_.size() || slot_to_id_[slot] != id) {
      return fmt::format("node {} (id {}) names slot {}, which does not hold it", i, id, slot);
    }
    // The newest node of an id is its only live one.
    const auto it = index.id_to_node().find(id);
    if (it == index.id_to_node().end() || it->second != i) {
      return fmt::format("id {} has more than one live node", id);
    }
  }
  if (live != node_count()) {
    return fmt::format("{} live nodes for {} stored nodes", live, node_count());
  }
  if (tombstoned > index.dirty_count() || index.too_dirty()) {
    return fmt::format("{} changes ({} tombstones) over {} nodes", index.dirty_count(), tombstoned,
                       nodes);
  }
  return std::nullopt;
}

// ---- the vector part --------------------------------------------------------------

template <VectorElement T>
bool VectorPart<T>::install_index(ZeVUza index) {
  if (!memtable::zevuza_supported(pool_.dim()) || index.dim() != pool_.dim()) return false;
  index_ = std::make_unique<ZeVUza>(std::move(index));
  return true;
}

template <VectorElement T>
bool VectorPart<T>::apply_dirty_rule(const char* message) {
  if (!index_ || !index_->too_dirty()) return false;
  discard_index();
  RZ_LOG_DEBUG(memtable::kLogTarget, "{}", message);
  return true;
}

template <VectorElement T>
void VectorPart<T>::index_remove(uint64_t id) {
  if (!index_) return;
  index_->soft_delete(id);
  apply_dirty_rule(kDegradedMsg);
}

template <VectorElement T>
bool VectorPart<T>::index_add(uint64_t id, std::span<const T> v, uint64_t slot) {
  // An id never has two live index nodes: a stale one would point at a reused slot.
  index_->soft_delete(id);
  std::vector<float> f(v.size());
  widen_to_f32(v, f.data());
  uint64_t rng = memtable::zevuza_seed(id);
  try {
    return index_->insert(f, id, slot, rng);
  } catch (const std::bad_alloc&) {
    // The index is left as it was but lacks this node: the caller discards it and
    // the pipeline builds a new one when memory allows.
    return false;
  }
}

template <VectorElement T>
void MemTable<T>::zevuza_sync_changes(std::span<const VectorChange<T>> changes) {
  using Kind = typename VectorChange<T>::Kind;
  if (!zevuza_supported()) return;
  const bool present_at_start = vecs_.index() != nullptr;
  for (const VectorChange<T>& c : changes) {
    if (c.kind == Kind::Deleted) {
      vecs_.index_remove(c.id);
      continue;
    }
    if (!vecs_.index() || c.vector.size() != dim_) continue;
    const uint64_t s = slot_of(c.id).value_or(0);
    if (!vecs_.index_add(c.id, c.vector, s)) {
      vecs_.discard_index();
    } else if (c.kind == Kind::Inserted) {
      vecs_.index_count_insert();
    } else {
      vecs_.apply_dirty_rule(kDegradedMsg);
    }
  }
  if (!present_at_start) return;
  if (vecs_.index() && !vecs_.index()->too_dirty()) return;
  build_zevuza_impl();
}

template <VectorElement T>
void MemTable<T>::build_zevuza_impl() {
  if (!bq_signatures_fresh()) refresh_bq_signatures();
  std::optional<ZeVUza> built = build_zevuza_over<T>(*this);
  if (!built) {
    discard_zevuza();
    return;
  }
  const size_t nodes = built->num_nodes();
  vecs_.install_index(std::move(*built));
  if (vectors().has_map()) vectors().advise_random();
  RZ_LOG_INFO(memtable::kLogTarget,
              "ZeVUza 索引自动构建完成 (ZeVUza index auto-built): {} 个节点，dim={}", nodes, dim_);
}

namespace {

// Signatures of slots [from, to) into out[from, to): split over the worker threads when
// there are many (each slot's signature depends on its vector alone).
template <VectorElement T>
void fill_signatures(const VecPool<T>& pool, SlotSignatures& out, uint64_t from, uint64_t to) {
  constexpr uint64_t kGrain = 4096;
  const auto one = [&](uint64_t i) {
    const auto v = pool.get(i);
    out.set(static_cast<size_t>(i), v ? memtable::bq_signature_of<T>(*v) : BqSignature{});
  };
  if (to - from < 4 * kGrain) {
    for (uint64_t i = from; i < to; ++i) one(i);
    return;
  }
  tbb::parallel_for(tbb::blocked_range<uint64_t>(from, to, kGrain),
                    [&](const tbb::blocked_range<uint64_t>& r) {
                      for (uint64_t i = r.begin(); i < r.end(); ++i) one(i);
                    });
}

}  // namespace

template <VectorElement T>
void VectorPart<T>::mark_stale(uint64_t slot) {
  if (dirty_ && !stale_listed_) return;
  dirty_ = true;
  // Slots past the signatures' count are computed by the refresh anyway.
  if (slot >= signatures_.size()) return;
  // A long list costs more than recomputing everything would save.
  if (stale_slots_.size() >= std::max<size_t>(1024, signatures_.size() / 8)) {
    set_signatures_dirty(true);
    return;
  }
  stale_slots_.push_back(slot);
}

template <VectorElement T>
void VectorPart<T>::rebuild_signatures(uint64_t n) {
  signatures_.clear();
  signatures_.resize(static_cast<size_t>(n));
  fill_signatures(pool_, signatures_, 0, n);
}

template <VectorElement T>
void VectorPart<T>::refresh_signatures() {
  const uint64_t n = pool_.slot_count();
  const uint64_t have = signatures_.size();
  if ((dirty_ && !stale_listed_) || have > n) {
    rebuild_signatures(n);
    set_signatures_dirty(false);
    return;
  }
  if (dirty_) {
    // Each listed slot below the count, recomputed from its vector as it is now (a
    // slot listed twice is simply computed twice).
    const std::vector<uint64_t>& stale = stale_slots_;
    const auto one = [&](size_t k) {
      const uint64_t s = stale[k];
      if (s >= have) return;
      const auto v = pool_.get(s);
      signatures_.set(static_cast<size_t>(s), v ? memtable::bq_signature_of<T>(*v) : BqSignature{});
    };
    if (stale.size() < 4096) {
      for (size_t k = 0; k < stale.size(); ++k) one(k);
    } else {
      tbb::parallel_for(tbb::blocked_range<size_t>(0, stale.size(), 1024),
                        [&](const tbb::blocked_range<size_t>& r) {
                          for (size_t k = r.begin(); k < r.end(); ++k) one(k);
                        });
    }
  }
  // Slots added since: only theirs are computed (a full rebuild would read every
  // vector, paging in the whole vector file).
  if (have < n) extend_signatures(n);
  set_signatures_dirty(false);
}

template <VectorElement T>
std::optional<uint64_t> VectorPart<T>::signature_disagreement(
    uint64_t max_checks, const std::function<bool(uint64_t)>& check) const {
  if (dirty_ && !stale_listed_) return std::nullopt;
  const uint64_t n = std::min<uint64_t>(signatures_.size(), pool_.slot_count());
  if (n == 0 || max_checks == 0) return std::nullopt;
  std::vector<uint64_t> stale(stale_slots_.begin(), stale_slots_.end());
  std::sort(stale.begin(), stale.end());
  const uint64_t step = std::max<uint64_t>(1, n / max_checks);
  for (uint64_t s = 0; s < n; s += step) {
    if (std::binary_search(stale.begin(), stale.end(), s) || !check(s)) continue;
    const auto v = pool_.get(s);
    if (!v) continue;
    if (signatures_.padded(static_cast<size_t>(s)) != memtable::bq_signature_of<T>(*v)) return s;
  }
  return std::nullopt;
}

template <VectorElement T>
void VectorPart<T>::extend_signatures(uint64_t n) {
  RZ_CHECK(n >= signatures_.size(), "signatures can only be extended");
  const uint64_t from = signatures_.size();
  // Room for an eighth more: the next few saves after inserts then extend in place
  // instead of copying the whole block to a new one (the copy is the save's peak
  // memory). Untouched room costs address space only.
  if (n > signatures_.capacity()) signatures_.reserve(static_cast<size_t>(n + n / 8));
  signatures_.resize(static_cast<size_t>(n));
  fill_signatures(pool_, signatures_, from, n);
}

#define RZ_MEMTABLE_ZEVUZA(T)                                                       \
  template class VectorPart<T>;                                                     \
  template void MemTable<T>::zevuza_sync_changes(std::span<const VectorChange<T>>); \
  template void MemTable<T>::build_zevuza_impl();
RZ_FOR_EACH_ELEMENT(RZ_MEMTABLE_ZEVUZA)
#undef RZ_MEMTABLE_ZEVUZA

}  // namespace ruzorira
