// bench/run ann: ZeVUza against hnswlib and faiss on seeded Gaussian-mixture data with
// exact ground truth. ZeVUza is queried the way the retrieval pipeline uses it: search
// with ef = 8·r, the best 2·r candidates re-scored with exact cosine on the vectors in
// the vector pool, top 10 kept. Build times use every thread; queries run on one.
#include <tbb/global_control.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "ann_data.h"
#include "ann_peers.h"
#include "index/zevuza.h"
#include "storage/vec_pool.h"
#include "vector.h"

using Clock = std::chrono::steady_clock;
using ruzorira::ZeVUza;

namespace {

constexpr size_t kTop = 10;

double secs(Clock::time_point a) {
  return std::chrono::duration<double>(Clock::now() - a).count();
}

struct Point {
  std::string index;
  size_t param;
  double recall;
  double qps;
};

// The pipeline's use of the index for one query: candidates from the signature graph,
// exact cosine on the stored vectors for the best 2·r of them, the top 10 kept.
void zevuza_query(const ZeVUza& z, const ruzorira::VecPool<float>& pool,
                  std::span<const float> q, size_t r, std::vector<uint32_t>& out,
                  std::vector<std::pair<float, uint64_t>>& scored) {
  const auto hits = z.search(q, 8 * r);
  scored.clear();
  for (const auto& [d, node] : hits) {
    if (scored.size() == 2 * r) break;
    if (z.tombstones[node]) continue;
    const auto v = pool.get(z.slots[node]);
    scored.emplace_back(ruzorira::cosine_similarity_f32(q, *v), z.ids[node]);
  }
  const size_t k = std::min(kTop, scored.size());
  std::partial_sort(scored.begin(), scored.begin() + k, scored.end(), [](auto& a, auto& b) {
    return a.first > b.first || (a.first == b.first && a.second < b.second);
  });
  out.clear();
  for (size_t i = 0; i < k; ++i) out.push_back(static_cast<uint32_t>(scored[i].second));
}

struct Dataset {
  std::string name;
  size_t n, dim, nq;
};

// Every caller of the index passes alpha 1.2; RZ_ANN_ALPHA overrides it here only to
// study the pruning rule.
float bench_alpha() {
  const char* a = std::getenv("RZ_ANN_ALPHA");
  return a ? std::strtof(a, nullptr) : 1.2f;
}

std::string run(const Dataset& ds, size_t threads, bool incremental) {
  const size_t n = ds.n, dim = ds.dim, nq = ds.nq;
  std::printf("\n=== %s: %zu x %zu f32, Gaussian mixture of %zu clusters, %zu queries, "
              "%zu build threads, zevuza alpha %.2f ===\n",
              ds.name.c_str(), n, dim, n / 1000, nq, threads, bench_alpha());
  auto t0 = Clock::now();
  const auto raw = rzbench::mixture(n + nq, dim, n / 1000, 1.0f, 7 + dim);
  std::vector<float> normed = raw;
  rzbench::normalize_rows(normed, dim);
  const float* base_n = normed.data();
  const float* queries_n = normed.data() + n * dim;
  const std::span<const float> queries(raw.data() + n * dim, nq * dim);
  const auto truth = rzbench::faiss_exact_topk(base_n, n, queries_n, nq, dim, kTop, threads);
  std::printf("data and exact ground truth: %.1f s\n", secs(t0));

  // The vector pool holds the raw vectors; the index holds only signatures.
  ruzorira::VecPool<float> pool(dim);
  for (size_t i = 0; i < n; ++i) pool.append(std::span<const float>(raw.data() + i * dim, dim));
  std::vector<uint64_t> ids(n), slots(n);
  for (size_t i = 0; i < n; ++i) ids[i] = slots[i] = i;

  ZeVUza bulk(dim, ruzorira::ZevuzaConfig{16, 128, bench_alpha()});
  tbb::task_arena arena(static_cast<int>(threads));
  t0 = Clock::now();
  arena.execute([&] {
    (void)bulk.batch_build_experimental_v2(std::span<const float>(raw.data(), n * dim), ids, slots);
  });
  const double zb_build = secs(t0);

  double zi_build = 0;
  ZeVUza inc(dim, ruzorira::ZevuzaConfig{16, 128, bench_alpha()});
  if (incremental) {
    t0 = Clock::now();
    for (size_t i = 0; i < n; ++i) {
      uint64_t rng = i * 0x9e3779b97f4a7c15ULL;
      (void)inc.insert(std::span<const float>(raw.data() + i * dim, dim), i, i, rng);
    }
    zi_build = secs(t0);
  }

  t0 = Clock::now();
  auto hnsw = rzbench::build_hnswlib(base_n, n, dim, threads);
  const double h_build = secs(t0);
  t0 = Clock::now();
  auto fh = rzbench::build_faiss_hnsw(base_n, n, dim, threads);
  const double f_build = secs(t0);
  auto flat = rzbench::build_faiss_flat(base_n, n, dim);

  {
    // How much of the flat graph a search from its entry point can reach at all.
    std::vector<char> seen(n, 0);
    std::vector<uint32_t> stack{0};
    seen[0] = 1;
    size_t reached = 1;
    while (!stack.empty()) {
      const uint32_t v = stack.back();
      stack.pop_back();
      for (uint32_t x : bulk.l0_neighbors(v)) {
        if (!seen[x]) {
          seen[x] = 1;
          ++reached;
          stack.push_back(x);
        }
      }
    }
    std::printf("zevuza bulk graph: %zu of %zu nodes reachable from the entry point\n", reached, n);
  }
  const size_t zb_mem = bulk.stats().memory_bytes;
  const size_t zi_mem = incremental ? inc.stats().memory_bytes : 0;
  const size_t h_mem = hnsw->memory_bytes(), f_mem = fh->memory_bytes();
  std::printf("\n%-22s %12s %14s %10s\n", "index", "build s", "memory MB", "B/node");
  auto mem_row = [&](const char* name, double b, size_t mem) {
    std::printf("%-22s %12.2f %14.1f %10.0f\n", name, b, mem / 1e6, double(mem) / double(n));
  };
  mem_row("zevuza bulk", zb_build, zb_mem);
  if (incremental) mem_row("zevuza incremental(1t)", zi_build, zi_mem);
  mem_row("hnswlib", h_build, h_mem);
  mem_row("faiss HNSWFlat", f_build, f_mem);
  mem_row("faiss FlatIP", 0.0, flat->memory_bytes());
  std::printf("(zevuza memory excludes the raw vectors, which live in the vector pool: %.1f MB)\n",
              n * dim * 4 / 1e6);

  std::vector<Point> curve;
  std::vector<std::vector<uint32_t>> got(nq);
  std::vector<std::pair<float, uint64_t>> scored;
  auto measure = [&](const std::string& name, size_t param, auto&& one) {
    const auto s = Clock::now();
    for (size_t q = 0; q < nq; ++q) one(q, got[q]);
    const double el = secs(s);
    curve.push_back({name, param, rzbench::recall_at(got, truth, kTop), nq / el});
  };
  const size_t rs[] = {2, 4, 8, 16, 32, 64, 128, 256};
  for (size_t r : rs) {
    measure("zevuza bulk", r, [&](size_t q, std::vector<uint32_t>& out) {
      zevuza_query(bulk, pool, queries.subspan(q * dim, dim), r, out, scored);
    });
    if (incremental) {
      measure("zevuza incremental", r, [&](size_t q, std::vector<uint32_t>& out) {
        zevuza_query(inc, pool, queries.subspan(q * dim, dim), r, out, scored);
      });
    }
  }
  const size_t efs[] = {10, 16, 24, 32, 48, 64, 96, 128, 192, 256, 384, 512, 1024};
  for (auto* peer : {hnsw.get(), fh.get()}) {
    const std::string name = peer == hnsw.get() ? "hnswlib" : "faiss HNSWFlat";
    for (size_t ef : efs) {
      peer->set_ef(ef);
      measure(name, ef, [&](size_t q, std::vector<uint32_t>& out) {
        out.resize(kTop);
        peer->search1(queries_n + q * dim, kTop, out.data());
      });
    }
  }
  {
    // The exact baseline, on a tenth of the queries (it scans everything).
    const size_t fq = std::max<size_t>(nq / 10, 1);
    const auto s = Clock::now();
    for (size_t q = 0; q < fq; ++q) {
      got[q].resize(kTop);
      flat->search1(queries_n + q * dim, kTop, got[q].data());
    }
    const double el = secs(s);
    std::vector<std::vector<uint32_t>> g(got.begin(), got.begin() + fq),
        t(truth.begin(), truth.begin() + fq);
    curve.push_back({"faiss FlatIP (exact)", 0, rzbench::recall_at(g, t, kTop), fq / el});
  }

  std::printf("\n%-22s %8s %8s %12s   (single-thread queries; param = r for zevuza, ef otherwise)\n",
              "index", "param", "recall", "QPS");
  for (const auto& p : curve) {
    std::printf("%-22s %8zu %8.4f %12.0f\n", p.index.c_str(), p.param, p.recall, p.qps);
  }

  // The comparison point: the first r where a ZeVUza index (bulk first, then
  // incremental) reaches recall 0.95, else the best recall either reached; hnswlib at
  // the smallest ef reaching the same recall.
  const Point* zp = nullptr;
  for (const char* name : {"zevuza bulk", "zevuza incremental"}) {
    for (const auto& p : curve) {
      if (p.index == name && p.recall >= 0.95 && (!zp || zp->recall < 0.95)) zp = &p;
    }
  }
  if (!zp) {
    for (const auto& p : curve) {
      if (p.index.rfind("zevuza", 0) == 0 && (!zp || p.recall > zp->recall)) zp = &p;
    }
  }
  const Point* hp = nullptr;
  for (const auto& p : curve) {
    if (p.index == "hnswlib" && p.recall >= zp->recall) {
      hp = &p;
      break;
    }
  }
  if (!hp) {
    for (const auto& p : curve) {
      if (p.index == "hnswlib" && (!hp || p.recall > hp->recall)) hp = &p;
    }
  }
  char buf[512];
  std::snprintf(buf, sizeof buf,
                "RESULT recall=%.4f zevuza_qps=%.0f hnswlib_qps=%.0f ratio=%.2f build_ratio=%.2f "
                "mem_ratio=%.3f",
                zp->recall, zp->qps, hp->qps, zp->qps / hp->qps, zb_build / h_build,
                double(zb_mem) / double(h_mem));
  std::printf("\n%s: %s r=%zu%s, hnswlib ef=%zu (recall %.4f)\n%s\n", ds.name.c_str(),
              zp->index.c_str(), zp->param,
              zp->recall >= 0.95 ? "" : " (0.95 not reached: best recall)", hp->param, hp->recall,
              buf);
  std::fflush(stdout);
  return buf;
}

}  // namespace

int main() {
  const char* q = std::getenv("RZ_BENCH_QUICK");
  const bool quick = q && std::string(q) == "1";
  size_t threads = std::thread::hardware_concurrency();
  if (const char* t = std::getenv("RZ_BENCH_THREADS")) threads = std::strtoul(t, nullptr, 10);
  threads = std::max<size_t>(threads, 1);
  tbb::global_control gc(tbb::global_control::max_allowed_parallelism, threads);

  std::vector<Dataset> sets;
  if (quick) {
    sets = {{"768d", 20000, 768, 500}, {"128d", 100000, 128, 500}};
  } else {
    sets = {{"768d", 100000, 768, 1000}, {"128d", 1000000, 128, 1000}};
  }
  std::vector<std::string> results;
  for (const auto& ds : sets) results.push_back(run(ds, threads, true));
  std::printf("\n");
  for (size_t i = 1; i < results.size(); ++i) {
    std::printf("%s: %s\n", sets[i].name.c_str(), results[i].c_str());
  }
  // The last line: the 768-dimensional set, the system's main use.
  std::printf("%s\n", results[0].c_str());
  return 0;
}
