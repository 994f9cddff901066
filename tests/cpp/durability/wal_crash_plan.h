#pragma once
// The sequence of changes the crash driver appends, shared by the driver and the
// test that kills it. Change n is an insert of node n; the unit that starts at n
// (one append, or one batch) is decided by the seed and n alone, so the test can
// tell unit boundaries and contents without hearing them from the driver.

#include <cstdint>
#include <string>
#include <vector>

#include "durability/wal_entry.h"

namespace ruzorira::testing::wal_crash {

inline uint64_t mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// Changes in the unit that starts at change `first`; 1 for a single append.
inline uint64_t unit_length(uint64_t seed, uint64_t first) {
  const uint64_t h = mix(seed * 31 + first);
  return h % 4 == 0 ? 1 + (h >> 8) % 6 : 1;
}
inline bool unit_is_batch(uint64_t seed, uint64_t first) { return mix(seed * 31 + first) % 4 == 0; }

// Change n: most vectors are small; one in twelve is larger than the writer's buffer.
inline WalEntry<float> change(uint64_t seed, uint64_t n) {
  const uint64_t h = mix(seed ^ (n * 0x100000001B3ull));
  const size_t dim = h % 12 == 0 ? 2100 + h % 300 : 1 + (h >> 8) % 48;
  wal::Insert<float> ins;
  ins.id = n;
  ins.vector.resize(dim);
  for (size_t i = 0; i < dim; ++i)
    ins.vector[i] = static_cast<float>((h >> (i % 40)) & 0xff) - 128.0f;
  ins.payload = "{\"n\":" + std::to_string(n) + "}";
  return ins;
}

}  // namespace ruzorira::testing::wal_crash
