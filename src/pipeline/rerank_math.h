#pragma once
// The mathematics of the two re-ranking stages: the sparse-coding solver behind the
// residual recall (FISTA over the candidates' Gram matrix) and the greedy selection
// behind diversity selection (a determinantal point process with incremental
// Cholesky rows).
//
// Both are pure f32 functions specified to the bit. Every dot product, row sum and
// sum of squares accumulates one term at a time in index order, starting from -0.0,
// with separate multiply and add. Many such sums are computed side by side (one lane
// per sum), which leaves each sum's own order untouched.
//
// The n-by-n and k-by-n working matrices are sized from caller-controlled counts, so
// both functions check the size arithmetic and catch allocation failure; they then
// decline (nullopt) and the caller keeps its ranking.

#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

namespace ruzorira {

// n rows of `dim` f32 values each, stored row after row.
class DenseRows {
 public:
  DenseRows() = default;
  explicit DenseRows(size_t dim) : dim_(dim) {}
  size_t dim() const { return dim_; }
  size_t rows() const { return rows_; }
  std::span<const float> row(size_t i) const { return {data_.data() + i * dim_, dim_}; }
  // Appends one row; `v` must hold dim() values.
  void push(std::span<const float> v);
  // Appends one row from a widening callback writing dim() floats; returns false
  // (changing nothing) when the storage cannot grow.
  template <class F>
  bool push_with(F&& fill) {
    size_t old = data_.size();
    try {
      data_.resize(old + dim_);
    } catch (const std::bad_alloc&) {
      return false;
    } catch (const std::length_error&) {
      return false;
    }
    fill(data_.data() + old);
    ++rows_;
    return true;
  }
  const std::vector<float>& data() const { return data_; }

 private:
  size_t dim_ = 0;
  size_t rows_ = 0;
  std::vector<float> data_;
};

struct FistaResult {
  std::vector<float> coefficients;  // one per dictionary row
  std::vector<float> residual;      // query minus the reconstruction, query length
  float residual_norm = 0.0f;
};

// Solves min_x ||q - sum_i x_i v_i||^2 / 2 + lambda ||x||_1 with 80 FISTA iterations
// (step 1/L, L the largest absolute row sum of the Gram matrix). Every row must have
// the query's length and the dictionary must not be empty (InvariantViolation
// otherwise). nullopt when the Gram matrix cannot be sized or allocated.
std::optional<FistaResult> fista_solve(std::span<const float> query, const DenseRows& dictionary,
                                       float lambda);

// Greedy MAP selection of up to k of the n candidates under the kernel
// L_ij = q_i q_j <u_i, u_j> (u unit vectors, q_i = max(score_i, 1e-10)^weight).
// Returns the picked indices in pick order; k >= n returns 0..n-1. `vectors` must hold
// one row per score (InvariantViolation otherwise). nullopt when the working rows
// cannot be sized or allocated.
std::optional<std::vector<size_t>> dpp_greedy(const DenseRows& vectors,
                                              std::span<const float> scores, size_t k,
                                              float quality_weight);

// Test-only: the column kernel used from now on: 0 portable, 1 AVX, 2 AVX-512; a level
// the processor lacks (or -1) gives the best available. Returns the level set.
int TEST_set_rerank_kernel_level(int level);

// max(a, b) where a NaN `b` loses: the floor rules of both stages ("a NaN counts as
// below the floor").
inline float max_nan_loses(float floor, float x) { return x > floor ? x : floor; }

}  // namespace ruzorira
