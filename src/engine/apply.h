#pragma once
// The one road from a logged change to the node table. Single writes (a list of one),
// transaction commits and log replay all apply their records here, so live writes and
// recovery cannot drift apart.
//
// Live lists were checked against the store before they were logged, so every record
// of theirs applies as it is. A replayed log was not, and one damaged or conflicting
// record must not keep a database closed: a replayed record applies when the nodes it
// names exist (an insert when its id is free, non-zero and its vector has the store's
// length), and is passed over otherwise.

#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>

#include "base/json.h"
#include "durability/wal_entry.h"
#include "storage/memtable.h"
#include "vector/vector.h"

namespace ruzorira {

namespace transaction {
inline constexpr const char* kLogTarget = "ruzorira::database::transaction";
}  // namespace transaction

enum class IndexUpkeep : uint8_t {
  // The ZeVUza index follows each change as it is applied (single writes, replay).
  PerChange,
  // Suspended while the list is applied, then one pass over the changed vectors that
  // rebuilds the index past the 25 % rule (transaction commits).
  AfterList,
};

// The end of the run of unlinks from one source that starts at records[i] (a detaching
// delete logs one for each target of its node; the run is applied in one pass over the
// source's edges); i + 1 when records[i] is no unlink.
template <VectorElement T>
size_t unlink_run_end(std::span<const WalEntry<T>> records, size_t i) {
  size_t end = i + 1;
  if (const auto* first = std::get_if<wal::Unlink>(&records[i])) {
    while (end < records.size()) {
      const auto* u = std::get_if<wal::Unlink>(&records[end]);
      if (u == nullptr || u->src != first->src) break;
      ++end;
    }
  }
  return end;
}

// Applies `records` in order; never fails. `values` holds, for a live list, the payload
// each insert's and payload update's text was written from (same index), stored beside
// the text (moved out of the record) so nothing is parsed back. For a replayed list it
// is empty: the texts are parsed, text that does not parse becoming null, and an
// inserted vector is kept as logged. Every insert record raises the id counter above
// its id, applied or not (saturating at the top id). Transaction markers are ignored.
// A live list applied with IndexUpkeep::AfterList to a store without an index may have
// its inserted vectors emptied once they are applied (they are logged already).
// `vectors`, empty or one span per record, gives the vector of each insert that holds
// none itself (a live list's rows left in the caller's memory); they are read until
// the call returns.
template <VectorElement T>
void apply_records(MemTable<T>& store, std::span<WalEntry<T>> records, std::span<Json> values,
                   IndexUpkeep upkeep, std::span<const std::span<const T>> vectors = {});

}  // namespace ruzorira
