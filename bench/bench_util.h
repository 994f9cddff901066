#pragma once
// Shared by the benchmark programs: the --quick switch and a seeded generator.

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace ruzorira::bench {

// bench/run NAME --quick sets RZ_BENCH_QUICK=1: smaller data, shorter runs.
inline bool quick() {
  const char* q = std::getenv("RZ_BENCH_QUICK");
  return q && std::strcmp(q, "1") == 0;
}

// Seeded xorshift: fast enough to fill gigabytes.
struct Rng {
  uint64_t s;
  uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  // Uniform in [-1, 1).
  float uniform() { return static_cast<float>(next() >> 40) * (2.0f / 16777216.0f) - 1.0f; }
};

}  // namespace ruzorira::bench
