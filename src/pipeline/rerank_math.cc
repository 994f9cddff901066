/*
 * Fits a query as a sparse mix of candidate vectors (fista_solve) and picks a varied subset of
 * scored candidates (dpp_greedy). Both first transpose the candidate rows into a matrix padded to
 * blocks of 8 columns, so that one column_dots call gives the dot products of one vector with many
 * candidates. fista_solve uses this to build its Gram matrix and right-hand side and then again in
 * each iteration; dpp_greedy uses it once for each pick that others follow. column_dots reads its
 * kernel choice from g_kernel_level, while axpy_lanes settles its own on first use and ignores
 * that variable.
 */
#include "pipeline/rerank_math.h"

#include <atomic>
#include <cmath>
#include <limits>
#include <new>
#include <numeric>
#include <stdexcept>

#include "base/error.h"
#include "vector/vector.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace ruzorira {

// The length check comes first because row(i) finds its data at i * dim_: one row of another
// length would shift every later row. rows_ goes up only after the insert, so an insert that
// throws adds no row to the count.
void DenseRows::push(std::span<const float> v) {
  if (v.size() != dim_) throw InvariantViolation("DenseRows::push: row length differs from dim");
  data_.insert(data_.end(), v.begin(), v.end());
  ++rows_;
}

namespace {

// ---- Lane kernels ----------------------------------------------------------------
// acc[j] = acc[j] + a * x[j] for every j: one independent running sum per lane, each
// with a separate multiply and add, so any vector width gives the scalar result.

#if !defined(__x86_64__)
void axpy_lanes_portable(float* __restrict acc, float a, const float* __restrict x, size_t n) {
  for (size_t j = 0; j < n; ++j) acc[j] = acc[j] + a * x[j];
}
#else
__attribute__((target("avx"))) void axpy_lanes_avx(float* __restrict acc, float a,
                                                   const float* __restrict x, size_t n) {
  const __m256 va = _mm256_set1_ps(a);
  size_t j = 0;
  // Whole blocks of 8, then the rest one by one: n = 19 takes two blocks and three single steps.
  // The loads are the unaligned kind because a vector of floats promises no 32-byte alignment.
  for (; j + 8 <= n; j += 8) {
    __m256 p = _mm256_mul_ps(va, _mm256_loadu_ps(x + j));
    _mm256_storeu_ps(acc + j, _mm256_add_ps(_mm256_loadu_ps(acc + j), p));
  }
  for (; j < n; ++j) acc[j] = acc[j] + a * x[j];
}

void axpy_lanes_sse(float* __restrict acc, float a, const float* __restrict x, size_t n) {
  const __m128 va = _mm_set1_ps(a);
  size_t j = 0;
  for (; j + 4 <= n; j += 4) {
    __m128 p = _mm_mul_ps(va, _mm_loadu_ps(x + j));
    _mm_storeu_ps(acc + j, _mm_add_ps(_mm_loadu_ps(acc + j), p));
  }
  for (; j < n; ++j) acc[j] = acc[j] + a * x[j];
}
#endif

using AxpyFn = void (*)(float* __restrict, float, const float* __restrict, size_t);

AxpyFn pick_axpy() {
#if defined(__x86_64__)
  if (cpu_features().avx2) return axpy_lanes_avx;
  return axpy_lanes_sse;
#else
  return axpy_lanes_portable;
#endif
}

void axpy_lanes(float* acc, float a, const float* x, size_t n) {
  // Chosen once, on the first call; initialisation of a local static is thread-safe, so concurrent
  // first calls are fine.
  static const AxpyFn fn = pick_axpy();
  fn(acc, a, x, n);
}

int best_kernel_level() {
#if defined(__x86_64__)
  // Level 2 needs AVX as well, since column_dots_avx512 hands its leftover columns to the AVX
  // kernel; processors with AVX-512F have it.
  if (avx512f_usable()) return 2;
  if (cpu_features().avx2) return 1;
#endif
  return 0;
}

// Atomic because the test hook may store a new level while other threads compute. The loads can be
// relaxed: the value only selects a kernel and publishes no other data.
std::atomic<int> g_kernel_level{best_kernel_level()};

// out[j - j0] = sum over e < len of a[e] * m[e * stride + j], for j in [j0, j1): many
// dot products against the columns of a row-major matrix, each summed from -0.0 in e
// order with a separate multiply and add, the running sums kept in registers.
void column_dots_portable(const float* a, const float* m, size_t stride, size_t len, size_t j0,
                          size_t j1, float* out) {
  for (size_t j = j0; j < j1; ++j) {
    // -0.0 is the exact identity of addition: -0.0 + x gives x even for x = -0.0, whereas starting
    // from 0.0 would turn a sum of negative zeros into +0.0.
    float s = -0.0f;
    for (size_t e = 0; e < len; ++e) s = s + a[e] * m[e * stride + j];
    out[j - j0] = s;
  }
}

#if defined(__x86_64__)
__attribute__((target("avx"))) void column_dots_avx(const float* a, const float* m, size_t stride,
                                                    size_t len, size_t j0, size_t j1, float* out) {
  size_t j = j0;
  // Four registers cover 32 columns while p steps down the matrix one row at a time. The narrower
  // loops take what is left: 56 columns run as 32, then 16, then 8. Results go to out + (j - j0),
  // since out starts at column j0 and not at column 0.
  for (; j + 32 <= j1; j += 32) {
    __m256 s0 = _mm256_set1_ps(-0.0f), s1 = s0, s2 = s0, s3 = s0;
    const float* p = m + j;
    for (size_t e = 0; e < len; ++e, p += stride) {
      const __m256 x = _mm256_set1_ps(a[e]);
      s0 = _mm256_add_ps(s0, _mm256_mul_ps(x, _mm256_loadu_ps(p)));
      s1 = _mm256_add_ps(s1, _mm256_mul_ps(x, _mm256_loadu_ps(p + 8)));
      s2 = _mm256_add_ps(s2, _mm256_mul_ps(x, _mm256_loadu_ps(p + 16)));
      s3 = _mm256_add_ps(s3, _mm256_mul_ps(x, _mm256_loadu_ps(p + 24)));
    }
    _mm256_storeu_ps(out + (j - j0), s0);
    _mm256_storeu_ps(out + (j - j0) + 8, s1);
    _mm256_storeu_ps(out + (j - j0) + 16, s2);
    _mm256_storeu_ps(out + (j - j0) + 24, s3);
  }
  for (; j + 16 <= j1; j += 16) {
    __m256 s0 = _mm256_set1_ps(-0.0f), s1 = s0;
    const float* p = m + j;
    for (size_t e = 0; e < len; ++e, p += stride) {
      const __m256 x = _mm256_set1_ps(a[e]);
      s0 = _mm256_add_ps(s0, _mm256_mul_ps(x, _mm256_loadu_ps(p)));
      s1 = _mm256_add_ps(s1, _mm256_mul_ps(x, _mm256_loadu_ps(p + 8)));
    }
    _mm256_storeu_ps(out + (j - j0), s0);
    _mm256_storeu_ps(out + (j - j0) + 8, s1);
  }
  for (; j + 8 <= j1; j += 8) {
    __m256 s0 = _mm256_set1_ps(-0.0f);
    const float* p = m + j;
    for (size_t e = 0; e < len; ++e, p += stride)
      s0 = _mm256_add_ps(s0, _mm256_mul_ps(_mm256_set1_ps(a[e]), _mm256_loadu_ps(p)));
    _mm256_storeu_ps(out + (j - j0), s0);
  }
  // Fewer than 8 columns can remain here. The callers in this file pass a j0 that is a multiple of
  // 8 and a padded j1, so for them the range is already empty.
  column_dots_portable(a, m, stride, len, j, j1, out + (j - j0));
}
__attribute__((target("avx512f"))) void column_dots_avx512(const float* a, const float* m,
                                                           size_t stride, size_t len, size_t j0,
                                                           size_t j1, float* out) {
  size_t j = j0;
  for (; j + 64 <= j1; j += 64) {
    __m512 s0 = _mm512_set1_ps(-0.0f), s1 = s0, s2 = s0, s3 = s0;
    const float* p = m + j;
    for (size_t e = 0; e < len; ++e, p += stride) {
      const __m512 x = _mm512_set1_ps(a[e]);
      s0 = _mm512_add_ps(s0, _mm512_mul_ps(x, _mm512_loadu_ps(p)));
      s1 = _mm512_add_ps(s1, _mm512_mul_ps(x, _mm512_loadu_ps(p + 16)));
      s2 = _mm512_add_ps(s2, _mm512_mul_ps(x, _mm512_loadu_ps(p + 32)));
      s3 = _mm512_add_ps(s3, _mm512_mul_ps(x, _mm512_loadu_ps(p + 48)));
    }
    _mm512_storeu_ps(out + (j - j0), s0);
    _mm512_storeu_ps(out + (j - j0) + 16, s1);
    _mm512_storeu_ps(out + (j - j0) + 32, s2);
    _mm512_storeu_ps(out + (j - j0) + 48, s3);
  }
  // One register at a time for what the 64-column loop leaves; the AVX kernel then gets fewer than
  // 16 columns. A padded width of 88 runs as 64 + 16 + 8.
  for (; j + 16 <= j1; j += 16) {
    __m512 s0 = _mm512_set1_ps(-0.0f);
    const float* p = m + j;
    for (size_t e = 0; e < len; ++e, p += stride)
      s0 = _mm512_add_ps(s0, _mm512_mul_ps(_mm512_set1_ps(a[e]), _mm512_loadu_ps(p)));
    _mm512_storeu_ps(out + (j - j0), s0);
  }
  column_dots_avx(a, m, stride, len, j, j1, out + (j - j0));
}
#endif

void column_dots(const float* a, const float* m, size_t stride, size_t len, size_t j0, size_t j1,
                 float* out) {
#if defined(__x86_64__)
  // Read once per call, so a level changed midway cannot mix kernels within one result.
  const int level = g_kernel_level.load(std::memory_order_relaxed);
  if (level == 2) return column_dots_avx512(a, m, stride, len, j0, j1, out);
  if (level == 1) return column_dots_avx(a, m, stride, len, j0, j1, out);
#endif
  column_dots_portable(a, m, stride, len, j0, j1, out);
}

// ---- Checked sizes ---------------------------------------------------------------

bool mul_fits(size_t a, size_t b, size_t* out) {
  // The element count and its size in bytes are checked apart: 2^31 * 2^31 is 2^62 elements, which
  // fits in 64 bits, but four bytes each makes 2^64, which does not. The byte size must also fit
  // ptrdiff_t, the type of pointer differences. After a false return *out must not be used.
  if (__builtin_mul_overflow(a, b, out)) return false;
  size_t bytes;
  return !__builtin_mul_overflow(*out, sizeof(float), &bytes) &&
         bytes <= static_cast<size_t>(std::numeric_limits<std::ptrdiff_t>::max());
}

// A zero-filled f32 buffer of a*b elements, or false when the size overflows or the
// allocation fails.
bool alloc_zero(std::vector<float>& v, size_t a, size_t b) {
  size_t n;
  if (!mul_fits(a, b, &n)) return false;
  // assign throws length_error when n exceeds the vector's max_size and bad_alloc when memory runs
  // out; both become false so that the solvers can decline.
  try {
    v.assign(n, 0.0f);
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
  return true;
}

// n rounded up to whole 8-lane blocks: the column kernels run on full blocks only
// (the padding columns are zero and their sums are never read).
size_t padded(size_t n) { return (n + 7) & ~size_t{7}; }

// The rows transposed (element e of row j at e * padded(n) + j), so that one pass over
// the elements advances many sums side by side.
bool transpose(const DenseRows& rows, std::vector<float>& out) {
  const size_t n = rows.rows(), d = rows.dim(), np = padded(n);
  // padded(n) wraps to 0 when n is within 7 of the largest size_t; np < n catches that before a
  // buffer too small for the rows is made.
  if (np < n || !alloc_zero(out, d, np)) return false;
  for (size_t j = 0; j < n; ++j) {
    std::span<const float> r = rows.row(j);
    for (size_t e = 0; e < d; ++e) out[e * np + j] = r[e];
  }
  return true;
}

float norm_of(std::span<const float> v) {
  float s = -0.0f;
  for (float x : v) s = s + x * x;
  return std::sqrt(s);
}

}  // namespace

int TEST_set_rerank_kernel_level(int level) {
  const int best = best_kernel_level();
  const int used = level < 0 || level > best ? best : level;
  g_kernel_level.store(used);
  return used;
}

// The Gram matrix and right-hand side are built once; the iterations then work on n-long vectors
// alone, and the dictionary is read again only for the reconstruction. Buffers made outside
// alloc_zero can still throw bad_alloc, which recall_residual catches.
std::optional<FistaResult> fista_solve(std::span<const float> query, const DenseRows& dictionary,
                                       float lambda) {
  const size_t n = dictionary.rows();
  const size_t d = query.size();
  if (n == 0) throw InvariantViolation("fista_solve: empty dictionary");
  if (dictionary.dim() != d) throw InvariantViolation("fista_solve: row length differs from query");

  // G is kept with rows of np values (zero padding past n) for the column kernel.
  const size_t np = padded(n);
  std::vector<float> vt, gram;
  if (!transpose(dictionary, vt) || !alloc_zero(gram, n, np)) return std::nullopt;
  std::vector<float> acc, b, row_abs;
  if (!alloc_zero(acc, np, 1) || !alloc_zero(b, np, 1) || !alloc_zero(row_abs, n, 1))
    return std::nullopt;

  // Gram matrix, upper triangle row by row (from the block holding the diagonal),
  // mirrored.
  for (size_t i = 0; i < n; ++i) {
    // Starts at the 8-column block holding the diagonal, so acc[0] is column j0. For i = 13, j0 is
    // 8 and the diagonal lands in acc[5]; columns 8 to 12 are computed but not copied.
    const size_t j0 = i & ~size_t{7};
    column_dots(dictionary.row(i).data(), vt.data(), np, d, j0, np, acc.data());
    for (size_t j = i; j < n; ++j) {
      // Both halves get the same computed value, so G is symmetric to the bit. The row sums and
      // the iteration below rely on that when they use columns in place of rows.
      gram[i * np + j] = acc[j - j0];
      gram[j * np + i] = acc[j - j0];
    }
  }
  // Right-hand side b_j = <v_j, q>.
  column_dots(query.data(), vt.data(), np, d, 0, np, b.data());
  vt = {};

  // Step bound: the largest absolute row sum (row j equals column j).
  std::fill(row_abs.begin(), row_abs.end(), -0.0f);
  // No eigenvalue of G exceeds its largest absolute row sum, so 1 / bound is a step short enough
  // for the gradient. For G = [[2, 1], [1, 3]] the sums are 3 and 4, and the largest eigenvalue is
  // about 3.62.
  for (size_t j = 0; j < n; ++j) {
    const float* g = gram.data() + j * np;
    for (size_t i = 0; i < n; ++i) row_abs[i] = row_abs[i] + std::fabs(g[i]);
  }
  float bound = 0.0f;
  for (float s : row_abs) {
    if (s > bound) bound = s;  // a NaN row sum never wins
  }

  FistaResult out;
  // Rows that are all close to zero explain nothing, and dividing by such a bound would blow up
  // the step. The whole query is then the residual. If every row sum is NaN, bound is still 0 and
  // this branch is taken too.
  if (bound < 1e-10f) {
    out.coefficients.assign(n, 0.0f);
    out.residual.assign(query.begin(), query.end());
    out.residual_norm = norm_of(query);
    return out;
  }

  const float step = 1.0f / bound;
  const float tau = lambda * step;
  std::vector<float> x(n, 0.0f), x_prev(n, 0.0f), y(n, 0.0f);
  float t = 1.0f;
  // A fixed count with no convergence test, so the amount of work depends only on n.
  for (int iter = 0; iter < 80; ++iter) {
    // Row i of G times y, summed over j: G is symmetric, so its columns serve.
    column_dots(y.data(), gram.data(), np, n, 0, np, acc.data());
    for (size_t i = 0; i < n; ++i) {
      // Gradient step, then soft threshold: with tau = 0.1, z = -0.35 becomes -0.25 and z = 0.05
      // becomes 0. A NaN z fails the comparison and also gives 0.
      const float g = acc[i] - b[i];
      const float z = y[i] - g * step;
      const float az = std::fabs(z);
      x[i] = az > tau ? (az - tau) * (z > 0.0f ? 1.0f : -1.0f) : 0.0f;
    }
    // Momentum weights: t = 1 gives t_next of about 1.618 and w = 0, so the first pass sets y to
    // x; the second has w of about 0.28.
    const float t_next = (std::sqrt(t * 4.0f * t + 1.0f) + 1.0f) * 0.5f;
    const float w = (t - 1.0f) / t_next;
    // Must run before x_prev is overwritten, or the momentum term would be zero.
    for (size_t i = 0; i < n; ++i) y[i] = x[i] + w * (x[i] - x_prev[i]);
    x_prev = x;
    t = t_next;
  }

  std::vector<float> recon(d, 0.0f);
  for (size_t i = 0; i < n; ++i) {
    // Leaves out rows whose coefficient is zero or negligible; the returned coefficients keep the
    // tiny values.
    if (!(std::fabs(x[i]) > 1e-10f)) continue;
    axpy_lanes(recon.data(), x[i], dictionary.row(i).data(), d);
  }
  out.residual.resize(d);
  for (size_t e = 0; e < d; ++e) out.residual[e] = query[e] - recon[e];
  out.residual_norm = norm_of(out.residual);
  out.coefficients = std::move(x);
  return out;
}

// d2[j] holds what candidate j would still add given the picks so far. Each pick yields one
// Cholesky row, which lowers d2 for candidates similar to it, so the full kernel matrix is never
// built.
std::optional<std::vector<size_t>> dpp_greedy(const DenseRows& vectors,
                                              std::span<const float> scores, size_t k,
                                              float quality_weight) {
  const size_t n = scores.size();
  if (vectors.rows() != n) throw InvariantViolation("dpp_greedy: one vector per score expected");
  std::vector<size_t> selected;
  // Nothing to choose, so the vectors are not read. An empty list ends here as well.
  if (k >= n) {
    selected.resize(n);
    std::iota(selected.begin(), selected.end(), size_t{0});
    return selected;
  }
  const size_t d = vectors.dim();

  // Unit vectors, transposed: u_j[e] at e * np + j.
  const size_t np = padded(n);
  std::vector<float> ut, sumsq, q, d2, e_row, up;
  if (!transpose(vectors, ut) || !alloc_zero(sumsq, n, 1) || !alloc_zero(q, n, 1) ||
      !alloc_zero(d2, n, 1) || !alloc_zero(e_row, np, 1) || !alloc_zero(up, d, 1))
    return std::nullopt;
  std::fill(sumsq.begin(), sumsq.end(), -0.0f);
  for (size_t e = 0; e < d; ++e) {
    const float* col = ut.data() + e * np;
    for (size_t j = 0; j < n; ++j) sumsq[j] = sumsq[j] + col[j] * col[j];
  }
  // sumsq now holds reciprocal norms. The floor avoids dividing by zero: a zero vector stays zero
  // and is similar to nothing.
  for (size_t j = 0; j < n; ++j) sumsq[j] = 1.0f / max_nan_loses(1e-10f, std::sqrt(sumsq[j]));
  for (size_t e = 0; e < d; ++e) {
    float* col = ut.data() + e * np;
    for (size_t j = 0; j < n; ++j) col[j] = col[j] * sumsq[j];
  }
  for (size_t j = 0; j < n; ++j) {
    // The floor keeps the base of pow positive, as a negative base with a fractional exponent
    // gives NaN. A score of 0.5 with weight 2 gives q = 0.25 and d2 of about 0.0625; weight 0
    // gives every candidate q = 1. The small addend keeps d2 above the 1e-10 stop even when q * q
    // underflows.
    q[j] = std::pow(max_nan_loses(1e-10f, scores[j]), quality_weight);
    d2[j] = q[j] * q[j] + 1e-8f;
  }

  std::vector<std::vector<float>> rows;  // one row per pick, allocated when made
  std::vector<char> taken;
  try {
    taken.assign(n, 0);
    selected.reserve(k);
    while (selected.size() < k) {
      size_t p = n;
      float best = -std::numeric_limits<float>::infinity();
      for (size_t m = 0; m < n; ++m) {
        // The strict comparison gives ties to the lowest index and passes over NaN gains.
        if (!taken[m] && d2[m] > best) {
          best = d2[m];
          p = m;
        }
      }
      if (p == n) break;  // every remaining gain is NaN: nothing comparable to pick
      selected.push_back(p);
      taken[p] = 1;
      // The last pick needs no Cholesky row, since nothing is chosen after it.
      if (selected.size() == k) break;
      const float gain = d2[p];
      // The pick stays in the result, but selection ends, possibly short of k: dividing by the
      // root of so small a gain would mostly amplify rounding error.
      if (gain < 1e-10f) break;

      for (size_t e = 0; e < d; ++e) up[e] = ut[e * np + p];
      column_dots(up.data(), ut.data(), np, d, 0, np, e_row.data());
      // Turns the dot products into row p of the kernel; the loop below then subtracts what
      // earlier picks already account for.
      for (size_t j = 0; j < n; ++j) e_row[j] = (e_row[j] * q[p]) * q[j];
      for (const std::vector<float>& f : rows) {
        const float fp = f[p];
        for (size_t j = 0; j < n; ++j) e_row[j] = e_row[j] - f[j] * fp;
      }
      const float inv = 1.0f / std::sqrt(gain);
      // With q = 1 throughout, an exact twin of the pick gets e_row = 1 and its gain falls from 1
      // to 0, while an orthogonal candidate gets 0 and keeps its gain.
      for (size_t j = 0; j < n; ++j) {
        e_row[j] = e_row[j] * inv;
        const float v = d2[j] - e_row[j] * e_row[j];
        d2[j] = v < 0.0f ? 0.0f : v;  // a NaN difference stays NaN
      }
      rows.emplace_back(e_row.begin(), e_row.begin() + static_cast<std::ptrdiff_t>(n));
    }
  } catch (const std::bad_alloc&) {
    // The picks made so far are dropped, so a short list always means an early stop and not a
    // failure.
    return std::nullopt;
  }
  return selected;
}

}  // namespace ruzorira
