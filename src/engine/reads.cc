// Node reads: copies taken under the store's read lock, which is released before the
// caller converts them. No operation guard: the reads answer from memory after close.

#include "engine/database.h"

namespace ruzorira {

// Each read takes the store's read lock for a single call and builds its result before letting go.
// Separate calls may therefore see different states of the store, with a write in between; get()
// is the one that returns payload, vector and edges of the same moment.
template <VectorElement T>
std::optional<NodeView<T>> Database<T>::get(uint64_t id) const {
  auto store = read_or_recover(*memtable_);
  const Json* payload = store->get_payload(id);
  if (payload == nullptr) return std::nullopt;
  // The vector is reached in two steps, id to slot and slot to components. If either is absent the
  // whole read is nullopt, not a view with an empty vector.
  const std::optional<uint64_t> slot = store->slot_of(id);
  if (!slot) return std::nullopt;
  const std::optional<std::span<const T>> vector = store->slot_vector(*slot);
  if (!vector) return std::nullopt;
  const std::span<const Edge> edges = store->get_edges(id);
  // The payload pointer and both spans refer to the store's own memory, so they are copied here,
  // while `store` still holds the lock.
  return NodeView<T>{id, std::vector<T>(vector->begin(), vector->end()), *payload,
                     std::vector<Edge>(edges.begin(), edges.end())};
}

template <VectorElement T>
std::optional<Json> Database<T>::get_payload(uint64_t id) const {
  auto store = read_or_recover(*memtable_);
  const Json* payload = store->get_payload(id);
  if (payload == nullptr) return std::nullopt;
  return *payload;
}

template <VectorElement T>
std::vector<Edge> Database<T>::get_edges(uint64_t id) const {
  auto store = read_or_recover(*memtable_);
  const std::span<const Edge> edges = store->get_edges(id);
  return std::vector<Edge>(edges.begin(), edges.end());
}

template <VectorElement T>
std::vector<IncomingEdge> Database<T>::get_incoming_edges(
    uint64_t id, std::optional<std::string_view> label) const {
  auto store = read_or_recover(*memtable_);
  return store->get_incoming_edges(id, label);
}

template <VectorElement T>
std::vector<uint64_t> Database<T>::all_node_ids() const {
  auto store = read_or_recover(*memtable_);
  return store->all_node_ids();
}

template <VectorElement T>
uint64_t Database<T>::node_count() const {
  // The temporary guard lives until the end of the full expression, which keeps the lock held
  // during the call.
  return read_or_recover(*memtable_)->node_count();
}

template <VectorElement T>
bool Database<T>::contains(uint64_t id) const {
  return read_or_recover(*memtable_)->contains(id);
}

#define RZ_DATABASE_READS(T)                                             \
  template std::optional<NodeView<T>> Database<T>::get(uint64_t) const;  \
  template std::optional<Json> Database<T>::get_payload(uint64_t) const; \
  template std::vector<Edge> Database<T>::get_edges(uint64_t) const;     \
  template std::vector<IncomingEdge> Database<T>::get_incoming_edges(    \
      uint64_t, std::optional<std::string_view>) const;                  \
  template std::vector<uint64_t> Database<T>::all_node_ids() const;      \
  template uint64_t Database<T>::node_count() const;                     \
  template bool Database<T>::contains(uint64_t) const;
// The definitions above are visible only here, so a changed signature must be repeated in the
// macro.
RZ_FOR_EACH_ELEMENT(RZ_DATABASE_READS)
#undef RZ_DATABASE_READS

}  // namespace ruzorira
