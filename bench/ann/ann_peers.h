#pragma once
// The peers of the ANN benchmark behind one small interface, so that hnswlib can be
// compiled for the host's vector unit in its own translation unit.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace rzbench {

class PeerIndex {
 public:
  virtual ~PeerIndex() = default;
  // Search-time beam width (hnswlib ef, faiss efSearch); ignored by the flat index.
  virtual void set_ef(size_t ef) = 0;
  // The k best labels for one query, best first, on the calling thread only.
  virtual void search1(const float* q, size_t k, uint32_t* out) = 0;
  // Bytes of the index structures (vectors included: these indexes store them).
  virtual size_t memory_bytes() const = 0;
};

// All three take L2-normalised vectors and rank by inner product (= cosine).
std::unique_ptr<PeerIndex> build_hnswlib(const float* x, size_t n, size_t dim, size_t threads);
std::unique_ptr<PeerIndex> build_faiss_hnsw(const float* x, size_t n, size_t dim, size_t threads);
std::unique_ptr<PeerIndex> build_faiss_flat(const float* x, size_t n, size_t dim);

// Exact top-k labels by inner product for every query (faiss flat, all threads).
std::vector<std::vector<uint32_t>> faiss_exact_topk(const float* x, size_t n, const float* q,
                                                    size_t nq, size_t dim, size_t k,
                                                    size_t threads);

}  // namespace rzbench
