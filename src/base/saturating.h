#pragma once
// Saturating u64 arithmetic for sizes, counts, budgets and offsets: a result past the
// largest u64 is the largest u64, so estimates and bounds still compare correctly
// against limits instead of wrapping below them.

#include <cstdint>
#include <limits>

namespace ruzorira {

constexpr uint64_t sat_add(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max() : r;
}

constexpr uint64_t sat_mul(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max() : r;
}

}  // namespace ruzorira
