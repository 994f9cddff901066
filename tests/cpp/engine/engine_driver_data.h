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
