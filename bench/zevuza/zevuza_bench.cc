// bench/run zevuza: incremental insertion rate of the ZeVUza index from 0 to 100k
// nodes at dimension 768 on clustered data, then single-thread search latency per ef.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ann_data.h"
#include "index/zevuza.h"

using Clock = std::chrono::steady_clock;

static double secs(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

int main() {
  // Only the exact value "1" selects the quick run; "true" or "yes" gives the full one.
  const char* q = std::getenv("RZ_BENCH_QUICK");
  const bool quick = q && std::string(q) == "1";
  const size_t dim = 768;
  const size_t n = quick ? 20000 : 100000;
  const size_t nq = 1000;
  // Data and queries come from one call, so they share the same cluster centres. Rows 0 to n - 1
  // are inserted, and the last nq rows serve only as queries.
  const auto data = rzbench::mixture(n + nq, dim, n / 1000, 1.0f, 42);
  const std::span<const float> all(data);

  ruzorira::ZeVUza z(dim, ruzorira::ZevuzaConfig{});
  // The parameters m, ef_construction and alpha are literal text here, not read from the config,
  // so a change to the defaults must be repeated by hand.
  std::printf(
      "ZeVUza incremental insertion: %zu x %zu f32 (Gaussian mixture, %zu clusters), "
      "m 16, ef_construction 128, alpha 1.2, one thread\n\n",
      n, dim, n / 1000);
  std::printf("%-18s %10s %12s\n", "nodes", "seconds", "nodes/s");
  // For n = 100000 the marks are 10000, 25000, 50000 and 100000. Each printed rate covers only the
  // nodes since the previous mark, which shows how insertion changes as the index grows.
  const size_t marks[] = {n / 10, n / 4, n / 2, n};
  size_t done = 0;
  double total = 0;
  for (size_t mark : marks) {
    const size_t from = done;
    const auto t0 = Clock::now();
    for (; done < mark; ++done) {
      // The value depends on the position alone, so a rerun inserts each node with the same one.
      uint64_t rng = done * 0x9e3779b97f4a7c15ULL;  // the node store's seeding
      (void)z.insert(all.subspan(done * dim, dim), done, done, rng);
    }
    const double s = secs(t0, Clock::now());
    total += s;
    std::printf("%8zu..%-8zu %10.2f %12.0f\n", from, mark, s, (mark - from) / s);
  }
  std::printf("%-18s %10.2f %12.0f\n", "all", total, n / total);
  const auto st = z.stats();
  std::printf("\nmax_level %zu, avg layer-0 degree %.1f, index memory %.1f MB (%.0f B/node)\n\n",
              st.max_level, st.avg_l0_degree, st.memory_bytes / 1e6,
              double(st.memory_bytes) / double(n));

  std::printf("single-thread search latency over %zu queries\n", nq);
  std::printf("%6s %12s %12s %12s\n", "ef", "mean us", "p50 us", "p99 us");
  std::vector<double> lat(nq);
  for (size_t ef : {10, 20, 40, 80, 160, 320, 640}) {
    for (size_t i = 0; i < nq; ++i) {
      const auto t0 = Clock::now();
      const auto r = z.search(all.subspan((n + i) * dim, dim), ef);
      lat[i] = secs(t0, Clock::now()) * 1e6;
      // An empty answer would make the latency meaningless, so the run stops.
      if (r.empty()) std::abort();
    }
    double mean = 0;
    for (double x : lat) mean += x;
    mean /= nq;
    // Sorting turns positions into percentiles: with 1000 queries, p50 is lat[500] and p99 is
    // lat[990].
    std::sort(lat.begin(), lat.end());
    std::printf("%6zu %12.1f %12.1f %12.1f\n", ef, mean, lat[nq / 2], lat[nq * 99 / 100]);
  }
  std::printf("\nRESULT insert_nodes_per_s=%.0f\n", n / total);
  return 0;
}
