#pragma once
// What the engine driver writes for the n-th insert, shared with the test that checks
// the store after the kill.

#include <vector>

#include "base/json.h"

namespace ruzorira::testing {

inline constexpr uint64_t kDriverDim = 8;
inline constexpr uint64_t kDriverTxSize = 5;

inline std::vector<float> driver_vector(uint64_t n) {
  std::vector<float> v(kDriverDim);
  for (uint64_t i = 0; i < kDriverDim; ++i) v[i] = static_cast<float>(n * 10 + i) / 7.0f;
  return v;
}

inline Json driver_payload(uint64_t n) { return Json{{"n", n}, {"tag", n % 5}}; }

}  // namespace ruzorira::testing

namespace ruzorira::testing {

// The slot-reuse driver: node n holds slot_reuse_vector(n); the node inserted after
// id 1 was deleted holds kSlotReuseVector.
inline constexpr uint64_t kSlotReuseDim = 4;
inline const std::vector<float> kSlotReuseVector{0.0f, 0.0f, 0.0f, -7.0f};
inline std::vector<float> slot_reuse_vector(uint64_t n) {
  return {static_cast<float>(n), 1.0f, 0.5f, static_cast<float>(n % 7)};
}

}  // namespace ruzorira::testing
