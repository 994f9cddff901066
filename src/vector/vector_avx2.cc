// The AVX2 + FMA cosine kernel (8 lanes, fused multiply-add). Order: see
// vector_kernels.h.

#include <immintrin.h>

#include <algorithm>

#include "base/prefetch.h"
#include "vector/vector_kernels.h"

namespace ruzorira::kernels {

namespace {
// Upper 4 lanes added to the lower 4, then (l0 + l1) + (l2 + l3).
__attribute__((target("avx2,fma"))) inline float reduce8(__m256 v) {
  const __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  const __m128 h = _mm_hadd_ps(s, s);
  return _mm_cvtss_f32(_mm_hadd_ps(h, h));
}
}  // namespace

__attribute__((target("avx2,fma"))) float cosine_similarity_avx2(const float* a, const float* b,
                                                                 size_t n) {
  __m256 vd = _mm256_setzero_ps(), va = _mm256_setzero_ps(), vb = _mm256_setzero_ps();
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    __m256 x = _mm256_loadu_ps(a + i), y = _mm256_loadu_ps(b + i);
    vd = _mm256_fmadd_ps(x, y, vd);
    va = _mm256_fmadd_ps(x, x, va);
    vb = _mm256_fmadd_ps(y, y, vb);
    x = _mm256_loadu_ps(a + i + 8);
    y = _mm256_loadu_ps(b + i + 8);
    vd = _mm256_fmadd_ps(x, y, vd);
    va = _mm256_fmadd_ps(x, x, va);
    vb = _mm256_fmadd_ps(y, y, vb);
  }
  if (i + 8 <= n) {
    const __m256 x = _mm256_loadu_ps(a + i), y = _mm256_loadu_ps(b + i);
    vd = _mm256_fmadd_ps(x, y, vd);
    va = _mm256_fmadd_ps(x, x, va);
    vb = _mm256_fmadd_ps(y, y, vb);
    i += 8;
  }
  float dot = reduce8(vd), na = reduce8(va), nb = reduce8(vb);
  for (; i < n; ++i) {
    dot = dot + a[i] * b[i];
    na = na + a[i] * a[i];
    nb = nb + b[i] * b[i];
  }
  return cosine_finish(dot, na, nb);
}

}  // namespace ruzorira::kernels

namespace ruzorira::kernels {

__attribute__((target("avx2,fma"))) float cosine_norm_avx2(const float* a, size_t n) {
  __m256 va = _mm256_setzero_ps();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 x = _mm256_loadu_ps(a + i);
    va = _mm256_fmadd_ps(x, x, va);
  }
  float na = reduce8(va);
  for (; i < n; ++i) na = na + a[i] * a[i];
  return na;
}

namespace {

// As the AVX-512 batch, with 8 lanes. Four vectors' accumulators fit the sixteen
// registers. Long vectors go eight to a pass all the same (the compiler keeps some
// accumulators in the first-level cache): such a pass waits on the rows' lines, not on
// those, and eight rows read side by side keep twice as many lines in flight. At 768
// dimensions that took some 3-5 % off a search; at 128 it gained nothing, so short
// vectors keep four to a pass.
// pf: up to 8 vectors to fetch into the cache meanwhile, one line every other block.
constexpr size_t kWidePassMinLength = 512;
template <size_t M>
__attribute__((target("avx2,fma"))) inline void batch256(const float* a, float na,
                                                         const float* const* bp, size_t n,
                                                         float* out, const float* const* pf,
                                                         size_t pf_m) {
  const float* b[M];
  __m256 vd[M], vb[M];
#pragma GCC unroll 8
  for (size_t m = 0; m < M; ++m) {
    b[m] = bp[m];
    vd[m] = _mm256_setzero_ps();
    vb[m] = _mm256_setzero_ps();
  }
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 x = _mm256_loadu_ps(a + i);
#pragma GCC unroll 8
    for (size_t m = 0; m < M; ++m) {
      const __m256 y = _mm256_loadu_ps(b[m] + i);
      vd[m] = _mm256_fmadd_ps(x, y, vd[m]);
      vb[m] = _mm256_fmadd_ps(y, y, vb[m]);
    }
    if ((i & 8) == 0) {
#pragma GCC unroll 8
      for (size_t p = 0; p < 8; ++p) {
        if (p < pf_m) prefetch_read<2>(pf[p] + i);
      }
    }
  }
  for (size_t m = 0; m < M; ++m) {
    float dot = reduce8(vd[m]), nb = reduce8(vb[m]);
    for (size_t j = i; j < n; ++j) {
      dot = dot + a[j] * b[m][j];
      nb = nb + b[m][j] * b[m][j];
    }
    out[m] = cosine_finish(dot, na, nb);
  }
}

// batch256<m> for m = 1..8, by m.
using Batch256 = void (*)(const float*, float, const float* const*, size_t, float*,
                          const float* const*, size_t);
constexpr Batch256 kBatch256[] = {nullptr,     batch256<1>, batch256<2>, batch256<3>, batch256<4>,
                                  batch256<5>, batch256<6>, batch256<7>, batch256<8>};

}  // namespace

__attribute__((target("avx2,fma"))) void cosine_batch_prefetch_avx2(const float* a, float na,
                                                                    const float* const* b, size_t m,
                                                                    size_t n, float* out,
                                                                    const float* const* pf,
                                                                    size_t pf_m) {
  // Each pass of up to `pass` vectors fetches up to as many of pf; any left over at the
  // end.
  const size_t pass = n >= kWidePassMinLength ? 8 : 4;
  size_t fetched = 0;
  while (m > 0) {
    const size_t t = std::min(pass, pf_m - fetched);
    const float* const* p = pf == nullptr ? nullptr : pf + fetched;
    const size_t step = std::min(m, pass);
    kBatch256[step](a, na, b, n, out, p, t);
    b += step;
    out += step;
    m -= step;
    fetched += t;
  }
  for (; fetched < pf_m; ++fetched) prefetch_lines<2>(pf[fetched], n * sizeof(float));
}

void cosine_batch_avx2(const float* a, float na, const float* const* b, size_t m, size_t n,
                       float* out) {
  cosine_batch_prefetch_avx2(a, na, b, m, n, out, nullptr, 0);
}

// ---- 8-bit rows: integer dot products ------------------------------------------------

namespace {
// 32 products summed in pairs into 16-bit lanes, then in pairs into 32-bit lanes.
__attribute__((target("avx2"))) inline __m256i dot32_i8(const int8_t* a, const int8_t* b) {
  const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a));
  const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b));
  const __m256i pairs = _mm256_maddubs_epi16(_mm256_sign_epi8(x, x), _mm256_sign_epi8(y, x));
  return _mm256_madd_epi16(pairs, _mm256_set1_epi16(1));
}
}  // namespace

__attribute__((target("avx2"))) int32_t dot_i8_avx2(const int8_t* a, const int8_t* b, size_t n) {
  __m256i s0 = _mm256_setzero_si256(), s1 = _mm256_setzero_si256();
  size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    s0 = _mm256_add_epi32(s0, dot32_i8(a + i, b + i));
    s1 = _mm256_add_epi32(s1, dot32_i8(a + i + 32, b + i + 32));
  }
  if (i + 32 <= n) {
    s0 = _mm256_add_epi32(s0, dot32_i8(a + i, b + i));
    i += 32;
  }
  const __m256i s = _mm256_add_epi32(s0, s1);
  __m128i h = _mm_add_epi32(_mm256_castsi256_si128(s), _mm256_extracti128_si256(s, 1));
  h = _mm_add_epi32(h, _mm_shuffle_epi32(h, _MM_SHUFFLE(1, 0, 3, 2)));
  h = _mm_add_epi32(h, _mm_shuffle_epi32(h, _MM_SHUFFLE(2, 3, 0, 1)));
  int32_t sum = _mm_cvtsi128_si32(h);
  for (; i < n; ++i) sum += int32_t{a[i]} * b[i];
  return sum;
}

}  // namespace ruzorira::kernels
