/*
 * Scores vectors of f32, f16 or u64 elements against each other, choosing an instruction-set
 * kernel at run time. Processor features and the AVX-512 switch are each read once and shared by
 * the dispatch functions, which keeps a process on the same kernels. Half-precision data is
 * widened to f32 and then takes the f32 cosine path, while u64 data is scored by counting equal
 * bits. QueryScorer prepares its query once, then scores one batch of vectors while fetching the
 * next into the cache. A separate path packs a vector into signed bytes and a factor, for integer
 * dot products.
 */
#include "vector/vector.h"

#include <cpuid.h>
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/prefetch.h"
#include "vector/vector_kernels.h"

namespace ruzorira {

// ---- Processor features and the AVX-512 switch -----------------------------------

namespace {

CpuFeatures detect_cpu_features() {
  // Needed before __builtin_cpu_supports if this runs during static initialisation, when the
  // runtime's own setup may not have happened yet.
  __builtin_cpu_init();
  CpuFeatures f;
  f.sse3 = __builtin_cpu_supports("sse3");
  f.popcnt = __builtin_cpu_supports("popcnt");
  // __builtin_cpu_supports checks that the OS saves the YMM/ZMM state too.
  f.avx2 = __builtin_cpu_supports("avx2");
  f.fma = __builtin_cpu_supports("fma");
  f.avx512f = __builtin_cpu_supports("avx512f");
  f.avx512vpopcntdq = f.avx512f && __builtin_cpu_supports("avx512vpopcntdq");
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  // __get_cpuid returns 0 when the processor lacks the leaf; f16c then keeps its default of false.
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx)) {
    // F16C's 256-bit forms need the AVX state, which "avx" confirms.
    f.f16c = (ecx & bit_F16C) != 0 && __builtin_cpu_supports("avx");
  }
  return f;
}

}  // namespace

const CpuFeatures& cpu_features() {
  // The language guarantees that concurrent first callers wait for one initialisation, so later
  // reads need no lock.
  static const CpuFeatures features = detect_cpu_features();
  return features;
}

bool force_no_avx512() {
  // Read once under the one-time initialisation of a function-local static; later
  // changes of the environment are deliberately ignored. Only the exact byte string
  // "1" counts (anything not UTF-8 cannot equal it).
  static const bool value = [] {
    const char* v = std::getenv("ORVANE_NO_AVX512");
    return v != nullptr && std::strcmp(v, "1") == 0;
  }();
  return value;
}

bool avx512f_usable() { return !force_no_avx512() && cpu_features().avx512f; }

// ---- f16 <-> f32 --------------------------------------------------------------------

float f16_to_f32(f16 h) {
  // Moves the sign from bit 15 to bit 31; the other fields are OR-ed in beside it.
  const uint32_t sign = static_cast<uint32_t>(h.bits & 0x8000u) << 16;
  const uint32_t exp = (h.bits >> 10) & 0x1fu;
  uint32_t man = h.bits & 0x3ffu;
  uint32_t bits;
  if (exp == 0) {
    if (man == 0) {
      bits = sign;
    } else {
      // Subnormal: normalise the mantissa into an f32 normal.
      uint32_t e = 113;
      // Each shift doubles the mantissa, so the exponent drops by one to keep the value. For the
      // smallest subnormal, man = 1 takes ten shifts and e ends at 103, which is 2^(103-127) =
      // 2^-24. The loop ends because man is not zero here.
      while ((man & 0x400u) == 0) {
        man <<= 1;
        --e;
      }
      // The bit that reached position 10 is the implicit leading one of an f32 normal, so the mask
      // drops it.
      bits = sign | (e << 23) | ((man & 0x3ffu) << 13);
    }
  } else if (exp == 31) {
    // Infinity needs an empty mantissa; the quiet bit in the other case keeps a NaN from ever
    // looking like one.
    bits = man == 0 ? (sign | 0x7f800000u) : (sign | 0x7fc00000u | (man << 13));
  } else {
    // 112 is the difference of the two exponent biases, 127 - 15. For 0x3c00, exp 15 becomes 127
    // and the result is 1.0.
    bits = sign | ((exp + 112) << 23) | (man << 13);
  }
  return std::bit_cast<float>(bits);
}

f16 f32_to_f16(float x) {
  const uint32_t b = std::bit_cast<uint32_t>(x);
  const uint16_t sign = static_cast<uint16_t>((b >> 16) & 0x8000u);
  const uint32_t exp = (b >> 23) & 0xffu;
  const uint32_t man = b & 0x7fffffu;
  if (exp == 0xff) {
    if (man == 0) return f16(sign | 0x7c00u);
    // The quiet bit keeps the result a NaN even when the payload bits that survive the shift are
    // all zero.
    return f16(static_cast<uint16_t>(sign | 0x7e00u | (man >> 13)));
  }
  // Rebiased exponent: 1 to 30 gives an f16 normal, 31 or more overflows to infinity (65536 gives
  // 31), and 0 or less gives a subnormal or zero.
  const int e = static_cast<int>(exp) - 127 + 15;
  if (e >= 31) return f16(sign | 0x7c00u);
  if (e <= 0) {
    const int shift = 14 - e;
    // Values below 2^-25 lie nearer to zero than to the smallest subnormal. f32 zeros and
    // subnormals leave here too, which also keeps the shifts below within 32 bits.
    if (shift > 24) return f16(sign);
    // An f16 subnormal has no implicit leading one, so it is made explicit before shifting. For
    // 2^-15, e is 0, shift is 14 and 0x800000 >> 14 gives 0x200.
    const uint32_t full = man | 0x800000u;
    uint32_t r = full >> shift;
    const uint32_t rem = full & ((1u << shift) - 1);
    const uint32_t half = 1u << (shift - 1);
    // An exact half rounds up only when r is odd. A carry from 0x3ff to 0x400 is already the bit
    // pattern of the smallest normal, so it needs no special case.
    if (rem > half || (rem == half && (r & 1u))) ++r;
    return f16(static_cast<uint16_t>(sign | r));
  }
  // Exponent and mantissa sit side by side so that a rounding carry moves into the exponent by
  // itself. For 65520, r is 0x7bff with rem exactly 0x1000; r is odd, so it becomes 0x7c00,
  // infinity.
  uint32_t r = (static_cast<uint32_t>(e) << 10) | (man >> 13);
  const uint32_t rem = man & 0x1fffu;
  if (rem > 0x1000u || (rem == 0x1000u && (r & 1u))) ++r;  // a carry may reach infinity
  return f16(static_cast<uint16_t>(sign | r));
}

namespace kernels {

void widen_f16_software(const f16* in, float* out, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = f16_to_f32(in[i]);
}

// May run only when cpu_features().f16c is true, as widen_f16 checks. The loads and stores are
// unaligned forms, so neither pointer needs alignment.
__attribute__((target("avx,f16c"))) void widen_f16_f16c(const f16* in, float* out, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    _mm256_storeu_ps(out + i, _mm256_cvtph_ps(h));
  }
  // The software conversion gives the same values for every pattern.
  for (; i < n; ++i) out[i] = f16_to_f32(in[i]);
}

// ---- Cosine: portable and SSE3 (the wider kernels live in their own files) --------

float cosine_similarity_portable(const float* a, const float* b, size_t n) {
  // Separate sums for even and odd positions. Float addition is not associative, so the grouping
  // below is part of the result: regrouping can change the last bits of a score.
  float dot_even = 0.0f, dot_odd = 0.0f;
  float na_even = 0.0f, na_odd = 0.0f;
  float nb_even = 0.0f, nb_odd = 0.0f;
  size_t k = 0;
  for (; k + 4 <= n; k += 4) {
    const float a0 = a[k], a1 = a[k + 1], a2 = a[k + 2], a3 = a[k + 3];
    const float b0 = b[k], b1 = b[k + 1], b2 = b[k + 2], b3 = b[k + 3];
    dot_even = dot_even + (a0 * b0 + a2 * b2);
    dot_odd = dot_odd + (a1 * b1 + a3 * b3);
    na_even = na_even + (a0 * a0 + a2 * a2);
    na_odd = na_odd + (a1 * a1 + a3 * a3);
    nb_even = nb_even + (b0 * b0 + b2 * b2);
    nb_odd = nb_odd + (b1 * b1 + b3 * b3);
  }
  // The last one to three elements all go into the even sums, whatever their position. With n = 6,
  // elements 4 and 5 both land there.
  for (; k < n; ++k) {
    dot_even = dot_even + a[k] * b[k];
    na_even = na_even + a[k] * a[k];
    nb_even = nb_even + b[k] * b[k];
  }
  return cosine_finish(dot_odd + dot_even, na_odd + na_even, nb_odd + nb_even);
}

namespace {
// (l0 + l1) + (l2 + l3)
__attribute__((target("sse3"))) inline float reduce4_sse3(__m128 v) {
  // For lanes 1, 2, 3, 4 the first horizontal add gives 3, 7, 3, 7 and the second leaves 10 in the
  // lowest lane.
  const __m128 h = _mm_hadd_ps(v, v);
  return _mm_cvtss_f32(_mm_hadd_ps(h, h));
}
}  // namespace

// Four lanes per sum, with both halves of the unrolled loop feeding the same accumulators, so the
// order of adds is that of a plain four-wide loop. With n = 14, eight elements go through the
// loop, four through the single block and two through the scalar tail.
__attribute__((target("sse3"))) float cosine_similarity_sse3(const float* a, const float* b,
                                                             size_t n) {
  __m128 vd = _mm_setzero_ps(), va = _mm_setzero_ps(), vb = _mm_setzero_ps();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m128 x = _mm_loadu_ps(a + i), y = _mm_loadu_ps(b + i);
    vd = _mm_add_ps(vd, _mm_mul_ps(x, y));
    va = _mm_add_ps(va, _mm_mul_ps(x, x));
    vb = _mm_add_ps(vb, _mm_mul_ps(y, y));
    x = _mm_loadu_ps(a + i + 4);
    y = _mm_loadu_ps(b + i + 4);
    vd = _mm_add_ps(vd, _mm_mul_ps(x, y));
    va = _mm_add_ps(va, _mm_mul_ps(x, x));
    vb = _mm_add_ps(vb, _mm_mul_ps(y, y));
  }
  // At most seven elements are left, so one block of four is enough.
  if (i + 4 <= n) {
    const __m128 x = _mm_loadu_ps(a + i), y = _mm_loadu_ps(b + i);
    vd = _mm_add_ps(vd, _mm_mul_ps(x, y));
    va = _mm_add_ps(va, _mm_mul_ps(x, x));
    vb = _mm_add_ps(vb, _mm_mul_ps(y, y));
    i += 4;
  }
  // The lanes are reduced before the tail is added; swapping the two could change the rounding.
  float dot = reduce4_sse3(vd), na = reduce4_sse3(va), nb = reduce4_sse3(vb);
  for (; i < n; ++i) {
    dot = dot + a[i] * b[i];
    na = na + a[i] * a[i];
    nb = nb + b[i] * b[i];
  }
  return cosine_finish(dot, na, nb);
}

// ---- Equal bits of u64 vectors -------------------------------------------------------

namespace {
// Summed in a wrapping 32-bit counter, as the stored scores expect.
inline uint32_t equal_bits_body(const uint64_t* a, const uint64_t* b, size_t n) {
  uint32_t total = 0;
  for (size_t i = 0; i < n; ++i) {
    // XOR leaves a one for each differing bit. For 0b1011 and 0b1001 one bit differs, so the word
    // adds 63. The counter wraps to 0 at 2^26 identical words.
    total += 64u - static_cast<uint32_t>(__builtin_popcountll(a[i] ^ b[i]));
  }
  return total;
}
}  // namespace

uint32_t equal_bits_portable(const uint64_t* a, const uint64_t* b, size_t n) {
  return equal_bits_body(a, b, n);
}

// Shares its body with the portable version; once inlined here, the bit count can compile to the
// popcnt instruction. Call it only after checking the popcnt feature.
__attribute__((target("popcnt"))) uint32_t equal_bits_popcnt(const uint64_t* a, const uint64_t* b,
                                                             size_t n) {
  return equal_bits_body(a, b, n);
}

// ---- 8-bit rows -----------------------------------------------------------------------

int32_t dot_i8_portable(const int8_t* a, const int8_t* b, size_t n) {
  int32_t sum = 0;
  // With bytes in -127..127 a product is at most 16129, and 131072 of them sum to 2114060288,
  // which fits in int32_t. At -128 the same length could reach 2^31 and overflow.
  for (size_t i = 0; i < n; ++i) sum += int32_t{a[i]} * b[i];
  return sum;
}

}  // namespace kernels

// ---- 8-bit unit rows -------------------------------------------------------------------

void unit_row_i8(std::span<const float> in, uint8_t* out) {
  float top = 0.0f;
  bool finite = true;
  for (float x : in) {
    // Tracked apart from top, because std::max(top, NaN) returns top and a NaN would go unnoticed.
    finite = finite && std::isfinite(x);
    top = std::max(top, std::fabs(x));
  }
  int8_t* q = reinterpret_cast<int8_t*>(out + kUnitRowI8Header);
  float factor = 0.0f;
  // Empty input also lands here, since top stays 0; only the zero factor is then written.
  if (!finite || top == 0.0f) {
    std::fill(q, q + in.size(), int8_t{0});
  } else {
    // In double, where 127 / top cannot overflow for the smallest subnormal top, and
    // |x| * scale stays within 127 (rounded to nearest, halves away from zero).
    const double scale = 127.0 / static_cast<double>(top);
    int64_t sq = 0;
    for (size_t i = 0; i < in.size(); ++i) {
      // The clamp holds the range -127..127 that the dot kernels rely on. For {0.5, -1.0, 0.25}
      // the scale is 127, the bytes are 64, -127 and 32, sq is 21249 and the factor is about
      // 0.00686.
      const double v = std::clamp(static_cast<double>(in[i]) * scale, -127.0, 127.0);
      q[i] = static_cast<int8_t>(std::lround(v));
      sq += int64_t{q[i]} * q[i];
    }
    // The largest component is 127 or -127 (about 126.9 at least), so sq is not 0.
    factor = static_cast<float>(1.0 / std::sqrt(static_cast<double>(sq)));
  }
  // Copied bytewise because out is a byte pointer and need not be aligned for a float.
  std::memcpy(out, &factor, sizeof factor);
}

std::vector<DotI8> dot_i8_levels() {
  std::vector<DotI8> out;
  if (cpu_features().avx2) out.push_back(kernels::dot_i8_avx2);
  out.push_back(kernels::dot_i8_portable);
  return out;
}

// Uses the same avx2 test as dot_i8_levels, so the result matches that list's first entry. The two
// must change together.
DotI8 dot_i8_kernel() {
  return cpu_features().avx2 ? kernels::dot_i8_avx2 : kernels::dot_i8_portable;
}

// ---- Dispatch -------------------------------------------------------------------------

CosineKernel selected_cosine_kernel() {
  const CpuFeatures& f = cpu_features();
  // Tested from widest to narrowest. The inputs are fixed after their first read, so repeated
  // calls agree and the result needs no cache.
  if (avx512f_usable()) return CosineKernel::Avx512;
  if (f.avx2 && f.fma) return CosineKernel::Avx2;
  if (f.sse3) return CosineKernel::Sse3;
  return CosineKernel::Portable;
}

const char* cosine_kernel_name(CosineKernel k) {
  switch (k) {
    case CosineKernel::Avx512:
      return "avx512";
    case CosineKernel::Avx2:
      return "avx2";
    case CosineKernel::Sse3:
      return "sse3";
    case CosineKernel::Portable:
      return "portable";
  }
  // Reached only by a value outside the enumerators.
  return "?";
}

float cosine_similarity_f32(std::span<const float> a, std::span<const float> b) {
  const size_t n = std::min(a.size(), b.size());
  switch (selected_cosine_kernel()) {
    case CosineKernel::Avx512:
      return kernels::cosine_similarity_avx512(a.data(), b.data(), n);
    case CosineKernel::Avx2:
      return kernels::cosine_similarity_avx2(a.data(), b.data(), n);
    case CosineKernel::Sse3:
      return kernels::cosine_similarity_sse3(a.data(), b.data(), n);
    case CosineKernel::Portable:
      break;
  }
  return kernels::cosine_similarity_portable(a.data(), b.data(), n);
}

void widen_f16(const f16* in, float* out, size_t n) {
  if (cpu_features().f16c) {
    kernels::widen_f16_f16c(in, out, n);
  } else {
    kernels::widen_f16_software(in, out, n);
  }
}

float cosine_similarity_f16(std::span<const f16> a, std::span<const f16> b) {
  // Per-thread scratch instead of two allocations per call; the values are the same.
  thread_local std::vector<float> wa, wb;
  // The buffers only grow and may hold leftovers of a longer vector, so the spans passed on below
  // take their length from a and b, not from wa and wb.
  if (wa.size() < a.size()) wa.resize(a.size());
  if (wb.size() < b.size()) wb.resize(b.size());
  widen_f16(a.data(), wa.data(), a.size());
  widen_f16(b.data(), wb.data(), b.size());
  return cosine_similarity_f32(std::span<const float>(wa.data(), a.size()),
                               std::span<const float>(wb.data(), b.size()));
}

float equal_bits_similarity_u64(std::span<const uint64_t> a, std::span<const uint64_t> b) {
  const size_t n = std::min(a.size(), b.size());
  const CpuFeatures& f = cpu_features();
  uint32_t total;
  // The vector popcount is an extension on top of AVX-512F, so both are required, and the
  // environment switch turns this path off as well.
  if (!force_no_avx512() && f.avx512f && f.avx512vpopcntdq) {
    total = kernels::equal_bits_avx512(a.data(), b.data(), n);
  } else if (f.popcnt) {
    total = kernels::equal_bits_popcnt(a.data(), b.data(), n);
  } else {
    total = kernels::equal_bits_portable(a.data(), b.data(), n);
  }
  // Exact up to 2^24 equal bits, which is 262144 fully equal words; larger totals may round.
  return static_cast<float>(total);
}

// ---- Scoring many vectors against one query -----------------------------------------

namespace {

float query_norm(CosineKernel k, const float* a, size_t n) {
  switch (k) {
    case CosineKernel::Avx512:
      return kernels::cosine_norm_avx512(a, n);
    case CosineKernel::Avx2:
      return kernels::cosine_norm_avx2(a, n);
    default:
      // A placeholder: cosine_many ignores the norm for these kernels.
      return 0.0f;  // the narrow kernels are called one vector at a time
  }
}

// out[j] = cosine_similarity_f32(a[0..n), b[j][0..n)) for the kernel k, fetching the
// first n elements of pf[0..pf_m) meanwhile.
void cosine_many(CosineKernel k, const float* a, size_t qlen, float full_norm,
                 const float* const* b, size_t m, size_t n, float* out, const float* const* pf,
                 size_t pf_m) {
  switch (k) {
    case CosineKernel::Avx512:
      // The stored norm covers the whole query, so it fits only when n equals qlen. For a query
      // {1, 2, 2, 4} the squared norm is 25, but against vectors of three components it must be 9,
      // so it is recomputed over the prefix.
      kernels::cosine_batch_prefetch_avx512(a, n == qlen ? full_norm : query_norm(k, a, n), b, m, n,
                                            out, pf, pf_m);
      return;
    case CosineKernel::Avx2:
      kernels::cosine_batch_prefetch_avx2(a, n == qlen ? full_norm : query_norm(k, a, n), b, m, n,
                                          out, pf, pf_m);
      return;
    case CosineKernel::Sse3:
      // The fetches are issued before the scoring loop so that memory can arrive while it
      // computes. With pf_m at 0, pf is not touched and may be null.
      for (size_t j = 0; j < pf_m; ++j) prefetch_lines<2>(pf[j], n * sizeof(float));
      for (size_t j = 0; j < m; ++j) out[j] = kernels::cosine_similarity_sse3(a, b[j], n);
      return;
    case CosineKernel::Portable:
      for (size_t j = 0; j < pf_m; ++j) prefetch_lines<2>(pf[j], n * sizeof(float));
      for (size_t j = 0; j < m; ++j) out[j] = kernels::cosine_similarity_portable(a, b[j], n);
      return;
  }
}

}  // namespace

// Keeps only a view of the query, so the caller's memory must outlive the scorer. The kernel is
// fixed here together with the norm computed for it; u64 queries need neither and keep the
// defaults.
template <class T>
QueryScorer<T>::QueryScorer(std::span<const T> query) : query_(query) {
  if constexpr (!std::is_same_v<T, uint64_t>) {
    kernel_ = selected_cosine_kernel();
    const float* q = nullptr;
    if constexpr (std::is_same_v<T, f16>) {
      query_f32_.resize(query.size());
      widen_f16(query.data(), query_f32_.data(), query.size());
      q = query_f32_.data();
    } else {
      q = query.data();
    }
    query_norm_ = query_norm(kernel_, q, query.size());
  }
}

template <class T>
void QueryScorer<T>::score(const T* const* vs, size_t m, size_t len, float* out,
                           const T* const* next, size_t next_m) {
  // Longer lists go in batches, each fetching the one after it.
  for (; m > kScoreBatch; m -= kScoreBatch, vs += kScoreBatch, out += kScoreBatch) {
    // With m = 20, the first pass scores 8 and fetches 8, the second scores 8 and fetches the last
    // 4, and those 4 are scored below with the caller's own next. The inner call never loops, as
    // its m equals kScoreBatch.
    score(vs, kScoreBatch, len, out, vs + kScoreBatch, std::min(m - kScoreBatch, kScoreBatch));
  }
  if (next_m > kScoreBatch) next_m = kScoreBatch;
  // A null next overrides whatever count came with it, so the loops below never read through it.
  if (next == nullptr) next_m = 0;
  const size_t n = std::min(len, query_.size());
  if constexpr (std::is_same_v<T, uint64_t>) {
    // Runs to the longer of the two lists, since either may be shorter, and alternates one fetch
    // with one score.
    for (size_t j = 0; j < std::max(m, next_m); ++j) {
      if (j < next_m) prefetch_lines<2>(next[j], len * sizeof(T));
      if (j < m) {
        out[j] = equal_bits_similarity_u64(query_, std::span<const uint64_t>(vs[j], len));
      }
    }
  } else if constexpr (std::is_same_v<T, f16>) {
    // Only the common prefix takes part, so widening just that much gives the same values.
    if (scratch_.size() < kScoreBatch * n) scratch_.resize(kScoreBatch * n);
    // Filled only after scratch_ has its final size for this call, because a resize could move the
    // buffer and leave these pointers dangling. Row j starts at j * n, so with n = 100 row 3
    // starts at 300.
    const float* rows[kScoreBatch];
    for (size_t j = 0; j < std::max(m, next_m); ++j) {
      if (j < next_m) prefetch_lines<2>(next[j], n * sizeof(T));
      if (j < m) {
        widen_f16(vs[j], scratch_.data() + j * n, n);
        rows[j] = scratch_.data() + j * n;
      }
    }
    // No fetch list here: the next vectors were already fetched above in their f16 form.
    cosine_many(kernel_, query_f32_.data(), query_.size(), query_norm_, rows, m, n, out, nullptr,
                0);
  } else {
    // f32 vectors are read in place, so the fetch list goes straight to the kernel.
    cosine_many(kernel_, query_.data(), query_.size(), query_norm_, vs, m, n, out, next, next_m);
  }
}

// The member definitions live in this source file, so other files can link only against the
// element types instantiated here.
template class QueryScorer<float>;
template class QueryScorer<f16>;
template class QueryScorer<uint64_t>;

}  // namespace ruzorira
