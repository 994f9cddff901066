#pragma once
// Log replay: the committed records of the write-ahead log applied in order to a store
// being opened, on the same road as live writes (apply.h). Replay never fails and never
// stops; a record that cannot be applied is passed over.

#include <span>

#include "durability/wal_entry.h"
#include "engine/apply.h"
#include "storage/memtable.h"
#include "vector/vector.h"

namespace ruzorira::transaction {

template <VectorElement T>
void replay_entry(MemTable<T>& store, WalEntry<T> entry) {
  apply_records<T>(store, std::span<WalEntry<T>>(&entry, 1), {}, IndexUpkeep::PerChange);
}

// The records in order, a run of unlinks from one source together (applied in one
// pass), each record's vector and payload freed once applied: a long log's records are
// not held beside the store they were copied into.
template <VectorElement T>
void replay_entries(MemTable<T>& store, std::span<WalEntry<T>> entries) {
  size_t i = 0;
  while (i < entries.size()) {
    const size_t end = unlink_run_end<T>(entries, i);
    apply_records<T>(store, entries.subspan(i, end - i), {}, IndexUpkeep::PerChange);
    for (; i < end; ++i) entries[i] = wal::TxCommit{};
  }
}

}  // namespace ruzorira::transaction
