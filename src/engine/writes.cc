// Single node and edge writes: checked, logged as one record, then applied as a list
// of one (apply.h), with the store's write lock and the log mutex held across the
// append and the change.

#include "base/log.h"
#include "engine/apply.h"
#include "engine/database.h"

namespace ruzorira {

template <VectorElement T>
Result<void> Database<T>::log_and_apply(WriteGuard<MemTable<T>>& store, WalEntry<T> record,
                                        Json payload) {
  auto log = lock_or_recover(*wal_);
  RZ_TRY(log->append(record));
  // Everything the store checks was checked above under the same lock: the record
  // applies.
  apply_records<T>(*store, std::span<WalEntry<T>>(&record, 1), std::span<Json>(&payload, 1),
                   IndexUpkeep::PerChange);
  return {};
}

template <VectorElement T>
Result<uint64_t> Database<T>::insert_node(std::optional<uint64_t> id, std::span<const T> vector,
                                          Json payload) {
  RZ_ASSIGN_OR_RETURN(OperationGuard guard, enter_operation());
  RZ_TRY(check_hook_write_depth());
  RZ_ASSIGN_OR_RETURN(std::string text, payload_text_checked(payload));
  {
    auto store = write_or_recover(*memtable_);
    if (!id) {
      // A new id: the vector is checked before the counter is read.
      if (vector.size() != store->dim()) {
        return OrvaneError::dimension_mismatch(store->dim(), vector.size());
      }
      RZ_TRY(MemTable<T>::validate_vector(vector));
      // The counter saturates at the top id; once that id is taken nothing is logged.
      id = store->next_id();
    }
    RZ_TRY(store->validate_insert_with_id(*id, vector));
    RZ_TRY(log_and_apply(
        store, wal::Insert<T>{*id, std::vector<T>(vector.begin(), vector.end()), std::move(text)},
        std::move(payload)));
  }
  check_memory_pressure();
  return *id;
}

template <VectorElement T>
Result<uint64_t> Database<T>::insert(std::span<const T> vector, Json payload) {
  return insert_node(std::nullopt, vector, std::move(payload));
}

template <VectorElement T>
Result<void> Database<T>::insert_with_id(uint64_t id, std::span<const T> vector, Json payload) {
  RZ_TRY(insert_node(id, vector, std::move(payload)));
  return {};
}

template <VectorElement T>
Result<void> Database<T>::remove(uint64_t id) {
  RZ_ASSIGN_OR_RETURN(OperationGuard guard, enter_operation());
  RZ_TRY(check_hook_write_depth());
  auto store = write_or_recover(*memtable_);
  if (!store->contains(id)) return OrvaneError::node_not_found(id);
  return log_and_apply(store, wal::Delete{id});
}

template <VectorElement T>
Result<void> Database<T>::update_vector(uint64_t id, std::span<const T> vector) {
  RZ_ASSIGN_OR_RETURN(OperationGuard guard, enter_operation());
  RZ_TRY(check_hook_write_depth());
  auto store = write_or_recover(*memtable_);
  RZ_TRY(store->validate_update_vector(id, vector));
  return log_and_apply(store,
                       wal::UpdateVector<T>{id, std::vector<T>(vector.begin(), vector.end())});
}

template <VectorElement T>
Result<void> Database<T>::update_payload(uint64_t id, Json payload) {
  RZ_TRY(check_hook_write_depth());
  RZ_ASSIGN_OR_RETURN(std::string text, payload_text_checked(payload));
  // An operation, so close waits for it: after close the files may belong to another
  // process.
  RZ_ASSIGN_OR_RETURN(OperationGuard guard, enter_operation());
  auto store = write_or_recover(*memtable_);
  if (!store->contains(id)) return OrvaneError::node_not_found(id);
  return log_and_apply(store, wal::UpdatePayload{id, std::move(text)}, std::move(payload));
}

template <VectorElement T>
Result<void> Database<T>::link(uint64_t src, uint64_t dst, std::string_view label, float weight) {
  RZ_ASSIGN_OR_RETURN(OperationGuard guard, enter_operation());
  RZ_TRY(check_hook_write_depth());
  auto store = write_or_recover(*memtable_);
  // Both ends, the weight and the label's length (the data file keeps 16 bits of it).
  RZ_TRY(store->validate_edge(src, dst, label, weight));
  return log_and_apply(store, wal::Link{src, dst, std::string(label), weight});
}

template <VectorElement T>
Result<void> Database<T>::unlink(uint64_t src, uint64_t dst) {
  RZ_TRY(check_hook_write_depth());
  RZ_ASSIGN_OR_RETURN(OperationGuard guard, enter_operation());
  auto store = write_or_recover(*memtable_);
  if (!store->contains(src)) return OrvaneError::node_not_found(src);
  return log_and_apply(store, wal::Unlink{src, dst});
}

template <VectorElement T>
Result<void> Database<T>::unlink_label(uint64_t src, uint64_t dst, std::string_view label) {
  RZ_TRY(check_hook_write_depth());
  RZ_ASSIGN_OR_RETURN(OperationGuard guard, enter_operation());
  auto store = write_or_recover(*memtable_);
  if (!store->contains(src)) return OrvaneError::node_not_found(src);
  return log_and_apply(store, wal::UnlinkLabel{src, dst, std::string(label)});
}

#define RZ_DATABASE_WRITES(T)                                                                     \
  template Result<void> Database<T>::log_and_apply(WriteGuard<MemTable<T>>&, WalEntry<T>, Json);  \
  template Result<uint64_t> Database<T>::insert_node(std::optional<uint64_t>, std::span<const T>, \
                                                     Json);                                       \
  template Result<uint64_t> Database<T>::insert(std::span<const T>, Json);                        \
  template Result<void> Database<T>::insert_with_id(uint64_t, std::span<const T>, Json);          \
  template Result<void> Database<T>::remove(uint64_t);                                            \
  template Result<void> Database<T>::update_vector(uint64_t, std::span<const T>);                 \
  template Result<void> Database<T>::update_payload(uint64_t, Json);                              \
  template Result<void> Database<T>::link(uint64_t, uint64_t, std::string_view, float);           \
  template Result<void> Database<T>::unlink(uint64_t, uint64_t);                                  \
  template Result<void> Database<T>::unlink_label(uint64_t, uint64_t, std::string_view);
RZ_FOR_EACH_ELEMENT(RZ_DATABASE_WRITES)
#undef RZ_DATABASE_WRITES

}  // namespace ruzorira
