// Flushing, closing, memory pressure and compaction.

#include <chrono>

#include "base/fs.h"
#include "base/log.h"
#include "base/process.h"
#include "durability/data_file.h"
#include "durability/save.h"
#include "engine/database.h"

namespace ruzorira {

template <VectorElement T>
Result<void> Database<T>::flush() {
  RZ_ASSIGN_OR_RETURN(OperationGuard guard, enter_operation());
  return flush_inner();
}

template <VectorElement T>
Result<void> Database<T>::flush_inner() {
  RZ_TRY(check_hook_write_depth());
  // The replaced files are freed after the log's clear too: its fsync need not wait.
  const ReleaseHold hold;
  auto store = write_or_recover(*memtable_);
  RZ_TRY(sync_log_for_save());
  RZ_TRY(save_locked(*store));
  // The log is cleared before the store's lock is released: a write logged in between
  // would be in neither the saved files nor the log.
  auto log = lock_or_recover(*wal_);
  return log->clear();
}

template <VectorElement T>
Result<void> Database<T>::save_locked(MemTable<T>& store) {
  auto saved = file_format::save(store, path_, rom_, *fs_, on_disk_);
  // A failed save may have replaced P or not: stamped anew only after a success.
  on_disk_.reset();
  RZ_TRY(std::move(saved));
  if (!rom_) on_disk_ = file_format::stamp_main_file(store, path_, *fs_);
  return {};
}

template <VectorElement T>
Result<void> Database<T>::sync_log_for_save() {
  // Called with the store's write lock held, so no append is under way: the log then
  // holds every change the save writes, and a crash inside the save (say between the
  // vector file and the main file) is repaired by replaying it.
  auto log = lock_or_recover(*wal_);
  return log->sync_for_save();
}

template <VectorElement T>
Result<void> Database<T>::close() {
  RZ_TRY(check_hook_write_depth());
  RZ_TRY(begin_close(*op_state_));
  compaction_.reset();
  wait_idle(*op_state_);
  // An enable_auto_compaction that was in flight may have started a thread meanwhile.
  compaction_.reset();
  // A child forked after the open lets go of its copy and leaves the files to the
  // process that opened them: a save from here would replace them with a stale copy.
  if (owner_ != this_process_id()) {
    lock_file_.release();  // the owner's descriptor keeps the lock
    finish_close(*op_state_, true);
    return {};
  }
  auto flushed = flush_inner();
  if (!flushed.ok()) {
    finish_close(*op_state_, false);
    return flushed;
  }
  lock_file_.release();
  finish_close(*op_state_, true);
  return {};
}

template <VectorElement T>
void Database<T>::check_memory_pressure() {
  const uint64_t limit = memory_limit_.load();
  if (limit == 0) return;
  uint64_t estimate = 0;
  {
    auto store = write_or_recover(*memtable_);
    estimate = store->estimated_memory_bytes();
  }
  if (estimate <= limit) return;
  RZ_LOG_INFO(database::kLogTarget,
              "内存压力: {}MB > 上限 {}MB，自动落盘中 (Memory pressure: {}MB > limit {}MB, "
              "auto-flushing)",
              estimate / 1048576, limit / 1048576, estimate / 1048576, limit / 1048576);
  Result<void> r = [&]() -> Result<void> {
    RZ_ASSIGN_OR_RETURN(OperationGuard guard, enter_operation());
    return flush_inner();
  }();
  if (!r.ok()) {
    RZ_LOG_ERROR(database::kLogTarget, "自动落盘失败 (Auto-flush failed): {}", r.error().message());
  }
}

template <VectorElement T>
Result<void> Database<T>::compact() {
  RZ_TRY(check_hook_write_depth());
  // An operation, so close waits for it: after close another process may own the files.
  RZ_ASSIGN_OR_RETURN(OperationGuard guard, enter_operation());
  {
    auto store = write_or_recover(*memtable_);
    RZ_LOG_INFO(database::kLogTarget, "手动压实开始 (Manual compaction started): {}", path_);
    file_format::refresh_signatures(*store);
  }
  {
    const ReleaseHold hold;
    auto store = write_or_recover(*memtable_);
    RZ_TRY(sync_log_for_save());
    RZ_TRY(save_locked(*store));
    auto log = lock_or_recover(*wal_);
    RZ_TRY(log->clear());
  }
  RZ_LOG_INFO(database::kLogTarget, "手动压实完成 (Manual compaction completed): {}", path_);
  return {};
}

template <VectorElement T>
Result<void> Database<T>::enable_auto_compaction(uint64_t interval_secs) {
  if (interval_secs == 0) return OrvaneError::invalid_input("自动压缩间隔必须大于 0 秒");
  RZ_ASSIGN_OR_RETURN(OperationGuard guard, enter_operation());
  compaction_.reset();
  // Seconds beyond what a duration holds would overflow; such an interval never fires.
  const uint64_t capped = std::min<uint64_t>(interval_secs, uint64_t{1} << 40);
  auto target = std::make_shared<StoreCompactionTarget<T, Wal>>(path_, memtable_, wal_, rom_, *fs_);
  RZ_ASSIGN_OR_RETURN(CompactionThread thread,
                      CompactionThread::spawn(std::move(target), std::chrono::seconds(capped)));
  compaction_.emplace(std::move(thread));
  return {};
}

template <VectorElement T>
void Database<T>::disable_auto_compaction() {
  compaction_.reset();
}

#define RZ_DATABASE_FLUSH(T)                                           \
  template Result<void> Database<T>::flush();                          \
  template Result<void> Database<T>::flush_inner();                    \
  template Result<void> Database<T>::sync_log_for_save();              \
  template Result<void> Database<T>::save_locked(MemTable<T>&);        \
  template Result<void> Database<T>::close();                          \
  template void Database<T>::check_memory_pressure();                  \
  template Result<void> Database<T>::compact();                        \
  template Result<void> Database<T>::enable_auto_compaction(uint64_t); \
  template void Database<T>::disable_auto_compaction();
RZ_FOR_EACH_ELEMENT(RZ_DATABASE_FLUSH)
#undef RZ_DATABASE_FLUSH

}  // namespace ruzorira
