#pragma once
// The splitmix64 finaliser: spreads the bits of a 64-bit value, for seeds and hashes
// that must not follow the order of their inputs.

#include <cstdint>

namespace ruzorira {

constexpr uint64_t mix64(uint64_t x) {
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

}  // namespace ruzorira
