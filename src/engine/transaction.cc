// commit_ops: dry run, capacity, one logged batch, applied with the index upkeep after
// the list.

#include "engine/transaction.h"

#include <chrono>
#include <cmath>
#include <limits>

#include <absl/container/flat_hash_set.h>

#include "base/heap.h"
#include "base/saturating.h"
#include "engine/apply.h"
#include "engine/database.h"

namespace ruzorira {
namespace {

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
// Lists carrying at least this many bytes of vectors hand the freed heap back.
constexpr uint64_t kReleaseHeapAfterBytes = uint64_t{16} << 20;
// Lists of at least this many operations hand the heap back once their operations are
// taken apart (some 100 bytes each).
constexpr size_t kReleaseHeapAfterOps = size_t{1} << 16;
constexpr const char* kTxNanVector = "向量包含 NaN 或 Infinity (Vector contains NaN or Infinity)";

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

template <class T>
TxOp<T>::TxOp(const TxOp&) = default;
template <class T>
TxOp<T>::TxOp(TxOp&&) noexcept = default;
template <class T>
TxOp<T>& TxOp<T>::operator=(const TxOp&) = default;
template <class T>
TxOp<T>& TxOp<T>::operator=(TxOp&&) noexcept = default;
template <class T>
TxOp<T>::~TxOp() = default;

#define RZ_INSTANCE(T) template struct TxOp<T>;
RZ_FOR_EACH_ELEMENT(RZ_INSTANCE)
#undef RZ_INSTANCE

uint64_t wall_clock_tx_id() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return ns > 0 ? static_cast<uint64_t>(ns) : 0;
}

template <VectorElement T>
Result<std::vector<uint64_t>> Database<T>::commit_ops(std::vector<TxOp<T>> ops) {
  uint64_t vector_bytes = 0;
  for (const TxOp<T>& op : ops) {
    std::visit(
        [&](const auto& rec) {
          using R = std::decay_t<decltype(rec)>;
          if constexpr (std::is_same_v<R, wal::Insert<T>> ||
                        std::is_same_v<R, wal::UpdateVector<T>>) {
            vector_bytes = sat_add(vector_bytes, rec.vector.size() * sizeof(T));
          }
        },
        op.record);
    // Such a list frees its payload values and records instead of vector copies.
    vector_bytes = sat_add(vector_bytes, op.vector_apart.size() * sizeof(T));
  }
  Result<std::vector<uint64_t>> r = commit_ops_locked(std::move(ops));
  // The list's vector copies are freed by now, but the heap keeps freed memory below its
  // top for reuse: a large list's worth goes back to the system, outside the store's lock.
  if (vector_bytes >= kReleaseHeapAfterBytes) release_free_heap();
  return r;
}

template <VectorElement T>
Result<std::vector<uint64_t>> Database<T>::commit_ops_locked(std::vector<TxOp<T>> ops) {
  RZ_ASSIGN_OR_RETURN(OperationGuard guard, enter_operation());
  if (ops.empty()) return std::vector<uint64_t>{};
  auto store = write_or_recover(*memtable_);
  const uint64_t dim = store->dim();

  // Dry run; inserts get their ids. The simulated counter saturates like the store's.
  Simulation sim(*store);
  uint64_t next_id = store->next_id();
  uint64_t inserts = 0;
  for (TxOp<T>& op : ops) {
    Result<void> ok = std::visit(
        [&](auto& rec) -> Result<void> {
          using R = std::decay_t<decltype(rec)>;
          if constexpr (std::is_same_v<R, wal::Insert<T>>) {
            const std::span<const T> vector =
                op.vector_apart.empty() ? std::span<const T>(rec.vector) : op.vector_apart;
            if (op.takes_next_id) {
              RZ_TRY(check_vector<T>(vector, dim));
              // Only a counter stuck at the top id can name a node that exists.
              if (sim.insert_conflicts(next_id)) return OrvaneError::node_already_exists(next_id);
              rec.id = next_id;
              next_id = next_id == kU64Max ? kU64Max : next_id + 1;
            } else {
              if (rec.id == 0) return OrvaneError::invalid_input("节点 ID 0 为内部保留值");
              if (sim.insert_conflicts(rec.id)) return OrvaneError::node_already_exists(rec.id);
              RZ_TRY(check_vector<T>(vector, dim));
              if (rec.id >= next_id) next_id = rec.id == kU64Max ? kU64Max : rec.id + 1;
            }
            sim.note_insert(rec.id);
            ++inserts;
          } else if constexpr (std::is_same_v<R, wal::Link>) {
            if (sim.absent(rec.src)) return OrvaneError::node_not_found(rec.src);
            if (sim.absent(rec.dst)) return OrvaneError::node_not_found(rec.dst);
            if (!std::isfinite(rec.weight)) {
              return OrvaneError::invalid_input(
                  "边权重必须是有限浮点数 (Edge weight must be finite)");
            }
            if (rec.label.size() > kMaxEdgeLabelBytes) {
              return OrvaneError::invalid_input(
                  "边标签超过 65535 字节，无法存储 (Edge label longer than 65535 bytes cannot be "
                  "stored)");
            }
          } else if constexpr (std::is_same_v<R, wal::Delete>) {
            if (sim.absent(rec.id)) return OrvaneError::node_not_found(rec.id);
            sim.note_delete(rec.id);
          } else if constexpr (std::is_same_v<R, wal::Unlink> ||
                               std::is_same_v<R, wal::UnlinkLabel>) {
            if (sim.absent(rec.src)) return OrvaneError::node_not_found(rec.src);
          } else if constexpr (std::is_same_v<R, wal::UpdatePayload>) {
            if (sim.absent(rec.id)) return OrvaneError::node_not_found(rec.id);
          } else if constexpr (std::is_same_v<R, wal::UpdateVector<T>>) {
            if (sim.absent(rec.id)) return OrvaneError::node_not_found(rec.id);
            RZ_TRY(check_vector<T>(rec.vector, dim));
          }
          // A TxOp never holds the batch markers.
          return {};
        },
        op.record);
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

  // The records, each payload serialised once; the values are kept for the store.
  std::vector<WalEntry<T>> records;
  records.reserve(ops.size());
  std::vector<Json> values(ops.size());
  std::vector<uint64_t> result;
  result.reserve(inserts);
  // The vectors inserts hold apart, by record (none when no insert does).
  std::vector<std::span<const T>> apart;
  for (size_t i = 0; i < ops.size(); ++i) {
    if (!ops[i].vector_apart.empty()) {
      apart.resize(ops.size());
      apart[i] = ops[i].vector_apart;
    }
    std::string* text = nullptr;
    if (auto* ins = std::get_if<wal::Insert<T>>(&ops[i].record)) {
      text = &ins->payload;
    } else if (auto* up = std::get_if<wal::UpdatePayload>(&ops[i].record)) {
      text = &up->payload;
    }
    if (text) {
      RZ_ASSIGN_OR_RETURN(*text, payload_text_checked(ops[i].payload));
      values[i] = std::move(ops[i].payload);
    }
    if (auto* ins = std::get_if<wal::Insert<T>>(&ops[i].record)) result.push_back(ins->id);
    records.push_back(std::move(ops[i].record));
  }
  // Only moved-from shells are left: freed, and a large list's heap handed back, before
  // the store grows.
  std::vector<TxOp<T>>().swap(ops);
  if (records.size() >= kReleaseHeapAfterOps) release_free_heap();

  {
    auto log = lock_or_recover(*wal_);
    RZ_TRY(log->append_batch<T>(wall_clock_tx_id(), records, apart));
  }
  apply_records<T>(*store, records, values, IndexUpkeep::AfterList, apart);
  return result;
}

#define RZ_DATABASE_TX(T)                                                               \
  template Result<std::vector<uint64_t>> Database<T>::commit_ops(std::vector<TxOp<T>>); \
  template Result<std::vector<uint64_t>> Database<T>::commit_ops_locked(std::vector<TxOp<T>>);
RZ_FOR_EACH_ELEMENT(RZ_DATABASE_TX)
#undef RZ_DATABASE_TX

}  // namespace ruzorira
