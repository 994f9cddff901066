#pragma once
// Stores of every element type for the recall tests, and the exact reference ranking
// the recall paths are held to.

#include <algorithm>
#include <cstdint>
#include <random>
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include "pipeline/ranking.h"
#include "pipeline/search_config.h"
#include "storage/memtable.h"

namespace ruzorira::testing {

// A random vector: normal values for f32 and f16; for u64 half the words 0, the
// others random (their values as f32 overflow a cosine's squared norm).
template <VectorElement T>
std::vector<T> random_vector(uint64_t dim, std::mt19937_64& rng) {
  std::vector<T> v(dim);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  for (T& x : v) {
    if constexpr (std::is_same_v<T, uint64_t>) {
      x = rng() & 1 ? rng() : 0;
    } else if constexpr (std::is_same_v<T, f16>) {
      x = f32_to_f16(normal(rng));
    } else {
      x = normal(rng);
    }
  }
  return v;
}

// Every live node's exact score for the query (the element type's own similarity),
// those reaching min_score and passing the filter, best first (ties by id), cut to r.
template <VectorElement T>
RankedList exact_reference(const MemTable<T>& t, const SearchConfig& config,
                           std::span<const T> query) {
  RankedList all;
  for (uint64_t s = 0; s < t.slot_count(); ++s) {
    const uint64_t id = t.slot_id(s);
    if (id == 0 || !t.contains(id)) continue;
    if (config.payload_filter && !config.payload_filter->matches(*t.get_payload(id))) continue;
    const float score = VectorType<T>::similarity(query, *t.vectors().get(s));
    if (!(score >= config.min_score)) continue;
    all.push_back(ScoredId{id, score});
  }
  std::sort(all.begin(), all.end(), ranking::better);
  if (all.size() > config.effective_recall_k()) all.resize(config.effective_recall_k());
  return all;
}

}  // namespace ruzorira::testing
