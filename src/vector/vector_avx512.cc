// The AVX-512 cosine kernel (16 lanes, fused multiply-add). Order: see
// vector_kernels.h.

#include <immintrin.h>

// g++ 12's AVX-512 headers build "undefined" vectors from themselves, which trips
// these warnings at every inlined use; the values are never read.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "base/prefetch.h"
#include "vector/vector_kernels.h"

namespace ruzorira::kernels {

namespace {
// Upper 8 lanes onto the lower 8, upper 4 onto the lower 4, then (l0 + l1) + (l2 + l3).
// Written out because _mm512_reduce_add_ps adds in another order.
__attribute__((target("avx512f"))) inline float reduce16(__m512 v) {
  const __m256 lo = _mm512_castps512_ps256(v);
  const __m256 hi = _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(v), 1));
  const __m256 s8 = _mm256_add_ps(lo, hi);
  const __m128 s4 = _mm_add_ps(_mm256_castps256_ps128(s8), _mm256_extractf128_ps(s8, 1));
  const __m128 h = _mm_hadd_ps(s4, s4);
  return _mm_cvtss_f32(_mm_hadd_ps(h, h));
}
}  // namespace

__attribute__((target("avx512f"))) float cosine_similarity_avx512(const float* a, const float* b,
                                                                  size_t n) {
  __m512 vd = _mm512_setzero_ps(), va = _mm512_setzero_ps(), vb = _mm512_setzero_ps();
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    __m512 x = _mm512_loadu_ps(a + i), y = _mm512_loadu_ps(b + i);
    vd = _mm512_fmadd_ps(x, y, vd);
    va = _mm512_fmadd_ps(x, x, va);
    vb = _mm512_fmadd_ps(y, y, vb);
    x = _mm512_loadu_ps(a + i + 16);
    y = _mm512_loadu_ps(b + i + 16);
    vd = _mm512_fmadd_ps(x, y, vd);
    va = _mm512_fmadd_ps(x, x, va);
    vb = _mm512_fmadd_ps(y, y, vb);
  }
  if (i + 16 <= n) {
    const __m512 x = _mm512_loadu_ps(a + i), y = _mm512_loadu_ps(b + i);
    vd = _mm512_fmadd_ps(x, y, vd);
    va = _mm512_fmadd_ps(x, x, va);
    vb = _mm512_fmadd_ps(y, y, vb);
    i += 16;
  }
  float dot = reduce16(vd), na = reduce16(va), nb = reduce16(vb);
  for (; i < n; ++i) {
    dot = dot + a[i] * b[i];
    na = na + a[i] * a[i];
    nb = nb + b[i] * b[i];
  }
  return cosine_finish(dot, na, nb);
}

__attribute__((target("avx512f,avx512vpopcntdq,popcnt"))) uint32_t equal_bits_avx512(
    const uint64_t* a, const uint64_t* b, size_t n) {
  __m512i acc = _mm512_setzero_si512();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m512i x = _mm512_xor_si512(_mm512_loadu_si512(a + i), _mm512_loadu_si512(b + i));
    acc = _mm512_add_epi64(acc, _mm512_popcnt_epi64(x));
  }
  uint64_t differing = static_cast<uint64_t>(_mm512_reduce_add_epi64(acc));
  for (; i < n; ++i) differing += static_cast<uint64_t>(__builtin_popcountll(a[i] ^ b[i]));
  // Summing (64 - popcount) per word in a wrapping u32 gives the same value.
  return static_cast<uint32_t>(64 * static_cast<uint64_t>(n)) - static_cast<uint32_t>(differing);
}

}  // namespace ruzorira::kernels

namespace ruzorira::kernels {

__attribute__((target("avx512f"))) float cosine_norm_avx512(const float* a, size_t n) {
  __m512 va = _mm512_setzero_ps();
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m512 x = _mm512_loadu_ps(a + i);
    va = _mm512_fmadd_ps(x, x, va);
  }
  float na = reduce16(va);
  for (; i < n; ++i) na = na + a[i] * a[i];
  return na;
}

namespace {

// M vectors against one query: the full 16-blocks in order into each vector's own
// accumulators (the single kernel's two-blocks-per-iteration loop visits the same
// blocks in the same order), then the same reduction and leftovers.
// pf: up to 8 vectors to fetch into the cache meanwhile, one line per block each.
template <size_t M>
__attribute__((target("avx512f"))) inline void batch512(const float* a, float na,
                                                        const float* const* bp, size_t n,
                                                        float* out, const float* const* pf,
                                                        size_t pf_m) {
  const float* b[M];
  __m512 vd[M], vb[M];
#pragma GCC unroll 8
  for (size_t m = 0; m < M; ++m) {
    b[m] = bp[m];
    vd[m] = _mm512_setzero_ps();
    vb[m] = _mm512_setzero_ps();
  }
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m512 x = _mm512_loadu_ps(a + i);
#pragma GCC unroll 8
    for (size_t m = 0; m < M; ++m) {
      const __m512 y = _mm512_loadu_ps(b[m] + i);
      vd[m] = _mm512_fmadd_ps(x, y, vd[m]);
      vb[m] = _mm512_fmadd_ps(y, y, vb[m]);
    }
#pragma GCC unroll 8
    for (size_t p = 0; p < kScoreBatch; ++p) {
      if (p < pf_m) prefetch_read<2>(pf[p] + i);
    }
  }
  for (size_t m = 0; m < M; ++m) {
    float dot = reduce16(vd[m]), nb = reduce16(vb[m]);
    for (size_t j = i; j < n; ++j) {
      dot = dot + a[j] * b[m][j];
      nb = nb + b[m][j] * b[m][j];
    }
    out[m] = cosine_finish(dot, na, nb);
  }
}

}  // namespace

__attribute__((target("avx512f"))) void cosine_batch_prefetch_avx512(const float* a, float na,
                                                                     const float* const* b,
                                                                     size_t m, size_t n, float* out,
                                                                     const float* const* pf,
                                                                     size_t pf_m) {
  switch (m) {
    case 8:
      return batch512<8>(a, na, b, n, out, pf, pf_m);
    case 7:
      return batch512<7>(a, na, b, n, out, pf, pf_m);
    case 6:
      return batch512<6>(a, na, b, n, out, pf, pf_m);
    case 5:
      return batch512<5>(a, na, b, n, out, pf, pf_m);
    case 4:
      return batch512<4>(a, na, b, n, out, pf, pf_m);
    case 3:
      return batch512<3>(a, na, b, n, out, pf, pf_m);
    case 2:
      return batch512<2>(a, na, b, n, out, pf, pf_m);
    case 1:
      return batch512<1>(a, na, b, n, out, pf, pf_m);
    default:
      break;
  }
}

void cosine_batch_avx512(const float* a, float na, const float* const* b, size_t m, size_t n,
                         float* out) {
  cosine_batch_prefetch_avx512(a, na, b, m, n, out, nullptr, 0);
}

}  // namespace ruzorira::kernels
