// The approximate index at work: builds a ZeVUza index over a generated set of
// clustered vectors and compares its answers with the exact scan, the way the
// retrieval pipeline uses it (signature candidates, exact cosine on the best of them).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

#include "index/zevuza.h"
#include "vector/vector.h"

using Clock = std::chrono::steady_clock;

namespace {

uint64_t next(uint64_t& s) {
  uint64_t z = (s += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}
float gauss(uint64_t& s) {
  const double u1 = (static_cast<double>(next(s) >> 11) + 0.5) * 0x1p-53;
  const double u2 = static_cast<double>(next(s) >> 11) * 0x1p-53;
  return static_cast<float>(std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2));
}
double since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

using Ranked = std::vector<std::pair<float, uint32_t>>;

// Keeps the k best (highest score, then lowest index) in place.
void keep_top(Ranked& r, size_t k) {
  k = std::min(k, r.size());
  std::partial_sort(r.begin(), r.begin() + k, r.end(), [](const auto& a, const auto& b) {
    return a.first > b.first || (a.first == b.first && a.second < b.second);
  });
  r.resize(k);
}

}  // namespace

int main() {
  const size_t n = 20000, dim = 256, nq = 200, k = 10, r = 32;
  std::printf("ZeVUza demo: %zu vectors of %zu dimensions in %zu clusters, %zu queries\n", n, dim,
              n / 500, nq);
  uint64_t seed = 2026;
  std::vector<float> centres(n / 500 * dim);
  for (auto& c : centres) c = gauss(seed);
  std::vector<float> data((n + nq) * dim);
  for (size_t i = 0; i < n + nq; ++i) {
    const size_t c = next(seed) % (n / 500);
    for (size_t j = 0; j < dim; ++j) data[i * dim + j] = centres[c * dim + j] + gauss(seed);
  }
  const std::span<const float> all(data);
  auto vec = [&](size_t i) { return all.subspan(i * dim, dim); };

  // Exact answers: cosine against every stored vector.
  std::vector<Ranked> exact(nq);
  auto t = Clock::now();
  for (size_t q = 0; q < nq; ++q) {
    Ranked& best = exact[q];
    for (size_t i = 0; i < n; ++i) {
      best.emplace_back(ruzorira::cosine_similarity_f32(vec(n + q), vec(i)), uint32_t(i));
    }
    keep_top(best, k);
  }
  const double exact_qps = nq / since(t);

  // The index, filled one insert at a time as the node store does.
  ruzorira::ZeVUza index(dim, ruzorira::ZevuzaConfig{});
  t = Clock::now();
  for (size_t i = 0; i < n; ++i) {
    uint64_t rng = i * 0x9e3779b97f4a7c15ULL;
    (void)index.insert(vec(i), i, i, rng);
  }
  const double build_s = since(t);

  size_t hits = 0;
  Ranked scored;
  t = Clock::now();
  for (size_t q = 0; q < nq; ++q) {
    const auto cands = index.search(vec(n + q), 8 * r);
    scored.clear();
    for (size_t i = 0; i < cands.size() && i < 2 * r; ++i) {
      const uint32_t slot = static_cast<uint32_t>(index.slots()[cands[i].second]);
      scored.emplace_back(ruzorira::cosine_similarity_f32(vec(n + q), vec(slot)), slot);
    }
    keep_top(scored, k);
    for (const auto& [s, id] : scored) {
      for (const auto& e : exact[q]) hits += e.second == id;
    }
  }
  const double ann_qps = nq / since(t);
  const auto st = index.stats();
  std::printf("index built in %.2f s (%.0f inserts/s), %.1f MB of signatures and links\n", build_s,
              n / build_s, st.memory_bytes / 1e6);
  std::printf("exact scan      : %8.0f queries/s\n", exact_qps);
  std::printf("ZeVUza (r = %zu) : %8.0f queries/s, recall@%zu = %.3f, %.1fx the exact scan\n", r,
              ann_qps, k, double(hits) / double(nq * k), ann_qps / exact_qps);
  return 0;
}
