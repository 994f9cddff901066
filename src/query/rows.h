#pragma once
// Rows while a query runs: a key (variable name, aggregate column, "_", "plan") maps to
// a node id or to a computed record. Node copies (vector, payload, edges) are made
// only for the rows a query returns, while the caller still holds the read lock.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/json.h"
#include "document/node.h"
#include "storage/memtable.h"

namespace ruzorira {

struct RowCell {
  uint64_t id = 0;
  // A computed record (aggregate value, plan): id 0, no vector, no edges, this payload.
  std::shared_ptr<const Json> computed;
  // Returned without vector and edges.
  bool pruned = false;
};

// Keys in ascending byte order.
using IdRow = std::map<std::string, RowCell>;

// A row as the caller receives it.
template <VectorElement T>
using ResultRow = std::map<std::string, NodeView<T>>;

// A returned node as the Python module shows it: id, payload and the number of
// outgoing edges. A node in many rows must not cost its edge list (or its vector) in
// each of them: rows times degree outgrows the store.
struct RecordView {
  uint64_t id = 0;
  Json payload;
  uint64_t num_edges = 0;
};
using RecordRow = std::map<std::string, RecordView>;

// The payload a cell stands for, or nullptr (a node without payload entry).
inline const Json* cell_payload(const RowCell& c, const MemTableBase& store) {
  return c.computed ? c.computed.get() : store.get_payload(c.id);
}

inline RowCell computed_cell(Json payload) {
  return RowCell{0, std::make_shared<const Json>(std::move(payload)), false};
}

// Whether build_node would give a view: a slot, a vector in it and a payload entry.
template <VectorElement T>
bool node_viewable(const MemTable<T>& store, uint64_t id) {
  const auto slot = store.slot_of(id);
  return slot && store.vectors().get(*slot) && store.payload_entry(id) != nullptr;
}

// A full copy of one node, or nothing when it is not viewable.
template <VectorElement T>
std::optional<NodeView<T>> build_node(const MemTable<T>& store, uint64_t id) {
  const auto slot = store.slot_of(id);
  if (!slot) return std::nullopt;
  const auto vec = store.vectors().get(*slot);
  const PayloadEntry* entry = store.payload_entry(id);
  if (!vec || !entry) return std::nullopt;
  NodeView<T> v;
  v.id = id;
  v.vector.assign(vec->begin(), vec->end());
  v.payload = entry->get();
  const auto edges = store.get_edges(id);
  v.edges.assign(edges.begin(), edges.end());
  return v;
}

}  // namespace ruzorira
