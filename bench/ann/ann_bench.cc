// bench/run ann: ZeVUza against hnswlib and faiss on seeded Gaussian-mixture data with
// exact ground truth. ZeVUza is queried exactly as the retrieval pipeline's vector
// recall queries it, so the figures are what users get: recall size r = recall_k, or
// max(8·top_k, 64) when recall_k is 0 (the default); the index search runs with
// ef = 8·r; every candidate it returns (tombstones skipped) is re-scored with exact
// cosine on the vector in the vector pool; the best 2·r are kept, cut to r, and the
// first top_k are the answer. Build times use every thread; queries run on one.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <tbb/global_control.h>
#include <tbb/task_arena.h>

#include "ann_data.h"
#include "ann_peers.h"
#include "bench_util.h"
#include "index/zevuza.h"
#include "storage/vec_pool.h"
#include "vector/vector.h"

using Clock = std::chrono::steady_clock;
using ruzorira::ZeVUza;

namespace {

// The largest top_k swept; the ground truth holds this many per query.
constexpr size_t kMaxTop = 100;
// The top_k of the RESULT line (the pipeline's default).
constexpr size_t kResultTop = 10;

double secs(Clock::time_point a) { return std::chrono::duration<double>(Clock::now() - a).count(); }

struct Point {
  std::string index;
  size_t top_k;
  size_t param;  // r for zevuza, ef for the peers
  double recall;
  double qps;
};

// The pipeline's recall size for a top_k when recall_k is 0.
size_t default_r(size_t top_k) { return std::max<size_t>(8 * top_k, 64); }

// One query through the pipeline's vector recall (no filter, no minimum score).
void zevuza_query(const ZeVUza& z, const ruzorira::VecPool<float>& pool, std::span<const float> q,
                  size_t top_k, size_t r, std::vector<uint32_t>& out,
                  std::vector<std::pair<float, uint64_t>>& scored) {
  const auto hits = z.search(q, 8 * r);
  scored.clear();
  for (const auto& [d, node] : hits) {
    if (z.tombstones()[node]) continue;
    const auto v = pool.get(z.node_slot(node));
    if (!v) continue;
    scored.emplace_back(ruzorira::cosine_similarity_f32(q, *v), z.node_id(node));
  }
  // Best 2·r by score, cut to r, then the first top_k: the first min(top_k, r, 2·r).
  const size_t k = std::min({top_k, r, scored.size()});
  std::partial_sort(scored.begin(), scored.begin() + k, scored.end(), [](auto& a, auto& b) {
    return a.first > b.first || (a.first == b.first && a.second < b.second);
  });
  out.clear();
  for (size_t i = 0; i < k; ++i) out.push_back(static_cast<uint32_t>(scored[i].second));
}

double reachable_fraction(const ZeVUza& z) {
  const auto seen = z.reachable_nodes();
  size_t live = 0, reached = 0;
  for (size_t i = 0; i < seen.size(); ++i) {
    if (z.tombstones()[i]) continue;
    ++live;
    reached += seen[i];
  }
  return live ? static_cast<double>(reached) / static_cast<double>(live) : 1.0;
}

struct Dataset {
  std::string name;
  size_t n, dim, nq;
  bool incremental;  // also build the index by one-at-a-time insertion (one thread)
};

std::string run(const Dataset& ds, size_t threads) {
  const size_t n = ds.n, dim = ds.dim, nq = ds.nq;
  std::printf(
      "\n=== %s: %zu x %zu f32, Gaussian mixture of %zu clusters, %zu queries, "
      "%zu build threads ===\n",
      ds.name.c_str(), n, dim, n / 1000, nq, threads);
  auto t0 = Clock::now();
  const auto raw = rzbench::mixture(n + nq, dim, n / 1000, 1.0f, 7 + dim);
  std::vector<float> normed = raw;
  rzbench::normalize_rows(normed, dim);
  const float* base_n = normed.data();
  const float* queries_n = normed.data() + n * dim;
  const std::span<const float> queries(raw.data() + n * dim, nq * dim);
  const auto truth = rzbench::faiss_exact_topk(base_n, n, queries_n, nq, dim, kMaxTop, threads);
  std::printf("data and exact ground truth: %.1f s\n", secs(t0));

  // The vector pool holds the raw vectors; the index holds only signatures.
  ruzorira::VecPool<float> pool(dim);
  for (size_t i = 0; i < n; ++i) pool.append(std::span<const float>(raw.data() + i * dim, dim));
  std::vector<uint64_t> ids(n), slots(n);
  for (size_t i = 0; i < n; ++i) ids[i] = slots[i] = i;

  ZeVUza bulk(dim, ruzorira::ZevuzaConfig{});
  tbb::task_arena arena(static_cast<int>(threads));
  t0 = Clock::now();
  arena.execute([&] {
    (void)bulk.batch_build_experimental_v2(std::span<const float>(raw.data(), n * dim), ids, slots);
  });
  const double zb_build = secs(t0);

  double zi_build = 0;
  ZeVUza inc(dim, ruzorira::ZevuzaConfig{});
  if (ds.incremental) {
    t0 = Clock::now();
    for (size_t i = 0; i < n; ++i) {
      uint64_t rng = i * 0x9e3779b97f4a7c15ULL;  // the node store's seeding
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

  const double reach_bulk = reachable_fraction(bulk);
  std::printf("zevuza bulk: %.4f of the nodes reachable from the entry point\n", reach_bulk);
  if (ds.incremental) {
    std::printf("zevuza incremental: %.4f of the nodes reachable from the entry point\n",
                reachable_fraction(inc));
  }
  const size_t zb_mem = bulk.stats().memory_bytes;
  const size_t h_mem = hnsw->memory_bytes(), f_mem = fh->memory_bytes();
  std::printf("\n%-22s %12s %14s %10s\n", "index", "build s", "memory MB", "B/node");
  auto mem_row = [&](const char* name, double b, size_t mem) {
    std::printf("%-22s %12.2f %14.1f %10.0f\n", name, b, mem / 1e6, double(mem) / double(n));
  };
  mem_row("zevuza bulk", zb_build, zb_mem);
  if (ds.incremental) mem_row("zevuza incremental(1t)", zi_build, inc.stats().memory_bytes);
  mem_row("hnswlib", h_build, h_mem);
  mem_row("faiss HNSWFlat", f_build, f_mem);
  std::printf("(zevuza memory excludes the raw vectors, which live in the vector pool: %.1f MB)\n",
              n * dim * 4 / 1e6);

  std::vector<Point> curve;
  std::vector<std::vector<uint32_t>> got(nq);
  std::vector<std::pair<float, uint64_t>> scored;
  auto measure = [&](const std::string& name, size_t top_k, size_t param, auto&& one) {
    const auto s = Clock::now();
    for (size_t q = 0; q < nq; ++q) one(q, got[q]);
    const double el = secs(s);
    curve.push_back({name, top_k, param, rzbench::recall_at(got, truth, top_k), nq / el});
  };
  auto zevuza_rows = [&](const char* name, const ZeVUza& z, size_t top_k, size_t r) {
    measure(name, top_k, r, [&](size_t q, std::vector<uint32_t>& out) {
      zevuza_query(z, pool, queries.subspan(q * dim, dim), top_k, r, out, scored);
    });
  };
  const size_t tops[] = {1, 10, 20, 50, 100};
  for (size_t top_k : tops) {
    zevuza_rows("zevuza bulk", bulk, top_k, default_r(top_k));
    if (ds.incremental) zevuza_rows("zevuza incremental", inc, top_k, default_r(top_k));
  }
  // An explicit recall_k at top_k 10 trades recall for speed.
  for (size_t r : {10, 20, 40, 160, 320}) zevuza_rows("zevuza bulk recall_k", bulk, kResultTop, r);

  const size_t efs[] = {10, 16, 24, 32, 48, 64, 96, 128, 192, 256, 384, 512, 768, 1024, 2048};
  for (auto* peer : {hnsw.get(), fh.get()}) {
    const std::string name = peer == hnsw.get() ? "hnswlib" : "faiss HNSWFlat";
    for (size_t top_k : tops) {
      for (size_t ef : efs) {
        if (ef < top_k) continue;
        peer->set_ef(ef);
        measure(name, top_k, ef, [&](size_t q, std::vector<uint32_t>& out) {
          out.resize(top_k);
          peer->search1(queries_n + q * dim, top_k, out.data());
        });
      }
    }
  }

  std::printf(
      "\n%-22s %6s %8s %8s %12s   (single-thread queries; param = r for zevuza, "
      "ef otherwise; recall@top_k)\n",
      "index", "top_k", "param", "recall", "QPS");
  for (const auto& p : curve) {
    std::printf("%-22s %6zu %8zu %8.4f %12.0f\n", p.index.c_str(), p.top_k, p.param, p.recall,
                p.qps);
  }

  // Each top_k: the bulk index at the pipeline's default r against hnswlib at the
  // smallest ef reaching the same recall (its best when none does).
  auto hnsw_match = [&](size_t top_k, double recall) {
    const Point* hp = nullptr;
    for (const auto& p : curve) {
      if (p.index == "hnswlib" && p.top_k == top_k && p.recall >= recall) return &p;
      if (p.index == "hnswlib" && p.top_k == top_k && (!hp || p.recall > hp->recall)) hp = &p;
    }
    return hp;
  };
  std::printf("\n%6s %10s %12s %14s %10s %8s\n", "top_k", "recall", "zevuza QPS", "hnswlib ef",
              "hnswlib QPS", "ratio");
  const Point* zp = nullptr;
  const Point* hp = nullptr;
  for (const auto& p : curve) {
    if (p.index != "zevuza bulk") continue;
    const Point* h = hnsw_match(p.top_k, p.recall);
    std::printf("%6zu %10.4f %12.0f %14zu %10.0f %8.2f\n", p.top_k, p.recall, p.qps, h->param,
                h->qps, p.qps / h->qps);
    if (p.top_k == kResultTop) {
      zp = &p;
      hp = h;
    }
  }
  char buf[512];
  std::snprintf(buf, sizeof buf,
                "RESULT recall=%.4f qps=%.0f hnswlib_qps=%.0f ratio=%.2f reachable=%.4f",
                zp->recall, zp->qps, hp->qps, zp->qps / hp->qps, reach_bulk);
  std::printf("\n%s: zevuza bulk at top_k %zu (r %zu), hnswlib ef=%zu (recall %.4f)\n%s\n",
              ds.name.c_str(), kResultTop, zp->param, hp->param, hp->recall, buf);
  std::fflush(stdout);
  return buf;
}

}  // namespace

int main() {
  size_t threads = std::thread::hardware_concurrency();
  if (const char* t = std::getenv("RZ_BENCH_THREADS")) threads = std::strtoul(t, nullptr, 10);
  threads = std::max<size_t>(threads, 1);
  tbb::global_control gc(tbb::global_control::max_allowed_parallelism, threads);

  std::vector<Dataset> sets;
  if (ruzorira::bench::quick()) {
    sets = {{"768d", 20000, 768, 500, true}, {"128d", 100000, 128, 500, true}};
  } else {
    // One-at-a-time insertion of a million nodes on one thread takes too long to
    // repeat here; the 768-d set shows that path.
    sets = {{"768d", 100000, 768, 1000, true}, {"128d", 1000000, 128, 1000, false}};
  }
  if (const char* only = std::getenv("RZ_ANN_ONLY")) {
    std::erase_if(sets, [&](const Dataset& d) { return d.name != only; });
  }
  std::vector<std::string> results;
  for (const auto& ds : sets) results.push_back(run(ds, threads));
  std::printf("\n");
  for (size_t i = 0; i < results.size(); ++i) {
    std::printf("%s: %s\n", sets[i].name.c_str(), results[i].c_str());
  }
  // The last line: the first set (768 dimensions, the system's main use).
  if (!results.empty()) std::printf("%s\n", results[0].c_str());
  return 0;
}
