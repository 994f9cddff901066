#pragma once
// Two-bit signatures for the approximate index, and their distances.
//
// Each component of a vector becomes two bits: a sign bit (`pos`: component > 0) and a
// magnitude bit (`strong`: |component| > mean |component| of the vector). Bit j of word
// w of a plane belongs to component 64*w + j; bits past the dimension are always 0.
// The pair encodes q = +2 (pos, strong), +1 (pos), -1 (neither), -2 (strong only).
//
// Distances (lower is closer):
//   raw   = 4*dim - sum_d qa(d)*qb(d)               in 0 .. 8*dim, wrapping u32
//   cheap = popcount(pos xor pos') + popcount(strong xor strong')   in 0 .. 2*dim
//
// A query signature covers at most 48 words per plane (3072 components). Query
// distances for a larger dimension are refused (InvariantViolation) rather than read
// past the query: stores of such dimensions are searched exactly instead.

#include <array>
#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <vector>

#include "base/huge_pages.h"

namespace ruzorira {

// The widest signature a query (and so the approximate index) covers: 48 words per
// plane, one bit per component, so 3072 components.
inline constexpr size_t kQueryPlaneWords = 48;
inline constexpr uint64_t kMaxQuerySignatureDim = 3072;
static_assert(kMaxQuerySignatureDim == 64 * kQueryPlaneWords);
inline constexpr size_t kQuerySignatureWords = 2 * kQueryPlaneWords;

// Words 0-47: the sign plane; words 48-95: the magnitude plane. 768 bytes, so it can
// live on the searching thread's stack.
using QuerySignature = std::array<uint64_t, kQuerySignatureWords>;

// ceil(dim / 64), without overflow.
constexpr uint64_t signature_words(uint64_t dim) { return dim / 64 + (dim % 64 != 0 ? 1 : 0); }

// Encodes v into `words` words of each plane (pos_out and strong_out hold `words`
// words). The mean is taken over every component of v; components at or past
// 64*words set no bits.
void encode_signature(std::span<const float> v, uint64_t* pos_out, uint64_t* strong_out,
                      size_t words);

// The query form: the first min(ceil(|v|/64), 48) words of each plane, the rest 0.
QuerySignature encode_query_signature(std::span<const float> v);

// Raw distance between two signatures over ceil(dim/64) words of each plane. Throws
// InvariantViolation when a plane is shorter than that.
uint32_t bq2_distance_raw(std::span<const uint64_t> pos_a, std::span<const uint64_t> strong_a,
                          std::span<const uint64_t> pos_b, std::span<const uint64_t> strong_b,
                          uint64_t dim);

// The kernels the dispatch picks right now (for tests and benchmarks).
enum class Bq2Kernel : uint8_t { Avx512, Avx2, Portable };
Bq2Kernel selected_raw_kernel();
Bq2Kernel selected_cheap_kernel();
const char* bq2_kernel_name(Bq2Kernel k);

// Node n's signature is one block of 2·W words: its `pos` words, then its `strong`
// words, so that scoring a node reads adjacent lines only.
class Bq2Store {
 public:
  // An empty store for vectors of `dim` components: ceil(dim/64) words per plane, but 1
  // when dim is 0.
  explicit Bq2Store(uint64_t dim);

  // A store over planes read from a file. Throws InvariantViolation
  // "pos/strong 长度必须一致" when the planes differ in length. count = length /
  // words_per_vec (0 when words_per_vec is 0).
  static Bq2Store from_raw(std::vector<uint64_t> pos, std::vector<uint64_t> strong,
                           uint64_t words_per_vec);

  // Appends the signature of v (a vector of the store's dimension, as f32).
  void push_from_vector(std::span<const float> v);
  void reserve(uint64_t signatures);
  // Keeps the first `count` signatures (no-op when there are not more); never throws.
  void truncate(uint64_t count) noexcept;
  // Signature k becomes what signature order[k] was; `order` must be a permutation of
  // 0..count-1 (InvariantViolation otherwise, nothing moved).
  void reorder(std::span<const uint32_t> order);

  // Distances of stored node n. dim must be the store's dimension: a node or a
  // dimension whose words lie beyond the planes (or, for query distances, beyond the
  // query's 48 words) throws InvariantViolation.
  uint32_t distance_to_sig_raw(uint64_t node, const QuerySignature& q, uint64_t dim) const;
  uint32_t distance_raw_between(uint64_t a, uint64_t b, uint64_t dim) const;
  uint32_t distance_to_sig_cheap(uint64_t node, const QuerySignature& q, uint64_t dim) const;

  // Copies of the two planes (count·W words each, node order), as the index file
  // stores them.
  std::vector<uint64_t> pos_plane() const;
  std::vector<uint64_t> strong_plane() const;
  // Words per plane, count·W.
  uint64_t plane_words() const { return count_ * words_per_vec_; }
  // Node n's `pos` words start at data() + n·node_stride(), its `strong` words W
  // words later.
  const uint64_t* data() const { return words_.data(); }
  uint64_t node_stride() const { return 2 * words_per_vec_; }
  uint64_t words_per_vec() const { return words_per_vec_; }
  uint64_t count() const { return count_; }
  // Node n's words of each plane.
  std::span<const uint64_t> pos_of(uint64_t node) const;
  std::span<const uint64_t> strong_of(uint64_t node) const;
  // Heap bytes held by the two planes (their capacity).
  uint64_t memory_bytes() const;

 private:
  Bq2Store() = default;
  // Index of node's first word; checks that `words` words of it exist.
  size_t node_offset(uint64_t node, uint64_t words) const;

  // Cache-line aligned, so that a node's signature block starts a line.
  std::vector<uint64_t, HugePageAllocator<uint64_t>> words_;
  uint64_t words_per_vec_ = 1;
  uint64_t count_ = 0;
};

// The cheap-distance kernel this machine uses for `dim`, for a caller that scores
// many nodes against one query without re-dispatching per node. Called as
// fn(q_pos, q_strong, pos, strong, dim); gives what distance_to_sig_cheap gives.
using Bq2CheapFn = uint32_t (*)(const uint64_t* q_pos, const uint64_t* q_strong,
                                const uint64_t* pos, const uint64_t* strong, uint64_t dim);
Bq2CheapFn select_cheap_fn(uint64_t dim);

// Distances of many stored signatures to one query with the kernel resolved once: for
// j < n, out[j] is the distance of the signature whose planes start at
// pos + nodes[j]·stride and strong + nodes[j]·stride. Called as
// fn(q_pos, q_strong, pos, strong, stride, nodes, n, dim, out); gives what the
// one-at-a-time distances give.
using Bq2ManyFn = void (*)(const uint64_t* q_pos, const uint64_t* q_strong, const uint64_t* pos,
                           const uint64_t* strong, uint64_t stride, const uint32_t* nodes, size_t n,
                           uint64_t dim, uint32_t* out);
Bq2ManyFn select_cheap_many_fn(uint64_t dim);
Bq2ManyFn select_raw_many_fn();

namespace kernels {
// The individual kernels. Each reads `words` = ceil(dim/64) words of every plane and
// masks the last word past dim; all give the same integers.
uint32_t bq2_distance_raw_avx512(const uint64_t* pos_a, const uint64_t* strong_a,
                                 const uint64_t* pos_b, const uint64_t* strong_b, uint64_t dim);
uint32_t bq2_distance_raw_avx2(const uint64_t* pos_a, const uint64_t* strong_a,
                               const uint64_t* pos_b, const uint64_t* strong_b, uint64_t dim);
uint32_t bq2_distance_raw_portable(const uint64_t* pos_a, const uint64_t* strong_a,
                                   const uint64_t* pos_b, const uint64_t* strong_b, uint64_t dim);
// The portable code built for processors with POPCNT (what the portable level runs
// when the processor has it).
uint32_t bq2_distance_raw_popcnt(const uint64_t* pos_a, const uint64_t* strong_a,
                                 const uint64_t* pos_b, const uint64_t* strong_b, uint64_t dim);
// Cheap distance over `words` words (no masking: bits past dim are 0 on both sides).
uint32_t bq2_distance_cheap_avx512(const uint64_t* q_pos, const uint64_t* q_strong,
                                   const uint64_t* pos, const uint64_t* strong, size_t words);
// Exactly 12 words per plane (768 components), fully unrolled.
uint32_t bq2_distance_cheap_avx512_768(const uint64_t* q_pos, const uint64_t* q_strong,
                                       const uint64_t* pos, const uint64_t* strong);
uint32_t bq2_distance_cheap_portable(const uint64_t* q_pos, const uint64_t* q_strong,
                                     const uint64_t* pos, const uint64_t* strong, size_t words);
uint32_t bq2_distance_cheap_popcnt(const uint64_t* q_pos, const uint64_t* q_strong,
                                   const uint64_t* pos, const uint64_t* strong, size_t words);
}  // namespace kernels

}  // namespace ruzorira
