// commit_ops: dry run, capacity, one logged batch, apply with index upkeep suspended.

#include "engine/transaction.h"

#include <chrono>
#include <cmath>
#include <limits>

#include <absl/container/flat_hash_set.h>

#include "document/payload.h"
#include "engine/database.h"

namespace ruzorira {
namespace {

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
constexpr const char* kTxNanVector = "向量包含 NaN 或 Infinity (Vector contains NaN or Infinity)";

uint64_t sat_add(uint64_t a, uint64_t b) { return a > kU64Max - b ? kU64Max : a + b; }

template <VectorElement T>
Result<void> check_vector(std::span<const T> v, uint64_t dim) {
  if (v.size() != dim) return OrvaneError::dimension_mismatch(dim, v.size());
  if constexpr (!std::is_same_v<T, uint64_t>) {
    for (const T x : v) {
      if (!std::isfinite(VectorType<T>::to_f32(x)))
        return OrvaneError::invalid_vector(kTxNanVector);
    }
  }
  return {};
}

// The dry run's view of ids: the store as it stood when the commit started, plus the
// list's own inserts and deletes. An id deleted earlier in the list stays absent for
// every later operation, also after it was inserted again.
class Simulation {
 public:
  explicit Simulation(const MemTableBase& store) : store_(store) {}
  bool absent(uint64_t id) const {
    return deleted_.contains(id) || !(inserted_.contains(id) || store_.contains(id));
  }
  // Whether an insert of this id is refused as a repeat.
  bool insert_conflicts(uint64_t id) const {
    // A deleted id may be inserted again, once: a second insert would be dropped at
    // apply time while still being reported.
    if (deleted_.contains(id)) return reinserted_.contains(id);
    return inserted_.contains(id) || store_.contains(id);
  }
  void note_insert(uint64_t id) {
    if (deleted_.contains(id)) reinserted_.insert(id);
    inserted_.insert(id);
  }
  void note_delete(uint64_t id) { deleted_.insert(id); }

 private:
  const MemTableBase& store_;
  absl::flat_hash_set<uint64_t> inserted_, deleted_, reinserted_;
};

}  // namespace

uint64_t wall_clock_tx_id() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return ns > 0 ? static_cast<uint64_t>(ns) : 0;
}

template <VectorElement T>
Result<std::vector<uint64_t>> Database<T>::commit_ops(std::vector<TxOp<T>> ops) {
  RZ_ASSIGN_OR_RETURN(OperationGuard guard, enter_operation());
  if (ops.empty()) return std::vector<uint64_t>{};
  auto store = write_or_recover(*memtable_);
  const uint64_t dim = store->dim();

  // Dry run. The simulated counter saturates like the store's.
  Simulation sim(*store);
  uint64_t next_id = store->next_id();
  std::vector<uint64_t> assigned(ops.size(), 0);
  uint64_t inserts = 0;
  for (size_t i = 0; i < ops.size(); ++i) {
    Result<void> ok = std::visit(
        [&](auto& op) -> Result<void> {
          using O = std::decay_t<decltype(op)>;
          if constexpr (std::is_same_v<O, tx::Insert<T>>) {
            RZ_TRY(check_vector<T>(op.vector, dim));
            // Only a counter stuck at the top id can name a node that exists.
            if (sim.insert_conflicts(next_id)) return OrvaneError::node_already_exists(next_id);
            assigned[i] = next_id;
            sim.note_insert(next_id);
            next_id = next_id == kU64Max ? kU64Max : next_id + 1;
            ++inserts;
          } else if constexpr (std::is_same_v<O, tx::InsertWithId<T>>) {
            if (op.id == 0) return OrvaneError::invalid_input("节点 ID 0 为内部保留值");
            if (sim.insert_conflicts(op.id)) return OrvaneError::node_already_exists(op.id);
            RZ_TRY(check_vector<T>(op.vector, dim));
            assigned[i] = op.id;
            sim.note_insert(op.id);
            if (op.id >= next_id) next_id = op.id == kU64Max ? kU64Max : op.id + 1;
            ++inserts;
          } else if constexpr (std::is_same_v<O, tx::Link>) {
            if (sim.absent(op.src)) return OrvaneError::node_not_found(op.src);
            if (sim.absent(op.dst)) return OrvaneError::node_not_found(op.dst);
            if (!std::isfinite(op.weight)) {
              return OrvaneError::invalid_input(
                  "边权重必须是有限浮点数 (Edge weight must be finite)");
            }
            if (op.label.size() > kMaxEdgeLabelBytes) {
              return OrvaneError::invalid_input(
                  "边标签超过 65535 字节，无法存储 (Edge label longer than 65535 bytes cannot be "
                  "stored)");
            }
          } else if constexpr (std::is_same_v<O, tx::Delete>) {
            if (sim.absent(op.id)) return OrvaneError::node_not_found(op.id);
            sim.note_delete(op.id);
          } else if constexpr (std::is_same_v<O, tx::Unlink> ||
                               std::is_same_v<O, tx::UnlinkLabel>) {
            if (sim.absent(op.src)) return OrvaneError::node_not_found(op.src);
          } else if constexpr (std::is_same_v<O, tx::UpdatePayload>) {
            if (sim.absent(op.id)) return OrvaneError::node_not_found(op.id);
          } else if constexpr (std::is_same_v<O, tx::UpdateVector<T>>) {
            if (sim.absent(op.id)) return OrvaneError::node_not_found(op.id);
            RZ_TRY(check_vector<T>(op.vector, dim));
          }
          return {};
        },
        ops[i]);
    RZ_TRY(ok);
  }

  // Capacity for the inserted nodes, within the memory limit.
  RZ_ASSIGN_OR_RETURN(uint64_t bytes, store->estimate_reserve_bytes(inserts));
  const uint64_t current = store->estimated_memory_bytes();
  const uint64_t limit = memory_limit_.load();
  if (limit != 0 && limit < sat_add(bytes, current)) {
    return OrvaneError::capacity_rejected(inserts, bytes, current, limit);
  }
  RZ_TRY(store->try_reserve_for_insert(inserts));

  // Log entries, each payload serialised once.
  std::vector<WalEntry<T>> entries;
  entries.reserve(ops.size());
  std::vector<uint64_t> result;
  result.reserve(inserts);
  // The values whose text is logged, kept for the store (index i of `entries`).
  std::vector<Json> values(ops.size());
  for (size_t i = 0; i < ops.size(); ++i) {
    Result<void> ok = std::visit(
        [&](auto& op) -> Result<void> {
          using O = std::decay_t<decltype(op)>;
          if constexpr (std::is_same_v<O, tx::Insert<T>> ||
                        std::is_same_v<O, tx::InsertWithId<T>>) {
            RZ_ASSIGN_OR_RETURN(std::string text, payload_text_checked(op.payload));
            values[i] = std::move(op.payload);
            entries.push_back(wal::Insert<T>{assigned[i], std::move(op.vector), std::move(text)});
            result.push_back(assigned[i]);
          } else if constexpr (std::is_same_v<O, tx::Link>) {
            entries.push_back(wal::Link{op.src, op.dst, std::move(op.label), op.weight});
          } else if constexpr (std::is_same_v<O, tx::Delete>) {
            entries.push_back(wal::Delete{op.id});
          } else if constexpr (std::is_same_v<O, tx::Unlink>) {
            entries.push_back(wal::Unlink{op.src, op.dst});
          } else if constexpr (std::is_same_v<O, tx::UnlinkLabel>) {
            entries.push_back(wal::UnlinkLabel{op.src, op.dst, std::move(op.label)});
          } else if constexpr (std::is_same_v<O, tx::UpdatePayload>) {
            RZ_ASSIGN_OR_RETURN(std::string text, payload_text_checked(op.payload));
            values[i] = std::move(op.payload);
            entries.push_back(wal::UpdatePayload{op.id, std::move(text)});
          } else if constexpr (std::is_same_v<O, tx::UpdateVector<T>>) {
            entries.push_back(wal::UpdateVector<T>{op.id, std::move(op.vector)});
          }
          return {};
        },
        ops[i]);
    RZ_TRY(ok);
  }

  {
    auto log = lock_or_recover(*wal_);
    RZ_TRY(log->append_batch(wall_clock_tx_id(), entries));
  }
  // Apply. The stored payloads are the values the logged texts were written from
  // (the same documents), so nothing is parsed back.
  store->set_zevuza_suspended(true);
  for (size_t i = 0; i < entries.size(); ++i) {
    if (auto* ins = std::get_if<wal::Insert<T>>(&entries[i])) {
      std::string text = std::move(ins->payload);
      (void)store->insert_with_entry(
          ins->id, ins->vector,
          PayloadEntry::from_value_and_text(std::move(values[i]), std::move(text)));
    } else if (auto* up = std::get_if<wal::UpdatePayload>(&entries[i])) {
      std::string text = std::move(up->payload);
      (void)store->update_payload_entry(
          up->id, PayloadEntry::from_value_and_text(std::move(values[i]), std::move(text)));
    } else {
      apply_one(*store, entries[i]);
    }
  }
  store->set_zevuza_suspended(false);
  store->zevuza_sync_tx_entries(entries);
  return result;
}

template <VectorElement T>
void Database<T>::apply_one(MemTable<T>& store, const WalEntry<T>& e) {
  std::visit(
      [&](const auto& rec) {
        using R = std::decay_t<decltype(rec)>;
        // Inserts and payload updates carry their values and are applied by the caller.
        if constexpr (std::is_same_v<R, wal::Link>) {
          (void)store.link(rec.src, rec.dst, rec.label, rec.weight);
        } else if constexpr (std::is_same_v<R, wal::Delete>) {
          (void)store.remove(rec.id);
        } else if constexpr (std::is_same_v<R, wal::Unlink>) {
          (void)store.unlink(rec.src, rec.dst);
        } else if constexpr (std::is_same_v<R, wal::UnlinkLabel>) {
          (void)store.unlink_label(rec.src, rec.dst, rec.label);
        } else if constexpr (std::is_same_v<R, wal::UpdateVector<T>>) {
          (void)store.update_vector(rec.id, rec.vector);
        }
      },
      e);
}

#define RZ_DATABASE_TX(T)                                                               \
  template Result<std::vector<uint64_t>> Database<T>::commit_ops(std::vector<TxOp<T>>); \
  template void Database<T>::apply_one(MemTable<T>&, const WalEntry<T>&);
RZ_DATABASE_TX(float)
RZ_DATABASE_TX(f16)
RZ_DATABASE_TX(uint64_t)
#undef RZ_DATABASE_TX

}  // namespace ruzorira
