// Vector kernels: ns per pair for every similarity and signature-distance kernel, then a
// single-thread scan of a 1M x 768 f32 merged cache against one query, side by side
// with a streaming read (the memory limit) over the same buffer and with faiss's flat
// inner-product search on the same data. The last line is the RESULT summary.
//
// RZ_BENCH_QUICK=1 shortens everything (100k vectors in the scan).

#include <immintrin.h>
#include <omp.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <faiss/utils/distances.h>

#include "bench_util.h"
#include "index/bq.h"
#include "storage/vec_pool.h"
#include "vector/vector.h"
#include "vector/vector_kernels.h"

// g++ 12's AVX-512 headers trip these on their own "undefined" vectors.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

using namespace ruzorira;

namespace {

using bench::quick;
using bench::Rng;

// For f32 at n = 1536 both sides together take 64 x 1536 x 4 x 2 = 786,432 bytes; the u64 inputs
// take twice that.
constexpr size_t kPairs = 64;  // distinct pairs cycled through, all in cache

// Callers give the two sides of a pair different seeds, so a kernel isn't fed a vector and its own
// copy.
std::vector<float> floats(size_t n, uint64_t seed) {
  Rng r{seed};
  std::vector<float> v(n);
  for (auto& x : v) x = r.uniform();
  return v;
}

// ---- Per-pair kernels ------------------------------------------------------------------------

void register_cosine(const char* name, float (*fn)(const float*, const float*, size_t)) {
  for (size_t n : {128, 768, 1536}) {
    // The body runs only when main starts the benchmarks, long after this function has returned,
    // so fn and n are captured by value.
    benchmark::RegisterBenchmark(
        (std::string("cosine_f32/") + name + "/" + std::to_string(n)).c_str(),
        [fn, n](benchmark::State& st) {
          // Setup before the state loop isn't timed. Only the loop body counts, and its small
          // index arithmetic is the same for each kernel.
          const auto a = floats(kPairs * n, 1), b = floats(kPairs * n, 2);
          size_t i = 0;
          for (auto _ : st) {
            // DoNotOptimize makes the result count as used; without it the compiler could drop a
            // call whose value nobody reads.
            benchmark::DoNotOptimize(fn(a.data() + i * n, b.data() + i * n, n));
            i = (i + 1) % kPairs;
          }
        });
  }
}

// Each CPU-specific kernel is registered only if the processor reports its features, because
// running it elsewhere would raise an illegal instruction. The portable versions need no check, so
// there is a baseline on any machine that runs this.
void register_pair_benchmarks() {
  const CpuFeatures& f = cpu_features();
  if (f.avx512f) register_cosine("avx512", kernels::cosine_similarity_avx512);
  if (f.avx2 && f.fma) register_cosine("avx2", kernels::cosine_similarity_avx2);
  if (f.sse3) register_cosine("sse3", kernels::cosine_similarity_sse3);
  register_cosine("portable", kernels::cosine_similarity_portable);

  for (size_t n : {128, 768, 1536}) {
    benchmark::RegisterBenchmark(
        ("cosine_f16/dispatch/" + std::to_string(n)).c_str(), [n](benchmark::State& st) {
          const auto fa = floats(kPairs * n, 3), fb = floats(kPairs * n, 4);
          // The floats are converted to half precision before the loop, so the figure leaves out
          // conversion cost.
          std::vector<f16> a, b;
          for (float x : fa) a.push_back(f32_to_f16(x));
          for (float x : fb) b.push_back(f32_to_f16(x));
          size_t i = 0;
          for (auto _ : st) {
            benchmark::DoNotOptimize(
                cosine_similarity_f16({a.data() + i * n, n}, {b.data() + i * n, n}));
            i = (i + 1) % kPairs;
          }
        });
    benchmark::RegisterBenchmark(
        ("equal_bits_u64/dispatch/" + std::to_string(n)).c_str(), [n](benchmark::State& st) {
          Rng r{5};
          // Here n counts 64-bit words, not bits. One generator fills a and then b, so the two
          // sides differ.
          std::vector<uint64_t> a(kPairs * n), b(kPairs * n);
          for (auto& x : a) x = r.next();
          for (auto& x : b) x = r.next();
          size_t i = 0;
          for (auto _ : st) {
            benchmark::DoNotOptimize(
                equal_bits_similarity_u64({a.data() + i * n, n}, {b.data() + i * n, n}));
            i = (i + 1) % kPairs;
          }
        });
  }

  using RawFn =
      uint32_t (*)(const uint64_t*, const uint64_t*, const uint64_t*, const uint64_t*, uint64_t);
  std::vector<std::pair<const char*, RawFn>> raw = {
      {"portable", kernels::bq2_distance_raw_portable}};
  if (f.popcnt) raw.push_back({"portable_popcnt", kernels::bq2_distance_raw_popcnt});
  if (f.avx2) raw.push_back({"avx2", kernels::bq2_distance_raw_avx2});
  // The kernel needs the 512-bit population count on top of the AVX-512 base, so both flags must
  // be set.
  const bool vp = f.avx512f && f.avx512vpopcntdq;
  if (vp) raw.push_back({"avx512", kernels::bq2_distance_raw_avx512});
  for (uint64_t dim : {768, 1536, 3072}) {
    // Signatures of real vectors: kPairs nodes and one query.
    auto make_store = [dim] {
      auto store = std::make_shared<Bq2Store>(dim);
      // The nodes use seeds 10 to 73 and the query uses 99, so the query doesn't share a seed with
      // any node.
      for (size_t i = 0; i < kPairs; ++i) store->push_from_vector(floats(dim, 10 + i));
      return store;
    };
    for (auto [name, fn] : raw) {
      benchmark::RegisterBenchmark(
          (std::string("bq2_raw/") + name + "/" + std::to_string(dim)).c_str(),
          [fn, dim, make_store](benchmark::State& st) {
            // Building the store inside the body keeps its cost out of the timed loop and limits
            // its lifetime to this one benchmark.
            auto s = make_store();
            const QuerySignature q = encode_query_signature(floats(dim, 99));
            const size_t w = s->words_per_vec();
            size_t i = 0;
            for (auto _ : st) {
              // Each stored vector takes 2 * w words, its second plane following w words after the
              // first. With w = 12, vector 3 begins at word 72 and its second plane at word 84.
              // The query's second plane sits at the fixed offset kQueryPlaneWords, whatever the
              // dimension.
              benchmark::DoNotOptimize(fn(s->data() + i * 2 * w, s->data() + i * 2 * w + w,
                                          q.data(), q.data() + kQueryPlaneWords, dim));
              i = (i + 1) % kPairs;
            }
          });
    }
    using CheapFn =
        uint32_t (*)(const uint64_t*, const uint64_t*, const uint64_t*, const uint64_t*, size_t);
    std::vector<std::pair<std::string, CheapFn>> cheap = {
        {"portable", kernels::bq2_distance_cheap_portable}};
    if (f.popcnt) cheap.push_back({"portable_popcnt", kernels::bq2_distance_cheap_popcnt});
    if (vp) cheap.push_back({"avx512", kernels::bq2_distance_cheap_avx512});
    // This variant has its width built in, so it is registered for 768 dimensions only.
    if (vp && dim == 768) {
      // The wrapper drops the word count to fit the common signature. It captures nothing, which
      // is what lets it convert to a plain function pointer.
      cheap.push_back({"avx512_768", [](const uint64_t* a, const uint64_t* b, const uint64_t* c,
                                        const uint64_t* d, size_t) {
                         return kernels::bq2_distance_cheap_avx512_768(a, b, c, d);
                       }});
    }
    for (auto [name, fn] : cheap) {
      benchmark::RegisterBenchmark(
          ("bq2_cheap/" + name + "/" + std::to_string(dim)).c_str(),
          [fn, dim, make_store](benchmark::State& st) {
            auto s = make_store();
            const QuerySignature q = encode_query_signature(floats(dim, 99));
            const size_t w = s->words_per_vec();
            size_t i = 0;
            for (auto _ : st) {
              // The argument order is the reverse of the raw kernels': query planes first, then
              // the stored ones. The last argument is a number of words, not the dimension.
              benchmark::DoNotOptimize(fn(q.data(), q.data() + kQueryPlaneWords,
                                          s->data() + i * 2 * w, s->data() + i * 2 * w + w,
                                          signature_words(dim)));
              i = (i + 1) % kPairs;
            }
          });
    }
  }
}

// ---- The scan ----------------------------------------------------------------------------------

// A read of every byte at the machine's limit (bench::stream_read).
uint64_t read_pass(const float* p, size_t n) { return bench::stream_read(p, n); }

// The brute-force scan: one cosine per stored vector, keeping the best 10.
struct Top {
  // The first n entries are valid and sorted by falling score, with id in step; the entries beyond
  // n are uninitialized.
  float score[10];
  uint64_t id[10];
  size_t n = 0;
  void offer(float s, uint64_t i) {
    // Once ten are kept, a score must beat the last one strictly. Most vectors of a long scan
    // leave here after one comparison.
    if (n == 10 && !(s > score[9])) return;
    // While there is room the new entry opens a slot at the end; afterwards it takes over the slot
    // of the worst.
    size_t at = n < 10 ? n++ : 9;
    // Shifts weaker entries down by one. Offering 0.8 to 0.9, 0.7, 0.5 moves 0.5 and 0.7 and lands
    // at index 1. Equal scores aren't passed, so the earlier slot stays ahead.
    while (at > 0 && s > score[at - 1]) {
      score[at] = score[at - 1];
      id[at] = id[at - 1];
      --at;
    }
    score[at] = s;
    id[at] = i;
  }
};

Top scan(std::span<const float> merged, std::span<const float> q, size_t dim) {
  Top top;
  const size_t count = merged.size() / dim;
  // The scorer is built once from the query and shared by all batches.
  QueryScorer<float> scorer(q);
  BatchScan<float, size_t> batches(scorer);
  const auto offer = [&](const size_t* slots, const float* scores, size_t m) {
    for (size_t j = 0; j < m; ++j) top.offer(scores[j], slots[j]);
  };
  for (size_t i = 0; i < count; ++i) batches.add(merged.data() + i * dim, dim, i, offer);
  // Must follow the last add: vectors still waiting in an unfilled batch are scored here and would
  // otherwise be missing from the result.
  batches.finish(offer);
  return top;
}

// The same scan one vector per kernel call (how it ran before the batched kernels).
Top scan_one_by_one(std::span<const float> merged, std::span<const float> q, size_t dim) {
  Top top;
  const size_t count = merged.size() / dim;
  for (size_t i = 0; i < count; ++i) {
    top.offer(cosine_similarity_f32(q, merged.subspan(i * dim, dim)), i);
  }
  return top;
}

// Discards what the callable returns, so the timed lambdas store their results in captured
// variables.
template <class F>
double seconds(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void run_scan() {
  const size_t dim = 768;
  const size_t count = quick() ? 100'000 : 1'000'000;
  const int rounds = quick() ? 3 : 5;
  VecPool<float> pool(dim);
  // The full run holds 1,000,000 x 768 x 4 bytes, about 3.07 GB. Reserving up front turns a
  // shortage into a message and an early return, with no RESULT line.
  if (!pool.try_reserve_nodes(count).ok()) {
    std::printf("scan: cannot reserve %zu vectors\n", count);
    return;
  }
  {
    Rng r{42};
    std::vector<float> v(dim);
    for (size_t i = 0; i < count; ++i) {
      for (auto& x : v) x = r.uniform();
      pool.append(v);
    }
  }
  // Has to come after the last append and before merged(), since the passes below read this one
  // contiguous buffer.
  pool.rebuild_merged_cache();
  const std::span<const float> data = pool.merged();
  const auto query = floats(dim, 7);
  // The size of the whole buffer is the numerator for all four passes, so their GB/s figures
  // compare directly.
  const double bytes = static_cast<double>(data.size()) * sizeof(float);

  // faiss spreads its work with OpenMP; one thread keeps its pass comparable with ours.
  omp_set_num_threads(1);
  std::vector<float> fd(10);
  std::vector<int64_t> fi(10);
  double best_scan = 1e30, best_read = 1e30, best_faiss = 1e30, best_single = 1e30;
  uint64_t sink = 0;
  Top top;
  // The bound is inclusive: a full run makes six passes and uses five, a quick one makes four and
  // uses three.
  for (int r = 0; r <= rounds; ++r) {  // round 0 warms up
    const double ts = seconds([&] { top = scan(data, query, dim); });
    Top single;
    const double t1 = seconds([&] { single = scan_one_by_one(data, query, dim); });
    // Both scans offer slots in the same order, so their best entries must agree. The float
    // comparison is exact, so even a rounding difference between the batched and single kernels in
    // the top score stops the run.
    if (single.id[0] != top.id[0] || single.score[0] != top.score[0]) std::abort();
    const double tr = seconds([&] { sink ^= read_pass(data.data(), data.size()); });
    const double tf = seconds([&] {
      // One query against count vectors, asking for 10 results, which is the size given to fd and
      // fi.
      faiss::knn_inner_product(query.data(), data.data(), dim, 1, count, 10, fd.data(), fi.data());
    });
    if (r == 0) continue;
    // The fastest round is kept because interference from the rest of the system can only add
    // time.
    best_scan = std::min(best_scan, ts);
    best_single = std::min(best_single, t1);
    best_read = std::min(best_read, tr);
    best_faiss = std::min(best_faiss, tf);
  }
  // Uses the combined read results, so the streaming pass can't be removed as dead code.
  benchmark::DoNotOptimize(sink);
  // GB here means 1e9 bytes: the full 3.072 GB read in 0.3 s would give 10.24.
  const double scan_gbps = bytes / best_scan / 1e9;
  const double read_gbps = bytes / best_read / 1e9;
  const double faiss_gbps = bytes / best_faiss / 1e9;
  std::printf("\nsingle-thread scan, %zu x %zu f32 (%.2f GB), best of %d, cosine kernel %s\n",
              count, dim, bytes / 1e9, rounds, cosine_kernel_name(selected_cosine_kernel()));
  std::printf("| pass | ms | GB/s | ns/vector |\n|---|---:|---:|---:|\n");
  std::printf(
      "| cosine scan, 8 vectors per kernel call, next 8 prefetched (top-10) | %.1f | %.2f | %.1f |\n",
      best_scan * 1e3, scan_gbps, best_scan * 1e9 / count);
  std::printf("| cosine scan, one vector per call (top-10) | %.1f | %.2f | %.1f |\n",
              best_single * 1e3, bytes / best_single / 1e9, best_single * 1e9 / count);
  std::printf("| streaming read (8 accumulators) | %.1f | %.2f | %.1f |\n", best_read * 1e3,
              read_gbps, best_read * 1e9 / count);
  std::printf("| faiss knn_inner_product (k=10) | %.1f | %.2f | %.1f |\n", best_faiss * 1e3,
              faiss_gbps, best_faiss * 1e9 / count);
  // The two slots may differ legitimately, since the inner product also rewards longer vectors
  // while cosine ignores length.
  std::printf("top-1: ours slot %llu, faiss slot %lld (cosine vs inner product)\n",
              static_cast<unsigned long long>(top.id[0]), static_cast<long long>(fi[0]));
  // A ratio_vs_read near 1 means the scan runs about as fast as memory can deliver the data.
  std::printf(
      "RESULT scan_gbps=%.2f read_gbps=%.2f faiss_gbps=%.2f ratio_vs_read=%.2f "
      "ratio_vs_faiss=%.2f single_gbps=%.2f\n",
      scan_gbps, read_gbps, faiss_gbps, scan_gbps / read_gbps, scan_gbps / faiss_gbps,
      bytes / best_single / 1e9);
}

}  // namespace

int main(int argc, char** argv) {
  register_pair_benchmarks();
  std::vector<char*> args(argv, argv + argc);
  // Held in a named string because Initialize wants writable char pointers, and the text must
  // still exist when it parses them.
  std::string min_time = "--benchmark_min_time=0.05";
  if (quick()) args.push_back(min_time.data());
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Runs outside the benchmark library, so flags such as a name filter don't affect it, and its
  // RESULT line comes last.
  run_scan();
  return 0;
}
