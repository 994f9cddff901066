#pragma once
// Seeded Gaussian-mixture data for the approximate-search tests and benchmarks, with
// exact cosine ground truth. Deterministic for a given seed on every machine.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include <tbb/parallel_for.h>

#include "vector/vector.h"

namespace rzbench {

inline uint64_t splitmix(uint64_t& s) {
  uint64_t z = (s += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}
// A standard normal variate (Box-Muller on two uniforms).
inline float normal(uint64_t& s) {
  const double u1 = (static_cast<double>(splitmix(s) >> 11) + 0.5) * 0x1p-53;
  const double u2 = static_cast<double>(splitmix(s) >> 11) * 0x1p-53;
  return static_cast<float>(std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2));
}

// n points around `clusters` centres drawn from N(0, 1); each point is its centre
// plus N(0, spread²) noise. Points are generated in parallel, each from its own seed.
inline std::vector<float> mixture(size_t n, size_t dim, size_t clusters, float spread,
                                  uint64_t seed) {
  std::vector<float> centres(clusters * dim);
  uint64_t s = seed;
  for (auto& c : centres) c = normal(s);
  std::vector<float> out(n * dim);
  tbb::parallel_for(size_t{0}, n, [&](size_t i) {
    uint64_t t = seed * 1000003 + i * 0x632be59bd9b4e019ULL;
    const size_t c = splitmix(t) % clusters;
    for (size_t j = 0; j < dim; ++j) out[i * dim + j] = centres[c * dim + j] + spread * normal(t);
  });
  return out;
}

inline void normalize_rows(std::vector<float>& v, size_t dim) {
  const size_t n = v.size() / dim;
  tbb::parallel_for(size_t{0}, n, [&](size_t i) {
    double s = 0;
    for (size_t j = 0; j < dim; ++j) s += double(v[i * dim + j]) * v[i * dim + j];
    const float inv = s > 0 ? static_cast<float>(1.0 / std::sqrt(s)) : 0.0f;
    for (size_t j = 0; j < dim; ++j) v[i * dim + j] *= inv;
  });
}

// Exact top-k by cosine similarity (the system's own kernel), ties by lower index.
inline std::vector<std::vector<uint32_t>> exact_topk(const std::vector<float>& base,
                                                     const std::vector<float>& queries, size_t dim,
                                                     size_t k) {
  const size_t n = base.size() / dim, nq = queries.size() / dim;
  std::vector<std::vector<uint32_t>> out(nq);
  tbb::parallel_for(size_t{0}, nq, [&](size_t q) {
    std::vector<std::pair<float, uint32_t>> best;
    best.reserve(k + 1);
    const std::span<const float> qv(queries.data() + q * dim, dim);
    auto better = [](const auto& a, const auto& b) {
      return a.first > b.first || (a.first == b.first && a.second < b.second);
    };
    for (size_t i = 0; i < n; ++i) {
      const float s = ruzorira::cosine_similarity_f32(qv, {base.data() + i * dim, dim});
      if (best.size() < k) {
        best.emplace_back(s, static_cast<uint32_t>(i));
        std::push_heap(best.begin(), best.end(), better);
      } else if (s > best.front().first) {
        std::pop_heap(best.begin(), best.end(), better);
        best.back() = {s, static_cast<uint32_t>(i)};
        std::push_heap(best.begin(), best.end(), better);
      }
    }
    std::sort(best.begin(), best.end(), better);
    for (auto& [s, i] : best) out[q].push_back(i);
  });
  return out;
}

inline double recall_at(const std::vector<std::vector<uint32_t>>& got,
                        const std::vector<std::vector<uint32_t>>& truth, size_t k) {
  size_t hit = 0, total = 0;
  for (size_t q = 0; q < truth.size(); ++q) {
    for (size_t i = 0; i < std::min(k, truth[q].size()); ++i) {
      total += 1;
      hit += std::find(got[q].begin(), got[q].end(), truth[q][i]) != got[q].end();
    }
  }
  return total ? static_cast<double>(hit) / static_cast<double>(total) : 0.0;
}

}  // namespace rzbench
