// Single node and edge writes: checked, logged as one record, then applied, with the
// store's write lock and the log mutex held across the append and the change.

#include "base/log.h"
#include "document/payload.h"
#include "engine/database.h"

namespace ruzorira {

template <VectorElement T>
Result<uint64_t> Database<T>::insert(std::span<const T> vector, Json payload) {
  RZ_ASSIGN_OR_RETURN(OperationGuard guard, enter_operation());
  RZ_TRY(check_hook_write_depth());
  RZ_ASSIGN_OR_RETURN(std::string text, payload_text_checked(payload));
  uint64_t id = 0;
  {
    auto store = write_or_recover(*memtable_);
    if (vector.size() != store->dim()) {
      return OrvaneError::dimension_mismatch(store->dim(), vector.size());
    }
    RZ_TRY(MemTable<T>::validate_vector(vector));
    id = store->next_id();
    // The counter saturates at the top id; once that id is taken nothing is logged.
    RZ_TRY(store->validate_insert_with_id(id, vector));
    WalEntry<T> rec(
        wal::Insert<T>{id, std::vector<T>(vector.begin(), vector.end()), std::move(text)});
    RZ_TRY(log_and_apply(store, rec, [&](MemTable<T>& t) {
      auto& logged = std::get<wal::Insert<T>>(rec);
      return t.insert_with_entry(
          id, vector,
          PayloadEntry::from_value_and_text(std::move(payload), std::move(logged.payload)));
    }));
  }
  check_memory_pressure();
  return id;
}

template <VectorElement T>
Result<void> Database<T>::insert_with_id(uint64_t id, std::span<const T> vector, Json payload) {
  RZ_ASSIGN_OR_RETURN(OperationGuard guard, enter_operation());
  RZ_TRY(check_hook_write_depth());
  RZ_ASSIGN_OR_RETURN(std::string text, payload_text_checked(payload));
  {
    auto store = write_or_recover(*memtable_);
    RZ_TRY(store->validate_insert_with_id(id, vector));
    WalEntry<T> rec(
        wal::Insert<T>{id, std::vector<T>(vector.begin(), vector.end()), std::move(text)});
    RZ_TRY(log_and_apply(store, rec, [&](MemTable<T>& t) {
      auto& logged = std::get<wal::Insert<T>>(rec);
      return t.insert_with_entry(
          id, vector,
          PayloadEntry::from_value_and_text(std::move(payload), std::move(logged.payload)));
    }));
  }
  check_memory_pressure();
  return {};
}

template <VectorElement T>
Result<void> Database<T>::remove(uint64_t id) {
  RZ_ASSIGN_OR_RETURN(OperationGuard guard, enter_operation());
  RZ_TRY(check_hook_write_depth());
  auto store = write_or_recover(*memtable_);
  if (!store->contains(id)) return OrvaneError::node_not_found(id);
  return log_and_apply(store, WalEntry<T>(wal::Delete{id}),
                       [&](MemTable<T>& t) { return t.remove(id); });
}

template <VectorElement T>
Result<void> Database<T>::update_vector(uint64_t id, std::span<const T> vector) {
  RZ_ASSIGN_OR_RETURN(OperationGuard guard, enter_operation());
  RZ_TRY(check_hook_write_depth());
  auto store = write_or_recover(*memtable_);
  RZ_TRY(store->validate_update_vector(id, vector));
  wal::UpdateVector<T> rec{id, std::vector<T>(vector.begin(), vector.end())};
  return log_and_apply(store, WalEntry<T>(std::move(rec)),
                       [&](MemTable<T>& t) { return t.update_vector(id, vector); });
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
  WalEntry<T> rec(wal::UpdatePayload{id, std::move(text)});
  return log_and_apply(store, rec, [&](MemTable<T>& t) {
    auto& logged = std::get<wal::UpdatePayload>(rec);
    return t.update_payload_entry(
        id, PayloadEntry::from_value_and_text(std::move(payload), std::move(logged.payload)));
  });
}

template <VectorElement T>
Result<void> Database<T>::link(uint64_t src, uint64_t dst, std::string_view label, float weight) {
  RZ_ASSIGN_OR_RETURN(OperationGuard guard, enter_operation());
  RZ_TRY(check_hook_write_depth());
  auto store = write_or_recover(*memtable_);
  // Both ends, the weight and the label's length (the data file keeps 16 bits of it).
  RZ_TRY(store->validate_edge(src, dst, label, weight));
  return log_and_apply(store, WalEntry<T>(wal::Link{src, dst, std::string(label), weight}),
                       [&](MemTable<T>& t) { return t.link(src, dst, label, weight); });
}

template <VectorElement T>
Result<void> Database<T>::unlink(uint64_t src, uint64_t dst) {
  RZ_TRY(check_hook_write_depth());
  RZ_ASSIGN_OR_RETURN(OperationGuard guard, enter_operation());
  auto store = write_or_recover(*memtable_);
  if (!store->contains(src)) return OrvaneError::node_not_found(src);
  return log_and_apply(store, WalEntry<T>(wal::Unlink{src, dst}),
                       [&](MemTable<T>& t) { return t.unlink(src, dst); });
}

template <VectorElement T>
Result<void> Database<T>::unlink_label(uint64_t src, uint64_t dst, std::string_view label) {
  RZ_TRY(check_hook_write_depth());
  RZ_ASSIGN_OR_RETURN(OperationGuard guard, enter_operation());
  auto store = write_or_recover(*memtable_);
  if (!store->contains(src)) return OrvaneError::node_not_found(src);
  return log_and_apply(store, WalEntry<T>(wal::UnlinkLabel{src, dst, std::string(label)}),
                       [&](MemTable<T>& t) { return t.unlink_label(src, dst, label); });
}

#define RZ_DATABASE_WRITES(T)                                                            \
  template Result<uint64_t> Database<T>::insert(std::span<const T>, Json);               \
  template Result<void> Database<T>::insert_with_id(uint64_t, std::span<const T>, Json); \
  template Result<void> Database<T>::remove(uint64_t);                                   \
  template Result<void> Database<T>::update_vector(uint64_t, std::span<const T>);        \
  template Result<void> Database<T>::update_payload(uint64_t, Json);                     \
  template Result<void> Database<T>::link(uint64_t, uint64_t, std::string_view, float);  \
  template Result<void> Database<T>::unlink(uint64_t, uint64_t);                         \
  template Result<void> Database<T>::unlink_label(uint64_t, uint64_t, std::string_view);
RZ_DATABASE_WRITES(float)
RZ_DATABASE_WRITES(f16)
RZ_DATABASE_WRITES(uint64_t)
#undef RZ_DATABASE_WRITES

}  // namespace ruzorira
