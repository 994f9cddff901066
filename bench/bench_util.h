#pragma once
// Shared by the benchmark programs: the --quick switch and a seeded generator.

#include <immintrin.h>

#include <bit>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace ruzorira::bench {

// bench/run NAME --quick sets RZ_BENCH_QUICK=1: smaller data, shorter runs.
inline bool quick() {
  const char* q = std::getenv("RZ_BENCH_QUICK");
  return q && std::strcmp(q, "1") == 0;
}

// Shapes named in an environment variable as "NxDIM,..." (DIM 768 when left out);
// empty when the variable is unset.
inline std::vector<std::pair<uint64_t, uint64_t>> shapes_from_env(const char* name) {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  const char* e = std::getenv(name);
  if (!e) return out;
  const std::string text(e);
  for (size_t at = 0; at < text.size();) {
    size_t comma = text.find(',', at);
    if (comma == std::string::npos) comma = text.size();
    const std::string item = text.substr(at, comma - at);
    const size_t x = item.find('x');
    out.emplace_back(std::stoull(item.substr(0, x)),
                     x == std::string::npos ? 768 : std::stoull(item.substr(x + 1)));
    at = comma + 1;
  }
  return out;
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

// The machine's limit for reading a buffer: eight independent accumulators over
// consecutive 64-byte lines, so nothing but the loads bounds the loop (a single chain
// of ORs or adds would make it latency-bound), plus software prefetch a few lines
// ahead. Returns an OR of the bits so the loads cannot be dropped.
__attribute__((target("avx512f"))) inline uint64_t stream_read_avx512(const float* p, size_t n) {
  __m512i a[8];
  for (auto& x : a) x = _mm512_setzero_si512();
  size_t i = 0;
  for (; i + 128 <= n; i += 128) {
    _mm_prefetch(reinterpret_cast<const char*>(p + i) + 2048, _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(p + i) + 2048 + 256, _MM_HINT_T0);
#pragma GCC unroll 8
    for (int l = 0; l < 8; ++l) a[l] = _mm512_or_si512(a[l], _mm512_loadu_si512(p + i + 16 * l));
  }
  __m512i all = a[0];
  for (int l = 1; l < 8; ++l) all = _mm512_or_si512(all, a[l]);
  alignas(64) uint64_t lanes[8];
  _mm512_store_si512(lanes, all);
  uint64_t r = 0;
  for (uint64_t l : lanes) r |= l;
  for (; i < n; ++i) r |= std::bit_cast<uint32_t>(p[i]);
  return r;
}

__attribute__((target("avx2"))) inline uint64_t stream_read_avx2(const float* p, size_t n) {
  __m256i a[8];
  for (auto& x : a) x = _mm256_setzero_si256();
  size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    _mm_prefetch(reinterpret_cast<const char*>(p + i) + 2048, _MM_HINT_T0);
#pragma GCC unroll 8
    for (int l = 0; l < 8; ++l)
      a[l] = _mm256_or_si256(a[l],
                             _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 8 * l)));
  }
  __m256i all = a[0];
  for (int l = 1; l < 8; ++l) all = _mm256_or_si256(all, a[l]);
  alignas(32) uint64_t lanes[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), all);
  uint64_t r = lanes[0] | lanes[1] | lanes[2] | lanes[3];
  for (; i < n; ++i) r |= std::bit_cast<uint32_t>(p[i]);
  return r;
}

inline uint64_t stream_read(const float* p, size_t n) {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) return stream_read_avx512(p, n);
  return stream_read_avx2(p, n);
}

// Seconds between two steady-clock readings.
inline double seconds_between(std::chrono::steady_clock::time_point a,
                              std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// A vector of `dim` values uniform in [-1, 1), the same for the same seed.
inline std::vector<float> seeded_vector(uint64_t seed, size_t dim) {
  Rng r{seed * 0x9E3779B97F4A7C15ull + 1};
  std::vector<float> v(dim);
  for (float& x : v) x = r.uniform();
  return v;
}

// Runs a peer's script and collects the "key=value" words it prints (an empty map when
// the command cannot start).
inline std::map<std::string, std::string> run_key_values(const std::string& cmd) {
  std::map<std::string, std::string> out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  std::string text;
  char buf[4096];
  while (size_t got = std::fread(buf, 1, sizeof buf, p)) text.append(buf, got);
  pclose(p);
  std::istringstream in(text);
  std::string tok;
  while (in >> tok) {
    const size_t eq = tok.find('=');
    if (eq != std::string::npos) out[tok.substr(0, eq)] = tok.substr(eq + 1);
  }
  return out;
}

}  // namespace ruzorira::bench
