/*
 * Turns float vectors into two-bit signatures and computes integer distances between them.
 * Encoding writes two bit planes, one for positive components and one for magnitudes above the
 * vector's mean; the raw distance weighs sign agreement by strength, while the cheap one counts
 * differing bits in both planes. Kernels for several instruction sets give the same integers, so
 * the dispatch and select functions choose only speed. Bq2Store keeps each signature as one
 * record, positive plane first and strong plane directly after it, and its checked offsets feed
 * bare pointers to the kernels. The select functions return a kernel once for a whole run of
 * distances, instead of testing the processor at each call.
 */
#include "index/bq.h"

#include <immintrin.h>

// g++ 12's AVX-512 headers build "undefined" vectors from themselves, which trips
// these warnings at every inlined use; the values are never read.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <algorithm>
#include <cmath>
#include <string>

#include "base/error.h"
#include "base/permute.h"
#include "vector/vector.h"

namespace ruzorira {

// ---- Encoding ---------------------------------------------------------------------------

void encode_signature(std::span<const float> v, uint64_t* pos_out, uint64_t* strong_out,
                      size_t words) {
  // Takes the mean magnitude over the whole vector first, since every strong bit is judged against
  // it. For {3, -1, 0.5, -3.5} the mean is 8 / 4 = 2, so the positive plane is 0b0101 and the
  // strong plane 0b1001. A vector longer than 64 * words still contributes all its components to
  // the mean, though only the leading ones get bits.
  const size_t n = v.size();
  float sum = 0.0f;
  // Added strictly in component order: float rounding depends on the order, so a regrouped sum
  // could shift the mean and flip strong bits of components close to it. One NaN makes the mean
  // NaN, and then no strong bit is set at all.
  for (float x : v) sum = sum + std::fabs(x);
  const float mean = sum / static_cast<float>(n);
  // Bits past the last component stay 0, and a word that starts past the end of v is written as 0.
  // The cheap kernels rely on this because they compare whole words without a mask.
  for (size_t w = 0; w < words; ++w) {
    uint64_t p = 0, s = 0;
    const size_t start = 64 * w;
    const size_t end = std::min<size_t>(n, start + 64);
    for (size_t i = start; i < end; ++i) {
      const float x = v[i];
      // Strict comparisons: 0.0, -0.0 and NaN set no bit.
      if (x > 0.0f) p |= uint64_t{1} << (i - start);
      // A magnitude equal to the mean is not strong, so a vector whose components all have exactly
      // the mean magnitude has an empty strong plane.
      if (std::fabs(x) > mean) s |= uint64_t{1} << (i - start);
    }
    pos_out[w] = p;
    strong_out[w] = s;
  }
}

QuerySignature encode_query_signature(std::span<const float> v) {
  // Zeroed first, so the words after the encoded part of either plane are defined. The strong
  // plane begins at the fixed offset kQueryPlaneWords whatever the vector's length, and readers of
  // a query signature must use that same offset.
  QuerySignature sig{};
  // The cap keeps a longer vector from writing past the positive plane into the strong one, or
  // past the array.
  const size_t words = std::min<uint64_t>(signature_words(v.size()), kQueryPlaneWords);
  encode_signature(v, sig.data(), sig.data() + kQueryPlaneWords, words);
  return sig;
}

// ---- Kernels ------------------------------------------------------------------------------

namespace {

// The six per-word classes of two signatures, summed.
struct ClassCounts {
  // "Agree" and "differ" refer to the bits of the positive plane; "both", "one" and "none" say how
  // many of the two components are strong. Each real component falls into exactly one class, so
  // the six counts add up to dim.
  uint32_t agree_both = 0, differ_both = 0;
  uint32_t agree_one = 0, differ_one = 0;
  uint32_t agree_none = 0, differ_none = 0;
};

// raw = 4*dim - dot, in wrapping 32-bit arithmetic.
inline uint32_t raw_from_counts(const ClassCounts& c, uint64_t dim) {
  // This is a dot product in which a strong component counts as 2 and a weak one as 1, hence the
  // weights 4, 2 and 1. The result runs from 0 (all components strong and agreeing) to 8*dim. A
  // signature's distance to itself is therefore not 0 in general: with all components weak it is
  // 3*dim.
  const uint32_t plus = 4u * c.agree_both + 2u * c.agree_one + c.agree_none;
  const uint32_t minus = 4u * c.differ_both + 2u * c.differ_one + c.differ_none;
  return 4u * static_cast<uint32_t>(dim) - plus + minus;
}

// Mask of the valid bits of the last word (all ones when dim is a multiple of 64).
inline uint64_t last_word_mask(uint64_t dim) {
  // For dim 70 the remainder is 6 and the mask 0x3f. A remainder of 0 needs its own case, because
  // the formula would give an empty mask and drop a completely used word.
  const unsigned r = static_cast<unsigned>(dim % 64);
  return r == 0 ? ~uint64_t{0} : (uint64_t{1} << r) - 1;
}

template <class Popcount>
inline void count_word(uint64_t pa, uint64_t sa, uint64_t pb, uint64_t sb, uint64_t mask,
                       ClassCounts& c, Popcount popcount) {
  // Worked on 4 components with pa=0101, sa=1001, pb=0001, sb=0011: x=0100, s_and=0001,
  // s_xor=1010, none=0100. That gives agree_both 1, agree_one 2 and differ_none 1, so the raw
  // distance is 16 - (4 + 4) + 1 = 9.
  const uint64_t x = pa ^ pb;
  const uint64_t s_and = sa & sb;
  const uint64_t s_xor = sa ^ sb;
  // The complement turns the zero bits past dim into ones, so without the mask they would be
  // counted as agreeing weak components. The other classes need no mask, as they are built from
  // strong bits that the caller has already masked.
  const uint64_t none = ~(sa | sb) & mask;
  c.agree_both += popcount(~x & s_and);
  c.differ_both += popcount(x & s_and);
  c.agree_one += popcount(~x & s_xor);
  c.differ_one += popcount(x & s_xor);
  c.agree_none += popcount(~x & none);
  c.differ_none += popcount(x & none);
}

// Words [from, ceil(dim/64)) one at a time, the last one masked.
template <class Popcount>
inline void count_tail(const uint64_t* pa, const uint64_t* sa, const uint64_t* pb,
                       const uint64_t* sb, size_t from, uint64_t dim, ClassCounts& c,
                       Popcount popcount) {
  // With from = 0 this is the complete portable kernel; the AVX2 kernel passes the first word its
  // vector loop did not take.
  const size_t words = signature_words(dim);
  const uint64_t mask = last_word_mask(dim);
  for (size_t w = from; w < words; ++w) {
    const uint64_t m = w + 1 == words ? mask : ~uint64_t{0};
    // Stored bits past dim are 0, but masking both planes keeps the count to real
    // components whatever the input.
    count_word(pa[w] & m, sa[w] & m, pb[w] & m, sb[w] & m, m, c, popcount);
  }
}

// The standard bit-parallel population count.
inline uint32_t popcount_swar(uint64_t x) {
  // Counts build up in place: per 2 bits, per 4 bits, then per byte. The multiplication adds all
  // eight byte counts into the top byte, which the shift extracts; the largest total, 64, fits in
  // that byte.
  x = x - ((x >> 1) & 0x5555555555555555ull);
  x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
  x = (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0full;
  return static_cast<uint32_t>((x * 0x0101010101010101ull) >> 56);
}

// The two functors let count_word and count_tail be instantiated for either counting method, so
// the class logic exists once and both versions return the same numbers.
struct SwarPopcount {
  uint32_t operator()(uint64_t x) const { return popcount_swar(x); }
};
struct BuiltinPopcount {
  uint32_t operator()(uint64_t x) const { return static_cast<uint32_t>(__builtin_popcountll(x)); }
};

uint32_t cheap_body_swar(const uint64_t* qp, const uint64_t* qs, const uint64_t* p,
                         const uint64_t* s, size_t words) {
  // The Hamming distance over both planes: a component adds 0, 1 or 2, and equal signatures give
  // 0, unlike the raw distance. Planes 0101/1001 against 0001/0011 differ in 1 and 2 bits, total
  // 3. There is no mask, so the unused bits of the last word must be equal on both sides, which
  // the encoder ensures by leaving them 0.
  uint32_t total = 0;
  for (size_t w = 0; w < words; ++w) {
    total += popcount_swar(qp[w] ^ p[w]) + popcount_swar(qs[w] ^ s[w]);
  }
  return total;
}

// The popcnt kernel's sum, inlined into that kernel and the many-node loops: called
// through the kernel's symbol, a loop built without POPCNT cannot inline it, and every
// node paid a call and a loop set-up.
__attribute__((target("popcnt"), always_inline)) inline uint32_t cheap_popcnt_body(
    const uint64_t* qp, const uint64_t* qs, const uint64_t* p, const uint64_t* s, size_t words) {
  // Inlining is forced, so a caller must itself be compiled for a target that includes popcnt;
  // otherwise the compiler rejects the call.
  uint32_t total = 0;
  for (size_t w = 0; w < words; ++w) {
    total += static_cast<uint32_t>(__builtin_popcountll(qp[w] ^ p[w])) +
             static_cast<uint32_t>(__builtin_popcountll(qs[w] ^ s[w]));
  }
  return total;
}
}  // namespace

namespace kernels {

// The portable code compiled for processors with POPCNT: the same integers, faster.
__attribute__((target("popcnt"))) uint32_t bq2_distance_raw_popcnt(
    const uint64_t* pa, const uint64_t* sa, const uint64_t* pb, const uint64_t* sb, uint64_t dim) {
  // The builtin becomes a single instruction only because this function carries the popcnt target;
  // it may run only after the processor check in the dispatch functions.
  ClassCounts c;
  count_tail(pa, sa, pb, sb, 0, dim, c, BuiltinPopcount{});
  return raw_from_counts(c, dim);
}

__attribute__((target("popcnt"))) uint32_t bq2_distance_cheap_popcnt(
    const uint64_t* qp, const uint64_t* qs, const uint64_t* p, const uint64_t* s, size_t words) {
  return cheap_popcnt_body(qp, qs, p, s, words);
}

}  // namespace kernels

namespace {

// These attributes let single functions use wider instructions while the rest of the file stays at
// the baseline target. Running such a function on a processor without them raises an illegal
// instruction, so entry must go through the feature checks below.
#define RZ_AVX512_POPCNT __attribute__((target("avx512f,avx512vpopcntdq,popcnt")))
#define RZ_AVX2_POPCNT __attribute__((target("avx2,popcnt")))

RZ_AVX512_POPCNT inline uint32_t hsum_epi64(__m512i v) {
  return static_cast<uint32_t>(_mm512_reduce_add_epi64(v));
}

// Nibble-table population count of each byte, summed per 64-bit lane.
RZ_AVX2_POPCNT inline __m256i popcount_lanes_avx2(__m256i v) {
  // The byte shuffle looks up within each 128-bit half separately, so the 16-entry table is stored
  // twice.
  const __m256i table = _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4,  //
                                         0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4);
  const __m256i low = _mm256_set1_epi8(0x0f);
  const __m256i lo = _mm256_and_si256(v, low);
  // No 8-bit shift exists, so the 16-bit shift drags bits of the neighbouring byte along; the mask
  // removes them and leaves the high nibble as an index from 0 to 15.
  const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(v, 4), low);
  const __m256i bytes =
      _mm256_add_epi8(_mm256_shuffle_epi8(table, lo), _mm256_shuffle_epi8(table, hi));
  // The sum of absolute differences against zero adds the 8 byte counts of each 64-bit lane. A
  // byte count is at most 8, so nothing overflows before this point.
  return _mm256_sad_epu8(bytes, _mm256_setzero_si256());
}

RZ_AVX2_POPCNT inline uint32_t hsum_epi64_avx2(__m256i v) {
  // The aligned store faults on an address that is not a multiple of 32, hence the alignment of
  // the array.
  alignas(32) uint64_t lanes[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), v);
  return static_cast<uint32_t>(lanes[0] + lanes[1] + lanes[2] + lanes[3]);
}

}  // namespace

namespace kernels {

uint32_t bq2_distance_raw_portable(const uint64_t* pa, const uint64_t* sa, const uint64_t* pb,
                                   const uint64_t* sb, uint64_t dim) {
  // Needs no processor feature, so it is the last resort of the dispatch and the plainest
  // statement of what the vector kernels must reproduce.
  ClassCounts c;
  count_tail(pa, sa, pb, sb, 0, dim, c, SwarPopcount{});
  return raw_from_counts(c, dim);
}

}  // namespace kernels

namespace {

// Running totals of the six classes in the order of ClassCounts, eight 64-bit lanes each. dO is
// spelled with a capital because "do" is a keyword.
struct RawAcc512 {
  __m512i ab, db, ao, dO, an, dn;
};

// The first k words (0..3) at p in the low lanes, zero above; reads only those words.
RZ_AVX512_POPCNT inline __attribute__((always_inline)) __m256i load_up_to_3_words(const uint64_t* p,
                                                                                  unsigned k) {
  // The zero-extending conversions matter: a plain cast would leave the upper half undefined, and
  // stray bits there would be counted. In case 3, x + 1 is 16 bytes on, which is the third word.
  const auto* x = reinterpret_cast<const __m128i*>(p);
  switch (k) {
    case 1:
      return _mm256_zextsi128_si256(_mm_loadl_epi64(x));
    case 2:
      return _mm256_zextsi128_si256(_mm_loadu_si128(x));
    case 3:
      return _mm256_inserti128_si256(_mm256_zextsi128_si256(_mm_loadu_si128(x)),
                                     _mm_loadl_epi64(x + 1), 1);
    default:
      return _mm256_setzero_si256();
  }
}

// The first r words (1..8) at p in the low lanes, zero above, reading only those
// words. A masked 64-byte load instead waits for every line its full width spans,
// even a line past the signature that nothing requested: the walk then stalled on a
// line of the next node's signature at every distance.
RZ_AVX512_POPCNT inline __attribute__((always_inline)) __m512i load_words(const uint64_t* p,
                                                                          unsigned r) {
  // Below 8 words the load is put together from halves. With r = 6, the low half takes words 0 to
  // 3 and the high half words 4 and 5 followed by two zero lanes.
  if (r >= 8) return _mm512_loadu_si512(p);
  __m256i lo, hi = _mm256_setzero_si256();
  if (r >= 4) {
    lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    hi = load_up_to_3_words(p + 4, r - 4);
  } else {
    lo = load_up_to_3_words(p, r);
  }
  // The cast leaves the upper half undefined, which is harmless here because the insert overwrites
  // it.
  return _mm512_inserti64x4(_mm512_castsi256_si512(lo), hi, 1);
}

// One step of 8 words. `valid` holds, per lane, the bits that belong to real
// components (all ones except in a partial last word, 0 in lanes past the end); the
// loaded planes are already zero outside it.
RZ_AVX512_POPCNT inline void raw_step512(RawAcc512& c, __m512i pa, __m512i pb, __m512i sa,
                                         __m512i sb, __m512i valid) {
  // The and-not instruction complements its first operand, so andnot(x, s) selects agreeing
  // components. Only the two classes without strong bits consult `valid`; the strong planes are
  // zero outside it already.
  const __m512i x = _mm512_xor_si512(pa, pb);
  const __m512i s_and = _mm512_and_si512(sa, sb);
  const __m512i s_xor = _mm512_xor_si512(sa, sb);
  const __m512i s_or = _mm512_or_si512(sa, sb);
  c.ab = _mm512_add_epi64(c.ab, _mm512_popcnt_epi64(_mm512_andnot_si512(x, s_and)));
  c.db = _mm512_add_epi64(c.db, _mm512_popcnt_epi64(_mm512_and_si512(x, s_and)));
  c.ao = _mm512_add_epi64(c.ao, _mm512_popcnt_epi64(_mm512_andnot_si512(x, s_xor)));
  c.dO = _mm512_add_epi64(c.dO, _mm512_popcnt_epi64(_mm512_and_si512(x, s_xor)));
  // Ternary-logic tables are indexed by (x << 2 | s_or << 1 | valid):
  // ~x & ~s_or & valid is index 1 (0x02); x & ~s_or & valid is index 5 (0x20).
  c.an =
      _mm512_add_epi64(c.an, _mm512_popcnt_epi64(_mm512_ternarylogic_epi64(x, s_or, valid, 0x02)));
  c.dn =
      _mm512_add_epi64(c.dn, _mm512_popcnt_epi64(_mm512_ternarylogic_epi64(x, s_or, valid, 0x20)));
}

RZ_AVX512_POPCNT inline __attribute__((always_inline)) uint32_t raw512_body(
    const uint64_t* pa, const uint64_t* sa, const uint64_t* pb, const uint64_t* sb, uint64_t dim) {
  const size_t words = signature_words(dim);
  // The main loop is bounded by full words, not by all words, so a partly used last word never
  // passes through it with the all-ones mask. At dim 1000 there are 16 words but 15 full ones: the
  // loop takes 8, and the remaining 8 go through the masked step.
  const size_t full = dim / 64;  // words with no bit past dim
  const __m512i ones = _mm512_set1_epi64(-1);
  RawAcc512 c{_mm512_setzero_si512(), _mm512_setzero_si512(), _mm512_setzero_si512(),
              _mm512_setzero_si512(), _mm512_setzero_si512(), _mm512_setzero_si512()};
  size_t w = 0;
  for (; w + 8 <= full; w += 8) {
    raw_step512(c, _mm512_loadu_si512(pa + w), _mm512_loadu_si512(pb + w),
                _mm512_loadu_si512(sa + w), _mm512_loadu_si512(sb + w), ones);
  }
  if (w < words) {
    // The remaining words (at most 8, the masked last one among them) in one step:
    // lanes past the end are neither read nor counted.
    const unsigned rest = static_cast<unsigned>(words - w);
    // Up to 8 lanes may remain; the shift is done in 32 bits, so 8 gives 0xff after the narrowing.
    // For dim 1000, all lanes are first set to ones and then lane 7 is replaced by the mask of its
    // 40 valid bits.
    const __mmask8 lanes = static_cast<__mmask8>((1u << rest) - 1);
    __m512i valid = _mm512_maskz_mov_epi64(lanes, ones);
    valid = _mm512_mask_set1_epi64(valid, static_cast<__mmask8>(1u << (rest - 1)),
                                   static_cast<long long>(last_word_mask(dim)));
    raw_step512(c, _mm512_and_si512(load_words(pa + w, rest), valid),
                _mm512_and_si512(load_words(pb + w, rest), valid),
                _mm512_and_si512(load_words(sa + w, rest), valid),
                _mm512_and_si512(load_words(sb + w, rest), valid), valid);
  }
  // 4*(ab - db) + 2*(ao - do) + (an - dn), gathered per sign before the lane sums.
  const __m512i plus = _mm512_add_epi64(
      _mm512_add_epi64(_mm512_slli_epi64(c.ab, 2), _mm512_slli_epi64(c.ao, 1)), c.an);
  // Shifting by 2 and 1 applies the weights 4 and 2 per lane, which leaves two horizontal sums
  // instead of six.
  const __m512i minus = _mm512_add_epi64(
      _mm512_add_epi64(_mm512_slli_epi64(c.db, 2), _mm512_slli_epi64(c.dO, 1)), c.dn);
  return 4u * static_cast<uint32_t>(dim) - hsum_epi64(plus) + hsum_epi64(minus);
}

}  // namespace

namespace kernels {

RZ_AVX512_POPCNT uint32_t bq2_distance_raw_avx512(const uint64_t* pa, const uint64_t* sa,
                                                  const uint64_t* pb, const uint64_t* sb,
                                                  uint64_t dim) {
  return raw512_body(pa, sa, pb, sb, dim);
}

RZ_AVX2_POPCNT uint32_t bq2_distance_raw_avx2(const uint64_t* pa, const uint64_t* sa,
                                              const uint64_t* pb, const uint64_t* sb,
                                              uint64_t dim) {
  // Only full words enter the vector loop, so it needs no mask. At dim 1000 it stops after word
  // 11, and count_tail handles words 12 to 15 with the last one masked.
  const size_t full = dim / 64;
  const __m256i ones = _mm256_set1_epi64x(-1);
  __m256i ab = _mm256_setzero_si256(), db = _mm256_setzero_si256();
  __m256i ao = _mm256_setzero_si256(), dO = _mm256_setzero_si256();
  __m256i an = _mm256_setzero_si256(), dn = _mm256_setzero_si256();
  size_t w = 0;
  for (; w + 4 <= full; w += 4) {
    const __m256i vpa = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pa + w));
    const __m256i vpb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pb + w));
    const __m256i vsa = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sa + w));
    const __m256i vsb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sb + w));
    const __m256i x = _mm256_xor_si256(vpa, vpb);
    const __m256i s_and = _mm256_and_si256(vsa, vsb);
    const __m256i s_xor = _mm256_xor_si256(vsa, vsb);
    // AVX2 has no complement instruction, so the inversion is an XOR with all ones.
    const __m256i none = _mm256_xor_si256(_mm256_or_si256(vsa, vsb), ones);
    ab = _mm256_add_epi64(ab, popcount_lanes_avx2(_mm256_andnot_si256(x, s_and)));
    db = _mm256_add_epi64(db, popcount_lanes_avx2(_mm256_and_si256(x, s_and)));
    ao = _mm256_add_epi64(ao, popcount_lanes_avx2(_mm256_andnot_si256(x, s_xor)));
    dO = _mm256_add_epi64(dO, popcount_lanes_avx2(_mm256_and_si256(x, s_xor)));
    an = _mm256_add_epi64(an, popcount_lanes_avx2(_mm256_andnot_si256(x, none)));
    dn = _mm256_add_epi64(dn, popcount_lanes_avx2(_mm256_and_si256(x, none)));
  }
  // The lane totals move into ClassCounts so that the tail adds to the same counters and the
  // weighting is applied once, at the end.
  ClassCounts c;
  c.agree_both = hsum_epi64_avx2(ab);
  c.differ_both = hsum_epi64_avx2(db);
  c.agree_one = hsum_epi64_avx2(ao);
  c.differ_one = hsum_epi64_avx2(dO);
  c.agree_none = hsum_epi64_avx2(an);
  c.differ_none = hsum_epi64_avx2(dn);
  count_tail(pa, sa, pb, sb, w, dim, c, BuiltinPopcount{});
  return raw_from_counts(c, dim);
}

uint32_t bq2_distance_cheap_portable(const uint64_t* qp, const uint64_t* qs, const uint64_t* p,
                                     const uint64_t* s, size_t words) {
  return cheap_body_swar(qp, qs, p, s, words);
}

}  // namespace kernels

namespace {

RZ_AVX512_POPCNT inline __attribute__((always_inline)) uint32_t cheap512_body(
    const uint64_t* qp, const uint64_t* qs, const uint64_t* p, const uint64_t* s, size_t words) {
  // Handles planes of any word count, eight words at a time. Like the other cheap kernels it
  // counts whole words, so a partial last word is correct only if its unused bits match.
  __m512i acc = _mm512_setzero_si512();
  size_t w = 0;
  for (; w + 8 <= words; w += 8) {
    const __m512i xp = _mm512_xor_si512(_mm512_loadu_si512(qp + w), _mm512_loadu_si512(p + w));
    const __m512i xs = _mm512_xor_si512(_mm512_loadu_si512(qs + w), _mm512_loadu_si512(s + w));
    acc = _mm512_add_epi64(acc, _mm512_popcnt_epi64(xp));
    acc = _mm512_add_epi64(acc, _mm512_popcnt_epi64(xs));
  }
  if (w < words) {
    // Lanes past the last word are neither read nor counted.
    const auto r = static_cast<unsigned>(words - w);
    const __m512i xp = _mm512_xor_si512(load_words(qp + w, r), load_words(p + w, r));
    const __m512i xs = _mm512_xor_si512(load_words(qs + w, r), load_words(s + w, r));
    acc = _mm512_add_epi64(acc, _mm512_popcnt_epi64(xp));
    acc = _mm512_add_epi64(acc, _mm512_popcnt_epi64(xs));
  }
  return hsum_epi64(acc);
}

RZ_AVX512_POPCNT inline __attribute__((always_inline)) uint32_t cheap768_body(const uint64_t* qp,
                                                                              const uint64_t* qs,
                                                                              const uint64_t* p,
                                                                              const uint64_t* s) {
  // 768 components are 12 words, taken as one vector of 8 and one of 4 per plane, with no loop and
  // one horizontal sum. Both signatures must have at least 12 words in each plane, since no length
  // is passed.
  const __m512i xp0 = _mm512_xor_si512(_mm512_loadu_si512(qp), _mm512_loadu_si512(p));
  const __m512i xp1 = _mm512_xor_si512(load_words(qp + 8, 4), load_words(p + 8, 4));
  const __m512i xs0 = _mm512_xor_si512(_mm512_loadu_si512(qs), _mm512_loadu_si512(s));
  const __m512i xs1 = _mm512_xor_si512(load_words(qs + 8, 4), load_words(s + 8, 4));
  const __m512i sum =
      _mm512_add_epi64(_mm512_add_epi64(_mm512_popcnt_epi64(xp0), _mm512_popcnt_epi64(xp1)),
                       _mm512_add_epi64(_mm512_popcnt_epi64(xs0), _mm512_popcnt_epi64(xs1)));
  return hsum_epi64(sum);
}

}  // namespace

namespace kernels {

RZ_AVX512_POPCNT uint32_t bq2_distance_cheap_avx512(const uint64_t* qp, const uint64_t* qs,
                                                    const uint64_t* p, const uint64_t* s,
                                                    size_t words) {
  return cheap512_body(qp, qs, p, s, words);
}

RZ_AVX512_POPCNT uint32_t bq2_distance_cheap_avx512_768(const uint64_t* qp, const uint64_t* qs,
                                                        const uint64_t* p, const uint64_t* s) {
  return cheap768_body(qp, qs, p, s);
}

}  // namespace kernels

// ---- Dispatch -------------------------------------------------------------------------------

namespace {
bool avx512_popcount_usable() {
  // force_no_avx512 overrides the detected features, which makes the narrower kernels reachable on
  // a processor that has AVX-512. Both features are required, because the kernels count bits with
  // the vector population count.
  const CpuFeatures& f = cpu_features();
  return !force_no_avx512() && f.avx512f && f.avx512vpopcntdq;
}

uint32_t raw_dispatch(const uint64_t* pa, const uint64_t* sa, const uint64_t* pb,
                      const uint64_t* sb, uint64_t dim) {
  // Tried from widest to narrowest; the first usable kernel wins. The lengths must have been
  // checked by the caller, as the kernels read every word that dim implies.
  if (avx512_popcount_usable()) return kernels::bq2_distance_raw_avx512(pa, sa, pb, sb, dim);
  const CpuFeatures& f = cpu_features();
  if (f.avx2) return kernels::bq2_distance_raw_avx2(pa, sa, pb, sb, dim);
  if (f.popcnt) return kernels::bq2_distance_raw_popcnt(pa, sa, pb, sb, dim);
  return kernels::bq2_distance_raw_portable(pa, sa, pb, sb, dim);
}

uint32_t cheap_dispatch(const uint64_t* qp, const uint64_t* qs, const uint64_t* p,
                        const uint64_t* s, uint64_t dim) {
  const size_t words = signature_words(dim);
  if (avx512_popcount_usable()) {
    // The fixed kernel is chosen by the exact dimension, not the word count: dim 760 also has 12
    // words but takes the general one.
    if (dim == 768) return kernels::bq2_distance_cheap_avx512_768(qp, qs, p, s);
    return kernels::bq2_distance_cheap_avx512(qp, qs, p, s, words);
  }
  // There is no AVX2 kernel for a single cheap distance; AVX2 serves only the many-node loops.
  if (cpu_features().popcnt) return kernels::bq2_distance_cheap_popcnt(qp, qs, p, s, words);
  return kernels::bq2_distance_cheap_portable(qp, qs, p, s, words);
}
}  // namespace

namespace {
// These wrappers give the cheap kernels one common signature that takes dim, so a single function
// pointer type can hold any of them. This one ignores dim and is valid only for 768 components.
uint32_t cheap_fn_avx512_768(const uint64_t* qp, const uint64_t* qs, const uint64_t* p,
                             const uint64_t* s, uint64_t) {
  return kernels::bq2_distance_cheap_avx512_768(qp, qs, p, s);
}
uint32_t cheap_fn_avx512(const uint64_t* qp, const uint64_t* qs, const uint64_t* p,
                         const uint64_t* s, uint64_t dim) {
  return kernels::bq2_distance_cheap_avx512(qp, qs, p, s, signature_words(dim));
}
uint32_t cheap_fn_popcnt(const uint64_t* qp, const uint64_t* qs, const uint64_t* p,
                         const uint64_t* s, uint64_t dim) {
  return kernels::bq2_distance_cheap_popcnt(qp, qs, p, s, signature_words(dim));
}
uint32_t cheap_fn_portable(const uint64_t* qp, const uint64_t* qs, const uint64_t* p,
                           const uint64_t* s, uint64_t dim) {
  return kernels::bq2_distance_cheap_portable(qp, qs, p, s, signature_words(dim));
}
}  // namespace

Bq2CheapFn select_cheap_fn(uint64_t dim) {
  // The same choice cheap_dispatch makes per call.
  if (avx512_popcount_usable()) return dim == 768 ? cheap_fn_avx512_768 : cheap_fn_avx512;
  // The pointer returned must be called with the dim it was selected for, since the 768 variant
  // does not look at the argument.
  if (cpu_features().popcnt) return cheap_fn_popcnt;
  return cheap_fn_portable;
}

namespace {
// One loop per kernel so that the kernel is inlined and the query stays in registers.
#define RZ_MANY_ARGS                                                                   \
  const uint64_t *qp, const uint64_t *qs, const uint64_t *pos, const uint64_t *strong, \
      uint64_t stride, const uint32_t *nodes, size_t n, [[maybe_unused]] uint64_t dim, \
      uint32_t *out
// The stride is in words and covers a whole record. With 12-word planes stored as pairs the stride
// is 24, so node 3 starts at word 72; if `strong` points 12 words after `pos`, its strong plane is
// at word 84. The loops check no bounds, so node ids must be valid beforehand.
#define RZ_MANY_AT(j) const size_t off = static_cast<size_t>(nodes[j] * stride)

RZ_AVX512_POPCNT void cheap_many_avx512_768(RZ_MANY_ARGS) {
  // Result j belongs to nodes[j], so ids may come in any order and may repeat.
  for (size_t j = 0; j < n; ++j) {
    RZ_MANY_AT(j);
    out[j] = cheap768_body(qp, qs, pos + off, strong + off);
  }
}
RZ_AVX512_POPCNT void cheap_many_avx512(RZ_MANY_ARGS) {
  const size_t words = signature_words(dim);
  for (size_t j = 0; j < n; ++j) {
    RZ_MANY_AT(j);
    out[j] = cheap512_body(qp, qs, pos + off, strong + off, words);
  }
}
__attribute__((target("popcnt"))) void cheap_many_popcnt(RZ_MANY_ARGS) {
  const size_t words = signature_words(dim);
  for (size_t j = 0; j < n; ++j) {
    RZ_MANY_AT(j);
    out[j] = cheap_popcnt_body(qp, qs, pos + off, strong + off, words);
  }
}
// The same with the word count of common dimensions fixed, so that the sum unrolls
// fully and the nodes' loads overlap.
template <size_t Words>
__attribute__((target("popcnt"))) void cheap_many_popcnt_fixed(RZ_MANY_ARGS) {
  // Words replaces the count derived from dim, so an instance may be used only for dimensions that
  // need exactly that many words.
  for (size_t j = 0; j < n; ++j) {
    RZ_MANY_AT(j);
    out[j] = cheap_popcnt_body(qp, qs, pos + off, strong + off, Words);
  }
}
RZ_AVX2_POPCNT inline __m256i load256(const uint64_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
// Population count of each byte of a ^ b.
RZ_AVX2_POPCNT inline __m256i xor_byte_counts(__m256i a, __m256i b) {
  // Unlike popcount_lanes_avx2, this returns the counts still per byte, so a caller can add
  // several vectors cheaply and do the lane summing once.
  const __m256i table = _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4,  //
                                         0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4);
  const __m256i low = _mm256_set1_epi8(0x0f);
  const __m256i v = _mm256_xor_si256(a, b);
  const __m256i lo = _mm256_and_si256(v, low);
  const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(v, 4), low);
  return _mm256_add_epi8(_mm256_shuffle_epi8(table, lo), _mm256_shuffle_epi8(table, hi));
}
// The sum of the 32 byte counts.
RZ_AVX2_POPCNT inline uint32_t sum_byte_counts(__m256i counts) {
  // Yields four 64-bit sums; the upper pair is added to the lower pair, and the last two are added
  // as integers.
  const __m256i lanes = _mm256_sad_epu8(counts, _mm256_setzero_si256());
  const __m128i half =
      _mm_add_epi64(_mm256_castsi256_si128(lanes), _mm256_extracti128_si256(lanes, 1));
  return static_cast<uint32_t>(_mm_cvtsi128_si64(half)) +
         static_cast<uint32_t>(_mm_extract_epi64(half, 1));
}
// Planes of 4·Vecs words as Vecs 256-bit vectors each, the query's in registers: the
// byte counts of all 2·Vecs vectors (at most 16·Vecs <= 255 a byte) are added before
// one horizontal sum. The scalar loop's 24 counts at 768 components spilled their
// partial sums and reloaded the query word by word; the scores follow each walk step's
// wait for its signatures and hold up the next step's requests, so they count.
template <size_t Vecs>
RZ_AVX2_POPCNT void cheap_many_avx2(RZ_MANY_ARGS) {
  // A byte gains at most 8 per vector, and 2 * Vecs vectors are added. Vecs = 6 reaches 96 at
  // most, while 16 could reach 256 and wrap to 0.
  static_assert(Vecs >= 1 && 16 * Vecs <= 255);
  __m256i qpv[Vecs], qsv[Vecs];
  for (size_t v = 0; v < Vecs; ++v) {
    qpv[v] = load256(qp + 4 * v);
    qsv[v] = load256(qs + 4 * v);
  }
  for (size_t j = 0; j < n; ++j) {
    RZ_MANY_AT(j);
    const uint64_t* p = pos + off;
    const uint64_t* s = strong + off;
    __m256i sum = _mm256_setzero_si256();
    for (size_t v = 0; v < Vecs; ++v) {
      // The order of the planes does not matter to the total, so both go into the same byte
      // counters.
      sum = _mm256_add_epi8(sum, xor_byte_counts(load256(p + 4 * v), qpv[v]));
      sum = _mm256_add_epi8(sum, xor_byte_counts(load256(s + 4 * v), qsv[v]));
    }
    out[j] = sum_byte_counts(sum);
  }
}
// Planes of 6 words (384 components): the first four words of each plane as one
// vector, the last two of both planes together as a third.
RZ_AVX2_POPCNT void cheap_many_avx2_6(RZ_MANY_ARGS) {
  const __m256i qp0 = load256(qp);
  const __m256i qs0 = load256(qs);
  // The low half holds words 4 and 5 of the positive plane, the high half those of the strong
  // plane. The node's vector t below must be packed the same way, or unrelated planes would be
  // compared. Three vectors keep each byte count at 24 or less.
  const __m256i qt = _mm256_inserti128_si256(
      _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(qp + 4))),
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(qs + 4)), 1);
  for (size_t j = 0; j < n; ++j) {
    RZ_MANY_AT(j);
    const uint64_t* p = pos + off;
    const uint64_t* s = strong + off;
    const __m256i t = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 4))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 4)), 1);
    __m256i sum = xor_byte_counts(load256(p), qp0);
    sum = _mm256_add_epi8(sum, xor_byte_counts(load256(s), qs0));
    sum = _mm256_add_epi8(sum, xor_byte_counts(t, qt));
    out[j] = sum_byte_counts(sum);
  }
}
void cheap_many_portable(RZ_MANY_ARGS) {
  const size_t words = signature_words(dim);
  for (size_t j = 0; j < n; ++j) {
    RZ_MANY_AT(j);
    out[j] = kernels::bq2_distance_cheap_portable(qp, qs, pos + off, strong + off, words);
  }
}
RZ_AVX512_POPCNT void raw_many_avx512(RZ_MANY_ARGS) {
  for (size_t j = 0; j < n; ++j) {
    RZ_MANY_AT(j);
    // The node is passed as the first signature and the query as the second; the raw distance is
    // symmetric, so this equals the opposite order.
    out[j] = raw512_body(pos + off, strong + off, qp, qs, dim);
  }
}
template <uint32_t (*Raw)(const uint64_t*, const uint64_t*, const uint64_t*, const uint64_t*,
                          uint64_t)>
void raw_many(RZ_MANY_ARGS) {
  // The kernel is a template argument, so each instance calls a fixed function rather than going
  // through a pointer for every node.
  for (size_t j = 0; j < n; ++j) {
    RZ_MANY_AT(j);
    out[j] = Raw(pos + off, strong + off, qp, qs, dim);
  }
}
#undef RZ_MANY_AT
#undef RZ_MANY_ARGS
}  // namespace

Bq2ManyFn select_cheap_many_fn(uint64_t dim) {
  // The kernel cheap_dispatch picks per call, or for word counts with a vector loop of
  // their own that loop (the same integers).
  if (avx512_popcount_usable()) return dim == 768 ? cheap_many_avx512_768 : cheap_many_avx512;
  if (cpu_features().avx2) {
    // Apart from 6, the word counts listed are multiples of 4, and the template argument is the
    // word count divided by 4. Dim 1000 needs 16 words and gets four vectors per plane. Other
    // counts leave this switch and continue with the popcnt choices.
    switch (signature_words(dim)) {
      case 6:
        return cheap_many_avx2_6;
      case 8:
        return cheap_many_avx2<2>;
      case 12:
        return cheap_many_avx2<3>;
      case 16:
        return cheap_many_avx2<4>;
      case 24:
        return cheap_many_avx2<6>;
      default:
        break;
    }
  }
  if (cpu_features().popcnt) {
    switch (signature_words(dim)) {
      // Where AVX2 is present, only counts it did not take arrive here, such as 1 and 2; the cases
      // 6, 12 and 24 serve processors without it.
      case 1:
        return cheap_many_popcnt_fixed<1>;
      case 2:
        return cheap_many_popcnt_fixed<2>;
      case 6:
        return cheap_many_popcnt_fixed<6>;
      case 12:
        return cheap_many_popcnt_fixed<12>;
      case 24:
        return cheap_many_popcnt_fixed<24>;
      default:
        return cheap_many_popcnt;
    }
  }
  return cheap_many_portable;
}

Bq2ManyFn select_raw_many_fn() {
  // The same choice raw_dispatch makes per call.
  if (avx512_popcount_usable()) return raw_many_avx512;
  // No dimension is needed for the choice, because every raw kernel derives its word count and
  // mask from the dim passed at each call.
  const CpuFeatures& f = cpu_features();
  if (f.avx2) return raw_many<kernels::bq2_distance_raw_avx2>;
  if (f.popcnt) return raw_many<kernels::bq2_distance_raw_popcnt>;
  return raw_many<kernels::bq2_distance_raw_portable>;
}

Bq2Kernel selected_raw_kernel() {
  // Reports the instruction set of the raw distance. A processor limited to the popcnt kernel is
  // reported as Portable, as there is no separate value returned for it.
  if (avx512_popcount_usable()) return Bq2Kernel::Avx512;
  if (cpu_features().avx2) return Bq2Kernel::Avx2;
  return Bq2Kernel::Portable;
}

Bq2Kernel selected_cheap_kernel() {
  // Describes the single-distance choice, so it says Portable even where the many-node loops use
  // AVX2.
  return avx512_popcount_usable() ? Bq2Kernel::Avx512 : Bq2Kernel::Portable;
}

const char* bq2_kernel_name(Bq2Kernel k) {
  // Without a default label, compilers can warn when an enumerator is added but not handled. The
  // final return covers values that match no enumerator.
  switch (k) {
    case Bq2Kernel::Avx512:
      return "avx512";
    case Bq2Kernel::Avx2:
      return "avx2";
    case Bq2Kernel::Portable:
      return "portable";
  }
  return "?";
}

uint32_t bq2_distance_raw(std::span<const uint64_t> pos_a, std::span<const uint64_t> strong_a,
                          std::span<const uint64_t> pos_b, std::span<const uint64_t> strong_b,
                          uint64_t dim) {
  // The kernels take bare pointers and cannot see the spans' ends, so the lengths are checked
  // here. Longer spans are accepted and their extra words ignored.
  const uint64_t words = signature_words(dim);
  RZ_CHECK(pos_a.size() >= words && strong_a.size() >= words && pos_b.size() >= words &&
               strong_b.size() >= words,
           "signature plane shorter than the dimension needs");
  return raw_dispatch(pos_a.data(), strong_a.data(), pos_b.data(), strong_b.data(), dim);
}

// ---- Bq2Store -------------------------------------------------------------------------------

Bq2Store::Bq2Store(uint64_t dim) : words_per_vec_(dim == 0 ? 1 : signature_words(dim)) {}

Bq2Store Bq2Store::from_raw(std::vector<uint64_t> pos, std::vector<uint64_t> strong,
                            uint64_t words_per_vec) {
  // Interleaves two separate planes into records. With 2 words per signature and 6 words per plane
  // there are 3 records in 12 words, and record 1 has its positive words at 4 and 5 and its strong
  // words at 6 and 7.
  if (pos.size() != strong.size()) throw InvariantViolation("pos/strong 长度必须一致");
  Bq2Store s;
  // Zero words per signature gives an empty store instead of a division by zero. Words at the end
  // that do not fill a signature are dropped by the integer division.
  s.count_ = words_per_vec == 0 ? 0 : pos.size() / words_per_vec;
  s.words_per_vec_ = words_per_vec;
  const size_t w = static_cast<size_t>(words_per_vec);
  s.words_.resize(static_cast<size_t>(s.count_) * 2 * w);
  for (size_t n = 0; n < s.count_; ++n) {
    std::copy_n(pos.begin() + static_cast<ptrdiff_t>(n * w), w, s.words_.begin() + 2 * n * w);
    std::copy_n(strong.begin() + static_cast<ptrdiff_t>(n * w), w,
                s.words_.begin() + (2 * n + 1) * w);
  }
  return s;
}

void Bq2Store::push_from_vector(std::span<const float> v) {
  const size_t w = words_per_vec_;
  // The new record goes at the end of the block, which is the place of node count_ only while the
  // block holds exactly count_ records. Addresses are taken after the resize because it may move
  // the block, and count_ rises last, so an incomplete record is never counted.
  const size_t at = words_.size();
  words_.resize(at + 2 * w);
  encode_signature(v, words_.data() + at, words_.data() + at + w, w);
  ++count_;
}

void Bq2Store::truncate(uint64_t count) noexcept {
  // Also repairs a block that a failed push left past count_ signatures.
  if (count > count_) count = count_;
  // count is at most count_ by now, so the product cannot exceed what was once stored. The size
  // test means resize is called only to shrink, and this noexcept function never asks for more
  // memory.
  const size_t words = static_cast<size_t>(count * 2 * words_per_vec_);
  if (words_.size() > words) words_.resize(words);
  count_ = count;
}

void Bq2Store::reorder(std::span<const uint32_t> order) {
  // Both planes of a node move together as one record of node_stride() words. Only the length of
  // the order is checked here.
  RZ_CHECK(order.size() == count_, "a signature order must name every signature");
  permute_records(words_.data(), static_cast<size_t>(node_stride() * sizeof(uint64_t)), order);
}

void Bq2Store::reserve(uint64_t signatures) {
  // Compared by division, since multiplying first could wrap around and pass the check; the test
  // for zero protects the division.
  RZ_CHECK(words_per_vec_ == 0 || signatures <= words_.max_size() / (2 * words_per_vec_),
           "signature reservation overflows");
  words_.reserve(signatures * 2 * words_per_vec_);
}

size_t Bq2Store::node_offset(uint64_t node, uint64_t words) const {
  // `words` is what the caller is about to read from each plane. A smaller dimension than the
  // stored one is allowed and uses the leading words, but the strong plane still starts
  // words_per_vec_ after the positive one, so callers must add that and not `words`.
  RZ_CHECK(words <= words_per_vec_, "dimension wider than the stored signatures");
  RZ_CHECK(node < count_, "signature node out of range");
  // count_ * 2 * words_per_vec_ <= words_.size(), so this cannot overflow.
  return static_cast<size_t>(node * 2 * words_per_vec_);
}

std::span<const uint64_t> Bq2Store::pos_of(uint64_t node) const {
  // The span points into the shared block, so a push or reserve that moves the block invalidates
  // it.
  return {words_.data() + node_offset(node, words_per_vec_), static_cast<size_t>(words_per_vec_)};
}

std::span<const uint64_t> Bq2Store::strong_of(uint64_t node) const {
  return {words_.data() + node_offset(node, words_per_vec_) + words_per_vec_,
          static_cast<size_t>(words_per_vec_)};
}

std::vector<uint64_t> Bq2Store::pos_plane() const {
  // Together with strong_plane this undoes the interleaving: from_raw on the two copies with the
  // same word count rebuilds an equal sequence of signatures.
  std::vector<uint64_t> out;
  out.reserve(static_cast<size_t>(plane_words()));
  for (uint64_t n = 0; n < count_; ++n) {
    const auto p = pos_of(n);
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

std::vector<uint64_t> Bq2Store::strong_plane() const {
  std::vector<uint64_t> out;
  out.reserve(static_cast<size_t>(plane_words()));
  for (uint64_t n = 0; n < count_; ++n) {
    const auto p = strong_of(n);
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

// Counts capacity rather than size, so space reserved but not yet filled is included.
uint64_t Bq2Store::memory_bytes() const { return words_.capacity() * sizeof(uint64_t); }

uint32_t Bq2Store::distance_to_sig_raw(uint64_t node, const QuerySignature& q, uint64_t dim) const {
  const uint64_t words = signature_words(dim);
  // Guards the query array, whose planes have a fixed length; node_offset separately guards the
  // stored side. The two strong planes are found at different distances: words_per_vec_ in the
  // store, kQueryPlaneWords in the query.
  RZ_CHECK(words <= kQueryPlaneWords, "query signatures cover at most 3072 components");
  const uint64_t* p = words_.data() + node_offset(node, words);
  return raw_dispatch(p, p + words_per_vec_, q.data(), q.data() + kQueryPlaneWords, dim);
}

uint32_t Bq2Store::distance_raw_between(uint64_t a, uint64_t b, uint64_t dim) const {
  const uint64_t words = signature_words(dim);
  // Both signatures come from the store, so the query limit does not apply and node_offset checks
  // are enough. Passing the same node twice is allowed and generally does not give 0.
  const uint64_t* pa = words_.data() + node_offset(a, words);
  const uint64_t* pb = words_.data() + node_offset(b, words);
  return raw_dispatch(pa, pa + words_per_vec_, pb, pb + words_per_vec_, dim);
}

uint32_t Bq2Store::distance_to_sig_cheap(uint64_t node, const QuerySignature& q,
                                         uint64_t dim) const {
  const uint64_t words = signature_words(dim);
  RZ_CHECK(words <= kQueryPlaneWords, "query signatures cover at most 3072 components");
  const uint64_t* p = words_.data() + node_offset(node, words);
  // The query comes first here, unlike in the raw variant; the count of differing bits is the same
  // either way.
  return cheap_dispatch(q.data(), q.data() + kQueryPlaneWords, p, p + words_per_vec_, dim);
}

}  // namespace ruzorira
