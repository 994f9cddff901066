// Exact search: top-10 over N x 768 normalised f32 vectors at 1, 2 and 8 threads, side
// by side with faiss IndexFlatIP single-query search on the same data (same thread
// counts through OpenMP), with the faiss-cpu wheel from PyPI (IndexFlatIP, one query at
// a time, through bench/exact/exact_peers.py on the same bytes) and with a streaming read of
// the same bytes (the memory limit; at 8 threads each thread reads its share). Then payload filter
// evaluation over N parsed payloads with a three-condition filter, and the fast-label mask
// pre-filter. The last line is the RESULT summary (ratio = faiss time / our time; read_ratio = read
// time / our time).
//
// N = 1M; RZ_BENCH_QUICK=1 uses 100k and fewer queries.

#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <faiss/IndexFlat.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_reduce.h>
#include <tbb/task_arena.h>

#include "bench_util.h"
#include "document/filter.h"
#include "document/payload.h"
#include "index/exact.h"
#include "vector/vector.h"

using namespace ruzorira;

namespace {

using bench::quick;
using bench::Rng;

// Clustered data (Gaussian-ish mixture), normalised so inner product = cosine.
std::vector<float> make_data(size_t n, size_t dim, uint64_t seed) {
  Rng r{seed};
  const size_t clusters = 64;
  std::vector<float> centres(clusters * dim);
  for (auto& x : centres) x = r.uniform();
  std::vector<float> v(n * dim);
  for (size_t i = 0; i < n; ++i) {
    const float* c = &centres[(r.next() % clusters) * dim];
    float* row = &v[i * dim];
    float norm = 0.0f;
    for (size_t d = 0; d < dim; ++d) {
      row[d] = c[d] + 0.5f * (r.uniform() + r.uniform() + r.uniform());
      norm += row[d] * row[d];
    }
    const float inv = 1.0f / std::sqrt(norm);
    for (size_t d = 0; d < dim; ++d) row[d] *= inv;
  }
  return v;
}

// A node table laid out as the real one: contiguous vectors by slot, ids by slot, and
// payload entries in a hash map keyed by id.
struct BenchTable {
  uint64_t dim_ = 0;
  const std::vector<float>* data = nullptr;
  std::vector<uint64_t> ids;
  absl::flat_hash_map<uint64_t, PayloadEntry> payloads;

  uint64_t dim() const { return dim_; }
  uint64_t slot_count() const { return ids.size(); }
  uint64_t slot_id(uint64_t s) const { return ids[s]; }
  const PayloadEntry* payload_entry(uint64_t id) const {
    auto it = payloads.find(id);
    return it == payloads.end() ? nullptr : &it->second;
  }
  std::optional<std::span<const float>> slot_vector(uint64_t s) const {
    return std::span<const float>(data->data() + s * dim_, dim_);
  }
};

double now_ms() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The streaming read of the whole buffer on the arena's threads.
uint64_t parallel_read(const std::vector<float>& data, size_t dim) {
  const size_t rows = data.size() / dim;
  return tbb::parallel_reduce(
      tbb::blocked_range<size_t>(0, rows, 4096), uint64_t{0},
      [&](const tbb::blocked_range<size_t>& r, uint64_t acc) {
        return acc | bench::stream_read(data.data() + r.begin() * dim, r.size() * dim);
      },
      [](uint64_t a, uint64_t b) { return a | b; });
}

// Runs the Python peer on the data written to `path`; returns its key=value figures.
std::map<std::string, std::string> run_pip_peer(const std::string& path, size_t n, size_t dim,
                                                int queries, size_t k) {
  std::map<std::string, std::string> out;
  const char* py = std::getenv("RZ_BENCH_PYTHON");
  const char* script = std::getenv("RZ_BENCH_PEERS");
  if (py == nullptr || script == nullptr) return out;
  std::ostringstream cmd;
  cmd << py << " " << script << " " << path << " " << n << " " << dim << " " << queries << " " << k;
  return ruzorira::bench::run_key_values(cmd.str());
}

double figure(const std::map<std::string, std::string>& f, const std::string& key) {
  const auto it = f.find(key);
  return it == f.end() ? std::nan("") : std::atof(it->second.c_str());
}

}  // namespace

int main() {
  const size_t n = quick() ? 100000 : 1000000;
  const size_t dim = 768;
  const size_t k = 10;
  const int queries = quick() ? 5 : 9;
  std::printf("exact search: %zu x %zu f32, top-%zu, %d queries per setting, cosine kernel %s\n", n,
              dim, k, queries, cosine_kernel_name(selected_cosine_kernel()));

  const std::vector<float> data = make_data(n, dim, 42);
  const std::vector<float> qs = make_data(queries, dim, 7);

  // The faiss-cpu wheel reads the same bytes from a file (data, then the queries). It runs
  // first, before the payloads and the Debian index exist, so the two processes never
  // hold more than two copies of the vectors between them.
  std::map<std::string, std::string> pip;
  {
    const std::string path = "/tmp/rz_exact_bench_" + std::to_string(getpid()) + ".f32";
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
      const bool ok = std::fwrite(data.data(), sizeof(float), data.size(), f) == data.size() &&
                      std::fwrite(qs.data(), sizeof(float), qs.size(), f) == qs.size();
      std::fclose(f);
      if (ok) pip = run_pip_peer(path, n, dim, queries, k);
      std::remove(path.c_str());
    }
  }

  BenchTable table;
  table.dim_ = dim;
  table.data = &data;
  table.ids.resize(n);
  table.payloads.reserve(n);
  static const char* kCats[] = {"books", "music", "games", "tools", "food"};
  for (size_t i = 0; i < n; ++i) {
    table.ids[i] = i + 1;
    Json p = Json::object();
    p["category"] = kCats[i % 5];
    p["price"] = static_cast<double>((i * 37) % 200) + 0.5;
    p["in_stock"] = i % 3 != 0;
    // (Built by appending: g++ 12 warns falsely on literal + std::to_string.)
    std::string title = "item ", t1 = "t", t2 = "t";
    title += std::to_string(i);
    t1 += std::to_string(i % 7);
    t2 += std::to_string(i % 11);
    p["title"] = title;
    p["tags"] = Json::array({t1, t2});
    table.payloads.emplace(i + 1, PayloadEntry::from_value(std::move(p)).value());
  }

  faiss::IndexFlatIP index(static_cast<faiss::Index::idx_t>(dim));
  index.add(static_cast<faiss::Index::idx_t>(n), data.data());

  std::printf(
      "\n| threads | ruzorira exact (ms/query) | streaming read (ms) | read/ours | faiss IndexFlatIP, Debian (ms/query) | ratio faiss/ours | faiss-cpu wheel (ms/query) | ratio wheel/ours | same top-%zu |\n",
      k);
  std::printf("|---|---|---|---|---|---|---|---|---|\n");
  double ours_1 = 0, faiss_1 = 0, ratio_1 = 0, ratio_8 = 0;
  double read_ratio_1 = 0, read_ratio_8 = 0, pip_ratio_1 = 0, pip_ratio_8 = 0;
  uint64_t sink = 0;
  for (int threads : {1, 2, 8}) {
    tbb::task_arena arena(threads);
    omp_set_num_threads(threads);
    std::vector<double> ours_t, faiss_t, read_t;
    size_t agree = 0, total = 0;
    for (int q = 0; q < queries; ++q) {
      std::span<const float> query(qs.data() + q * dim, dim);
      double t0 = now_ms();
      auto hits = arena.execute([&] { return exact::search<float>(table, query, k); }).value();
      ours_t.push_back(now_ms() - t0);
      std::vector<float> dist(k);
      std::vector<faiss::Index::idx_t> labels(k);
      t0 = now_ms();
      index.search(1, query.data(), static_cast<faiss::Index::idx_t>(k), dist.data(),
                   labels.data());
      faiss_t.push_back(now_ms() - t0);
      t0 = now_ms();
      sink ^= arena.execute([&] { return parallel_read(data, dim); });
      read_t.push_back(now_ms() - t0);
      for (size_t i = 0; i < k && i < hits.size(); ++i) {
        ++total;
        for (size_t j = 0; j < k; ++j)
          if (static_cast<uint64_t>(labels[j]) + 1 == hits[i].id) {
            ++agree;
            break;
          }
      }
    }
    const double o = median(ours_t), f = median(faiss_t), rd = median(read_t);
    const double w = figure(pip, "faiss_pip_ms_" + std::to_string(threads) + "t");
    std::printf("| %d | %.1f | %.1f | %.2f | %.1f | %.2f | %.1f | %.2f | %zu/%zu |\n", threads, o,
                rd, rd / o, f, f / o, w, w / o, agree, total);
    if (threads == 1) {
      ours_1 = o, faiss_1 = f, ratio_1 = f / o, read_ratio_1 = rd / o, pip_ratio_1 = w / o;
    }
    if (threads == 8) ratio_8 = f / o, read_ratio_8 = rd / o, pip_ratio_8 = w / o;
  }

  // ---- Filter evaluation over parsed payloads (one thread) ----
  auto filter =
      Filter::from_json(Json::parse(R"({"category":"books","price":{"$lt":50},"in_stock":true})"))
          .value();
  std::vector<const PayloadEntry*> entries;
  entries.reserve(n);
  std::vector<uint64_t> masks;
  masks.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const PayloadEntry* e = table.payload_entry(i + 1);
    entries.push_back(e);
    masks.push_back(fast_label_mask(e->get()));
  }
  size_t matched = 0;
  std::vector<double> times;
  for (int rep = 0; rep < 3; ++rep) {
    matched = 0;
    const double t0 = now_ms();
    for (const PayloadEntry* e : entries) matched += filter.matches(e->get()) ? 1 : 0;
    times.push_back(now_ms() - t0);
  }
  const double filter_ms = median(times);
  const double filter_mps = static_cast<double>(n) / (filter_ms / 1000.0);

  const uint64_t must = filter.extract_must_have_mask();
  size_t passed = 0, matched_after = 0;
  times.clear();
  for (int rep = 0; rep < 3; ++rep) {
    passed = 0;
    matched_after = 0;
    const double t0 = now_ms();
    for (size_t i = 0; i < n; ++i) {
      if ((masks[i] & must) != must) continue;
      ++passed;
      matched_after += filter.matches(entries[i]->get()) ? 1 : 0;
    }
    times.push_back(now_ms() - t0);
  }
  const double masked_ms = median(times);
  std::printf("\n| filter pass (1 thread) | ms | payloads/s | passed to matches | matched |\n");
  std::printf("|---|---|---|---|---|\n");
  std::printf("| matches on every payload | %.1f | %.2e | %zu | %zu |\n", filter_ms, filter_mps, n,
              matched);
  std::printf("| mask first, then matches | %.1f | %.2e | %zu (%.1f%% rejected by mask) | %zu |\n",
              masked_ms, static_cast<double>(n) / (masked_ms / 1000.0), passed,
              100.0 * static_cast<double>(n - passed) / static_cast<double>(n), matched_after);

  std::printf("faiss-cpu wheel: %s; streaming-read sink %llx\n",
              pip.count("faiss_pip_version") ? pip["faiss_pip_version"].c_str() : "not run",
              static_cast<unsigned long long>(sink & 1));
  std::printf(
      "\nRESULT exact_ms_1t=%.1f faiss_ms_1t=%.1f ratio_1t=%.2f ratio_8t=%.2f "
      "read_ratio_1t=%.2f read_ratio_8t=%.2f faiss_pip_ratio_1t=%.2f "
      "faiss_pip_ratio_8t=%.2f filter_mps=%.3g\n",
      ours_1, faiss_1, ratio_1, ratio_8, read_ratio_1, read_ratio_8, pip_ratio_1, pip_ratio_8,
      filter_mps);
  return 0;
}
