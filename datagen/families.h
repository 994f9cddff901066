#pragma once
// Seeded data families for judging approximate search: Gaussian mixtures from few to
// many clusters and from tight to loose spread (rows normalised or not), data on a
// random low-dimensional subspace plus small noise, power-law cluster sizes, and exact
// and near duplicates. Each family draws its queries from the same distribution as
// its base rows, held out. Exact cosine ground truth with the system's own kernel.
// Deterministic for a given seed on every machine (points are generated in parallel,
// each from its own seed).

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <tbb/parallel_for.h>

#include "ann_data.h"
#include "vector/vector.h"

namespace rzdata {

// The same seeded streams as the ANN tests' generator.
using rzbench::normal;
using rzbench::splitmix;
inline double unit(uint64_t& s) { return static_cast<double>(splitmix(s) >> 11) * 0x1p-53; }

enum class Shape {
  kMixture,     // centres N(0, 1) per component, points centre + spread·N(0, 1)
  kSubspace,    // N(0, 1) on a random subspace of dim / rank_div dimensions, + small noise
  kPowerLaw,    // a mixture whose cluster c holds a share proportional to 1 / (c + 1)
  kDuplicates,  // a mixture where 5 % of the rows copy another exactly and 5 % nearly
};

struct Family {
  std::string name;
  Shape shape = Shape::kMixture;
  size_t clusters = 100;  // 0: one cluster per 1000 base rows
  float spread = 0.3f;    // within-cluster deviation, relative to the centres' (1)
  bool normalised = false;
  size_t rank_div = 4;  // kSubspace only

  size_t clusters_for(size_t n) const {
    return clusters != 0 ? clusters : std::max<size_t>(1, n / 1000);
  }
};

inline std::string spread_text(float s) {
  char b[16];
  std::snprintf(b, sizeof b, "%.1f", static_cast<double>(s));
  return b;
}

inline Family mixture_family(size_t clusters, float spread, bool normalised) {
  Family f;
  f.shape = Shape::kMixture;
  f.clusters = clusters;
  f.spread = spread;
  f.normalised = normalised;
  f.name = "mix" + (clusters == 0 ? std::string("N/1k") : std::to_string(clusters)) + "_s" +
           spread_text(spread) + (normalised ? "_norm" : "");
  return f;
}

inline Family subspace_family(size_t rank_div) {
  Family f;
  f.shape = Shape::kSubspace;
  f.rank_div = rank_div;
  f.name = "subspace_1/" + std::to_string(rank_div);
  return f;
}

inline Family powerlaw_family() {
  Family f;
  f.shape = Shape::kPowerLaw;
  f.clusters = 1000;
  f.spread = 0.3f;
  f.name = "powerlaw1000_s0.3";
  return f;
}

inline Family duplicates_family() {
  Family f;
  f.shape = Shape::kDuplicates;
  f.clusters = 100;
  f.spread = 0.3f;
  f.name = "dup5%_mix100_s0.3";
  return f;
}

// Every family of the grid: mixtures of 10, 100, 1000 and n/1000 clusters at spreads
// 0.1, 0.3, 0.5 and 1.0, rows normalised and not; subspaces of a quarter and an eighth
// of the dimension; power-law cluster sizes; duplicates.
inline std::vector<Family> grid_families() {
  std::vector<Family> out;
  for (bool norm : {false, true}) {
    for (size_t c : {size_t{10}, size_t{100}, size_t{1000}, size_t{0}}) {
      for (float s : {0.1f, 0.3f, 0.5f, 1.0f}) out.push_back(mixture_family(c, s, norm));
    }
  }
  out.push_back(subspace_family(4));
  out.push_back(subspace_family(8));
  out.push_back(powerlaw_family());
  out.push_back(duplicates_family());
  return out;
}

// A reduced set that keeps the hard cases: the tight mixtures of few and many
// clusters, the loosest, the subspaces, power-law sizes and duplicates.
inline std::vector<Family> quick_families() {
  std::vector<Family> out;
  for (size_t c : {size_t{10}, size_t{1000}}) {
    for (float s : {0.1f, 0.3f, 0.5f, 1.0f}) out.push_back(mixture_family(c, s, false));
  }
  out.push_back(mixture_family(100, 0.1f, true));
  out.push_back(subspace_family(4));
  out.push_back(subspace_family(8));
  out.push_back(powerlaw_family());
  out.push_back(duplicates_family());
  return out;
}

namespace detail {

// Row i's generator state: a function of the seed and i only.
inline uint64_t row_seed(uint64_t seed, size_t i) {
  return seed * 1000003ULL + i * 0x632be59bd9b4e019ULL + 0x5bd1e995ULL;
}

inline void normalise(std::span<float> v) {
  double s = 0;
  for (float x : v) s += double(x) * x;
  const float inv = s > 0 ? static_cast<float>(1.0 / std::sqrt(s)) : 0.0f;
  for (float& x : v) x *= inv;
}

}  // namespace detail

// n base rows followed by nq query rows, `dim` values each, row-major. The queries
// come from the same distribution as the base rows (duplicates: from the mixture the
// copies are taken over) and are not among them.
inline std::vector<float> generate(const Family& f, size_t n, size_t nq, size_t dim,
                                   uint64_t seed) {
  const size_t total = n + nq;
  std::vector<float> out(total * dim);
  uint64_t s = seed ^ 0xa0761d6478bd642fULL;
  if (f.shape == Shape::kSubspace) {
    const size_t rank = std::max<size_t>(1, dim / f.rank_div);
    // basis: rank columns of dim values, N(0, 1/rank) so components have variance 1.
    std::vector<float> basis(rank * dim);
    const float scale = 1.0f / std::sqrt(static_cast<float>(rank));
    for (float& b : basis) b = normal(s) * scale;
    constexpr float kNoise = 0.05f;
    tbb::parallel_for(size_t{0}, total, [&](size_t i) {
      uint64_t t = detail::row_seed(seed, i);
      float* row = out.data() + i * dim;
      for (size_t j = 0; j < dim; ++j) row[j] = kNoise * normal(t);
      for (size_t r = 0; r < rank; ++r) {
        const float z = normal(t);
        const float* col = basis.data() + r * dim;
        for (size_t j = 0; j < dim; ++j) row[j] += z * col[j];
      }
    });
    return out;
  }
  const size_t clusters = f.clusters_for(n);
  std::vector<float> centres(clusters * dim);
  for (float& c : centres) c = normal(s);
  // Cumulative cluster shares: equal, or 1 / (c + 1) for power-law sizes.
  std::vector<double> cum(clusters);
  double acc = 0;
  for (size_t c = 0; c < clusters; ++c) {
    acc += f.shape == Shape::kPowerLaw ? 1.0 / static_cast<double>(c + 1) : 1.0;
    cum[c] = acc;
  }
  for (double& c : cum) c /= acc;
  tbb::parallel_for(size_t{0}, total, [&](size_t i) {
    uint64_t t = detail::row_seed(seed, i);
    const size_t c = std::min<size_t>(
        clusters - 1,
        static_cast<size_t>(std::lower_bound(cum.begin(), cum.end(), unit(t)) - cum.begin()));
    float* row = out.data() + i * dim;
    const float* centre = centres.data() + c * dim;
    for (size_t j = 0; j < dim; ++j) row[j] = centre[j] + f.spread * normal(t);
  });
  if (f.shape == Shape::kDuplicates && n > 1) {
    // Rows n/2.. : every 20th an exact copy of an earlier row, the next a near copy.
    constexpr float kNear = 0.01f;
    tbb::parallel_for(n / 2, n, [&](size_t i) {
      if (i % 20 != 0 && i % 20 != 1) return;
      uint64_t t = detail::row_seed(seed ^ 0xd1b54a32d192ed03ULL, i);
      const size_t src = static_cast<size_t>(splitmix(t) % (n / 2));
      float* row = out.data() + i * dim;
      const float* from = out.data() + src * dim;
      for (size_t j = 0; j < dim; ++j) row[j] = from[j] + (i % 20 == 1 ? kNear * normal(t) : 0.0f);
    });
  }
  if (f.normalised) {
    tbb::parallel_for(size_t{0}, total, [&](size_t i) {
      detail::normalise(std::span<float>(out.data() + i * dim, dim));
    });
  }
  return out;
}

// The exact top k of each query by cosine similarity (the system's own kernel), best
// first, ties by lower row: rows and their scores.
struct Truth {
  size_t k = 0;
  std::vector<uint32_t> ids;  // nq·k
  std::vector<float> scores;  // nq·k
  const uint32_t* row_ids(size_t q) const { return ids.data() + q * k; }
  const float* row_scores(size_t q) const { return scores.data() + q * k; }
};

inline Truth exact_top(const float* base, size_t n, const float* queries, size_t nq, size_t dim,
                       size_t k) {
  Truth t;
  t.k = std::min(k, n);
  t.ids.resize(nq * t.k);
  t.scores.resize(nq * t.k);
  tbb::parallel_for(size_t{0}, nq, [&](size_t q) {
    std::vector<std::pair<float, uint32_t>> best;
    best.reserve(t.k + 1);
    const std::span<const float> qv(queries + q * dim, dim);
    auto better = [](const auto& a, const auto& b) {
      return a.first > b.first || (a.first == b.first && a.second < b.second);
    };
    for (size_t i = 0; i < n; ++i) {
      const float sc = ruzorira::cosine_similarity_f32(qv, {base + i * dim, dim});
      if (best.size() < t.k) {
        best.emplace_back(sc, static_cast<uint32_t>(i));
        std::push_heap(best.begin(), best.end(), better);
      } else if (sc > best.front().first) {
        std::pop_heap(best.begin(), best.end(), better);
        best.back() = {sc, static_cast<uint32_t>(i)};
        std::push_heap(best.begin(), best.end(), better);
      }
    }
    std::sort(best.begin(), best.end(), better);
    for (size_t j = 0; j < best.size(); ++j) {
      t.ids[q * t.k + j] = best[j].second;
      t.scores[q * t.k + j] = best[j].first;
    }
  });
  return t;
}

// Recall at k of one query's answer, counting ties: an answer whose exact score is at
// least the k-th true score counts (an exact duplicate of a true neighbour is as good
// as the neighbour), at most k of them. `got_scores` are the exact scores of the
// answer's rows, computed by the same kernel as the truth.
inline size_t hits_at(const Truth& t, size_t q, size_t k, std::span<const float> got_scores) {
  k = std::min(k, t.k);
  if (k == 0) return 0;
  const float kth = t.row_scores(q)[k - 1];
  size_t hit = 0;
  for (size_t i = 0; i < std::min(k, got_scores.size()); ++i) hit += got_scores[i] >= kth;
  return std::min(hit, k);
}

}  // namespace rzdata
