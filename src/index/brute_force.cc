#include "index/brute_force.h"

#include <algorithm>
#include <cmath>

namespace ruzorira::brute_force {

std::vector<SearchHit> sort_and_truncate(std::vector<SearchHit> hits, uint64_t k) {
  // "Higher first, NaN last" is a strict weak order (all NaNs are equivalent), which a
  // sort requires; treating NaN as equal to everything would not be.
  std::stable_sort(hits.begin(), hits.end(), [](const SearchHit& a, const SearchHit& b) {
    if (std::isnan(a.score)) return false;
    if (std::isnan(b.score)) return true;
    return a.score > b.score;
  });
  if (hits.size() > k) hits.resize(k);
  return hits;
}

}  // namespace ruzorira::brute_force
