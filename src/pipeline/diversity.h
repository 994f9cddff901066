#pragma once
// Diversity selection: the last stage of an advanced search cuts the hit list to
// top_k hits chosen for relevance and mutual dissimilarity (greedy DPP selection over
// the first 3 * top_k hits that have vectors), ordered by score.

#include <optional>
#include <span>
#include <vector>

#include "document/node.h"
#include "pipeline/search_config.h"
#include "storage/memtable.h"

namespace ruzorira {

// The selected hits, best score first (stable; NaN scores last), possibly fewer than
// top_k. nullopt when the stage declines: no window, not more candidates with vectors
// than top_k, or memory that cannot be sized or allocated (logged at WARN);
// the driver then keeps its first top_k hits. Reads top_k and dpp_quality_weight.
// The caller holds the store's read lock.
template <class T>
std::optional<std::vector<SearchHit>> apply_dpp(const MemTable<T>& store,
                                                const SearchConfig& config,
                                                std::span<const SearchHit> hits);

}  // namespace ruzorira
