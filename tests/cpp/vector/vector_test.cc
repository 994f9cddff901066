/*
 * Checks the vector similarity code, mostly down to the last bit. Cosine kernels run beside scalar
 * emulations that add in the same order, and the scorer and batch scan are held against the
 * single-pair similarity. The f16, 8-bit row and equal-bits tests use value tables, exhaustive
 * loops and exact integer sums. Kernels are called directly only where the processor has their
 * instructions, so coverage depends on the machine. The last tests start this binary again with a
 * changed environment, because the kernel choice is made once per process.
 */
#include "vector/vector.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "index/bq.h"
#include "vector/vector_kernels.h"

// POSIX leaves this declaration to the program; run_probe walks it to build the child's
// environment.
extern char** environ;

namespace ruzorira {
namespace {
namespace vector_test {

using KernelFn = float (*)(const float*, const float*, size_t);

// The kind travels with the function because it selects both the matching emulation and the name
// in a failure message.
struct KernelCase {
  CosineKernel kind;
  KernelFn fn;
};

// Guards direct kernel calls, since running an instruction the processor lacks kills the process.
// It looks at the hardware only and not at force_no_avx512, so the AVX-512 kernels are tested even
// when dispatch is told to avoid them.
bool cpu_has(CosineKernel k) {
  const CpuFeatures& f = cpu_features();
  switch (k) {
    case CosineKernel::Avx512:
      return f.avx512f;
    case CosineKernel::Avx2:
      // The AVX2 kernel also uses fused multiply-add, which is a separate processor feature.
      return f.avx2 && f.fma;
    case CosineKernel::Sse3:
      return f.sse3;
    case CosineKernel::Portable:
      return true;
  }
  return false;
}

// Portable passes on every processor, so the list is never empty and its users need no skip.
std::vector<KernelCase> available_kernels() {
  std::vector<KernelCase> all = {
      {CosineKernel::Avx512, kernels::cosine_similarity_avx512},
      {CosineKernel::Avx2, kernels::cosine_similarity_avx2},
      {CosineKernel::Sse3, kernels::cosine_similarity_sse3},
      {CosineKernel::Portable, kernels::cosine_similarity_portable},
  };
  std::vector<KernelCase> out;
  for (const auto& k : all) {
    if (cpu_has(k.kind)) out.push_back(k);
  }
  return out;
}

// ---- Scalar emulations of each kernel's specified order ----------------------------

float finish(float dot, float na, float nb) {
  // A zero norm wins over everything else, even a NaN dot product. A NaN norm compares unequal to
  // zero, so it goes on to the division and the result is NaN.
  if (na == 0.0f || nb == 0.0f) return 0.0f;
  const float ra = std::sqrt(na);
  const float rb = std::sqrt(nb);
  // Two roots multiplied, not the root of a product: the last bit can differ, and so can the
  // range. With both norms at 1e20 the product 1e40 would overflow a float, while the roots give
  // 1e10 * 1e10 = 1e20.
  const float den = ra * rb;
  return dot / den;
}

// lanes-wide accumulators, two blocks per iteration then one more block, a tree
// reduction halving the lanes down to four, (l0+l1)+(l2+l3), then leftovers.
float emulate_lanes(const float* a, const float* b, size_t n, size_t lanes, bool fused) {
  // Index 0 of acc gathers the dot product, 1 the squares of a and 2 the squares of b; sums keeps
  // the same order.
  std::vector<float> acc[3] = {std::vector<float>(lanes, 0.0f), std::vector<float>(lanes, 0.0f),
                               std::vector<float>(lanes, 0.0f)};
  auto block = [&](size_t i) {
    for (size_t l = 0; l < lanes; ++l) {
      const float x = a[i + l], y = b[i + l];
      if (fused) {
        // A fused step rounds once, after the addition. The other branch rounds the product and
        // then the sum, so the two can differ in the last bit and each kernel needs its own
        // branch.
        acc[0][l] = std::fma(x, y, acc[0][l]);
        acc[1][l] = std::fma(x, x, acc[1][l]);
        acc[2][l] = std::fma(y, y, acc[2][l]);
      } else {
        const float p0 = x * y, p1 = x * x, p2 = y * y;
        acc[0][l] = acc[0][l] + p0;
        acc[1][l] = acc[1][l] + p1;
        acc[2][l] = acc[2][l] + p2;
      }
    }
  };
  size_t i = 0;
  // With 16 lanes and n = 53, this loop takes elements 0 to 31, the single block below takes 32 to
  // 47, and the last five are left over.
  for (; i + 2 * lanes <= n; i += 2 * lanes) {
    block(i);
    block(i + lanes);
  }
  if (i + lanes <= n) {
    block(i);
    i += lanes;
  }
  float sums[3];
  for (int q = 0; q < 3; ++q) {
    std::vector<float> v = acc[q];
    // Each pass adds the upper half of the lanes onto the lower half. Sixteen lanes fold to 8 and
    // then to 4; four lanes skip the loop. Float addition isn't associative, so another tree would
    // give other bits.
    for (size_t width = lanes; width > 4; width /= 2) {
      for (size_t l = 0; l < width / 2; ++l) v[l] = v[l] + v[l + width / 2];
    }
    sums[q] = (v[0] + v[1]) + (v[2] + v[3]);
  }
  // Leftovers join the sums after the reduction, and with separate rounding of product and sum
  // even for the fused kernels.
  for (; i < n; ++i) {
    const float p0 = a[i] * b[i], p1 = a[i] * a[i], p2 = b[i] * b[i];
    sums[0] = sums[0] + p0;
    sums[1] = sums[1] + p1;
    sums[2] = sums[2] + p2;
  }
  return finish(sums[0], sums[1], sums[2]);
}

// Follows an order with two running sums per quantity instead of lanes, so it can't be expressed
// through emulate_lanes.
float emulate_portable(const float* a, const float* b, size_t n) {
  float even[3] = {0.0f, 0.0f, 0.0f}, odd[3] = {0.0f, 0.0f, 0.0f};
  auto terms = [&](size_t i, float* t) {
    t[0] = a[i] * b[i];
    t[1] = a[i] * a[i];
    t[2] = b[i] * b[i];
  };
  size_t k = 0;
  for (; k + 4 <= n; k += 4) {
    float t0[3], t1[3], t2[3], t3[3];
    terms(k, t0);
    terms(k + 1, t1);
    terms(k + 2, t2);
    terms(k + 3, t3);
    for (int q = 0; q < 3; ++q) {
      // Terms 0 and 2 of a group are added to each other before they meet the running sum, and
      // likewise 1 and 3. Adding them to the sum one at a time would round differently.
      const float e = t0[q] + t2[q];
      const float o = t1[q] + t3[q];
      even[q] = even[q] + e;
      odd[q] = odd[q] + o;
    }
  }
  // Leftovers all go to the even sums, whatever their index: with n = 7, terms 4, 5 and 6 are
  // added there one by one.
  for (; k < n; ++k) {
    float t[3];
    terms(k, t);
    for (int q = 0; q < 3; ++q) even[q] = even[q] + t[q];
  }
  return finish(odd[0] + even[0], odd[1] + even[1], odd[2] + even[2]);
}

// The lane counts are the number of floats in a 512, 256 and 128-bit register. SSE3 has no fused
// multiply-add, hence the false.
float emulate(CosineKernel k, const float* a, const float* b, size_t n) {
  switch (k) {
    case CosineKernel::Avx512:
      return emulate_lanes(a, b, n, 16, true);
    case CosineKernel::Avx2:
      return emulate_lanes(a, b, n, 8, true);
    case CosineKernel::Sse3:
      return emulate_lanes(a, b, n, 4, false);
    case CosineKernel::Portable:
      return emulate_portable(a, b, n);
  }
  return 0.0f;
}

// Comparing patterns tells 0.0 from -0.0 and lets two identical NaNs match; comparing floats with
// == does neither.
uint32_t bits(float x) { return std::bit_cast<uint32_t>(x); }

// The generator is taken by reference and moves on with each call, so adding or reordering calls
// changes the data of all later ones in a test.
std::vector<float> random_floats(std::mt19937& rng, size_t n) {
  std::normal_distribution<float> dist(0.0f, 1.0f);
  std::vector<float> v(n);
  for (auto& x : v) x = dist(rng);
  return v;
}

// ---- Cosine --------------------------------------------------------------------------

TEST(CosineKernels, EachKernelFollowsItsOwnOrderToTheBit) {
  // The lengths lie on and next to the block edges of 4, 16 and 32 elements, so full blocks, the
  // single extra block and the leftovers all get their turn, also with nothing to do.
  const size_t lengths[] = {0, 1, 3, 4, 5, 15, 16, 17, 31, 32, 33, 63, 64, 65, 768, 1536};
  std::mt19937 rng(7);
  for (const auto& k : available_kernels()) {
    for (size_t n : lengths) {
      for (int round = 0; round < 3; ++round) {
        // Different lengths on the two sides: only the common prefix counts.
        auto a = random_floats(rng, n + round);
        auto b = random_floats(rng, n);
        const float got = k.fn(a.data(), b.data(), n);
        const float want = emulate(k.kind, a.data(), b.data(), n);
        EXPECT_EQ(bits(got), bits(want))
            << cosine_kernel_name(k.kind) << " n=" << n << " got " << got << " want " << want;
      }
    }
  }
}

TEST(CosineKernels, AllKernelsAgreeWithinRounding) {
  std::mt19937 rng(11);
  for (size_t n : {5, 33, 768}) {
    auto a = random_floats(rng, n), b = random_floats(rng, n);
    const float ref = kernels::cosine_similarity_portable(a.data(), b.data(), n);
    for (const auto& k : available_kernels()) {
      // The kernels add in different orders, so only closeness can be asked of them here, not
      // equal bits.
      EXPECT_NEAR(k.fn(a.data(), b.data(), n), ref, 1e-5f) << cosine_kernel_name(k.kind);
    }
  }
}

// The wide batch kernels this processor can run, each with and without prefetching.
struct BatchCase {
  CosineKernel kind;
  // The batch functions take the query's norm ready-made, so it needs computing once per query.
  // The tests take it from the same level, as a sum built in another order could differ in the
  // last bit.
  float (*norm)(const float*, size_t);
  void (*batch)(const float*, float, const float* const*, size_t, size_t, float*);
  void (*prefetching)(const float*, float, const float* const*, size_t, size_t, float*,
                      const float* const*, size_t);
};

// Can come back empty, as there is no portable entry, so callers must skip in that case.
std::vector<BatchCase> wide_batch_kernels() {
  std::vector<BatchCase> cases;
  if (cpu_has(CosineKernel::Avx512))
    cases.push_back({CosineKernel::Avx512, kernels::cosine_norm_avx512,
                     kernels::cosine_batch_avx512, kernels::cosine_batch_prefetch_avx512});
  if (cpu_has(CosineKernel::Avx2))
    cases.push_back({CosineKernel::Avx2, kernels::cosine_norm_avx2, kernels::cosine_batch_avx2,
                     kernels::cosine_batch_prefetch_avx2});
  return cases;
}

// The batched kernels against the scalar emulation of the single kernel's order: every
// batch size, lengths hitting each loop and leftover path, vectors with special values.
TEST(CosineBatch, EachBatchKernelKeepsTheSingleOrderToTheBit) {
  const std::vector<BatchCase> cases = wide_batch_kernels();
  if (cases.empty()) GTEST_SKIP() << "no wide kernel on this processor";
  const size_t lengths[] = {0,  1,  3,  7,  8,  9,   15,  16,  17,  31,
                            32, 33, 47, 48, 49, 511, 512, 513, 768, 769};
  std::mt19937 rng(21);
  for (const BatchCase& c : cases) {
    for (size_t n : lengths) {
      const auto a = random_floats(rng, n);
      std::vector<std::vector<float>> bs;
      for (size_t j = 0; j < 8; ++j) bs.push_back(random_floats(rng, n));
      // An empty vector has no element n / 2 to overwrite. The special vectors sit at places 1 to
      // 3, among ordinary ones, so a zero or NaN that leaked into a neighbour's result would show.
      if (n > 0) {
        bs[1].assign(n, 0.0f);                                   // zero norm
        bs[2][n / 2] = std::numeric_limits<float>::quiet_NaN();  // NaN propagates
        bs[3] = a;                                               // itself
      }
      // Pointers are collected after the special values are in place, since assigning to a vector
      // may move its storage.
      std::vector<const float*> ptrs;
      for (const auto& b : bs) ptrs.push_back(b.data());
      for (size_t m = 1; m <= 8; ++m) {
        float out[8];
        c.batch(a.data(), c.norm(a.data(), n), ptrs.data(), m, n, out);
        for (size_t j = 0; j < m; ++j) {
          const float want = emulate(c.kind, a.data(), bs[j].data(), n);
          // NaN results are compared by pattern too, so sign and payload must match the emulation.
          EXPECT_EQ(bits(out[j]), bits(want))
              << cosine_kernel_name(c.kind) << " n=" << n << " m=" << m << " j=" << j;
        }
      }
    }
  }
}

// The scorer gives what the element type's similarity gives, bit for bit, for every
// element type, batch size (also past kScoreBatch) and shorter or longer stored vectors.
template <class T>
T random_element(std::mt19937_64& rng) {
  // The distribution is made anew on each call, so a value it might hold back for next time is
  // dropped and each element draws from the generator.
  if constexpr (std::is_same_v<T, float>) {
    return std::normal_distribution<float>(0.0f, 1.0f)(rng);
  } else if constexpr (std::is_same_v<T, f16>) {
    return f32_to_f16(std::normal_distribution<float>(0.0f, 1.0f)(rng));
  } else {
    // All 64 bits are random, since for this type the similarity counts equal bits and doesn't
    // treat the words as numbers.
    return rng();
  }
}

// One scorer is built per query and reused for all batches against it, so state left from an
// earlier batch would show as a wrong score. A query of 33 elements meets stored vectors of 33, 36
// and 16.
template <class T>
void check_scorer_matches_similarity() {
  std::mt19937_64 rng(31);
  for (size_t qlen : {0, 1, 5, 16, 17, 33, 768}) {
    std::vector<T> q(qlen);
    for (auto& x : q) x = random_element<T>(rng);
    QueryScorer<T> scorer(q);
    for (size_t len : {qlen, qlen + 3, qlen / 2}) {
      for (size_t m : {1, 3, 8, 11}) {
        std::vector<std::vector<T>> vs(m, std::vector<T>(len));
        for (auto& v : vs)
          for (auto& x : v) x = random_element<T>(rng);
        // For float and f16 an all-zero vector takes the zero-norm path, where the cosine is 0 and
        // not a division by zero.
        if (len > 0) vs[0].assign(len, T{});
        std::vector<const T*> ptrs;
        for (const auto& v : vs) ptrs.push_back(v.data());
        std::vector<float> out(m);
        // A call carries a single length, so all vectors of one batch must share it.
        scorer.score(ptrs.data(), m, len, out.data());
        for (size_t j = 0; j < m; ++j) {
          const float want = VectorType<T>::similarity(q, vs[j]);
          EXPECT_EQ(bits(out[j]), bits(want))
              << VectorType<T>::kName << " qlen=" << qlen << " len=" << len << " m=" << m;
        }
      }
    }
  }
}

TEST(QueryScorer, MatchesTheSimilarityForEveryElementType) {
  check_scorer_matches_similarity<float>();
  check_scorer_matches_similarity<f16>();
  check_scorer_matches_similarity<uint64_t>();
}

// Fetching the next vectors meanwhile changes no bit: every batch size against every
// number of vectors to fetch (more or fewer than the batch), for each wide kernel.
TEST(CosineBatch, PrefetchingKeepsEveryBit) {
  const std::vector<BatchCase> cases = wide_batch_kernels();
  if (cases.empty()) GTEST_SKIP() << "no wide kernel on this processor";
  std::mt19937 rng(41);
  for (const BatchCase& c : cases) {
    for (size_t n : {7, 33, 511, 512, 768}) {
      const auto a = random_floats(rng, n);
      std::vector<std::vector<float>> bs;
      // The first eight vectors are scored and the last eight are only fetched, so the two groups
      // never overlap.
      for (size_t j = 0; j < 16; ++j) bs.push_back(random_floats(rng, n));
      std::vector<const float*> ptrs;
      for (const auto& b : bs) ptrs.push_back(b.data());
      for (size_t m = 1; m <= 8; ++m) {
        for (size_t pf_m = 0; pf_m <= 8; ++pf_m) {
          float out[8];
          // pf_m = 0 is the case with nothing to fetch; above that the count runs past m as well
          // as below it, since the two are independent.
          c.prefetching(a.data(), c.norm(a.data(), n), ptrs.data(), m, n, out, ptrs.data() + 8,
                        pf_m);
          for (size_t j = 0; j < m; ++j) {
            // The reference is the emulation and not the plain batch kernel, so this test stands
            // without the one above.
            EXPECT_EQ(bits(out[j]), bits(emulate(c.kind, a.data(), bs[j].data(), n)))
                << cosine_kernel_name(c.kind) << " n=" << n << " m=" << m << " pf=" << pf_m;
          }
        }
      }
    }
  }
}

// A scan through BatchScan: every vector's tag comes back once, in order, with the
// element type's similarity to the bit, also when lengths change mid-batch (a batch
// then closes early) and across the hint to the next batch.
template <class T>
void check_batch_scan() {
  std::mt19937_64 rng(51);
  const size_t qlen = 40;
  std::vector<T> q(qlen);
  for (auto& x : q) x = random_element<T>(rng);
  // Lengths in runs: 20 full ones, 3 short, 11 full, 1 long, 9 full.
  std::vector<size_t> lens;
  // The runs add up to 44 vectors of lengths 40, 20, 40, 45 and 40, so each change of length falls
  // between two neighbours in the scan.
  for (auto [len, count] :
       {std::pair<size_t, size_t>{qlen, 20}, {qlen / 2, 3}, {qlen, 11}, {qlen + 5, 1}, {qlen, 9}}) {
    lens.insert(lens.end(), count, len);
  }
  std::vector<std::vector<T>> vs;
  for (size_t len : lens) {
    vs.emplace_back(len);
    for (auto& x : vs.back()) x = random_element<T>(rng);
  }
  QueryScorer<T> scorer(q);
  BatchScan<T, size_t> scan(scorer);
  std::vector<std::pair<size_t, float>> got;
  // Tags and scores arrive as parallel arrays of m entries. The tag is the vector's index, which
  // makes a lost, repeated or swapped result visible.
  const auto done = [&](const size_t* tags, const float* scores, size_t m) {
    // A fatal assertion returns from the enclosing function, here just the lambda, and compiles
    // only because the lambda returns void.
    ASSERT_LE(m, kScoreBatch);
    for (size_t j = 0; j < m; ++j) got.emplace_back(tags[j], scores[j]);
  };
  for (size_t i = 0; i < vs.size(); ++i) scan.add(vs[i].data(), vs[i].size(), i, done);
  // Needed after the last add: it delivers the vectors still waiting in a batch that never filled
  // up.
  scan.finish(done);
  // Fatal, because the loop below indexes got by the number of vectors.
  ASSERT_EQ(got.size(), vs.size()) << VectorType<T>::kName;
  for (size_t i = 0; i < vs.size(); ++i) {
    EXPECT_EQ(got[i].first, i);
    EXPECT_EQ(bits(got[i].second), bits(VectorType<T>::similarity(q, vs[i])))
        << VectorType<T>::kName << " i=" << i;
  }
  // Finishing twice, or with nothing added, delivers nothing more.
  scan.finish(done);
  EXPECT_EQ(got.size(), vs.size());
  // Vectors to fetch while the last batch is scored (of its length, fewer than a batch
  // and a full one) change no score.
  for (size_t then_m : {size_t{3}, kScoreBatch}) {
    // The scores already checked against the similarity become the reference, and got is emptied
    // so that the next pass can be compared entry by entry. The same scan object is used again
    // after finish.
    const std::vector<std::pair<size_t, float>> first(got);
    got.clear();
    const T* then[kScoreBatch];
    // The vectors at indexes 0 to 19 have length 40, like the final run, so the hint has the last
    // batch's length as long as kScoreBatch is no more than 20.
    for (size_t j = 0; j < then_m; ++j) then[j] = vs[j].data();
    for (size_t i = 0; i < vs.size(); ++i) scan.add(vs[i].data(), vs[i].size(), i, done);
    scan.finish(done, then, then_m);
    ASSERT_EQ(got.size(), first.size()) << VectorType<T>::kName;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].first, first[i].first);
      EXPECT_EQ(bits(got[i].second), bits(first[i].second)) << VectorType<T>::kName << " i=" << i;
    }
  }
}

TEST(BatchScan, DeliversEveryScoreInOrderForEveryElementType) {
  check_batch_scan<float>();
  check_batch_scan<f16>();
  check_batch_scan<uint64_t>();
}

// With exact set, the result must match want bit for bit. The other rows pass through roots that
// need rounding, so they get a tolerance.
struct ValueCase {
  std::vector<float> a, b;
  float want;
  bool exact;
};

TEST(CosineKernels, ValueTable) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // For {3, 4, 5} against {3, 4} just two elements count: the dot product and both squared norms
  // are 25, and 25 / (5 * 5) is 1. For {0, 0} against {NaN, 1} the dot product is NaN, yet the
  // zero norm on the left decides and the result is 0.
  const std::vector<ValueCase> cases = {
      {{1, 0}, {0, 1}, 0.0f, true},
      {{1, 0}, {-1, 0}, -1.0f, true},
      {{0.3f, -1.7f, 2.5f}, {0.3f, -1.7f, 2.5f}, 1.0f, false},
      {{0, 0, 0}, {1, 2, 3}, 0.0f, true},
      {{0, 0}, {nan, 1}, 0.0f, true},
      {{1, 2}, {0, 0}, 0.0f, true},
      {{3, 4, 5}, {3, 4}, 1.0f, false},
      {{}, {}, 0.0f, true},
      {{}, {1, 2}, 0.0f, true},
  };
  for (const auto& k : available_kernels()) {
    for (const auto& c : cases) {
      // A kernel takes one length for both sides, so cutting to the common prefix is the caller's
      // task.
      const size_t n = std::min(c.a.size(), c.b.size());
      const float got = k.fn(c.a.data(), c.b.data(), n);
      if (c.exact) {
        EXPECT_EQ(bits(got), bits(c.want)) << cosine_kernel_name(k.kind);
      } else {
        EXPECT_NEAR(got, c.want, 1e-6f) << cosine_kernel_name(k.kind);
      }
    }
  }
  // This function receives both vectors with their sizes and has to do the cutting itself.
  EXPECT_EQ(cosine_similarity_f32(std::vector<float>{3, 4, 5}, std::vector<float>{3, 4}),
            cosine_similarity_f32(std::vector<float>{3, 4}, std::vector<float>{3, 4}));
  // A NaN norm is not zero: it propagates.
  EXPECT_TRUE(
      std::isnan(cosine_similarity_f32(std::vector<float>{1, 1}, std::vector<float>{nan, 1})));
}

TEST(CosineDispatch, PicksTheFirstAvailableKernel) {
  const CpuFeatures& f = cpu_features();
  CosineKernel want = CosineKernel::Portable;
  // The switch guards the AVX-512 branch alone, so turning it on moves the choice one step down,
  // to AVX2 where that and FMA exist. Asking for it here keeps the test valid when the whole run
  // has the switch set.
  if (!force_no_avx512() && f.avx512f) {
    want = CosineKernel::Avx512;
  } else if (f.avx2 && f.fma) {
    want = CosineKernel::Avx2;
  } else if (f.sse3) {
    want = CosineKernel::Sse3;
  }
  EXPECT_EQ(selected_cosine_kernel(), want);
  std::mt19937 rng(3);
  auto a = random_floats(rng, 100), b = random_floats(rng, 100);
  // The name of the selected kernel isn't enough: the dispatched function must also produce that
  // kernel's bits. At length 100 both 16-lane and 8-lane kernels have blocks and leftovers.
  EXPECT_EQ(bits(cosine_similarity_f32(a, b)), bits(emulate(want, a.data(), b.data(), 100)));
}

// ---- f16 ----------------------------------------------------------------------------

TEST(F16, SoftwareAndF16cAgreeOnEveryPattern) {
  // Sixteen bits allow trying every value there is, so no pattern is left to sampling.
  std::vector<f16> all(65536);
  for (uint32_t i = 0; i < 65536; ++i) all[i] = f16(static_cast<uint16_t>(i));
  std::vector<float> soft(65536), hw(65536);
  kernels::widen_f16_software(all.data(), soft.data(), all.size());
  for (uint32_t i = 0; i < 65536; ++i) {
    // Round trip: every non-NaN pattern narrows back to itself.
    const float x = soft[i];
    // NaNs are left out because widening sets the quiet bit, so a signalling pattern can't come
    // back: 0x7d00 widens to 0x7fe00000, which is already quiet.
    if (!std::isnan(x)) {
      ASSERT_EQ(f32_to_f16(x).bits, i) << i;
    }
  }
  // The skip comes after the software widening and the round trip, which need no special
  // instructions and so run on every processor.
  if (!cpu_features().f16c) GTEST_SKIP() << "no F16C";
  kernels::widen_f16_f16c(all.data(), hw.data(), all.size());
  for (uint32_t i = 0; i < 65536; ++i) ASSERT_EQ(bits(soft[i]), bits(hw[i])) << i;
}

TEST(F16, WideningTable) {
  struct Case {
    uint16_t h;
    uint32_t f;
  };
  // The expected bits can be worked out by hand. 0x0001 is 2^-24, so the f32 exponent field is 127
  // - 24 = 103, and 103 shifted left by 23 is 0x33800000. A NaN payload moves up 13 bits and gains
  // the quiet bit: 0xfc01 has payload 1, giving 0x2000 + 0x400000 under the sign and exponent,
  // 0xffc02000.
  const Case cases[] = {
      {0x0000, 0x00000000}, {0x8000, 0x80000000},  // signed zeros
      {0x3c00, 0x3f800000}, {0xc000, 0xc0000000},  // 1, -2
      {0x0001, 0x33800000},                        // smallest subnormal, 2^-24
      {0x03ff, 0x387fc000},                        // largest subnormal
      {0x7bff, 0x477fe000},                        // 65504
      {0x7c00, 0x7f800000}, {0xfc00, 0xff800000},  // infinities
      {0x7e00, 0x7fc00000},                        // quiet NaN
      {0x7d00, 0x7fe00000},                        // signalling NaN: payload kept, quieted
      {0xfc01, 0xffc02000},
  };
  for (const auto& c : cases) EXPECT_EQ(bits(f16_to_f32(f16(c.h))), c.f) << std::hex << c.h;
}

TEST(F16, NarrowingRoundsToNearestEven) {
  EXPECT_EQ(f32_to_f16(1.0f + std::ldexp(1.0f, -11)).bits, 0x3c00);  // tie to even
  // Near 1 the f16 step is 2^-10, so this value lies halfway between 0x3c01 and 0x3c02 and goes up
  // to the even one, while the tie above goes down. Rounding halves always one way would fail one
  // of the two.
  EXPECT_EQ(f32_to_f16(1.0f + 3 * std::ldexp(1.0f, -11)).bits, 0x3c02);
  // 65520 is the midpoint between 65504, the largest finite value, and 65536, which f16 can't
  // hold, so the tie ends at infinity.
  EXPECT_EQ(f32_to_f16(65520.0f).bits, 0x7c00);  // rounds past the largest finite
  // Exactly half the smallest subnormal is a tie between 0 and 1 and goes to the even 0; the next
  // line is above half and goes up.
  EXPECT_EQ(f32_to_f16(std::ldexp(1.0f, -25)).bits, 0x0000);
  EXPECT_EQ(f32_to_f16(std::ldexp(1.5f, -25)).bits, 0x0001);
  EXPECT_EQ(f32_to_f16(-1e30f).bits, 0xfc00);
}

TEST(F16, SimilarityWidensThenUsesTheF32Cosine) {
  std::mt19937 rng(5);
  for (size_t n : {0, 7, 33, 768}) {
    // The second side is three elements longer, so the common-prefix rule is checked for f16 as
    // well.
    auto fa = random_floats(rng, n), fb = random_floats(rng, n + 3);
    std::vector<f16> a, b;
    for (float x : fa) a.push_back(f32_to_f16(x));
    for (float x : fb) b.push_back(f32_to_f16(x));
    std::vector<float> wa, wb;
    for (auto h : a) wa.push_back(f16_to_f32(h));
    for (auto h : b) wb.push_back(f16_to_f32(h));
    EXPECT_EQ(bits(VectorType<f16>::similarity(a, b)), bits(cosine_similarity_f32(wa, wb)));
  }
  const std::vector<f16> inf = {f16(0x7c00), f16(0x3c00)}, nan = {f16(0x7e00), f16(0)};
  const std::vector<f16> one = {f16(0x3c00), f16(0x3c00)}, zero = {f16(0), f16(0x8000)};
  // Both the dot product and one norm are infinite, and infinity divided by infinity is NaN.
  EXPECT_TRUE(std::isnan(cosine_similarity_f16(inf, one)));
  EXPECT_TRUE(std::isnan(cosine_similarity_f16(one, nan)));
  // Zero times infinity makes the dot product NaN, but the zero norm is tested first. The -0 in
  // the vector squares to +0 and changes nothing.
  EXPECT_EQ(cosine_similarity_f16(zero, inf), 0.0f);
}

// ---- 8-bit unit rows ------------------------------------------------------------------

float row_factor(const std::vector<uint8_t>& row) {
  // The factor is the first four bytes of the row. It is copied out because a byte buffer promises
  // no alignment for a float.
  float f;
  std::memcpy(&f, row.data(), sizeof f);
  return f;
}

std::vector<int> row_values(const std::vector<uint8_t>& row) {
  std::vector<int> out;
  // The values follow the header as raw bytes, and the cast brings back their sign: byte 0x81
  // becomes -127.
  for (size_t i = kUnitRowI8Header; i < row.size(); ++i) out.push_back(static_cast<int8_t>(row[i]));
  return out;
}

TEST(UnitRowI8, ScalesEachRowToItsLargestComponent) {
  struct Case {
    const char* name;
    std::vector<float> in;
    std::vector<int> want;  // the 8-bit values; the factor is 1 / their norm, or 0
  };
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float tiny = std::numeric_limits<float>::denorm_min();
  // The largest magnitude maps to 127 and the rest follow in proportion: in {3, 4} the scale is
  // 127 / 4 = 31.75, so 3 becomes 95.25 and rounds to 95. With 2 as the largest, 1 becomes 63.5,
  // which rounds to 64, and -1 to -64. An infinity or NaN anywhere turns the whole row to zeros.
  const std::vector<Case> cases = {
      {"largest to 127", {3.0f, 4.0f}, {95, 127}},
      {"negative largest", {0.0f, -2.0f, 0.0f}, {0, -127, 0}},
      {"halves away from zero", {1.0f, -1.0f, 2.0f, -2.0f}, {64, -64, 127, -127}},
      {"smallest subnormals", {tiny, -2 * tiny}, {64, -127}},
      {"largest floats", {std::numeric_limits<float>::max(), -3e38f}, {127, -112}},
      {"one component", {-0.5f}, {-127}},
      {"empty", {}, {}},
      {"zero vector", {0.0f, -0.0f}, {0, 0}},
      {"infinity", {inf, 1.0f}, {0, 0}},
      {"NaN", {1.0f, nan, 2.0f}, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    // The filler byte makes any place the function fails to write stand out, above all in rows
    // that should be all zeros.
    std::vector<uint8_t> row(unit_row_i8_bytes(c.in.size()), 0xAB);
    unit_row_i8(c.in, row.data());
    EXPECT_EQ(row_values(row), c.want) << c.name;
    double sq = 0;
    for (int v : c.want) sq += v * v;
    // Taken from the rounded integers and not from the input: {95, 127} gives 9025 + 16129 = 25154
    // and a factor of 1 / sqrt(25154). Rows of zeros get factor 0, which avoids dividing by zero.
    const float want_factor = sq > 0 ? static_cast<float>(1.0 / std::sqrt(sq)) : 0.0f;
    EXPECT_EQ(row_factor(row), want_factor) << c.name;
  }
}

// The cosine of two rows is the vectors' cosine up to the rounding to 8 bits, and a row's
// cosine with itself is 1 (the factor is taken from the rounded values).
TEST(UnitRowI8, CosineFollowsTheVectors) {
  std::mt19937 rng(11);
  std::normal_distribution<float> gauss(0.0f, 1.0f);
  for (const size_t n : {2, 3, 17, 64, 128, 384, 768, 1536}) {
    for (int round = 0; round < 20; ++round) {
      std::vector<float> a(n), b(n);
      for (size_t i = 0; i < n; ++i) {
        a[i] = gauss(rng);
        // Half the pairs close together, where the order of neighbours is decided.
        b[i] = round % 2 == 0 ? gauss(rng) : a[i] + 0.1f * gauss(rng);
      }
      std::vector<uint8_t> ra(unit_row_i8_bytes(n)), rb(unit_row_i8_bytes(n));
      unit_row_i8(a, ra.data());
      unit_row_i8(b, rb.data());
      const DotI8 dot = dot_i8_kernel();
      const double got = unit_row_i8_cosine(ra.data(), rb.data(), n, dot);
      // The first bound allows for the error of rounding components to 8 bits. The row against
      // itself has no such error, as its factor matches the stored values, so its bound is far
      // tighter.
      EXPECT_NEAR(got, cosine_similarity_f32(a, b), 0.01) << n;
      EXPECT_NEAR(unit_row_i8_cosine(ra.data(), ra.data(), n, dot), 1.0, 1e-6) << n;
    }
  }
}

// Each processor level of the 8-bit dot product gives the exact sum, over lengths that end
// inside and on the edges of its blocks of 32 and 64, rows at odd addresses (rows follow
// one another at n + 4 bytes), and the values at the ends of the range, where 16-bit
// pair sums come closest to saturating.
TEST(DotI8, EveryLevelGivesTheExactSum) {
  const std::vector<DotI8> levels = dot_i8_levels();
  // The list runs from the preferred level down to the portable one, and dispatch must hand out
  // its first entry.
  EXPECT_EQ(levels.front(), dot_i8_kernel());
  EXPECT_EQ(levels.back(), kernels::dot_i8_portable);
  std::mt19937 rng(5);
  // -128 is left out: rows are scaled so that no value goes beyond 127 in magnitude.
  std::uniform_int_distribution<int> any(-127, 127);
  struct Fill {
    // The fills receive the index, the generator and the distribution as arguments, so the lambdas
    // capture nothing and convert to plain function pointers.
    const char* name;
    int (*a)(size_t, std::mt19937&, std::uniform_int_distribution<int>&);
    int (*b)(size_t, std::mt19937&, std::uniform_int_distribution<int>&);
  };
  using D = std::uniform_int_distribution<int>;
  // The extreme product is 127 * 127 = 16129, and two of them make 32258, just under the 16-bit
  // limit of 32767. Equal signs push the sum to one end, opposite signs to the other, and the
  // mixed fills catch a sign applied to the wrong element.
  const std::vector<Fill> fills = {
      {"random", [](size_t, std::mt19937& r, D& d) { return d(r); },
       [](size_t, std::mt19937& r, D& d) { return d(r); }},
      {"127 x 127", [](size_t, std::mt19937&, D&) { return 127; },
       [](size_t, std::mt19937&, D&) { return 127; }},
      {"-127 x -127", [](size_t, std::mt19937&, D&) { return -127; },
       [](size_t, std::mt19937&, D&) { return -127; }},
      {"-127 x 127", [](size_t, std::mt19937&, D&) { return -127; },
       [](size_t, std::mt19937&, D&) { return 127; }},
      {"alternating signs", [](size_t i, std::mt19937&, D&) { return i % 2 == 0 ? 127 : -127; },
       [](size_t i, std::mt19937&, D&) { return i % 3 == 0 ? -127 : 127; }},
      {"zeros against the largest", [](size_t i, std::mt19937&, D&) { return i % 2 == 0 ? 0 : 1; },
       [](size_t, std::mt19937&, D&) { return -127; }},
  };
  for (const Fill& f : fills) {
    for (const size_t n : {0,  1,   3,   15,  16,  17,  31,  32,  33,  63,   64,   65,   95,  96,
                           97, 127, 128, 129, 383, 384, 767, 768, 769, 1535, 1536, 3071, 3072}) {
      for (const size_t offset : {0, 1, 4}) {
        // The buffers end exactly at the last value, so a kernel that reads beyond n leaves the
        // allocation, where a sanitizer build can notice it.
        std::vector<int8_t> a(n + offset), b(n + offset);
        // The reference is summed in 64 bits to keep it clear of overflow. The largest total, 3072
        // * 16129 = 49548288, also fits the 32-bit result of the kernels.
        int64_t want = 0;
        for (size_t i = 0; i < n; ++i) {
          a[offset + i] = static_cast<int8_t>(f.a(i, rng, any));
          b[offset + i] = static_cast<int8_t>(f.b(i, rng, any));
          want += int64_t{a[offset + i]} * b[offset + i];
        }
        for (size_t l = 0; l < levels.size(); ++l) {
          EXPECT_EQ(levels[l](a.data() + offset, b.data() + offset, n), want)
              << f.name << ", level " << l << " of " << levels.size() << ", length " << n
              << ", offset " << offset;
        }
      }
    }
  }
}

TEST(EqualBits, ValueTable) {
  using V = std::vector<uint64_t>;
  EXPECT_EQ(equal_bits_similarity_u64(V{0xdeadbeefull}, V{0xdeadbeefull}), 64.0f);
  EXPECT_EQ(equal_bits_similarity_u64(V{0xdeadbeefull}, V{~0xdeadbeefull}), 0.0f);
  // The result is a count and not a fraction: two words hold 128 bits, and the single differing
  // one leaves 127.
  EXPECT_EQ(equal_bits_similarity_u64(V{0, 0}, V{1, 0}), 127.0f);
  EXPECT_EQ(equal_bits_similarity_u64(V{}, V{}), 0.0f);
  EXPECT_EQ(equal_bits_similarity_u64(V{0, 0, 5}, V{0, 0}), 128.0f);  // common prefix only
}

TEST(EqualBits, KernelsMatchABitByBitCount) {
  std::mt19937_64 rng(9);
  for (size_t n : {0, 1, 3, 8, 17, 128, 1536}) {
    std::vector<uint64_t> a(n), b(n);
    uint32_t want = 0;
    for (size_t i = 0; i < n; ++i) {
      a[i] = rng();
      // Every third word is copied, so fully equal words occur beside random ones, where about
      // half the bits match.
      b[i] = (i % 3 == 0) ? a[i] : rng();
      for (int j = 0; j < 64; ++j) want += ((a[i] >> j) & 1) == ((b[i] >> j) & 1);
    }
    EXPECT_EQ(kernels::equal_bits_portable(a.data(), b.data(), n), want);
    if (cpu_features().popcnt) {
      EXPECT_EQ(kernels::equal_bits_popcnt(a.data(), b.data(), n), want);
    }
    // Counting bits per 64-bit lane is an extension of its own, so the base AVX-512 flag isn't
    // enough.
    if (cpu_features().avx512f && cpu_features().avx512vpopcntdq) {
      EXPECT_EQ(kernels::equal_bits_avx512(a.data(), b.data(), n), want);
    }
    // The largest count, 1536 * 64 = 98304, is far below 2^24, so the conversion to float is exact
    // and equality can be asked for.
    EXPECT_EQ(VectorType<uint64_t>::similarity(a, b), static_cast<float>(want));
  }
}

TEST(VectorTypeTrait, WideningToF32) {
  EXPECT_EQ(VectorType<uint64_t>::to_f32(16777217ull), 16777216.0f);  // nearest f32
  EXPECT_EQ(VectorType<uint64_t>::to_f32(~0ull), 18446744073709551616.0f);
  EXPECT_EQ(VectorType<float>::to_f32(-2.5f), -2.5f);
  EXPECT_EQ(VectorType<f16>::to_f32(f16(0x3555)), f16_to_f32(f16(0x3555)));
  std::vector<uint64_t> words = {1, 2, 3};
  float out[3];
  widen_to_f32<uint64_t>(words, out);
  EXPECT_EQ(out[2], 3.0f);
  static_assert(VectorElement<float> && VectorElement<f16> && VectorElement<uint64_t>);
}

// ---- ORVANE_NO_AVX512, read once per process ---------------------------------------------

// Runs this test binary's probe below in a fresh process with ORVANE_NO_AVX512 set to
// `value` (or unset), flipping it after the first use; returns the probe's report.
std::string run_probe(const char* value) {
  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e) {
    // The lengths 17 and 6 cover the whole prefixes, the first with its equals sign. The old
    // switch is dropped so that the child sees only the value under test, and the GTEST_ settings
    // so that the parent's filter or sharding can't keep the probe from running.
    if (std::strncmp(*e, "ORVANE_NO_AVX512=", 17) != 0 && std::strncmp(*e, "GTEST_", 6) != 0) {
      env_store.emplace_back(*e);
    }
  }
  env_store.emplace_back("RZ_VECTOR_ENV_PROBE=1");
  if (value) env_store.emplace_back(std::string("ORVANE_NO_AVX512=") + value);
  // The pointers are taken once env_store is complete. Growing it afterwards would move the
  // strings and leave envp dangling.
  std::vector<char*> envp;
  for (auto& s : env_store) envp.push_back(s.data());
  envp.push_back(nullptr);
  // The path is resolved by the spawned process, which still runs this program's image until the
  // exec, so it leads back to the same binary.
  std::string self = "/proc/self/exe", filter = "--gtest_filter=VectorEnvProbe.Report";
  char* argv[] = {self.data(), filter.data(), nullptr};

  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child's standard output becomes the pipe, which is how the report gets back.
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, self.c_str(), &fa, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // The parent must give up its write end before reading, or read would never see the end of the
  // stream and would wait forever.
  close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t got;
  while ((got = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(got));
  close(fds[0]);
  // Checked only after the pipe is closed, so a failed spawn leaks no descriptors; pid must not be
  // waited on in that case.
  if (rc != 0) return "spawn failed";
  int status = 0;
  // Reaps the child after its output is drained. Waiting first could hang both sides if the child
  // filled the pipe.
  waitpid(pid, &status, 0);
  const auto at = out.find("PROBE ");
  if (at == std::string::npos) return "no report";
  // Cuts the report out of the test framework's own output. If no newline follows, the length is
  // larger than what remains and substr takes the rest.
  return out.substr(at, out.find('\n', at) - at);
}

TEST(VectorEnvProbe, Report) {
  // In an ordinary run the test must not go on, since it changes the environment of the whole
  // process.
  if (std::getenv("RZ_VECTOR_ENV_PROBE") == nullptr) GTEST_SKIP() << "run by the test below";
  // These two calls make the process settle on its kernels, so they have to come before setenv.
  const CosineKernel first = selected_cosine_kernel();
  const Bq2Kernel raw_first = selected_raw_kernel();
  // A change after first use must do nothing.
  const char* now = std::getenv("ORVANE_NO_AVX512");
  // Flips the switch: "1" becomes "0", and anything else, including unset, becomes "1". Either way
  // a second reading of the variable could pick another kernel on a processor with AVX-512.
  setenv("ORVANE_NO_AVX512", (now && std::string(now) == "1") ? "0" : "1", 1);
  const bool stable = selected_cosine_kernel() == first && selected_raw_kernel() == raw_first;
  // The dispatched cosine must be the reported kernel's own result, to the bit.
  bool same = true;
  std::mt19937 rng(13);
  for (size_t n : {0, 17, 33, 768}) {
    auto a = random_floats(rng, n), b = random_floats(rng, n);
    // The emulation follows the kernel chosen before the flip, so a dispatcher that changed course
    // would be caught here even if it still reported the old name.
    same = same && bits(cosine_similarity_f32(a, b)) == bits(emulate(first, a.data(), b.data(), n));
  }
  // The last test compares this line as a whole, so the wording, order and spacing must match the
  // string built there.
  std::printf("PROBE force=%d cosine=%s raw=%s stable=%d same=%d\n", force_no_avx512() ? 1 : 0,
              cosine_kernel_name(first), bq2_kernel_name(raw_first), stable ? 1 : 0, same ? 1 : 0);
  std::fflush(stdout);
}

TEST(VectorEnv, OnlyTheExactValueOneSwitchesAvx512Off) {
  const CpuFeatures& f = cpu_features();
  // The name is written out for AVX-512 because this process may itself run with the switch on,
  // and its own selection would then mislead. Without AVX-512 the switch has no effect and the
  // selection can be used.
  const std::string on_cos = f.avx512f ? "avx512" : cosine_kernel_name(selected_cosine_kernel());
  const std::string off_cos = (f.avx2 && f.fma) ? "avx2" : (f.sse3 ? "sse3" : "portable");
  const bool raw512 = f.avx512f && f.avx512vpopcntdq;
  // The raw kernels have no SSE3 level, so the choice falls from AVX2 straight to portable, unlike
  // the cosine one.
  const std::string off_raw = f.avx2 ? "avx2" : "portable";
  const std::string on_raw = raw512 ? "avx512" : off_raw;
  struct Case {
    const char* value;
    bool force;
  };
  // Near misses such as "11", " 1" and "1 " would pass a prefix check or a lenient number parser;
  // the last value is a byte that isn't valid UTF-8.
  const Case cases[] = {{nullptr, false}, {"1", true},   {"0", false},    {" 1", false},
                        {"11", false},    {"1 ", false}, {"true", false}, {"\xff", false}};
  for (const auto& c : cases) {
    const std::string want = std::string("PROBE force=") + (c.force ? "1" : "0") +
                             " cosine=" + (c.force ? off_cos : on_cos) +
                             " raw=" + (c.force ? off_raw : on_raw) + " stable=1 same=1";
    // Each value gets a process of its own, as the variable is read once and can't be tried again
    // in the same one.
    EXPECT_EQ(run_probe(c.value), want) << (c.value ? c.value : "(unset)");
  }
}

}  // namespace vector_test
}  // namespace
}  // namespace ruzorira
