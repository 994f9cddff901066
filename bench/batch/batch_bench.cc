// bench/run batch: search_batch throughput over 100k vectors of 768 (20k with
// --quick), 1000 queries (200), with the index (the automatic ZeVUza build) and with
// forced exact scans, at 1, 2, 4 and 8 threads, against the same queries searched one
// by one in the same run. Prints the processors the process may use.
// Each batch line gives CPU/wall (the threads busy on average), CPU time per query and
// the context switches: waits (voluntary) and preemptions by other processes
// (involuntary). RZ_BATCH_INDEX_ONLY=1 times the index only.
// Last line: RESULT index_qps_1t=... index_qps_8t=... scaling_index=... cpu_wall_index_2t=...
//            exact_qps_1t=... exact_qps_8t=... scaling_exact=...
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_util.h"
#include "engine/batch_pool.h"
#include "engine/database.h"

using namespace ruzorira;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint64_t kDim = 768;

double secs(Clock::time_point a, Clock::time_point b) { return bench::seconds_between(a, b); }

// Context switches of every thread of the process: a thread that waits (a lock, an
// idle pool) switches voluntarily; one the scheduler takes the core from, involuntarily.
struct Switches {
  long voluntary = 0;
  long involuntary = 0;
};
Switches context_switches() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return {u.ru_nvcsw, u.ru_nivcsw};
}

// CPU time of every thread of the process: over a batch's wall time, how many threads
// were busy on average.
double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

std::vector<float> vec_for(uint64_t seed) { return bench::seeded_vector(seed, kDim); }

struct Mode {
  const char* name;
  SearchConfig config;
};

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // progress lines as they come
  const bool quick = bench::quick();
  const uint64_t n = quick ? 20000 : 100000;
  const uint64_t nq = quick ? 200 : 1000;
  const std::string dir = std::filesystem::temp_directory_path() / "rz_bench_batch";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  OpenConfig oc;
  oc.dim = kDim;
  oc.sync_mode = SyncMode::Off;
  auto opened = Database<float>::open_with_config(dir + "/db", oc, default_fs());
  if (!opened.ok()) {
    std::fprintf(stderr, "open: %s\n", opened.error().message().c_str());
    return 1;
  }
  auto db = std::move(opened).value();
  for (uint64_t base = 0; base < n; base += 1000) {
    std::vector<TxOp<float>> ops;
    for (uint64_t i = base; i < std::min(n, base + 1000); ++i) {
      ops.push_back(tx::Insert<float>{vec_for(i), Json{{"i", i}}});
    }
    if (!db->commit_ops(std::move(ops)).ok()) return 1;
  }
  std::vector<std::vector<float>> queries;
  for (uint64_t i = 0; i < nq; ++i) queries.push_back(vec_for(1'000'000 + i));

  std::printf("nodes=%llu dim=%llu queries=%llu processors=%llu pool_threads=%llu\n",
              (unsigned long long)n, (unsigned long long)kDim, (unsigned long long)nq,
              (unsigned long long)batch::available_processors(),
              (unsigned long long)batch::pool_threads());
  // The first search builds the index (and refreshes signatures) outside the timings.
  const auto tb = Clock::now();
  if (!db->search_hybrid(std::nullopt, queries[0], SearchConfig::simple(10)).ok()) return 1;
  std::printf("warm-up search (index build) %.2f s\n", secs(tb, Clock::now()));

  SearchConfig exact = SearchConfig::simple(10);
  exact.force_brute_force = true;
  const Mode modes[] = {{"index", SearchConfig::simple(10)}, {"exact", exact}};
  double qps[2][4] = {};
  double cpu_wall[2][4] = {};
  const uint64_t threads[] = {1, 2, 4, 8};
  // RZ_BATCH_INDEX_ONLY=1 skips the exact scans (minutes at the full size).
  const int mode_count = std::getenv("RZ_BATCH_INDEX_ONLY") ? 1 : 2;
  for (int m = 0; m < mode_count; ++m) {
    const auto t0 = Clock::now();
    for (const auto& q : queries) {
      if (!db->search_hybrid(std::nullopt, q, modes[m].config).ok()) return 1;
    }
    const double one = nq / secs(t0, Clock::now());
    std::printf("%-5s one-by-one        %9.1f qps\n", modes[m].name, one);
    for (int t = 0; t < 4; ++t) {
      const double c1 = process_cpu_seconds();
      const Switches s1 = context_switches();
      const auto t1 = Clock::now();
      auto r = db->search_batch(queries, modes[m].config, threads[t]);
      if (!r.ok() || r->size() != nq) {
        std::fprintf(stderr, "batch: %s\n", r.ok() ? "size" : r.error().message().c_str());
        return 1;
      }
      const double wall = secs(t1, Clock::now());
      qps[m][t] = nq / wall;
      const double cpu = process_cpu_seconds() - c1;
      const Switches s2 = context_switches();
      cpu_wall[m][t] = cpu / wall;
      std::printf(
          "%-5s batch %llu thread(s) %9.1f qps  cpu/wall %.2f  cpu/query %.0f us  "
          "switches waiting %ld, preempted %ld\n",
          modes[m].name, (unsigned long long)threads[t], qps[m][t], cpu_wall[m][t],
          1e6 * cpu / static_cast<double>(nq), s2.voluntary - s1.voluntary,
          s2.involuntary - s1.involuntary);
    }
  }
  std::printf(
      "RESULT index_qps_1t=%.1f index_qps_8t=%.1f scaling_index=%.2f cpu_wall_index_2t=%.2f "
      "cpu_wall_index_8t=%.2f exact_qps_1t=%.1f exact_qps_8t=%.1f scaling_exact=%.2f\n",
      qps[0][0], qps[0][3], qps[0][3] / qps[0][0], cpu_wall[0][1], cpu_wall[0][3], qps[1][0],
      qps[1][3], qps[1][3] / qps[1][0]);
  db.reset();
  std::filesystem::remove_all(dir);
  return 0;
}
