/*
 * Turns a caller's list of node ids into ranked hits for one query. rank_within checks the
 * request, reduces the ids to an ascending distinct list, has score_anchors drop those it cannot
 * score, then attaches payloads, sorts and cuts to top_k. Both functions read the same table, so
 * it must not change between scoring and the payload lookup.
 */
#include "graph/constrained.h"

#include <algorithm>
#include <cmath>
#include <string>

#include <fmt/format.h>

#include "base/score_order.h"

namespace ruzorira::constrained {

void sort_hits_best_first(std::vector<SearchHit>& hits) {
  std::stable_sort(hits.begin(), hits.end(), score_order::Total{});
}

template <VectorElement T>
std::vector<exact::Candidate> score_anchors(const MemTable<T>& table, std::span<const T> query,
                                            std::span<const uint64_t> anchors) {
  std::vector<exact::Candidate> out;
  out.reserve(anchors.size());
  for (const uint64_t id : anchors) {
    const std::optional<uint64_t> slot = table.slot_of(id);
    if (!slot) continue;
    const std::optional<std::span<const T>> v = table.slot_vector(*slot);
    if (!v) continue;
    // rank_within dereferences this entry for every candidate returned, so dropping the check
    // would let it follow a null pointer.
    if (table.payload_entry(id) == nullptr) continue;
    const float score = VectorType<T>::similarity(query, *v);
    // For uint64_t elements the finite test is compiled out and every score is kept.
    if constexpr (!std::is_same_v<T, uint64_t>) {
      if (!std::isfinite(score)) continue;
    }
    out.push_back(exact::Candidate{id, score});
  }
  return out;
}

template <VectorElement T>
Result<std::vector<SearchHit>> rank_within(const MemTable<T>& table, std::span<const T> query,
                                           std::span<const uint64_t> anchor_ids, uint64_t top_k,
                                           uint64_t max_anchor_nodes) {
  if (query.size() != table.dim()) {
    return OrvaneError::dimension_mismatch(table.dim(), query.size());
  }
  if (top_k == 0 || max_anchor_nodes == 0) return OrvaneError::invalid_input(kZeroMessage);
  std::vector<SearchHit> hits;
  // Comes after the argument checks, so a wrong query length or a zero limit is an error even with
  // no anchors.
  if (anchor_ids.empty()) return hits;
  std::vector<uint64_t> anchors(anchor_ids.begin(), anchor_ids.end());
  // unique removes only adjacent repeats, so the sort must come first: 7, 3, 7 becomes 3, 7 and
  // fits a budget of 2.
  std::sort(anchors.begin(), anchors.end());
  anchors.erase(std::unique(anchors.begin(), anchors.end()), anchors.end());
  // The budget counts the distinct ids given, known or not, before any vector is read.
  if (anchors.size() > max_anchor_nodes) {
    return OrvaneError::query_execution(
        fmt::format("GraphFirst anchor 数量 {} 超过预算 {}", anchors.size(), max_anchor_nodes));
  }
  const std::vector<exact::Candidate> scored = score_anchors(table, query, anchors);
  hits.reserve(scored.size());
  for (const exact::Candidate& c : scored) {
    hits.push_back(SearchHit{c.id, c.score, table.payload_entry(c.id)->get()});
  }
  sort_hits_best_first(hits);
  // Cut only after sorting; before it, the hits are in id order and the lowest ids would win.
  if (hits.size() > top_k) hits.resize(top_k);
  return hits;
}

// The template bodies are visible only here, so other sources link against these instantiations.
#define RZ_INSTANTIATE(T)                                                                         \
  template std::vector<exact::Candidate> score_anchors<T>(const MemTable<T>&, std::span<const T>, \
                                                          std::span<const uint64_t>);             \
  template Result<std::vector<SearchHit>> rank_within<T>(                                         \
      const MemTable<T>&, std::span<const T>, std::span<const uint64_t>, uint64_t, uint64_t);
RZ_FOR_EACH_ELEMENT(RZ_INSTANTIATE)
#undef RZ_INSTANTIATE

}  // namespace ruzorira::constrained
