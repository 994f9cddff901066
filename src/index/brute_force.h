#pragma once
// Ordering of the brute-force recall's hit list.

#include <cstdint>
#include <vector>

#include "document/node.h"

namespace ruzorira::brute_force {

// Sorts stably by score descending (hits with equal scores keep their input order; NaN
// scores go after every number, keeping their order too) and keeps the first k.
std::vector<SearchHit> sort_and_truncate(std::vector<SearchHit> hits, uint64_t k);

}  // namespace ruzorira::brute_force
