// hnswlib and faiss for the ANN benchmark. Benchmark-only: never linked into the
// core or the module.
#include "ann_peers.h"

#include <omp.h>

#include <atomic>
#include <thread>

#include <faiss/IndexFlat.h>
#include <faiss/IndexHNSW.h>
#include <hnswlib/hnswlib.h>

namespace rzbench {

namespace {

class Hnswlib final : public PeerIndex {
 public:
  // 16 links per node, a construction beam of 128 and level seed 100, with capacity for exactly n
  // elements. Rows are inserted by several threads at once, so the graph can differ between runs
  // despite the fixed seed.
  Hnswlib(const float* x, size_t n, size_t dim, size_t threads)
      : space_(dim), index_(&space_, n, 16, 128, 100) {
    std::atomic<size_t> next{0};
    std::vector<std::thread> pool;
    for (size_t t = 0; t < threads; ++t) {
      pool.emplace_back([&] {
        // The shared counter hands each row to one thread, and the row number becomes its label,
        // which is what recall is compared on. Each thread stops at its first value of n or more:
        // with n = 3 and two threads, the counter ends at 5.
        for (size_t i; (i = next.fetch_add(1)) < n;) index_.addPoint(x + i * dim, i);
      });
    }
    for (auto& th : pool) th.join();
  }
  void set_ef(size_t ef) override { index_.setEf(ef); }
  void search1(const float* q, size_t k, uint32_t* out) override {
    // The queue keeps the farthest hit on top, so out is filled from the back: with three hits,
    // the pops land in out[2], out[1], out[0], leaving the best first.
    auto pq = index_.searchKnn(q, k);
    size_t i = pq.size();
    while (!pq.empty()) {
      out[--i] = static_cast<uint32_t>(pq.top().second);
      pq.pop();
    }
  }
  size_t memory_bytes() const override {
    // Layer 0 block (links, vector, label per element) plus the upper link lists.
    size_t b = index_.cur_element_count * index_.size_data_per_element_;
    for (size_t i = 0; i < index_.cur_element_count; ++i) {
      // Each element also has a level number and a pointer to its upper links, even when it sits
      // only on layer 0.
      b += sizeof(int) + sizeof(void*);
      if (index_.element_levels_[i] > 0) {
        b += index_.size_links_per_element_ * static_cast<size_t>(index_.element_levels_[i]);
      }
    }
    return b;
  }

 private:
  // Must stay declared before index_, which is constructed from its address and uses it for
  // distances.
  hnswlib::InnerProductSpace space_;
  hnswlib::HierarchicalNSW<float> index_;
};

class FaissHnsw final : public PeerIndex {
 public:
  FaissHnsw(const float* x, size_t n, size_t dim, size_t threads)
      : index_(static_cast<int>(dim), 16, faiss::METRIC_INNER_PRODUCT) {
    // Must precede add(), which builds the graph with this beam; 128 matches the hnswlib build.
    index_.hnsw.efConstruction = 128;
    omp_set_num_threads(static_cast<int>(threads));
    index_.add(static_cast<faiss::Index::idx_t>(n), x);
  }
  void set_ef(size_t ef) override {
    // search1 passes params_ with each search, so this is the value that takes effect there.
    params_.efSearch = static_cast<int>(ef);
    index_.hnsw.efSearch = static_cast<int>(ef);
  }
  void search1(const float* q, size_t k, uint32_t* out) override {
    // Undoes the build's thread count, so a query runs on one thread.
    omp_set_num_threads(1);
    std::vector<float> d(k);
    std::vector<faiss::Index::idx_t> l(k);
    index_.search(1, q, static_cast<faiss::Index::idx_t>(k), d.data(), l.data(), &params_);
    // faiss marks a missing hit with -1, which becomes 4294967295 here.
    for (size_t i = 0; i < k; ++i) out[i] = static_cast<uint32_t>(l[i]);
  }
  size_t memory_bytes() const override {
    const auto& h = index_.hnsw;
    return static_cast<size_t>(index_.ntotal) * index_.d * sizeof(float) +
           h.neighbors.size() * sizeof(h.neighbors[0]) + h.offsets.size() * sizeof(h.offsets[0]) +
           h.levels.size() * sizeof(h.levels[0]);
  }

 private:
  faiss::IndexHNSWFlat index_;
  faiss::SearchParametersHNSW params_;
};

class FaissFlat final : public PeerIndex {
 public:
  FaissFlat(const float* x, size_t n, size_t dim) : index_(static_cast<faiss::Index::idx_t>(dim)) {
    index_.add(static_cast<faiss::Index::idx_t>(n), x);
  }
  void set_ef(size_t) override {}
  void search1(const float* q, size_t k, uint32_t* out) override {
    omp_set_num_threads(1);
    std::vector<float> d(k);
    std::vector<faiss::Index::idx_t> l(k);
    index_.search(1, q, static_cast<faiss::Index::idx_t>(k), d.data(), l.data());
    for (size_t i = 0; i < k; ++i) out[i] = static_cast<uint32_t>(l[i]);
  }
  // The codes are the vectors as raw bytes: 1000 rows of 128 floats give 512000.
  size_t memory_bytes() const override { return index_.codes.size(); }

 private:
  faiss::IndexFlatIP index_;
};

}  // namespace

std::unique_ptr<PeerIndex> build_hnswlib(const float* x, size_t n, size_t dim, size_t threads) {
  return std::make_unique<Hnswlib>(x, n, dim, threads);
}
std::unique_ptr<PeerIndex> build_faiss_hnsw(const float* x, size_t n, size_t dim, size_t threads) {
  return std::make_unique<FaissHnsw>(x, n, dim, threads);
}
std::unique_ptr<PeerIndex> build_faiss_flat(const float* x, size_t n, size_t dim) {
  return std::make_unique<FaissFlat>(x, n, dim);
}

std::vector<std::vector<uint32_t>> faiss_exact_topk(const float* x, size_t n, const float* q,
                                                    size_t nq, size_t dim, size_t k,
                                                    size_t threads) {
  faiss::IndexFlatIP flat(static_cast<faiss::Index::idx_t>(dim));
  flat.add(static_cast<faiss::Index::idx_t>(n), x);
  // Stays in force after the return, until another call sets it.
  omp_set_num_threads(static_cast<int>(threads));
  std::vector<float> d(nq * k);
  std::vector<faiss::Index::idx_t> l(nq * k);
  flat.search(static_cast<faiss::Index::idx_t>(nq), q, static_cast<faiss::Index::idx_t>(k),
              d.data(), l.data());
  std::vector<std::vector<uint32_t>> out(nq);
  for (size_t i = 0; i < nq; ++i) {
    // The labels lie row by row, k per query: with k = 100, rank 5 of query 2 is l[205].
    for (size_t j = 0; j < k; ++j) out[i].push_back(static_cast<uint32_t>(l[i * k + j]));
  }
  return out;
}

}  // namespace rzbench
