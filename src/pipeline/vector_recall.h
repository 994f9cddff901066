#pragma once
// Vector recall: the dense list of a search, live nodes best first. Two paths: the
// ZeVUza index (a signature graph) whose candidates are re-scored exactly against the
// stored vectors, then (on an index of more than 8·ef nodes) a walk on from the best of
// them over the same graph ranked by the exact score, which widens while it keeps
// finding better nodes and only adds candidates; and
// the exact scan of every slot (brute_force_recall.h), which also serves stores
// without an index, forced scans, dimensions above the index's limit, and filtered
// searches the index could not fill.
//
// Everything here runs under the node store's read lock held by the caller.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "base/saturating.h"
#include "document/filter.h"
#include "pipeline/ranking.h"
#include "pipeline/search_config.h"
#include "storage/memtable.h"

namespace ruzorira {

// Logged (DEBUG) when a filtered index search keeps fewer than top_k hits and the
// exact scan takes over.
inline constexpr const char* kFilteredRecallFallbackMessage = "ZeVUza 过滤结果不足，回退精确扫描";

// The must-have fast-label bits of the configuration's filter (0 without one).
uint64_t must_have_mask(const SearchConfig& config);

// The slot's node id when the slot holds a live node that carries every mask bit
// (slots past the fast-label array skip that test), has a payload and passes the
// filter.
std::optional<uint64_t> eligible_node_id(const MemTableBase& table, const Filter* filter,
                                         uint64_t must_have_mask, uint64_t slot);

// Whether the id has a payload that passes the filter (any payload without one).
bool matches_payload_filter(const MemTableBase& table, const Filter* filter, uint64_t id);

// Appends the dense list for `query` (the store's dim elements) to `out`: through the
// index when the store has a usable one (never for u64 stores), else by the exact scan.
template <VectorElement T>
void recall_vector_ranked(const MemTable<T>& table, const SearchConfig& config,
                          std::span<const T> query, RankedList& out);

// How many vectors the index path has scored exactly on the calling thread so far (the
// candidates re-scored and the exact walk's nodes): what a search's cost is counted in.
uint64_t index_exact_scores_on_this_thread();

// std::nth_element(v.begin(), v.begin() + k - 1, v.end()) for distinct keys: the k
// smallest first (the k-th at k - 1, every key after it larger), the others after
// them; nothing for k 0 or above the size. Faster on lists of some hundreds.
void select_smallest_keys(std::vector<uint64_t>& v, size_t k);

// The exact walk's widest beam for an index of `nodes` nodes at recall size r and
// signature-walk ef: a multiple of r that grows with the index
// (exact_walk_cap_multiple), at least ef and at most a 32nd of the index.
uint64_t exact_walk_cap_multiple(uint64_t nodes);
uint64_t exact_walk_cap(uint64_t nodes, uint64_t r, uint64_t ef);

// Benchmarks only: fixes the cap's multiple of r for every index (0 restores the
// growth with the index), to compare caps on one built index.
void TEST_set_exact_walk_cap_multiple(uint64_t multiple);

// Tests only: whether the exact walk leaves out the nodes that score below the k-th of
// the signature walk's candidates (on by default; the results are the same either way).
void TEST_set_exact_walk_floor(bool on);

// Tests only: whether the exact walk follows the signature walk at all (on by default);
// off, the results are the signature walk's own candidates ranked by their exact scores.
void TEST_set_exact_walk(bool on);

// The index path with its fallback to the exact scan. The table must hold an index of
// its own dim, at most 3072.
template <VectorElement T>
RankedList zevuza_pipeline(const MemTable<T>& table, const SearchConfig& config,
                           std::span<const T> query);

// The index search: up to `ef` candidates by signature distance, each live one scored
// by `scorer` (slot -> score, nothing to skip it), the best `k` by score returned as
// (index id, score). k and ef are clamped to the index's node count.
using SlotScorer = std::function<std::optional<float>(uint64_t slot, uint64_t id)>;
RankedList zevuza_rescored_search(const ZeVUza& index, std::span<const float> query, uint64_t k,
                                  uint64_t ef, const SlotScorer& scorer);
// The same with the live candidates handed over together (in no particular order),
// so that they can be scored several at a time: `scorer` appends (index id, score)
// for each candidate it keeps.
struct SlotCandidate {
  uint64_t slot;
  uint64_t id;
};
using BatchSlotScorer = std::function<void(std::span<const SlotCandidate>, RankedList&)>;
RankedList zevuza_rescored_search_batch(const ZeVUza& index, std::span<const float> query,
                                        uint64_t k, uint64_t ef, const BatchSlotScorer& scorer);

// The recall's budget product (8 x r), saturating: base/saturating.h.
constexpr uint64_t saturating_mul_u64(uint64_t a, uint64_t b) { return sat_mul(a, b); }

#define RZ_INSTANCE(T)                                                                  \
  extern template void recall_vector_ranked<T>(const MemTable<T>&, const SearchConfig&, \
                                               std::span<const T>, RankedList&);
RZ_FOR_EACH_ELEMENT(RZ_INSTANCE)
#undef RZ_INSTANCE
#define RZ_INSTANCE(T)                                                                   \
  extern template RankedList zevuza_pipeline<T>(const MemTable<T>&, const SearchConfig&, \
                                                std::span<const T>);
RZ_FOR_EACH_ELEMENT(RZ_INSTANCE)
#undef RZ_INSTANCE

}  // namespace ruzorira
