// The one applier: log records onto the node table, for single writes, commits and
// replay alike.

#include "engine/apply.h"

#include <limits>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/heap.h"
#include "base/log.h"
#include "document/payload.h"

namespace ruzorira {
namespace {

// Text that does not parse becomes null.
Json parse_or_null(const std::string& text) {
  auto v = parse_json(text);
  return v.ok() ? std::move(v).value() : Json();
}

template <VectorElement T>
class Applier {
 public:
  Applier(MemTable<T>& store, std::span<Json> values, std::vector<VectorChange<T>>* changes,
          std::span<const std::span<const T>> vectors)
      : store_(store), values_(values), changes_(changes), vectors_(vectors) {}

  void apply(WalEntry<T>& entry, size_t i) {
    std::visit([&](auto& rec) { apply(rec, i); }, entry);
  }

  // Applies records[i], or the run of unlinks from one source it starts
  // (unlink_run_end) in one pass over the source's edges: one at a time would scan a
  // hub's list once for every target, quadratic in its degree. Returns the index of the
  // next record to apply.
  size_t apply_at(std::span<WalEntry<T>> records, size_t i) {
    const size_t end = unlink_run_end<T>(records, i);
    if (end - i < 2) {
      apply(records[i], i);
      return i + 1;
    }
    const uint64_t src = std::get<wal::Unlink>(records[i]).src;
    if (present(src)) {
      targets_.clear();
      for (size_t k = i; k < end; ++k) targets_.push_back(std::get<wal::Unlink>(records[k]).dst);
      (void)store_.unlink_targets(src, targets_);
    }
    return end;
  }

  // Without a list of changes nothing reads a record's vector once it is applied (it
  // is logged already): the vectors are then dropped as they are applied, and the heap
  // handed back every so many bytes, so the store's copies replace the list's instead of
  // adding to them. Only worth it when the records' vectors lie together in the heap, as
  // the batch inserts allocate them.
  void drop_applied_vectors() { drop_ = true; }

 private:
  using Kind = typename VectorChange<T>::Kind;

  bool live() const { return !values_.empty(); }
  // A live list was checked against the store before it was logged.
  bool present(uint64_t id) const { return live() || store_.contains(id); }
  void note(Kind kind, uint64_t id, std::span<const T> v = {}) {
    if (changes_) changes_->push_back(VectorChange<T>{kind, id, v});
  }

  // v: the applied insert's vector; text_bytes: its payload text's length, which
  // stands for the payload value freed with it (a parsed value takes several times its
  // text; with the vectors held apart it is most of what the list frees).
  void drop(std::vector<T>& v, size_t text_bytes) {
    if (!drop_) return;
    dropped_ += v.capacity() * sizeof(T) + kValueBytesPerTextByte * text_bytes;
    std::vector<T>().swap(v);
    if (dropped_ >= kReleaseEvery) {
      release_free_heap();
      dropped_ = 0;
    }
  }

  void apply(wal::Insert<T>& rec, size_t i) {
    const std::span<const T> v =
        !vectors_.empty() && !vectors_[i].empty() ? vectors_[i] : std::span<const T>(rec.vector);
    note(Kind::Inserted, rec.id, v);
    if (live()) {
      const size_t text_bytes = rec.payload.size();
      (void)store_.insert_logged(rec.id, v, std::move(values_[i]), std::move(rec.payload));
      drop(rec.vector, text_bytes);
    } else if (store_.contains(rec.id)) {
      RZ_LOG_DEBUG(transaction::kLogTarget,
                   "WAL 回放跳过已存在的节点 (WAL replay skipped existing node) {}", rec.id);
    } else if (rec.id != 0 && v.size() == store_.dim()) {
      (void)store_.insert_replayed(rec.id, v, parse_or_null(rec.payload));
    }
    if (rec.id != std::numeric_limits<uint64_t>::max() && rec.id + 1 > store_.next_id()) {
      store_.set_next_id(rec.id + 1);
    }
  }
  void apply(wal::Link& rec, size_t) {
    if (present(rec.src) && present(rec.dst)) {
      (void)store_.link(rec.src, rec.dst, rec.label, rec.weight);
    }
  }
  void apply(wal::Delete& rec, size_t) {
    note(Kind::Deleted, rec.id);
    if (present(rec.id)) (void)store_.remove(rec.id);
  }
  void apply(wal::Unlink& rec, size_t) {
    if (present(rec.src)) (void)store_.unlink(rec.src, rec.dst);
  }
  void apply(wal::UnlinkLabel& rec, size_t) {
    if (present(rec.src)) (void)store_.unlink_label(rec.src, rec.dst, rec.label);
  }
  void apply(wal::UpdatePayload& rec, size_t i) {
    if (!present(rec.id)) return;
    if (live()) {
      (void)store_.update_payload_logged(rec.id, std::move(values_[i]), std::move(rec.payload));
    } else {
      (void)store_.update_payload(rec.id, parse_or_null(rec.payload));
    }
  }
  void apply(wal::UpdateVector<T>& rec, size_t) {
    note(Kind::Updated, rec.id, rec.vector);
    if (present(rec.id)) (void)store_.update_vector(rec.id, rec.vector);
  }
  // The reader has already resolved the batches.
  void apply(wal::TxBegin&, size_t) {}
  void apply(wal::TxCommit&, size_t) {}

  static constexpr uint64_t kReleaseEvery = uint64_t{8} << 20;
  static constexpr uint64_t kValueBytesPerTextByte = 8;

  MemTable<T>& store_;
  std::span<Json> values_;
  std::vector<VectorChange<T>>* changes_;
  std::span<const std::span<const T>> vectors_;
  bool drop_ = false;
  uint64_t dropped_ = 0;
  std::vector<uint64_t> targets_;
};

}  // namespace

template <VectorElement T>
void apply_records(MemTable<T>& store, std::span<WalEntry<T>> records, std::span<Json> values,
                   IndexUpkeep upkeep, std::span<const std::span<const T>> vectors) {
  RZ_CHECK(values.empty() || values.size() == records.size(),
           "payload values must match the records");
  RZ_CHECK(vectors.empty() || vectors.size() == records.size(),
           "vectors apart must match the records");
  if (upkeep == IndexUpkeep::PerChange) {
    Applier<T> applier(store, values, nullptr, vectors);
    for (size_t i = 0; i < records.size();) i = applier.apply_at(records, i);
    return;
  }
  // Without an index at the start the changes update nothing (none is built while the
  // upkeep is suspended), so a live list need not keep its vectors for them.
  const bool track = store.zevuza() != nullptr || values.empty();
  std::vector<VectorChange<T>> changes;
  Applier<T> applier(store, values, track ? &changes : nullptr, vectors);
  if (!track) applier.drop_applied_vectors();
  store.set_zevuza_suspended(true);
  for (size_t i = 0; i < records.size();) i = applier.apply_at(records, i);
  store.set_zevuza_suspended(false);
  store.zevuza_sync_changes(changes);
}

#define RZ_APPLY(T)                                                                     \
  template void apply_records<T>(MemTable<T>&, std::span<WalEntry<T>>, std::span<Json>, \
                                 IndexUpkeep, std::span<const std::span<const T>>);
RZ_FOR_EACH_ELEMENT(RZ_APPLY)
#undef RZ_APPLY

}  // namespace ruzorira
