#pragma once
// The individual similarity kernels behind the dispatch in vector.cc. Only tests and
// benchmarks call them directly, and only when cpu_features() says the processor has
// the instructions they need.
//
// Accumulation orders (each is part of the result, to the bit):
//   avx512    16 lanes, fused multiply-add, two 16-blocks per iteration into the same
//             three accumulators, then one more 16-block when it fits; lanes reduced
//             hi8+lo8, hi4+lo4, then (l0+l1)+(l2+l3); the last n mod 16 components one
//             at a time, multiply then add, onto the reduced sums.
//   avx2      the same with 8 lanes (hi4+lo4, then (l0+l1)+(l2+l3)), leftovers n mod 8.
//   sse3      4 lanes, multiply then add, two blocks per iteration, (l0+l1)+(l2+l3),
//             leftovers n mod 4.
//   portable  steps of four: even += (x0+x2), odd += (x1+x3); up to three leftovers
//             added in order to the even sums; each quantity = odd + even.

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "vector/vector.h"

namespace ruzorira::kernels {

// The common last step: 0 when either squared norm is exactly zero (a NaN norm is not
// zero), else dot / (sqrt(na) * sqrt(nb)).
inline float cosine_finish(float dot, float na, float nb) {
  if (na == 0.0f || nb == 0.0f) return 0.0f;
  return dot / (std::sqrt(na) * std::sqrt(nb));
}

float cosine_similarity_avx512(const float* a, const float* b, size_t n);
float cosine_similarity_avx2(const float* a, const float* b, size_t n);
float cosine_similarity_sse3(const float* a, const float* b, size_t n);
float cosine_similarity_portable(const float* a, const float* b, size_t n);

// Scoring several vectors against one query. The query's squared norm does not depend
// on the other side, so it is accumulated once (`cosine_norm_*`, in exactly the order
// the single kernel accumulates na) and handed to `cosine_batch_*`, which scores m <= 8
// vectors of length n in one pass over the query: each vector keeps its own dot and nb
// accumulators in the single kernel's order, so out[j] equals the single kernel's
// result for (a, b[j]) to the bit. Interleaving only gives the processor independent
// add chains to overlap.
float cosine_norm_avx512(const float* a, size_t n);
float cosine_norm_avx2(const float* a, size_t n);
void cosine_batch_avx512(const float* a, float na, const float* const* b, size_t m, size_t n,
                         float* out);
void cosine_batch_avx2(const float* a, float na, const float* const* b, size_t m, size_t n,
                       float* out);

// The same, fetching meanwhile the first n elements of each of pf[0..pf_m) (pf_m <= 8)
// into L2 (L1 keeps the batch being scored), one line per block alongside the loads: a
// scan passes the vectors it scores next. The results are those of cosine_batch_*, to
// the bit.
void cosine_batch_prefetch_avx512(const float* a, float na, const float* const* b, size_t m,
                                  size_t n, float* out, const float* const* pf, size_t pf_m);
void cosine_batch_prefetch_avx2(const float* a, float na, const float* const* b, size_t m, size_t n,
                                float* out, const float* const* pf, size_t pf_m);

void widen_f16_software(const f16* in, float* out, size_t n);
void widen_f16_f16c(const f16* in, float* out, size_t n);

// Dot products of two rows of n signed bytes in -127..127 (8-bit unit rows), summed in
// 32 bits: exact, so the order is free. The avx2 level multiplies |a| (unsigned) by b
// with a's sign, in pairs of 16-bit sums: at most 2 * 127 * 127, so none saturates.
int32_t dot_i8_avx2(const int8_t* a, const int8_t* b, size_t n);
int32_t dot_i8_portable(const int8_t* a, const int8_t* b, size_t n);

uint32_t equal_bits_portable(const uint64_t* a, const uint64_t* b, size_t n);
uint32_t equal_bits_popcnt(const uint64_t* a, const uint64_t* b, size_t n);
// AVX-512 VPOPCNTDQ; the same integer (64*n - total differing bits, wrapping u32).
uint32_t equal_bits_avx512(const uint64_t* a, const uint64_t* b, size_t n);

}  // namespace ruzorira::kernels
