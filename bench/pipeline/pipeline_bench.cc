// bench/run pipeline: the retrieval pipeline's default vector recall (top_k 10, the
// index path: r = 80, ef = 640, then the exact walk) on a node store of
// seeded Gaussian-mixture data, against the exact top 10, with hnswlib side by side
// (M 16, efConstruction 128, at the smallest ef reaching the same recall). Queries run
// on one thread; builds use RZ_BENCH_THREADS threads (4 by default).
//
// On the 768-dimension set (a text on every node) it then times whole searches through
// the driver at top_k 10 and 100: the default search, the hybrid search (vector + text
// + fusion), the advanced search (residual recall + diversity) and the default search
// re-ranked by a C plug-in, with the time per stage of the advanced search.
// Ours and hnswlib at the matched ef are then timed again in alternating blocks of
// queries (paired_qps, paired_hnswlib_qps, paired_ratio), which cancels the drift of a
// shared machine between the two timings.
// RZ_PIPELINE_ONLY=768d|128d runs one set; RZ_PIPELINE_NO_DRIVER skips the driver part;
// RZ_PIPELINE_REPEAT=N times N passes over the queries; RZ_BENCH_TRUTH_CACHE=DIR keeps
// the exact top 10 between runs; RZ_PIPELINE_DUMP=FILE appends every query's recall list
// (ids and score bits) to FILE, for checking that a speed change kept the results.
#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <tbb/global_control.h>
#include <tbb/task_arena.h>

#include "ann_data.h"
#include "ann_peers.h"
#include "bench_util.h"
#include "engine/search_handle.h"
#include "graph/traversal.h"
#include "index/bq.h"
#include "index/zevuza.h"
#include "index/zevuza_table.h"
#include "pipeline/diversity.h"
#include "pipeline/ffi_hook.h"
#include "pipeline/fusion.h"
#include "pipeline/pipeline.h"
#include "pipeline/residual.h"
#include "pipeline/search_config.h"
#include "pipeline/vector_recall.h"
#include "storage/memtable.h"

using Clock = std::chrono::steady_clock;
using namespace ruzorira;

namespace {

constexpr size_t kTop = 10;

double secs(Clock::time_point a) { return std::chrono::duration<double>(Clock::now() - a).count(); }

struct Dataset {
  std::string name;
  size_t n, dim, nq;
};

struct DriverTimes {
  double plain_us = 0, hybrid_us = 0, advanced_us = 0, plugin_us = 0;
};

struct Outcome {
  double recall, qps, hnswlib_qps, reachable;
  size_t hnswlib_ef;
  double hnswlib_recall;
  // Both at the matched ef, timed in alternating blocks of queries (see below).
  double paired_qps = 0, paired_hnswlib_qps = 0;
  DriverTimes driver10;  // top_k 10, 768-dimension set only
};

// Six words of a 2000-word vocabulary per node.
std::string node_text(uint64_t& s) {
  std::string t;
  for (int w = 0; w < 6; ++w) {
    if (w) t += ' ';
    t += "w" + std::to_string(rzbench::splitmix(s) % 2000);
  }
  return t;
}

// Mean microseconds per search of each kind. Each kind runs over all queries in one
// block (so no kind finds the nodes of its query cached by another kind's search of
// it), in the order A B C D, then D C B A, so that a steady change of machine load
// weighs on every kind alike.
std::vector<double> mean_us(size_t nq, const std::vector<std::function<void(size_t)>>& kinds) {
  for (size_t q = 0; q < std::min<size_t>(nq, 20); ++q)
    for (const auto& one : kinds) one(q);  // warm-up
  std::vector<double> total(kinds.size(), 0.0);
  for (int pass = 0; pass < 2; ++pass) {
    for (size_t i = 0; i < kinds.size(); ++i) {
      const size_t k = pass == 0 ? i : kinds.size() - 1 - i;
      const auto t0 = Clock::now();
      for (size_t q = 0; q < nq; ++q) kinds[k](q);
      total[k] += secs(t0);
    }
  }
  for (double& t : total) t = t * 1e6 / static_cast<double>(2 * nq);
  return total;
}

DriverTimes driver_searches(RwLock<MemTable<float>>& store, const float* queries, size_t nq,
                            size_t dim, const std::vector<std::string>& texts, size_t top_k) {
  auto builds = std::make_shared<ZevuzaBuilds>();
  std::shared_ptr<SearchHook> noop = std::make_shared<NoopHook>();
  auto plugin = FfiHook::load(RZ_BENCH_PLUGIN);
  if (!plugin.ok()) {
    std::printf("%s\n", plugin.error().message().c_str());
    std::abort();
  }
  SearchConfig plain = SearchConfig::simple(top_k);
  SearchConfig hybrid = plain;
  hybrid.enable_text_hybrid_search = true;
  SearchConfig advanced = plain;
  advanced.enable_advanced_pipeline = true;
  advanced.enable_sparse_residual = true;
  advanced.enable_dpp = true;

  size_t hits = 0;
  auto search = [&](const SearchConfig& c, std::shared_ptr<SearchHook> hook, bool text) {
    return [&, c, hook, text](size_t q) {
      HookContext ctx;
      auto r = execute_pipeline_with_limit<float>(
          store, builds, 0, hook, text ? std::optional<std::string_view>(texts[q]) : std::nullopt,
          std::span<const float>(queries + q * dim, dim), c, ctx);
      if (!r.ok()) std::abort();
      hits += r->size();
    };
  };
  const std::vector<double> us =
      mean_us(nq, {search(plain, noop, false), search(hybrid, noop, true),
                   search(advanced, noop, false), search(plain, *plugin, false)});
  DriverTimes t{us[0], us[1], us[2], us[3]};
  std::printf(
      "top_k %-4zu default %8.1f us  hybrid %8.1f us  advanced %8.1f us  plug-in %8.1f us"
      "  (advanced / default %.2f; %zu hits)\n",
      top_k, t.plain_us, t.hybrid_us, t.advanced_us, t.plugin_us, t.advanced_us / t.plain_us, hits);

  // The advanced search's stages, one at a time on the same inputs.
  SearchConfig cfg = advanced;
  if (!sanitize_config(cfg, dim).ok()) std::abort();
  double st[7] = {0};
  const char* names[7] = {"text recall",      "vector recall",   "fusion",   "residual recall",
                          "seed aggregation", "graph expansion", "diversity"};
  auto table = store.read();
  for (size_t q = 0; q < nq; ++q) {
    const std::span<const float> query(queries + q * dim, dim);
    RankedList dense, text;
    FusedScores fused;
    std::vector<SearchHit> seeds;
    auto t0 = Clock::now();
    recall_text_ranked(*table, cfg, std::nullopt, text);
    st[0] += secs(t0);
    t0 = Clock::now();
    recall_vector_ranked<float>(*table, cfg, query, dense);
    st[1] += secs(t0);
    t0 = Clock::now();
    fuse_rankings_rrf(fused, dense, text, cfg.text_boost);
    st[2] += secs(t0);
    t0 = Clock::now();
    recall_residual<float>(*table, cfg, query, fused);
    st[3] += secs(t0);
    t0 = Clock::now();
    aggregate_seeds(*table, cfg, fused, seeds);
    st[4] += secs(t0);
    t0 = Clock::now();
    std::vector<SearchHit> hits_list =
        expand_graph_with_labels<float>(*table, std::move(seeds), cfg.expand_depth, false, 0,
                                        cfg.teleport_alpha, false, std::nullopt, std::nullopt);
    st[5] += secs(t0);
    t0 = Clock::now();
    if (hits_list.size() > cfg.top_k) (void)apply_dpp<float>(*table, cfg, hits_list);
    st[6] += secs(t0);
  }
  std::printf("  stages of the advanced search (us):");
  for (int i = 0; i < 7; ++i)
    std::printf(" %s %.1f%s", names[i], st[i] * 1e6 / static_cast<double>(nq), i < 6 ? ";" : "\n");
  return t;
}

// The index the automatic build installs: signatures of the live vectors in slot
// order, the flat bulk build with the default parameters.
bool build_index(MemTable<float>& table, size_t threads) {
  const uint64_t dim = table.dim();
  Bq2Store sigs(dim);
  sigs.reserve(table.node_count());
  std::vector<uint64_t> ids, slots;
  for_each_zevuza_source<float>(table, [&](uint64_t id, uint64_t s, std::span<const float> v) {
    sigs.push_from_vector(v);
    ids.push_back(id);
    slots.push_back(s);
  });
  ZeVUza index(dim, ZevuzaConfig{});
  bool built = false;
  tbb::task_arena arena(static_cast<int>(threads));
  arena.execute([&] { built = index.batch_build_from_store(ids, slots, std::move(sigs)); });
  return built && table.install_zevuza(std::move(index));
}

double reachable_fraction(const ZeVUza& z) {
  const std::vector<bool> seen = z.reachable_nodes();
  size_t live = 0, reached = 0;
  for (size_t i = 0; i < seen.size(); ++i) {
    if (z.tombstones()[i]) continue;
    ++live;
    reached += seen[i];
  }
  return live ? static_cast<double>(reached) / static_cast<double>(live) : 1.0;
}

// The exact top 10, kept in RZ_BENCH_TRUTH_CACHE (a directory) when it is set: the
// data are seeded, so repeated runs can skip the exact search.
std::vector<std::vector<uint32_t>> exact_topk_cached(const float* x, size_t n, const float* q,
                                                     size_t nq, size_t dim, size_t threads) {
  const char* dir = std::getenv("RZ_BENCH_TRUTH_CACHE");
  std::string path;
  if (dir != nullptr) {
    path = std::string(dir) + "/pipeline_truth_" + std::to_string(n) + "_" + std::to_string(dim) +
           "_" + std::to_string(nq) + ".bin";
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
      std::vector<std::vector<uint32_t>> t(nq, std::vector<uint32_t>(kTop));
      bool ok = true;
      for (auto& row : t) ok = ok && std::fread(row.data(), 4, kTop, f) == kTop;
      std::fclose(f);
      if (ok) return t;
    }
  }
  auto t = rzbench::faiss_exact_topk(x, n, q, nq, dim, kTop, threads);
  if (dir != nullptr) {
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
      for (auto& row : t) {
        row.resize(kTop);
        std::fwrite(row.data(), 4, kTop, f);
      }
      std::fclose(f);
    }
  }
  return t;
}

// Every query's whole recall list (ids and score bits) at top_k 10 and 100, one line
// each, appended to `path`: two builds of the search compare their files to show that
// a change left the results bit for bit as they were.
void dump_results(const MemTable<float>& table, const std::vector<float>& raw, size_t n, size_t nq,
                  const char* path) {
  FILE* f = std::fopen(path, "a");
  if (f == nullptr) return;
  const size_t dim = table.dim();
  for (const uint64_t top_k : {uint64_t{10}, uint64_t{100}}) {
    SearchConfig config = SearchConfig::simple(top_k);
    config.min_score = -std::numeric_limits<float>::max();
    if (!sanitize_config(config, dim).ok()) std::abort();
    RankedList hits;
    for (size_t q = 0; q < nq; ++q) {
      hits.clear();
      recall_vector_ranked(table, config, std::span<const float>(raw.data() + (n + q) * dim, dim),
                           hits);
      std::fprintf(f, "%zu %llu %zu:", dim, static_cast<unsigned long long>(top_k), q);
      for (const ScoredId& h : hits) {
        std::fprintf(f, " %llu/%08x", static_cast<unsigned long long>(h.id),
                     std::bit_cast<uint32_t>(h.score));
      }
      std::fputc('\n', f);
    }
  }
  std::fclose(f);
}

Outcome run(const Dataset& ds, size_t threads) {
  const size_t n = ds.n, dim = ds.dim, nq = ds.nq;
  std::printf("\n=== %s: %zu x %zu f32, Gaussian mixture of %zu clusters, %zu queries ===\n",
              ds.name.c_str(), n, dim, n / 1000, nq);
  auto t0 = Clock::now();
  const std::vector<float> raw = rzbench::mixture(n + nq, dim, n / 1000, 1.0f, 7 + dim);
  std::vector<float> normed = raw;
  rzbench::normalize_rows(normed, dim);
  const float* queries_n = normed.data() + n * dim;
  const auto truth = exact_topk_cached(normed.data(), n, queries_n, nq, dim, threads);
  std::printf("data and exact ground truth: %.1f s\n", secs(t0));

  // The store holds the raw vectors; node i of the data is id i + 1.
  t0 = Clock::now();
  MemTable<float> table(dim);
  if (!table.try_reserve_for_insert(n).ok()) std::abort();
  for (size_t i = 0; i < n; ++i) {
    const std::span<const float> v(raw.data() + i * dim, dim);
    if (!table.insert_with_id(i + 1, v, Json::object()).ok()) std::abort();
  }
  const double fill_s = secs(t0);
  t0 = Clock::now();
  if (!build_index(table, threads)) std::abort();
  const double build_s = secs(t0);
  const double reachable = reachable_fraction(*table.zevuza());
  t0 = Clock::now();
  auto hnsw = rzbench::build_hnswlib(normed.data(), n, dim, threads);
  const double hnsw_build_s = secs(t0);
  std::printf("store filled %.1f s; index build %.2f s (hnswlib %.2f s); reachable %.4f\n", fill_s,
              build_s, hnsw_build_s, reachable);

  // The search methods' settings at top_k 10, without a score floor (the comparison is
  // with the exact top 10 whatever their scores).
  SearchConfig config = SearchConfig::simple(kTop);
  config.min_score = -std::numeric_limits<float>::max();
  if (!sanitize_config(config, dim).ok()) std::abort();

  std::vector<std::vector<uint32_t>> got(nq);
  RankedList dense;
  auto one = [&](size_t q) {
    dense.clear();
    recall_vector_ranked(table, config, std::span<const float>(raw.data() + (n + q) * dim, dim),
                         dense);
    got[q].clear();
    for (size_t i = 0; i < std::min(kTop, dense.size()); ++i)
      got[q].push_back(static_cast<uint32_t>(dense[i].id - 1));
  };
  for (size_t q = 0; q < std::min<size_t>(nq, 50); ++q) one(q);  // warm-up
  // RZ_PIPELINE_REPEAT passes over the queries (1 by default; more for profiling).
  size_t passes = 1;
  if (const char* r = std::getenv("RZ_PIPELINE_REPEAT")) {
    passes = std::max<size_t>(1, std::strtoul(r, nullptr, 10));
  }
  t0 = Clock::now();
  for (size_t p = 0; p < passes; ++p)
    for (size_t q = 0; q < nq; ++q) one(q);
  Outcome out{};
  out.qps = static_cast<double>(passes * nq) / secs(t0);
  if (const char* path = std::getenv("RZ_PIPELINE_DUMP")) dump_results(table, raw, n, nq, path);
  out.recall = rzbench::recall_at(got, truth, kTop);
  out.reachable = reachable;

  std::printf("\n%-24s %8s %10s\n", "", "recall", "QPS");
  std::printf("%-24s %8.4f %10.0f\n", "pipeline vector recall", out.recall, out.qps);
  const size_t efs[] = {10, 16, 24, 32, 48, 64, 80, 96, 112, 128, 160, 192, 256, 384, 512, 1024};
  bool matched = false;
  for (size_t ef : efs) {
    hnsw->set_ef(ef);
    t0 = Clock::now();
    for (size_t q = 0; q < nq; ++q) {
      got[q].resize(kTop);
      hnsw->search1(queries_n + q * dim, kTop, got[q].data());
    }
    const double qps = static_cast<double>(nq) / secs(t0);
    const double rc = rzbench::recall_at(got, truth, kTop);
    std::printf("%-24s %8.4f %10.0f\n", ("hnswlib ef " + std::to_string(ef)).c_str(), rc, qps);
    // The smallest ef reaching our recall, else hnswlib's best.
    if (!matched && (rc >= out.recall || rc > out.hnswlib_recall)) {
      out.hnswlib_ef = ef;
      out.hnswlib_qps = qps;
      out.hnswlib_recall = rc;
      matched = rc >= out.recall;
    }
  }
  {
    // The two timings above ran at different moments; on a shared machine the load can
    // change between them by more than the difference measured. So both are timed again
    // at the matched ef in alternating blocks of 50 queries (which goes first alternates
    // too), over RZ_PIPELINE_PAIRED passes (3 by default): the ratio of these two
    // figures compares them under the same conditions.
    size_t paired = 3;
    if (const char* r = std::getenv("RZ_PIPELINE_PAIRED")) paired = std::strtoul(r, nullptr, 10);
    hnsw->set_ef(out.hnswlib_ef);
    std::vector<uint32_t> peer_got(kTop);
    double t_ours = 0, t_peer = 0;
    size_t timed = 0;
    constexpr size_t kBlock = 50;
    for (size_t p = 0; p < paired; ++p) {
      for (size_t b = 0; b < nq; b += kBlock) {
        const size_t e = std::min(nq, b + kBlock);
        const bool ours_first = ((p + b / kBlock) & 1) == 0;
        for (int side = 0; side < 2; ++side) {
          const bool ours = (side == 0) == ours_first;
          const auto ta = Clock::now();
          for (size_t q = b; q < e; ++q) {
            if (ours) {
              one(q);
            } else {
              hnsw->search1(queries_n + q * dim, kTop, peer_got.data());
            }
          }
          (ours ? t_ours : t_peer) += secs(ta);
        }
        timed += e - b;
      }
    }
    if (timed != 0) {
      out.paired_qps = static_cast<double>(timed) / t_ours;
      out.paired_hnswlib_qps = static_cast<double>(timed) / t_peer;
      std::printf(
          "paired at hnswlib ef %zu, %zu passes: ours %.0f QPS, hnswlib %.0f QPS, ratio %.2f\n",
          out.hnswlib_ef, paired, out.paired_qps, out.paired_hnswlib_qps,
          out.paired_qps / out.paired_hnswlib_qps);
    }
  }
  if (dim == 768 && !std::getenv("RZ_PIPELINE_NO_DRIVER")) {
    // Whole searches through the driver: a text on every node, the store behind its lock.
    uint64_t ts = 99;
    for (size_t i = 0; i < n; ++i) table.add_text(i + 1, node_text(ts));
    table.text_index_mut().rebuild_runtime();
    std::vector<std::string> qtexts;
    for (size_t q = 0; q < nq; ++q) {
      std::string full = node_text(ts);
      qtexts.push_back(full.substr(0, full.find(' ', full.find(' ') + 1)));  // two words
    }
    RwLock<MemTable<float>> store(std::move(table));
    std::printf("\ndriver searches, one thread, %zu queries:\n", nq);
    out.driver10 = driver_searches(store, raw.data() + n * dim, nq, dim, qtexts, 10);
    (void)driver_searches(store, raw.data() + n * dim, nq, dim, qtexts, 100);
  }
  std::printf(
      "%s: RESULT recall=%.4f qps=%.0f hnswlib_qps=%.0f ratio=%.2f paired_qps=%.0f "
      "paired_hnswlib_qps=%.0f paired_ratio=%.2f reachable=%.4f (hnswlib ef %zu, recall %.4f)\n",
      ds.name.c_str(), out.recall, out.qps, out.hnswlib_qps, out.qps / out.hnswlib_qps,
      out.paired_qps, out.paired_hnswlib_qps, out.paired_qps / out.paired_hnswlib_qps,
      out.reachable, out.hnswlib_ef, out.hnswlib_recall);
  std::fflush(stdout);
  return out;
}

}  // namespace

int main() {
  size_t threads = 4;
  if (const char* t = std::getenv("RZ_BENCH_THREADS")) threads = std::strtoul(t, nullptr, 10);
  threads = std::max<size_t>(threads, 1);
  tbb::global_control gc(tbb::global_control::max_allowed_parallelism, threads);

  std::vector<Dataset> sets;
  if (ruzorira::bench::quick()) {
    sets = {{"768d", 20000, 768, 500}, {"128d", 100000, 128, 500}};
  } else {
    sets = {{"768d", 100000, 768, 1000}, {"128d", 1000000, 128, 1000}};
  }
  if (const char* only = std::getenv("RZ_PIPELINE_ONLY")) {
    std::erase_if(sets, [&](const Dataset& d) { return d.name != only; });
  }
  if (sets.empty()) return 0;
  std::vector<Outcome> outs;
  for (const auto& ds : sets) outs.push_back(run(ds, threads));
  // The last line: recall and reachability at their worst over both sizes; speed of the
  // 768-dimension set (the system's main use).
  double recall = 1.0, reachable = 1.0;
  for (const Outcome& o : outs) {
    recall = std::min(recall, o.recall);
    reachable = std::min(reachable, o.reachable);
  }
  const Outcome& main_set = outs.front();
  const DriverTimes& d = main_set.driver10;
  std::printf(
      "\nRESULT recall=%.4f qps=%.0f hnswlib_qps=%.0f ratio=%.2f paired_ratio=%.2f reachable=%.4f "
      "plain_us=%.1f hybrid_us=%.1f advanced_us=%.1f ratio_advanced=%.2f\n",
      recall, main_set.qps, main_set.hnswlib_qps, main_set.qps / main_set.hnswlib_qps,
      main_set.paired_qps / main_set.paired_hnswlib_qps, reachable, d.plain_us, d.hybrid_us,
      d.advanced_us, d.advanced_us / d.plain_us);
  return 0;
}
