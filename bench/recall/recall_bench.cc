// bench/run recall: recall of the default search over a grid of data families,
// dimensions and sizes (datagen/families.h). Each cell fills a node store with the
// family's base rows, builds the index the first search builds (the flat bulk build
// over the live vectors' signatures and unit rows, default parameters) and runs held-out queries
// through the retrieval pipeline's vector recall with the search methods' settings at
// top_k 1, 10 and 100 (recall_k and rerank_k 0, the default; no score floor, since
// the comparison is with the exact top k whatever their scores). Recall counts ties:
// an answer scoring at least the k-th true score is a hit.
//
// Grid: every family at dims 64, 128, 384, 768, 1536 and 100k rows, and at 1M rows at
// dims 128 and 768; --quick: the reduced family set at dims 128 and 768, 100k rows.
// RZ_RECALL_DIMS=a,b,.. and RZ_RECALL_SIZES=a,b,.. replace the dims and sizes (every
// size at every dim); RZ_RECALL_ONLY=TEXT keeps the cells whose name holds TEXT;
// RZ_RECALL_NQ sets the number of queries (300; 200 with --quick); RZ_BENCH_THREADS
// the build and ground-truth threads (4). Queries run on one thread.
// exact@10: the vectors scored exactly a query at top_k 10.
// RZ_RECALL_DIAG=1 adds, per cell (first 100 queries), where the true top 10 at top_k 10
// go in the walk of ef 640: kept in its results, visited but pushed out of them, or
// never visited; the share an exhaustive scan would keep in its 640 best, ranked by the
// walk's distance (scan) and by the raw signature distance (raw-scan); and two walks
// on the same graph ranked by the exact score: from the entry point (exact-walk, ef
// 80) and seeded with the default walk's candidates (refine, ef 80), with the exact
// scores each computes a query. Every candidate of the walk is re-scored exactly, so
// what the walk keeps is what the default search finds.
// RZ_RECALL_DIAG_WIDTHS=a,b,.. adds the refine walk at those widths.
// RZ_RECALL_CACHE=DIR keeps each cell's built index in DIR (named by cell and seed)
// and loads it on the next run instead of building (build_s then is the load).
// RZ_RECALL_CAPS=a,b,.. adds recall@10 and exact@10 with the exact walk's cap fixed at
// those multiples of r, on the same index (the default grows with the index).
// RZ_RECALL_PEERS=1 adds hnswlib (M 16, efConstruction 128) on the same cell: recall@10
// from ef 16 up to the first ef of at least 64 reaching 0.95.
//
// Last line: RESULT min_recall_default=<worst recall@10> worst_cell=<cell>
//            min_recall_at1=... min_recall_at100=... cells=...
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <queue>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "ann_peers.h"
#include "base/fs.h"
#include "bench_util.h"
#include "families.h"
#include "index/bq.h"
#include "index/zevuza.h"
#include "index/zevuza_table.h"
#include "pipeline/search_config.h"
#include "pipeline/vector_recall.h"
#include "storage/memtable.h"

using Clock = std::chrono::steady_clock;
using namespace ruzorira;

namespace {

double secs(Clock::time_point a) { return std::chrono::duration<double>(Clock::now() - a).count(); }

std::vector<size_t> env_list(const char* name, std::vector<size_t> fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == 0) return fallback;
  std::vector<size_t> out;
  std::stringstream ss(v);
  std::string item;
  while (std::getline(ss, item, ',')) out.push_back(std::strtoull(item.c_str(), nullptr, 10));
  return out;
}

size_t env_size(const char* name, size_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != 0 ? std::strtoull(v, nullptr, 10) : fallback;
}

// The index the automatic build installs: the live vectors' signatures and unit rows
// in slot order, the flat bulk build with the default parameters.
bool build_index(MemTable<float>& table) {
  Bq2Store sigs(table.dim());
  sigs.reserve(table.node_count());
  const size_t row_bytes = zevuza_row_bytes(table.dim());
  ZevuzaRows rows(table.node_count() * row_bytes);
  std::vector<uint64_t> ids, slots;
  for_each_zevuza_source<float>(table, [&](uint64_t id, uint64_t s, std::span<const float> v) {
    sigs.push_from_vector(v);
    unit_row_i8(v, rows.data() + ids.size() * row_bytes);
    ids.push_back(id);
    slots.push_back(s);
  });
  rows.resize(ids.size() * row_bytes);
  ZeVUza index(table.dim(), ZevuzaConfig{});
  return index.batch_build_from_store(ids, slots, std::move(sigs), rows) &&
         table.install_zevuza(std::move(index));
}

struct Diag {
  size_t truth = 0, kept = 0, visited_dropped = 0, unvisited = 0, scan_keeps = 0,
         raw_scan_keeps = 0;
  // Experiments on the same graph: a walk ranked by the exact score (ef 80), and the
  // default walk followed by an exact-score walk seeded with its best (ef 80).
  size_t exact_walk_hits = 0, refine_hits = 0;
  size_t exact_walk_evals = 0, refine_evals = 0, queries = 0;
  // The refine walk at the widths of RZ_RECALL_DIAG_WIDTHS: hits and scores.
  std::vector<size_t> widths, width_hits, width_evals;
};

// A layer-0 beam ranked by exact cosine (higher is nearer), seeded with `seeds`
// (already scored). Returns every node it scored with its score, and counts the
// scores it computed.
std::vector<std::pair<float, uint32_t>> exact_beam(const ZeVUza& index, const float* base,
                                                   const float* q, size_t dim,
                                                   std::vector<std::pair<float, uint32_t>> seeds,
                                                   size_t ef, std::vector<uint8_t>& seen,
                                                   size_t& evals) {
  using P = std::pair<float, uint32_t>;
  auto score = [&](uint32_t node) {
    ++evals;
    return cosine_similarity_f32(std::span<const float>(q, dim),
                                 std::span<const float>(base + size_t{node} * dim, dim));
  };
  std::vector<P> all = seeds;
  std::priority_queue<P> cand;                                  // best first
  std::priority_queue<P, std::vector<P>, std::greater<P>> res;  // worst first
  for (const P& p : seeds) {
    seen[p.second] = 1;
    cand.push(p);
    res.push(p);
    if (res.size() > ef) res.pop();
  }
  while (!cand.empty()) {
    const P c = cand.top();
    cand.pop();
    if (res.size() >= ef && c.first < res.top().first) break;
    for (uint32_t nb : index.l0_neighbors(c.second)) {
      if (seen[nb]) continue;
      seen[nb] = 1;
      const float s = score(nb);
      all.emplace_back(s, nb);
      if (res.size() < ef || s > res.top().first) {
        cand.emplace(s, nb);
        res.emplace(s, nb);
        if (res.size() > ef) res.pop();
      }
    }
  }
  return all;
}

size_t top_hits(const rzdata::Truth& truth, size_t qi, std::vector<std::pair<float, uint32_t>> all,
                size_t k) {
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
    return a.first > b.first || (a.first == b.first && a.second < b.second);
  });
  std::vector<float> got;
  for (size_t i = 0; i < std::min(k, all.size()); ++i) got.push_back(all[i].first);
  return rzdata::hits_at(truth, qi, k, got);
}

// Where the true top 10 of query q go in a layer-0 walk of ef = 640 (top_k 10's): the
// index comes from the flat build (no upper layers), so this is the walk search runs.
void diagnose(const ZeVUza& index, const float* base, const float* q, size_t dim,
              const rzdata::Truth& truth, size_t qi, Diag& d) {
  constexpr size_t kTop = 10, kEf = 640, kExactEf = 80;
  const QuerySignature sig = encode_query_signature(std::span<const float>(q, dim));
  VisitedSet visited;
  visited.ensure(index.num_nodes());
  const std::vector<ZevuzaHit> res =
      index.beam_search_l0(sig, index.entry_point(), std::min(kEf, index.num_nodes()), visited);
  std::set<uint32_t> kept;
  for (const auto& h : res) kept.insert(h.second);
  std::vector<uint32_t> cheap(index.num_nodes());
  for (uint32_t i = 0; i < index.num_nodes(); ++i) cheap[i] = index.cheap_to_query(sig, i);
  std::vector<uint32_t> sorted = cheap;
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<ptrdiff_t>(kEf - 1), sorted.end());
  const uint32_t cut = sorted[kEf - 1];
  std::vector<uint32_t> raw(index.num_nodes());
  for (uint32_t i = 0; i < index.num_nodes(); ++i) raw[i] = index.raw_to_query(sig, i);
  sorted = raw;
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<ptrdiff_t>(kEf - 1), sorted.end());
  const uint32_t raw_cut = sorted[kEf - 1];
  for (size_t j = 0; j < std::min(kTop, truth.k); ++j) {
    const uint32_t node = truth.row_ids(qi)[j];  // rows are node indices (slot order)
    ++d.truth;
    if (kept.count(node)) {
      ++d.kept;
    } else if (visited.test(node)) {
      ++d.visited_dropped;
    } else {
      ++d.unvisited;
    }
    d.scan_keeps += cheap[node] < cut;
    d.raw_scan_keeps += raw[node] < raw_cut;
  }
  ++d.queries;
  std::vector<uint8_t> seen(index.num_nodes(), 0);
  {
    size_t ev = 1;
    const uint32_t e = index.entry_point();
    const float s0 = cosine_similarity_f32(std::span<const float>(q, dim),
                                           std::span<const float>(base + size_t{e} * dim, dim));
    auto all = exact_beam(index, base, q, dim, {{s0, e}}, kExactEf, seen, ev);
    d.exact_walk_evals += ev;
    d.exact_walk_hits += top_hits(truth, qi, std::move(all), kTop);
  }
  {
    std::fill(seen.begin(), seen.end(), 0);
    std::vector<std::pair<float, uint32_t>> seeds;
    for (const auto& h : res) {
      seeds.emplace_back(
          cosine_similarity_f32(std::span<const float>(q, dim),
                                std::span<const float>(base + size_t{h.second} * dim, dim)),
          h.second);
    }
    std::sort(seeds.begin(), seeds.end(), std::greater<>());
    size_t ev = 0;
    // Seeded with every candidate; only the best kExactEf stay in its beam.
    auto all = exact_beam(index, base, q, dim, seeds, kExactEf, seen, ev);
    d.refine_evals += ev;
    d.refine_hits += top_hits(truth, qi, std::move(all), kTop);
    for (size_t w = 0; w < d.widths.size(); ++w) {
      std::fill(seen.begin(), seen.end(), 0);
      size_t ew = 0;
      auto wide = exact_beam(index, base, q, dim, seeds, d.widths[w], seen, ew);
      d.width_evals[w] += ew;
      d.width_hits[w] += top_hits(truth, qi, std::move(wide), kTop);
    }
  }
}

struct CellResult {
  std::string name;
  double r1 = 0, r10 = 0, r100 = 0;
  double qps10 = 0;
  double scores10 = 0;  // exact scores a query at top_k 10
};

}  // namespace

int main() {
  const bool quick = bench::quick();
  const size_t threads = env_size("RZ_BENCH_THREADS", 4);
  tbb::global_control gc(tbb::global_control::max_allowed_parallelism, threads);
  const size_t nq = env_size("RZ_RECALL_NQ", quick ? 200 : 300);
  const bool diag = std::getenv("RZ_RECALL_DIAG") != nullptr;
  const bool peers = std::getenv("RZ_RECALL_PEERS") != nullptr;
  const char* only = std::getenv("RZ_RECALL_ONLY");
  const std::vector<rzdata::Family> families =
      quick ? rzdata::quick_families() : rzdata::grid_families();

  // (n, dim) pairs.
  std::vector<std::pair<size_t, size_t>> shapes;
  const std::vector<size_t> dims =
      env_list("RZ_RECALL_DIMS", quick ? std::vector<size_t>{128, 768}
                                       : std::vector<size_t>{64, 128, 384, 768, 1536});
  if (std::getenv("RZ_RECALL_SIZES") != nullptr) {
    for (size_t n : env_list("RZ_RECALL_SIZES", {})) {
      for (size_t d : dims) shapes.emplace_back(n, d);
    }
  } else {
    for (size_t d : dims) shapes.emplace_back(100000, d);
    if (!quick) {
      for (size_t d : dims) {
        if (d == 128 || d == 768) shapes.emplace_back(1000000, d);
      }
    }
  }

  std::printf(
      "recall of the default search (top_k 1/10/100, recall_k 0), %zu queries a cell, "
      "%zu threads for builds\n",
      nq, threads);
  std::printf("%-34s %8s %8s %8s %9s %8s %7s %7s%s\n", "cell", "r@1", "r@10", "r@100", "qps@10",
              "exact@10", "build_s", "truth_s",
              diag ? "   kept visited_out unvisited scan_keeps (of the true top 10)" : "");
  std::vector<CellResult> cells;
  CellResult worst10{"", 2, 2, 2, 0};
  double min1 = 2, min100 = 2;
  std::string worst1, worst100;
  for (const auto& [n, dim] : shapes) {
    std::set<std::string> seen;  // n/1000 clusters can repeat a fixed count
    for (const rzdata::Family& fam : families) {
      std::string fname = fam.name;
      if (fam.clusters == 0) {
        rzdata::Family resolved =
            rzdata::mixture_family(fam.clusters_for(n), fam.spread, fam.normalised);
        if (fam.shape != rzdata::Shape::kMixture) resolved = fam;
        fname = resolved.name;
      }
      const std::string name = fname + "/d" + std::to_string(dim) + "/n" + std::to_string(n);
      if (!seen.insert(fname).second) continue;
      if (only != nullptr && name.find(only) == std::string::npos) continue;

      const uint64_t seed = 0x5eed0000ULL + dim * 7919 + n;
      std::vector<float> data = rzdata::generate(fam, n, nq, dim, seed);
      const float* queries = data.data() + n * dim;
      auto t0 = Clock::now();
      const rzdata::Truth truth = rzdata::exact_top(data.data(), n, queries, nq, dim, 100);
      const double truth_s = secs(t0);

      MemTable<float> table(dim);
      if (!table.try_reserve_for_insert(n).ok()) std::abort();
      for (size_t i = 0; i < n; ++i) {
        if (!table
                 .insert_with_id(i + 1, std::span<const float>(data.data() + i * dim, dim),
                                 Json::object())
                 .ok())
          std::abort();
      }
      // Only the queries are needed from here on.
      std::vector<float> qs(queries, queries + nq * dim);
      if (!diag && !peers) data = {};
      t0 = Clock::now();
      const char* cache = std::getenv("RZ_RECALL_CACHE");
      std::string cached;
      if (cache != nullptr && *cache != 0) {
        char key[64];
        std::snprintf(key, sizeof key, "_s%llx.zvz", static_cast<unsigned long long>(seed));
        std::string file = name;
        std::replace(file.begin(), file.end(), '/', '_');
        cached = std::string(cache) + "/" + file + key;
      }
      bool loaded = false;
      if (!cached.empty()) {
        auto index = ZeVUza::load_from_file(cached, default_fs());
        loaded = index.ok() && index->num_nodes() == n && table.install_zevuza(std::move(*index));
      }
      if (!loaded) {
        if (!build_index(table)) std::abort();
        if (!cached.empty()) {
          (void)default_fs().mkdir_all(cache);
          if (!table.zevuza()->save_to_file(cached, default_fs()).ok())
            std::fprintf(stderr, "recall: could not save %s\n", cached.c_str());
        }
      }
      const double build_s = secs(t0);

      CellResult cell;
      cell.name = name;
      RankedList dense;
      std::vector<float> got;
      for (size_t top : {size_t{1}, size_t{10}, size_t{100}}) {
        SearchConfig config = SearchConfig::simple(top);
        config.min_score = -std::numeric_limits<float>::max();
        if (!sanitize_config(config, dim).ok()) std::abort();
        size_t hits = 0, total = 0;
        const uint64_t scores0 = index_exact_scores_on_this_thread();
        t0 = Clock::now();
        for (size_t q = 0; q < nq; ++q) {
          dense.clear();
          recall_vector_ranked(table, config, std::span<const float>(qs.data() + q * dim, dim),
                               dense);
          got.clear();
          for (size_t i = 0; i < std::min(top, dense.size()); ++i) got.push_back(dense[i].score);
          hits += rzdata::hits_at(truth, q, top, got);
          total += std::min(top, truth.k);
        }
        const double el = secs(t0);
        const double r = total ? static_cast<double>(hits) / static_cast<double>(total) : 1.0;
        if (top == 1) cell.r1 = r;
        if (top == 10) {
          cell.r10 = r;
          cell.qps10 = static_cast<double>(nq) / el;
          cell.scores10 = static_cast<double>(index_exact_scores_on_this_thread() - scores0) /
                          static_cast<double>(nq);
        }
        if (top == 100) cell.r100 = r;
      }
      std::string extra;
      if (loaded) extra += " (loaded)";
      for (size_t multiple : env_list("RZ_RECALL_CAPS", {})) {
        TEST_set_exact_walk_cap_multiple(multiple);
        SearchConfig config = SearchConfig::simple(10);
        config.min_score = -std::numeric_limits<float>::max();
        if (!sanitize_config(config, dim).ok()) std::abort();
        size_t hits = 0;
        const uint64_t scores0 = index_exact_scores_on_this_thread();
        for (size_t q = 0; q < nq; ++q) {
          dense.clear();
          recall_vector_ranked(table, config, std::span<const float>(qs.data() + q * dim, dim),
                               dense);
          got.clear();
          for (size_t i = 0; i < std::min<size_t>(10, dense.size()); ++i)
            got.push_back(dense[i].score);
          hits += rzdata::hits_at(truth, q, 10, got);
        }
        char b[96];
        std::snprintf(b, sizeof b, " cap%zu %.4f (%.0f)", multiple,
                      static_cast<double>(hits) / static_cast<double>(nq * 10),
                      static_cast<double>(index_exact_scores_on_this_thread() - scores0) /
                          static_cast<double>(nq));
        extra += b;
        TEST_set_exact_walk_cap_multiple(0);
      }
      if (peers) {
        // hnswlib (M 16, efConstruction 128) on the rows normalised (it ranks by inner
        // product): recall@10 at ef 64 and the smallest ef reaching 0.95.
        std::vector<float> base = data;
        base.resize(n * dim);
        std::vector<float> qn = qs;
        for (size_t i = 0; i < n; ++i) rzdata::detail::normalise({base.data() + i * dim, dim});
        for (size_t i = 0; i < nq; ++i) rzdata::detail::normalise({qn.data() + i * dim, dim});
        auto h = rzbench::build_hnswlib(base.data(), n, dim, threads);
        base = {};
        std::string peer = " | hnswlib";
        std::vector<uint32_t> ids(10);
        for (size_t ef : {size_t{16}, size_t{32}, size_t{64}, size_t{128}, size_t{256}, size_t{512},
                          size_t{1024}}) {
          h->set_ef(ef);
          size_t hits = 0;
          for (size_t q = 0; q < nq; ++q) {
            h->search1(qn.data() + q * dim, 10, ids.data());
            std::vector<float> sc;
            for (uint32_t id : ids)
              sc.push_back(cosine_similarity_f32(std::span<const float>(qs.data() + q * dim, dim),
                                                 table.vectors().get(id)->subspan(0, dim)));
            hits += rzdata::hits_at(truth, q, 10, sc);
          }
          const double r = static_cast<double>(hits) / static_cast<double>(nq * 10);
          char b[48];
          std::snprintf(b, sizeof b, " ef%zu=%.3f", ef, r);
          peer += b;
          if (r >= 0.95 && ef >= 64) break;
        }
        extra += peer;
      }
      if (diag) {
        Diag d;
        d.widths = env_list("RZ_RECALL_DIAG_WIDTHS", {});
        d.width_hits.assign(d.widths.size(), 0);
        d.width_evals.assign(d.widths.size(), 0);
        const size_t dq = std::min<size_t>(nq, 100);
        for (size_t q = 0; q < dq; ++q)
          diagnose(*table.zevuza(), data.data(), qs.data() + q * dim, dim, truth, q, d);
        char b[256];
        const double t = static_cast<double>(std::max<size_t>(d.truth, 1));
        const double nqd = static_cast<double>(std::max<size_t>(d.queries, 1));
        std::snprintf(
            b, sizeof b,
            "   %.3f %.3f %.3f %.3f raw-scan %.3f | exact-walk %.3f (%.0f evals) refine %.3f (+%.0f evals)",
            d.kept / t, d.visited_dropped / t, d.unvisited / t, d.scan_keeps / t,
            d.raw_scan_keeps / t, d.exact_walk_hits / t, d.exact_walk_evals / nqd,
            d.refine_hits / t, d.refine_evals / nqd);
        extra += b;
        for (size_t w = 0; w < d.widths.size(); ++w) {
          std::snprintf(b, sizeof b, " w%zu %.3f (+%.0f)", d.widths[w], d.width_hits[w] / t,
                        d.width_evals[w] / nqd);
          extra += b;
        }
      }
      std::printf("%-34s %8.4f %8.4f %8.4f %9.0f %8.0f %7.1f %7.1f%s\n", name.c_str(), cell.r1,
                  cell.r10, cell.r100, cell.qps10, cell.scores10, build_s, truth_s, extra.c_str());
      std::fflush(stdout);
      if (cell.r10 < worst10.r10) worst10 = cell;
      if (cell.r1 < min1) {
        min1 = cell.r1;
        worst1 = name;
      }
      if (cell.r100 < min100) {
        min100 = cell.r100;
        worst100 = name;
      }
      cells.push_back(cell);
    }
  }
  if (cells.empty()) {
    std::printf("no cell selected\n");
    return 1;
  }
  std::printf(
      "worst recall@10: %s (%.4f); worst recall@1: %s (%.4f); worst recall@100: %s "
      "(%.4f)\n",
      worst10.name.c_str(), worst10.r10, worst1.c_str(), min1, worst100.c_str(), min100);
  std::printf(
      "RESULT min_recall_default=%.4f worst_cell=%s min_recall_at1=%.4f "
      "min_recall_at100=%.4f cells=%zu\n",
      worst10.r10, worst10.name.c_str(), min1, min100, cells.size());
  return 0;
}
