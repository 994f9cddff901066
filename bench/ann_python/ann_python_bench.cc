// The engine's side of bench/run ann_python: the same searches the Python benchmark
// makes through the module (top_k hits with their payloads, the given recall_k,
// min_score -1), called here on the engine directly, on a store the Python side built
// and closed. Per-query time of the best pass, so the module's share of a search from
// Python can be told apart from the engine's.
//
// usage: bench_ann_python STORE QUERIES NQ DIM TOP_K RECALL_K PASSES [OFFSETS]
// QUERIES holds NQ x DIM float32 values, row-major. Prints one line:
// "CPP us_per_query=... cpu_us_per_query=... id_sum=...": wall and CPU
// time of the best pass (CPU time stays comparable on a loaded machine), and the ids of
// every hit of a pass, summed, for the Python side to check that both made the same
// searches.
// OFFSETS (comma-separated byte offsets, multiples of 4, below 4096): each query is
// copied to that offset from a page boundary before its search, one line per offset
// with "offset=...", to show whether a search's time depends on where its query lies
// (a caller's query may sit anywhere).
// RZ_ANN_PY_DUMP=FILE writes every hit of the last pass to FILE (per query its hit
// count, then each hit's id and score bits, little-endian u64, u32, u32), so that two
// builds' results can be compared bit for bit.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
  if (argc != 8 && argc != 9) {
    std::fprintf(stderr, "usage: %s STORE QUERIES NQ DIM TOP_K RECALL_K PASSES [OFFSETS]\n",
                 argv[0]);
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

  std::vector<long> offsets;
  if (argc == 9) {
    for (const char* p = argv[8]; *p != '\0';) {
      char* end = nullptr;
      const long off = std::strtol(p, &end, 10);
      if (end == p || off < 0 || off >= 4096 || off % 4 != 0) {
        std::fprintf(stderr, "offsets are multiples of 4 below 4096: %s\n", argv[8]);
        return 2;
      }
      offsets.push_back(off);
      p = *end == ',' ? end + 1 : end;
    }
  }
  // Pages enough for a query at any offset.
  const size_t page_floats = 1024;
  std::vector<float> paged(((dim + 2 * page_floats - 1) / page_floats + 1) * page_floats);
  const auto page_start = (reinterpret_cast<uintptr_t>(paged.data()) + 4095) & ~uintptr_t{4095};

  if (!offsets.empty()) {
    // Where the stack lies within its page: the search's own buffers there are at fixed
    // distances from it.
    std::fprintf(stderr, "stack at page offset %lu\n",
                 static_cast<unsigned long>(reinterpret_cast<uintptr_t>(&page_start) & 4095));
  }
  // One timing per offset (a single one, the queries where they lie, without OFFSETS).
  const size_t runs = offsets.empty() ? 1 : offsets.size();
  for (size_t o = 0; o < runs; ++o) {
    float* moved = offsets.empty() ? nullptr : reinterpret_cast<float*>(page_start + offsets[o]);
    double best = 1e300;
    double best_cpu = 1e300;
    uint64_t id_sum = 0;
    std::vector<uint32_t> dump;
    // Pass 0 warms the caches and the mapped files; it is not timed.
    for (int pass = 0; pass <= passes; ++pass) {
      uint64_t sum = 0;
      dump.clear();
      const auto t0 = Clock::now();
      const double c0 = cpu_seconds();
      for (size_t i = 0; i < nq; ++i) {
        const float* q = &queries[i * dim];
        if (moved != nullptr) q = std::copy_n(q, dim, moved) - dim;
        auto r = db.search_hybrid(std::nullopt, std::span<const float>(q, dim), cfg);
        if (!r.ok()) {
          std::fprintf(stderr, "search: %s\n", r.error().message().c_str());
          return 1;
        }
        for (const SearchHit& h : r.value()) sum += h.id;
        if (pass == passes) {
          dump.push_back(static_cast<uint32_t>(r.value().size()));
          for (const SearchHit& h : r.value()) {
            uint32_t bits = 0;
            std::memcpy(&bits, &h.score, sizeof bits);
            dump.insert(dump.end(),
                        {static_cast<uint32_t>(h.id), static_cast<uint32_t>(h.id >> 32), bits});
          }
        }
      }
      const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
      const double cpu = cpu_seconds() - c0;
      if (pass > 0 && secs < best) best = secs;
      if (pass > 0 && cpu < best_cpu) best_cpu = cpu;
      id_sum = sum;
    }
    if (const char* path = std::getenv("RZ_ANN_PY_DUMP"); path != nullptr && o == 0) {
      std::ofstream out(path, std::ios::binary);
      out.write(reinterpret_cast<const char*>(dump.data()),
                static_cast<std::streamsize>(dump.size() * sizeof(uint32_t)));
    }
    const double per = 1e6 / static_cast<double>(nq);
    if (moved != nullptr) std::printf("offset=%ld ", offsets[o]);
    std::printf("CPP us_per_query=%.2f cpu_us_per_query=%.2f id_sum=%llu\n", best * per,
                best_cpu * per, static_cast<unsigned long long>(id_sum));
    std::fflush(stdout);
  }
  return db.close().ok() ? 0 : 1;
}
