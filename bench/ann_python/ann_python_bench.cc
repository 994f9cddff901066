// The engine's side of bench/run ann_python: the same searches the Python benchmark
// makes through the module (top_k hits with their payloads, the given recall_k,
// min_score -1), called here on the engine directly, on a store the Python side built
// and closed. Per-query time of the best pass, so the module's share of a search from
// Python can be told apart from the engine's.
//
// usage: bench_ann_python STORE QUERIES NQ DIM TOP_K RECALL_K PASSES
// QUERIES holds NQ x DIM float32 values, row-major. Prints one line:
// "CPP us_per_query=... cpu_us_per_query=... id_sum=...": wall and CPU
// time of the best pass (CPU time stays comparable on a loaded machine), and the ids of
// every hit of a pass, summed, for the Python side to check that both made the same
// searches.
#include <time.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/database.h"
#include "pipeline/search_config.h"

using namespace ruzorira;
using Clock = std::chrono::steady_clock;

namespace {

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 8) {
    std::fprintf(stderr, "usage: %s STORE QUERIES NQ DIM TOP_K RECALL_K PASSES\n", argv[0]);
    return 2;
  }
  const std::string store = argv[1];
  const size_t nq = std::strtoull(argv[3], nullptr, 10);
  const size_t dim = std::strtoull(argv[4], nullptr, 10);
  const uint64_t top_k = std::strtoull(argv[5], nullptr, 10);
  const uint64_t recall_k = std::strtoull(argv[6], nullptr, 10);
  const int passes = std::atoi(argv[7]);

  std::vector<float> queries(nq * dim);
  std::ifstream in(argv[2], std::ios::binary);
  in.read(reinterpret_cast<char*>(queries.data()),
          static_cast<std::streamsize>(queries.size() * sizeof(float)));
  if (!in) {
    std::fprintf(stderr, "cannot read %zu x %zu floats from %s\n", nq, dim, argv[2]);
    return 1;
  }

  OpenConfig oc;
  oc.dim = dim;
  auto opened = Database<float>::open_with_config(store, oc, default_fs());
  if (!opened.ok()) {
    std::fprintf(stderr, "open: %s\n", opened.error().message().c_str());
    return 1;
  }
  Database<float>& db = *opened.value();

  // The settings the module's search makes of (top_k, recall_k, min_score=-1).
  SearchConfig cfg;
  cfg.top_k = top_k;
  cfg.recall_k = recall_k;
  cfg.min_score = -1.0f;

  double best = 1e300;
  double best_cpu = 1e300;
  uint64_t id_sum = 0;
  // Pass 0 warms the caches and the mapped files; it is not timed.
  for (int pass = 0; pass <= passes; ++pass) {
    uint64_t sum = 0;
    const auto t0 = Clock::now();
    const double c0 = cpu_seconds();
    for (size_t i = 0; i < nq; ++i) {
      auto r = db.search_hybrid(std::nullopt, std::span<const float>(&queries[i * dim], dim), cfg);
      if (!r.ok()) {
        std::fprintf(stderr, "search: %s\n", r.error().message().c_str());
        return 1;
      }
      for (const SearchHit& h : r.value()) sum += h.id;
    }
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu = cpu_seconds() - c0;
    if (pass > 0 && secs < best) best = secs;
    if (pass > 0 && cpu < best_cpu) best_cpu = cpu;
    id_sum = sum;
  }
  const double per = 1e6 / static_cast<double>(nq);
  std::printf("CPP us_per_query=%.2f cpu_us_per_query=%.2f id_sum=%llu\n", best * per,
              best_cpu * per, static_cast<unsigned long long>(id_sum));
  return db.close().ok() ? 0 : 1;
}
