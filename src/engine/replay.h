#pragma once
// Log replay: the committed records of the write-ahead log applied in order to a store
// being opened, on the same road as live writes (apply.h). Replay never fails and never
// stops; a record that cannot be applied is passed over.

#include "durability/wal_entry.h"
#include "engine/apply.h"
#include "storage/memtable.h"
#include "vector/vector.h"

namespace ruzorira::transaction {

template <VectorElement T>
void replay_entry(MemTable<T>& store, WalEntry<T> entry) {
  apply_records<T>(store, std::span<WalEntry<T>>(&entry, 1), {}, IndexUpkeep::PerChange);
}

// The records together, so that a run of unlinks from one source is applied in one pass.
template <VectorElement T>
void replay_entries(MemTable<T>& store, std::span<WalEntry<T>> entries) {
  apply_records<T>(store, entries, {}, IndexUpkeep::PerChange);
}

}  // namespace ruzorira::transaction
