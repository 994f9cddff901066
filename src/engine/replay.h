#pragma once
// Log replay: applies one committed record of the write-ahead log to a store being
// opened. Replay never fails and never stops; a record that cannot be applied is
// passed over so one damaged or conflicting record cannot keep a database closed.

#include "storage/memtable.h"
#include "storage/wal_entry.h"
#include "vector/vector.h"

namespace ruzorira::transaction {

inline constexpr const char* kLogTarget = "ruzorira::database::transaction";

template <VectorElement T>
void replay_entry(MemTable<T>& store, WalEntry<T> entry);

}  // namespace ruzorira::transaction
