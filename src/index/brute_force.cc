#include "index/brute_force.h"

#include <algorithm>
#include <cmath>

#include "base/score_order.h"

namespace ruzorira::brute_force {

std::vector<SearchHit> sort_and_truncate(std::vector<SearchHit> hits, uint64_t k) {
  // The NaN-last score order, but equal scores keep the order they came in (not by id).
  std::stable_sort(hits.begin(), hits.end(), [](const SearchHit& a, const SearchHit& b) {
    return score_order::nan_last_score_before(a.score, b.score);
  });
  if (hits.size() > k) hits.resize(k);
  return hits;
}

}  // namespace ruzorira::brute_force
