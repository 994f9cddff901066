#pragma once
// A ZeVUza index built at once over the live nodes of a node table. The index layer
// sits below the node table, so the table comes in as a template parameter that
// offers (the caller holds it read-locked for the whole call):
//   dim()           elements per vector
//   node_count()    live nodes (sizes the buffers)
//   slot_count()    slots, free ones included
//   slot_id(s)      the id stored in slot s, 0 when free
//   contains(id)    whether the id is a live node
//   slot_vector(s)  the slot's vector (std::optional<std::span<const T>>), empty when
//                   the pool has none

#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include "index/zevuza.h"
#include "vector/vector.h"

namespace ruzorira {

template <class Table, class T>
concept ZevuzaSourceTable = requires(const Table& t, uint64_t x) {
  { t.dim() } -> std::convertible_to<uint64_t>;
  { t.node_count() } -> std::convertible_to<uint64_t>;
  { t.slot_count() } -> std::convertible_to<uint64_t>;
  { t.slot_id(x) } -> std::convertible_to<uint64_t>;
  { t.contains(x) } -> std::convertible_to<bool>;
  { t.slot_vector(x) } -> std::convertible_to<std::optional<std::span<const T>>>;
};

// Calls f(id, slot, vector) for every slot, in ascending order, whose id is non-zero
// and live and whose vector exists with dim() elements; the vector comes widened to
// f32 (a buffer reused between calls).
template <VectorElement T, class Table, class F>
requires ZevuzaSourceTable<Table, T>
void for_each_zevuza_source(const Table& table, F&& f) {
  const size_t d = static_cast<size_t>(table.dim());
  std::vector<float> buf(d);
  for (uint64_t s = 0; s < table.slot_count(); ++s) {
    const uint64_t id = table.slot_id(s);
    if (id == 0 || !table.contains(id)) continue;
    const std::optional<std::span<const T>> v = table.slot_vector(s);
    if (!v || v->size() != d) continue;
    widen_to_f32(*v, buf.data());
    f(id, s, std::span<const float>(buf));
  }
}

// Bulk-builds an index (batch_build_experimental_v2, rows by exact distance but for
// binary vectors) over the slots for_each_zevuza_source visits. Returns no index when no slot
// qualifies, when the table's dim is 0 or above kMaxQuerySignatureDim, or when the build refuses
// (too many nodes).
template <VectorElement T, class Table>
requires ZevuzaSourceTable<Table, T> std::optional<ZeVUza> build_zevuza_over(
    const Table& table, ZevuzaConfig config = {}) {
  const uint64_t dim = table.dim();
  if (dim == 0 || dim > kMaxQuerySignatureDim) return std::nullopt;
  const size_t d = static_cast<size_t>(dim);
  const size_t live = static_cast<size_t>(table.node_count());
  std::vector<float> flat;
  std::vector<uint64_t> ids, slots;
  flat.reserve(live * d);
  ids.reserve(live);
  slots.reserve(live);
  for_each_zevuza_source<T>(table, [&](uint64_t id, uint64_t s, std::span<const float> v) {
    flat.insert(flat.end(), v.begin(), v.end());
    ids.push_back(id);
    slots.push_back(s);
  });
  if (ids.empty()) return std::nullopt;
  ZeVUza index(d, config);
  // A binary vector's words are no coordinates: its rows stay chosen by signature.
  if (!index.batch_build_experimental_v2(flat, ids, slots, !std::is_same_v<T, uint64_t>))
    return std::nullopt;
  return index;
}

}  // namespace ruzorira
