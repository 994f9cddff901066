#pragma once
// Reorders a table of fixed-size records in place.

#include <cstddef>
#include <cstdint>
#include <span>

namespace ruzorira {

// Record k of `data` ends up holding what record order[k] held. `order` must be a
// permutation of 0..order.size()-1, one entry a record (InvariantViolation otherwise,
// the records untouched). Follows the permutation's cycles with one spare record, so
// a large table is reordered without a second copy of it.
void permute_records(void* data, size_t record_bytes, std::span<const uint32_t> order);

}  // namespace ruzorira
