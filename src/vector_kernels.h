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

#include "vector.h"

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

void widen_f16_software(const f16* in, float* out, size_t n);
void widen_f16_f16c(const f16* in, float* out, size_t n);

uint32_t equal_bits_portable(const uint64_t* a, const uint64_t* b, size_t n);
uint32_t equal_bits_popcnt(const uint64_t* a, const uint64_t* b, size_t n);
// AVX-512 VPOPCNTDQ; the same integer (64*n - total differing bits, wrapping u32).
uint32_t equal_bits_avx512(const uint64_t* a, const uint64_t* b, size_t n);

}  // namespace ruzorira::kernels
