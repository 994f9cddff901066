/*
 * Checks the two-bit vector encoding and its distance functions against slow reference code that
 * works one component at a time. A float vector goes through a store and comes back as two bit
 * planes, the planes are decoded to -2, -1, 1 or 2, and two oracles compute the expected distances
 * from those values or from the differing bits. The distance tests pass the same planes to the
 * portable code, to the SIMD kernels the running CPU supports and to the store's own methods, and
 * expect equal integers. Further tests cover the batch functions, the layout of a node in memory
 * and the calls that must throw.
 */
#include "index/bq.h"

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "vector/vector.h"

namespace ruzorira {
namespace {
namespace bq_test {

// Two planes of equal length for one vector. Component d sits in bit d % 64 of word d / 64 in
// both: pos holds its sign, strong tells whether its magnitude is the larger of the two levels.
struct Sig {
  std::vector<uint64_t> pos, strong;
};

// Goes through a one-vector store, so the bits under test are the ones the store really keeps. The
// planes are copied out because the store dies when this function returns.
Sig encode(const std::vector<float>& v, uint64_t dim) {
  Bq2Store s(dim);
  s.push_from_vector(v);
  return {std::vector<uint64_t>(s.pos_of(0).begin(), s.pos_of(0).end()),
          std::vector<uint64_t>(s.strong_of(0).begin(), s.strong_of(0).end())};
}

// The quantised value of component d, read straight off the bits.
int q_of(const Sig& s, uint64_t d) {
  // Component 70, for example, is bit 6 of word 1. A clear pos bit means negative, so a zero
  // component decodes to -1: there is no code for zero.
  const bool p = (s.pos[d / 64] >> (d % 64)) & 1;
  const bool st = (s.strong[d / 64] >> (d % 64)) & 1;
  return p ? (st ? 2 : 1) : (st ? -2 : -1);
}

// Each product lies between -4 and 4, so subtracting the dot product from 4 * dim gives a distance
// from 0 to 8 per component, which can't go negative. The sum is kept signed because the dot
// product itself can be below zero.
uint32_t raw_oracle(const Sig& a, const Sig& b, uint64_t dim) {
  int64_t dot = 0;
  for (uint64_t d = 0; d < dim; ++d) dot += q_of(a, d) * q_of(b, d);
  return static_cast<uint32_t>(4 * static_cast<int64_t>(dim) - dot);
}

// Counts differing bits over both planes, so a component adds 0, 1 or 2. Going from 1 to -2 costs
// 2 here, as sign and strength both change. Bits from dim upward are never looked at.
uint32_t cheap_oracle(const Sig& a, const Sig& b, uint64_t dim) {
  uint32_t n = 0;
  for (uint64_t d = 0; d < dim; ++d) {
    n += ((a.pos[d / 64] ^ b.pos[d / 64]) >> (d % 64)) & 1;
    n += ((a.strong[d / 64] ^ b.strong[d / 64]) >> (d % 64)) & 1;
  }
  return n;
}

// The generator is taken by reference, so successive calls draw different vectors while a fixed
// seed keeps the sequence repeatable. Zeros go to indices 0, 7, 14 and so on, to exercise the case
// where the sign test fails without the value being negative.
std::vector<float> random_vector(std::mt19937& rng, size_t n) {
  std::normal_distribution<float> dist(0.0f, 1.0f);
  std::vector<float> v(n);
  for (auto& x : v) x = dist(rng);
  // Some exact zeros and sign-only components.
  for (size_t i = 0; i < n; i += 7) v[i] = 0.0f;
  return v;
}

using RawFn = uint32_t (*)(const uint64_t*, const uint64_t*, const uint64_t*, const uint64_t*,
                           uint64_t);

// Lists the raw kernels that can run on this machine, each with a name for failure messages. The
// feature checks matter: running an instruction the CPU lacks would kill the test process instead
// of failing a test.
std::vector<std::pair<std::string, RawFn>> raw_kernels() {
  std::vector<std::pair<std::string, RawFn>> out = {
      {"portable", kernels::bq2_distance_raw_portable}};
  const CpuFeatures& f = cpu_features();
  if (f.popcnt) out.push_back({"popcnt", kernels::bq2_distance_raw_popcnt});
  if (f.avx2) out.push_back({"avx2", kernels::bq2_distance_raw_avx2});
  if (f.avx512f && f.avx512vpopcntdq) out.push_back({"avx512", kernels::bq2_distance_raw_avx512});
  return out;
}

// Pins the encoding rule by hand-written bits: pos is set for values above 0, strong for
// magnitudes above the mean magnitude. For {1, -1, 3, -3} that mean is 2, so components 2 and 3
// are strong, and components 0 and 2 are positive.
TEST(Bq2Encoding, Examples) {
  const Sig a = encode({1, -1, 3, -3}, 4);
  EXPECT_EQ(a.pos, std::vector<uint64_t>{0b0101});
  EXPECT_EQ(a.strong, std::vector<uint64_t>{0b1100});

  // Every magnitude equals the mean of 1, and no strong bit is set, so the comparison has to be
  // strict. The 100 components fill one word and the low 36 bits of the next.
  const Sig ones = encode(std::vector<float>(100, 1.0f), 100);
  EXPECT_EQ(ones.pos, (std::vector<uint64_t>{~0ull, (1ull << 36) - 1}));
  EXPECT_EQ(ones.strong, (std::vector<uint64_t>{0, 0}));

  // With all zeros the mean is 0 too, and neither strict comparison holds. The length of 65 makes
  // the planes spill into a second word.
  const Sig zero = encode(std::vector<float>(65, 0.0f), 65);
  EXPECT_EQ(zero.pos, (std::vector<uint64_t>{0, 0}));
  EXPECT_EQ(zero.strong, (std::vector<uint64_t>{0, 0}));

  // -0.0 and NaN set no bit; NaN makes the mean NaN, so nothing is strong.
  const Sig odd = encode({-0.0f, std::nanf(""), 2.0f}, 3);
  EXPECT_EQ(odd.pos, std::vector<uint64_t>{0b100});
  EXPECT_EQ(odd.strong, std::vector<uint64_t>{0});
}

// A zero dimension still takes one word per plane, so that count() can tell two empty vectors from
// none. All the distances come out as 0 because there are no components to compare.
TEST(Bq2Encoding, DimZeroStoresOneZeroWord) {
  Bq2Store s(0);
  EXPECT_EQ(s.words_per_vec(), 1u);
  s.push_from_vector({});
  s.push_from_vector({});
  EXPECT_EQ(s.count(), 2u);
  EXPECT_EQ(s.pos_plane(), (std::vector<uint64_t>{0, 0}));
  const QuerySignature q = encode_query_signature({});
  EXPECT_EQ(q, QuerySignature{});
  EXPECT_EQ(s.distance_to_sig_raw(1, q, 0), 0u);
  EXPECT_EQ(s.distance_raw_between(0, 1, 0), 0u);
  EXPECT_EQ(s.distance_to_sig_cheap(0, q, 0), 0u);
}

// A query signature has a fixed size: words 0 to 47 hold the signs and words 48 to 95 the strong
// bits, which covers 48 * 64 = 3072 components. Here the values of 5, which lie above the mean,
// are all beyond that limit, so no strong bit appears.
TEST(Bq2Encoding, QueryCoversTheFirst3072ComponentsWithTheFullMean) {
  std::vector<float> v(4096, 1.0f);
  for (size_t i = 3072; i < 4096; ++i) v[i] = 5.0f;  // mean (3072 + 5120) / 4096 = 2
  const QuerySignature q = encode_query_signature(v);
  for (size_t w = 0; w < 48; ++w) {
    EXPECT_EQ(q[w], ~0ull) << w;
    EXPECT_EQ(q[48 + w], 0ull) << w;
  }
  std::vector<float> short_v = {1, -1, 3, -3};
  const QuerySignature qs = encode_query_signature(short_v);
  EXPECT_EQ(qs[0], 0b0101u);
  EXPECT_EQ(qs[48], 0b1100u);
  // A vector shorter than the signature leaves the remaining words of both planes at zero.
  for (size_t w = 1; w < 48; ++w) EXPECT_EQ(qs[w] | qs[48 + w], 0u);
}

// Checks both ends of the raw range on full 64-component words. Equal strong vectors have a dot
// product of 64 * 4 = 256, giving 256 - 256 = 0; opposite ones have -256, giving 512, which is 8
// per component.
TEST(Bq2Distance, SpecialPairs) {
  // dim 100, no strong bits: 4*100 - 100; the 28 spare bits are not counted.
  const Sig ones = encode(std::vector<float>(100, 1.0f), 100);
  // Opposite signs, all strong: every component is +-2 on each side.
  std::vector<float> alt(64);
  for (size_t i = 0; i < 64; ++i) alt[i] = (i % 2) ? 1.0f : -1.0f;
  // The two sign patterns are complements of each other, 0101... and 1010..., so every component
  // differs in sign while both strong planes are full.
  Sig strong_all{{0x5555555555555555ull}, {~0ull}};
  Sig strong_opp{{0xaaaaaaaaaaaaaaaaull}, {~0ull}};
  for (const auto& [name, fn] : raw_kernels()) {
    EXPECT_EQ(fn(ones.pos.data(), ones.strong.data(), ones.pos.data(), ones.strong.data(), 100),
              300u)
        << name;
    EXPECT_EQ(fn(strong_all.pos.data(), strong_all.strong.data(), strong_all.pos.data(),
                 strong_all.strong.data(), 64),
              0u)
        << name;
    EXPECT_EQ(fn(strong_all.pos.data(), strong_all.strong.data(), strong_opp.pos.data(),
                 strong_opp.strong.data(), 64),
              8u * 64)
        << name;
  }
}

// Compares all ordered pairs of five stored vectors for each dimension, so the kernels, the store
// methods and the free function have to agree on the same planes. Ordered pairs also include each
// vector against itself and both argument orders.
TEST(Bq2Distance, EveryKernelMatchesThePerComponentOracle) {
  // Every tail length (1..7 words past the last full 8) among them.
  const uint64_t dims[] = {0,   1,   63,  64,  65,  100, 130,  200, 300,
                           380, 450, 511, 512, 513, 768, 1536, 3072};
  std::mt19937 rng(21);
  for (uint64_t dim : dims) {
    Bq2Store store(dim);
    std::vector<std::vector<float>> vecs;
    for (int i = 0; i < 4; ++i) {
      vecs.push_back(random_vector(rng, dim));
      store.push_from_vector(vecs.back());
    }
    // A flipped copy of node 0: same strong bits, signs inverted where non-zero.
    std::vector<float> flipped = vecs[0];
    // Zero components become -0.0, which sets no pos bit either, so those components stay at -1 in
    // both vectors instead of changing sign.
    for (auto& x : flipped) x = -x;
    store.push_from_vector(flipped);
    const uint64_t words = signature_words(dim);
    for (uint64_t a = 0; a < store.count(); ++a) {
      const Sig sa = {std::vector<uint64_t>(store.pos_of(a).begin(), store.pos_of(a).end()),
                      std::vector<uint64_t>(store.strong_of(a).begin(), store.strong_of(a).end())};
      // The modulo gives node 4, the flipped copy, the query built from vector 0. That is why
      // query distances get expected values of their own from sq, rather than reusing those
      // computed from sa.
      const QuerySignature q = encode_query_signature(vecs[a % 4]);
      const Sig sq = {std::vector<uint64_t>(q.begin(), q.begin() + 48),
                      std::vector<uint64_t>(q.begin() + 48, q.end())};
      for (uint64_t b = 0; b < store.count(); ++b) {
        const Sig sb = {
            std::vector<uint64_t>(store.pos_of(b).begin(), store.pos_of(b).end()),
            std::vector<uint64_t>(store.strong_of(b).begin(), store.strong_of(b).end())};
        const uint32_t want = raw_oracle(sa, sb, dim);
        for (const auto& [name, fn] : raw_kernels()) {
          EXPECT_EQ(fn(sa.pos.data(), sa.strong.data(), sb.pos.data(), sb.strong.data(), dim), want)
              << name << " dim=" << dim;
        }
        EXPECT_EQ(store.distance_raw_between(a, b, dim), want);
        EXPECT_EQ(bq2_distance_raw(sa.pos, sa.strong, sb.pos, sb.strong, dim), want);

        // sq always has 48 words per plane while sb has just enough for dim. The oracles stop at
        // dim and the kernels at the word count they are given, so the differing lengths do no
        // harm.
        const uint32_t want_q = raw_oracle(sb, sq, dim);
        const uint32_t want_cheap = cheap_oracle(sq, sb, dim);
        EXPECT_EQ(store.distance_to_sig_raw(b, q, dim), want_q) << dim;
        EXPECT_EQ(store.distance_to_sig_cheap(b, q, dim), want_cheap) << dim;
        EXPECT_EQ(kernels::bq2_distance_cheap_portable(sq.pos.data(), sq.strong.data(),
                                                       sb.pos.data(), sb.strong.data(), words),
                  want_cheap);
        if (cpu_features().popcnt) {
          EXPECT_EQ(kernels::bq2_distance_cheap_popcnt(sq.pos.data(), sq.strong.data(),
                                                       sb.pos.data(), sb.strong.data(), words),
                    want_cheap);
        }
        // Both features are required before this kernel may run, as in raw_kernels().
        if (cpu_features().avx512f && cpu_features().avx512vpopcntdq) {
          EXPECT_EQ(kernels::bq2_distance_cheap_avx512(sq.pos.data(), sq.strong.data(),
                                                       sb.pos.data(), sb.strong.data(), words),
                    want_cheap)
              << dim;
          // This kernel has its length built in, 768 / 64 = 12 words, and takes no word count.
          // Calling it for a shorter signature would read past the planes.
          if (dim == 768) {
            EXPECT_EQ(kernels::bq2_distance_cheap_avx512_768(sq.pos.data(), sq.strong.data(),
                                                             sb.pos.data(), sb.strong.data()),
                      want_cheap);
          }
        }
      }
    }
  }
}

// With dim 40, bits 40 and up are spare, and the first signature sets some of them in both planes.
// Components 0 and 1 decode to 2 and -2 and the other 38 to -1, so the dot product with itself is
// 4 + 4 + 38 = 46 and the distance 160 - 46 = 114, with or without the extra bits.
TEST(Bq2Distance, SpareBitsInTheLastWordAreMaskedWhateverTheInput) {
  // Garbage past dim must not change the raw distance.
  Sig a{{0x1ull | (0xffull << 40)}, {0x3ull | (0xf0ull << 40)}};
  Sig clean{{0x1ull}, {0x3ull}};
  for (const auto& [name, fn] : raw_kernels()) {
    EXPECT_EQ(fn(a.pos.data(), a.strong.data(), a.pos.data(), a.strong.data(), 40),
              fn(clean.pos.data(), clean.strong.data(), clean.pos.data(), clean.strong.data(), 40))
        << name;
  }
}

// The batch functions must give what the single-node methods give, with result j belonging to
// nodes[j]. The node list is out of order and names node 3 twice, so an implementation that
// assumed ascending or distinct nodes would fail.
TEST(Bq2Distance, ManyAtOnceGiveTheOneAtATimeDistances) {
  // Among them every word count with a kernel of its own (1, 2, 6, 8, 12, 16, 24
  // words), and lengths that end mid-word.
  const uint64_t dims[] = {0,   1,   63,  64,  65,  100, 128, 130,  200,  300,  380, 384,
                           450, 512, 513, 700, 768, 769, 960, 1024, 1536, 1500, 3072};
  std::mt19937 rng(5);
  for (uint64_t dim : dims) {
    Bq2Store store(dim);
    for (int i = 0; i < 6; ++i) store.push_from_vector(random_vector(rng, dim));
    const QuerySignature q = encode_query_signature(random_vector(rng, dim));
    // Any order, repeats allowed.
    const std::vector<uint32_t> nodes = {5, 0, 3, 3, 1, 4, 2};
    std::vector<uint32_t> cheap(nodes.size()), raw(nodes.size());
    // Each node's pos words are followed directly by its strong words. The strong base pointer
    // therefore starts one plane further on, and both pointers advance by the same stride from
    // node to node.
    const uint64_t* pos = store.data();
    const uint64_t* strong = store.data() + store.words_per_vec();
    select_cheap_many_fn(dim)(q.data(), q.data() + kQueryPlaneWords, pos, strong,
                              store.node_stride(), nodes.data(), nodes.size(), dim, cheap.data());
    select_raw_many_fn()(q.data(), q.data() + kQueryPlaneWords, pos, strong, store.node_stride(),
                         nodes.data(), nodes.size(), dim, raw.data());
    for (size_t j = 0; j < nodes.size(); ++j) {
      EXPECT_EQ(cheap[j], store.distance_to_sig_cheap(nodes[j], q, dim)) << "dim " << dim;
      EXPECT_EQ(raw[j], store.distance_to_sig_raw(nodes[j], q, dim)) << "dim " << dim;
    }
  }
}

// Every bit different in both planes: the kernels that add per-byte counts over many
// words before one sum reach their largest byte counts and must not wrap.
TEST(Bq2Distance, ManyAtOnceCountEveryDifferingBit) {
  // All these dimensions are multiples of 64, so there are no spare bits and the expected count is
  // exactly 2 * dim: for 3072 that is 6144 differing bits.
  for (const uint64_t dim : {64, 128, 384, 512, 768, 1024, 1536, 3072}) {
    const uint64_t words = signature_words(dim);
    // Each plane holds 2 * words words at words per vector, which makes two nodes with every bit
    // set. Against the all-zero query below, each bit counts.
    const Bq2Store store =
        Bq2Store::from_raw(std::vector<uint64_t>(2 * words, ~uint64_t{0}),
                           std::vector<uint64_t>(2 * words, ~uint64_t{0}), words);
    const QuerySignature q{};
    const std::vector<uint32_t> nodes = {1, 0, 1};
    std::vector<uint32_t> cheap(nodes.size());
    select_cheap_many_fn(dim)(q.data(), q.data() + kQueryPlaneWords, store.data(),
                              store.data() + store.words_per_vec(), store.node_stride(),
                              nodes.data(), nodes.size(), dim, cheap.data());
    for (size_t j = 0; j < nodes.size(); ++j) {
      EXPECT_EQ(cheap[j], 2 * dim) << "dim " << dim;
      EXPECT_EQ(store.distance_to_sig_cheap(nodes[j], q, dim), 2 * dim) << "dim " << dim;
    }
  }
}

// The planes go in as two separate arrays, are regrouped node by node, and must come back
// unchanged. With three words per plane a node takes six, so node 1 starts at word 6. The last
// check requires the first block to start on a 64-byte boundary.
TEST(Bq2Store, PlanesRoundTripThroughTheNodeBlocks) {
  const std::vector<uint64_t> pos = {1, 2, 3, 4, 5, 6}, strong = {7, 8, 9, 10, 11, 12};
  const Bq2Store s = Bq2Store::from_raw(pos, strong, 3);
  EXPECT_EQ(s.pos_plane(), pos);
  EXPECT_EQ(s.strong_plane(), strong);
  EXPECT_EQ(s.plane_words(), 6u);
  // Node 1's block: its pos words, then its strong words.
  EXPECT_EQ(std::vector<uint64_t>(s.data() + s.node_stride(), s.data() + 2 * s.node_stride()),
            (std::vector<uint64_t>{4, 5, 6, 10, 11, 12}));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(s.data()) % 64, 0u);
}

// Four words at two per vector make two nodes, and node 1 owns pos {3, 4} and strong {7, 8}. A
// width of 0 yields an empty store instead of a division by zero.
TEST(Bq2Store, FromRaw) {
  const Bq2Store s = Bq2Store::from_raw({1, 2, 3, 4}, {5, 6, 7, 8}, 2);
  EXPECT_EQ(s.count(), 2u);
  EXPECT_EQ(s.pos_of(1)[0], 3u);
  EXPECT_EQ(s.strong_of(1)[1], 8u);
  EXPECT_EQ(Bq2Store::from_raw({1, 2}, {3, 4}, 0).count(), 0u);
  try {
    (void)Bq2Store::from_raw({1, 2}, {3}, 1);
    // Reached only when no exception was thrown. FAIL records the failure and leaves the test
    // function at once.
    FAIL() << "unequal planes accepted";
  } catch (const InvariantViolation& e) {
    EXPECT_STREQ(e.what(), "pos/strong 长度必须一致");
  }
}

// Separates the limits that apply to different calls. A query covers 48 words per plane, so a
// comparison over 4000 components is refused, while two stored vectors of that width can be
// compared. For those the limit is 63 * 64 = 4032 components, which 4100 exceeds.
TEST(Bq2Store, OutOfRangeReadsAreRefused) {
  Bq2Store s(4000);  // 63 words per plane: more than a query signature holds
  s.push_from_vector(std::vector<float>(4000, 1.0f));
  const QuerySignature q{};
  EXPECT_THROW((void)s.distance_to_sig_raw(0, q, 4000), InvariantViolation);
  EXPECT_THROW((void)s.distance_to_sig_cheap(0, q, 4000), InvariantViolation);
  EXPECT_EQ(s.distance_raw_between(0, 0, 4000), 4u * 4000 - 4000);  // stored pairs are fine
  EXPECT_THROW((void)s.distance_raw_between(0, 1, 4000), InvariantViolation);
  EXPECT_THROW((void)s.distance_raw_between(0, 0, 4100), InvariantViolation);  // wider than W
  EXPECT_THROW((void)s.pos_of(1), InvariantViolation);
  // One word per plane covers 64 components, so asking for 65 would need a second word and has to
  // throw.
  const std::vector<uint64_t> one(1);
  EXPECT_THROW((void)bq2_distance_raw(one, one, one, one, 65), InvariantViolation);
  // A truncated file's planes: count rounds down and the partial node is unreachable.
  const Bq2Store t = Bq2Store::from_raw({1, 2, 3}, {4, 5, 6}, 2);
  EXPECT_EQ(t.count(), 1u);
  EXPECT_THROW((void)t.distance_raw_between(1, 0, 128), InvariantViolation);
}

}  // namespace bq_test
}  // namespace
}  // namespace ruzorira
