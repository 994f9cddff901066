// Capacity, settings and migration.

#include <algorithm>
#include <chrono>
#include <iterator>
#include <limits>
#include <span>

#include "base/log.h"
#include "base/saturating.h"
#include "durability/data_format.h"
#include "durability/wal_format.h"
#include "engine/database.h"

namespace ruzorira {

template <VectorElement T>
uint64_t Database<T>::estimated_memory() const {
  auto store = read_or_recover(*memtable_);
  return store->estimated_memory_bytes();
}

template <VectorElement T>
Result<void> Database<T>::reserve_nodes(uint64_t additional) {
  RZ_TRY(check_hook_write_depth());
  if (additional == 0) return OrvaneError::invalid_input("reserve_nodes 的 additional 必须大于 0");
  auto store = write_or_recover(*memtable_);
  RZ_ASSIGN_OR_RETURN(uint64_t bytes, store->estimate_reserve_bytes(additional));
  const uint64_t current = store->estimated_memory_bytes();
  const uint64_t limit = memory_limit_.load();
  if (limit != 0 && sat_add(bytes, current) > limit) {
    return OrvaneError::capacity_rejected(additional, bytes, current, limit);
  }
  return store->try_reserve_for_insert(additional);
}

template <VectorElement T>
void Database<T>::set_sync_mode(SyncMode mode) {
  lock_or_recover(*wal_)->set_sync_mode(mode);
}

template <VectorElement T>
SyncMode Database<T>::sync_mode() const {
  return lock_or_recover(*wal_)->sync_mode();
}

template <VectorElement T>
void Database<T>::set_auto_build_zevuza(bool enabled) {
  write_or_recover(*memtable_)->set_zevuza_auto(enabled);
}

namespace {

// The files a store at `p` may write are named by `p` and one of these endings, each
// also with the temporary's ending (a whole-file replacement's). The lock file comes
// last: a failed migrate keeps it, as a closed store does.
namespace df = data_format;
constexpr const char* kStoreFileEndings[] = {"",
                                             df::kVecSuffix,
                                             wal_format::kSuffix,
                                             df::kMarkerSuffix,
                                             df::kDtypeSuffix,
                                             df::kZevuzaSuffix,
                                             df::kZevuzaMetaSuffix,
                                             df::kTextSuffix,
                                             df::kTextMetaSuffix,
                                             kLockSuffix};

// Whether a store at `a` and one at `b` would write a file of the same name: a target
// named after one of the source's files ("data" beside a source "data.vec") wrote its
// own files over the source's, and the source's next save wrote over the target.
bool stores_share_files(const std::string& a, const std::string& b) {
  if (a == b) return false;  // the same store: its lock refuses the second open
  for (const char* x : kStoreFileEndings) {
    for (const char* y : kStoreFileEndings) {
      for (const char* tx : {"", df::kTmpSuffix}) {
        for (const char* ty : {"", df::kTmpSuffix}) {
          if (a + x + tx == b + y + ty) return true;
        }
      }
    }
  }
  return false;
}

}  // namespace

template <VectorElement T>
Result<std::vector<uint64_t>> Database<T>::migrate_to(const std::string& new_path,
                                                      uint64_t new_dim) {
  // Inside a hook the target's writes are refused like any other write.
  RZ_TRY(check_hook_write_depth());
  auto source = read_or_recover(*memtable_);
  std::vector<uint64_t> ids = source->all_node_ids();
  std::sort(ids.begin(), ids.end());

  // Checked before the open, which writes the target's log and lock files. A path the
  // open cannot resolve is left to the open's own error.
  if (auto target_path = resolve_path(new_path, *fs_);
      target_path.ok() && stores_share_files(path_, *target_path)) {
    return OrvaneError::invalid_input(
        "迁移目标与源数据库的文件重名 (Migration target would share files with the source "
        "database): " +
        *target_path);
  }
  OpenConfig config;
  config.dim = new_dim;
  config.sync_mode = SyncMode::Normal;
  // A store made by this call is removed again when the copy fails, so the path holds
  // no store where there was none (a retry then finds nothing in its way). Judged once
  // the open holds the target's lock: no saved main file and no node, not even in a
  // log the open replayed, so no other opener's data can be taken for ours.
  auto absent = [&](const std::string& file) {
    auto there = fs_->exists(file);
    return there.ok() && !*there;
  };
  const bool was_absent = absent(new_path) && absent(new_path + wal_format::kSuffix);
  RZ_ASSIGN_OR_RETURN(std::unique_ptr<Database> target,
                      Database::open_with_config(new_path, config, *fs_));
  const bool fresh = was_absent && absent(target->path()) && target->node_count() == 0;
  Result<void> copied = fill_migration_target(*source, ids, new_dim, *target);
  if (!copied.ok()) {
    if (fresh) remove_store_files(*target);
    return OrvaneError(std::move(copied).error());
  }
  RZ_LOG_INFO(database::kLogTarget,
              "维度迁移完成: {} → {}，共迁移 {} 个节点 (Dimension migration done: {} → {}, {} "
              "nodes migrated)",
              dim_, new_dim, ids.size(), dim_, new_dim, ids.size());
  return ids;
}

template <VectorElement T>
Result<void> Database<T>::fill_migration_target(const MemTable<T>& source,
                                                const std::vector<uint64_t>& ids, uint64_t new_dim,
                                                Database& target) {
  // Every node and edge goes into the target as one logged batch, so a failure
  // leaves the target as it was.
  TxBuilder<T> batch;
  const std::vector<T> zero(new_dim, T{});
  for (const uint64_t id : ids) {
    const Json* p = source.get_payload(id);
    batch.insert_with_id(id, zero, p ? *p : Json());
  }
  for (const uint64_t id : ids) {
    for (const Edge& e : source.get_edges(id)) {
      if (source.contains(e.target_id)) batch.push(tx::Link{id, e.target_id, e.label, e.weight});
    }
  }
  RZ_TRY(target.commit_ops(batch.take()));
  RZ_ASSIGN_OR_RETURN(OperationGuard guard, target.enter_operation());
  return target.flush_inner();
}

template <VectorElement T>
void Database<T>::remove_store_files(Database& target) {
  // Removed while the target still holds its lock: no other opener can have written
  // there meanwhile. The lock file stays, as a closed store's does; a removal that
  // fails leaves a file another open reads as before.
  const std::string& p = target.path();
  for (const char* suffix : std::span(kStoreFileEndings).first(std::size(kStoreFileEndings) - 1)) {
    (void)target.fs().remove(p + suffix);
    (void)target.fs().remove(p + suffix + df::kTmpSuffix);
  }
}

#define RZ_DATABASE_SETTINGS(T)                                                                 \
  template uint64_t Database<T>::estimated_memory() const;                                      \
  template Result<void> Database<T>::reserve_nodes(uint64_t);                                   \
  template void Database<T>::set_sync_mode(SyncMode);                                           \
  template SyncMode Database<T>::sync_mode() const;                                             \
  template void Database<T>::set_auto_build_zevuza(bool);                                       \
  template Result<std::vector<uint64_t>> Database<T>::migrate_to(const std::string&, uint64_t); \
  template Result<void> Database<T>::fill_migration_target(                                     \
      const MemTable<T>&, const std::vector<uint64_t>&, uint64_t, Database<T>&);                \
  template void Database<T>::remove_store_files(Database<T>&);
RZ_FOR_EACH_ELEMENT(RZ_DATABASE_SETTINGS)
#undef RZ_DATABASE_SETTINGS

}  // namespace ruzorira
