/*
 * Applies one log record at a time to a store: replay_entry picks a branch by the record's type,
 * and inserts go through replay_insert, which also moves the id counter. Records must arrive in
 * log order, since a link seen before either endpoint's insert is dropped. Results of the store
 * calls are discarded, so a refused change does not stop the replay.
 */
#include "engine/replay.h"

#include <limits>
#include <type_traits>

#include "base/json.h"
#include "base/log.h"

namespace ruzorira::transaction {
namespace {

// Text that does not parse becomes null.
Json parse_or_null(const std::string& text) {
  auto v = parse_json(text);
  return v.ok() ? std::move(v).value() : Json();
}

template <VectorElement T>
void replay_insert(MemTable<T>& store, wal::Insert<T>& rec) {
  // The stored node wins: the record's vector and payload are ignored.
  if (store.contains(rec.id)) {
    RZ_LOG_DEBUG(kLogTarget, "WAL 回放跳过已存在的节点 (WAL replay skipped existing node) {}",
                 rec.id);
  } else if (rec.id != 0 && rec.vector.size() == store.dim()) {
    (void)store.insert_replayed(rec.id, rec.vector, parse_or_null(rec.payload));
  }
  // Every insert record advances the counter, applied or not (saturating at the top).
  if (rec.id != std::numeric_limits<uint64_t>::max() && rec.id + 1 > store.next_id()) {
    // With next_id at 5, id 9 moves it to 10 and id 3 leaves it. The top id is excluded above
    // because adding 1 would wrap to 0.
    store.set_next_id(rec.id + 1);
  }
}

}  // namespace

template <VectorElement T>
void replay_entry(MemTable<T>& store, WalEntry<T> entry) {
  std::visit(
      [&](auto& rec) {
        using R = std::decay_t<decltype(rec)>;
        if constexpr (std::is_same_v<R, wal::Insert<T>>) {
          replay_insert(store, rec);
        } else if constexpr (std::is_same_v<R, wal::Link>) {
          // Both ends must exist at this point in the log, otherwise the edge is dropped.
          if (store.contains(rec.src) && store.contains(rec.dst)) {
            (void)store.link(rec.src, rec.dst, rec.label, rec.weight);
          }
        } else if constexpr (std::is_same_v<R, wal::Delete>) {
          if (store.contains(rec.id)) (void)store.remove(rec.id);
        } else if constexpr (std::is_same_v<R, wal::Unlink>) {
          // Only the source is checked, so the target may already be gone.
          if (store.contains(rec.src)) (void)store.unlink(rec.src, rec.dst);
        } else if constexpr (std::is_same_v<R, wal::UpdatePayload>) {
          // Unparsable text still updates the node, with null as its payload.
          if (store.contains(rec.id))
            (void)store.update_payload(rec.id, parse_or_null(rec.payload));
        } else if constexpr (std::is_same_v<R, wal::UpdateVector<T>>) {
          if (store.contains(rec.id)) (void)store.update_vector(rec.id, rec.vector);
        } else if constexpr (std::is_same_v<R, wal::UnlinkLabel>) {
          if (store.contains(rec.src)) (void)store.unlink_label(rec.src, rec.dst, rec.label);
        }
        // TxBegin / TxCommit: the reader has already resolved the batches.
      },
      entry);
}

template void replay_entry<float>(MemTable<float>&, WalEntry<float>);
template void replay_entry<f16>(MemTable<f16>&, WalEntry<f16>);
template void replay_entry<uint64_t>(MemTable<uint64_t>&, WalEntry<uint64_t>);

}  // namespace ruzorira::transaction
