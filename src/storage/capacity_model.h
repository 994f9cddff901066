#pragma once
// Explicit model of a growable container's capacity, so that capacity-dependent
// figures are the same on every platform and library: lists grow to at least twice
// their capacity and at least 4 elements; maps take a power-of-two bucket count and
// hold 7/8 of it (3 and 7 entries for 4 and 8 buckets). The node table's containers
// are reserved to match their models.

#include <cstdint>

namespace ruzorira {

struct CapacityModel {
  enum class Kind : uint8_t { List, Map };
  Kind kind = Kind::List;
  uint64_t cap = 0;

  uint64_t spare(uint64_t len) const { return cap > len ? cap - len : 0; }
  // The capacity after making room for `n` more at length `len` (no change when
  // there is room). Saturates instead of overflowing.
  uint64_t grown(uint64_t len, uint64_t n) const;
};

}  // namespace ruzorira
