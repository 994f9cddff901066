#pragma once
// Vector element types and the similarity kernels every exact score goes through.
//
// A database picks one element type for all its vectors: `f32`, `f16` (kept as its
// 16-bit pattern) or `u64` (64 binary features per word). Generic storage and search
// code is written once over `VectorType<T>`, which gathers what differs between them.
//
// The cosine kernels are bit-exact by construction: each one accumulates and reduces
// in one fixed order (see vector_kernels.h), and the per-call dispatch picks the same
// kernel for the whole life of the process.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>
#include <vector>

namespace ruzorira {

static_assert(std::endian::native == std::endian::little,
              "stored vectors are the elements' little-endian bytes");

using f32 = float;
using u64 = uint64_t;

// IEEE 754 half precision, stored as its bit pattern; arithmetic happens in f32.
struct f16 {
  uint16_t bits = 0;
  constexpr f16() = default;
  constexpr explicit f16(uint16_t b) : bits(b) {}
  friend constexpr bool operator==(f16 a, f16 b) { return a.bits == b.bits; }
};
static_assert(sizeof(f16) == 2 && std::is_trivially_copyable_v<f16>);

// ---- Processor features and the AVX-512 switch -----------------------------------

struct CpuFeatures {
  bool sse3 = false;
  bool popcnt = false;
  bool avx2 = false;
  bool fma = false;
  bool f16c = false;
  bool avx512f = false;
  bool avx512vpopcntdq = false;
};
// Detected once (thread-safe), then only read.
const CpuFeatures& cpu_features();

// True exactly when ORVANE_NO_AVX512 is "1" at the first call; never re-read.
bool force_no_avx512();
// Whether AVX-512F code may run: the processor has it and it is not switched off.
bool avx512f_usable();

// ---- f16 <-> f32 --------------------------------------------------------------------

// Exact widening: zero, subnormal, normal, infinity; a NaN keeps its payload (shifted
// into place) and gets the quiet bit.
float f16_to_f32(f16 h);
// Round-to-nearest-even narrowing; a NaN keeps its top payload bits and gets the quiet
// bit. (Used where callers hand f32 data to an f16 database.)
f16 f32_to_f16(float x);
// Widens n elements; uses F16C when the processor has it. Same values either way.
void widen_f16(const f16* in, float* out, size_t n);

// ---- Similarities -------------------------------------------------------------------

// Cosine of the first min(|a|, |b|) components; 0 when either squared norm is exactly
// zero. Not clamped.
float cosine_similarity_f32(std::span<const float> a, std::span<const float> b);
// Both sides widened to f32 (exactly), then the f32 cosine.
float cosine_similarity_f16(std::span<const f16> a, std::span<const f16> b);
// Number of equal bits over the common prefix of words, as f32.
float equal_bits_similarity_u64(std::span<const uint64_t> a, std::span<const uint64_t> b);

// ---- 8-bit unit rows -------------------------------------------------------------------

// A vector's direction in unit_row_i8_bytes(n) bytes: a little-endian f32 factor, then n
// signed bytes q[i] = round(127 * x[i] / max|x|) (each in -127..127), the factor being
// 1 / |q|, so that the cosine of two rows is dot(q_a, q_b) * factor_a * factor_b. A
// per-row scale spends the 8 bits on the row's own range, whatever the data's spread.
// A zero vector, or one with a non-finite component, gives zeros (factor 0: cosine 0).
inline constexpr size_t kUnitRowI8Header = sizeof(float);
constexpr size_t unit_row_i8_bytes(size_t n) { return n + kUnitRowI8Header; }
void unit_row_i8(std::span<const float> in, uint8_t* out);
// The exact dot product of two rows of n signed bytes in -127..127 (n at most 131072,
// so that no sum leaves 32 bits): an integer, so every level gives the same value.
using DotI8 = int32_t (*)(const int8_t* a, const int8_t* b, size_t n);
// The fastest usable level; the same one for the whole life of the process.
DotI8 dot_i8_kernel();
// Every usable level, fastest first, the portable one last (for tests).
std::vector<DotI8> dot_i8_levels();
// The cosine of two rows of n components written by unit_row_i8, in double precision.
inline double unit_row_i8_cosine(const uint8_t* a, const uint8_t* b, size_t n, DotI8 dot) {
  float fa, fb;
  std::memcpy(&fa, a, sizeof fa);
  std::memcpy(&fb, b, sizeof fb);
  const int32_t d = dot(reinterpret_cast<const int8_t*>(a + kUnitRowI8Header),
                        reinterpret_cast<const int8_t*>(b + kUnitRowI8Header), n);
  return static_cast<double>(d) * fa * fb;
}

// The cosine implementation the dispatch picks right now (for tests and benchmarks).
enum class CosineKernel : uint8_t { Avx512, Avx2, Sse3, Portable };
CosineKernel selected_cosine_kernel();
const char* cosine_kernel_name(CosineKernel k);

// ---- Scoring many vectors against one query -----------------------------------------

// The most vectors one `QueryScorer::score` call takes.
inline constexpr size_t kScoreBatch = 8;

// Scores stored vectors against one fixed query. Every score is, to the bit, what
// `VectorType<T>::similarity(query, v)` gives; the wide kernels just run up to
// kScoreBatch vectors through one pass (each with its own accumulators in its own
// order), so a scan is bound by memory rather than by one vector's chain of adds, and
// the query's own norm (and, for f16, its widening) is done once. One scorer per
// thread: it keeps scratch space.
template <class T>
class QueryScorer {
 public:
  explicit QueryScorer(std::span<const T> query);
  // out[j] = similarity(query, {vs[j], len}) for j < m. `next` (next_m vectors of the
  // same len, or none) are what the caller scores next: they are fetched into the
  // cache while this call computes, so a scan does not wait on memory. Only a hint.
  void score(const T* const* vs, size_t m, size_t len, float* out, const T* const* next = nullptr,
             size_t next_m = 0);
  std::span<const T> query() const { return query_; }

 private:
  std::span<const T> query_;
  std::vector<float> query_f32_;  // f16: the widened query
  std::vector<float> scratch_;    // f16: the widened vectors of one call
  CosineKernel kernel_ = CosineKernel::Portable;
  float query_norm_ = 0.0f;  // the query's squared norm over its whole length
};

// Feeds a scan's vectors to a QueryScorer in batches of one length, scoring each batch
// only once the next one is gathered, so that the batch being scored can fetch the
// next into the cache. `done(tags, scores, m)` receives every scored batch, in the
// order the vectors came; `finish` scores what is left.
template <class T, class Tag>
class BatchScan {
 public:
  explicit BatchScan(QueryScorer<T>& scorer) : scorer_(scorer) {}

  template <class Done>
  void add(const T* v, size_t len, const Tag& tag, Done&& done) {
    Batch& f = batches_[fill_];
    if (f.m != 0 && f.len != len) close(done);
    Batch& g = batches_[fill_];
    g.vs[g.m] = v;
    g.tags[g.m] = tag;
    g.len = len;
    if (++g.m == kScoreBatch) close(done);
  }

  // `then` (then_m vectors of the scan's length) are what the caller expects to score
  // after this scan: they are fetched while the last batch is scored. Only a hint.
  template <class Done>
  void finish(Done&& done, const T* const* then = nullptr, size_t then_m = 0) {
    if (batches_[fill_].m != 0) close(done);
    run(batches_[fill_ ^ 1], then, then_m, done);
  }

 private:
  struct Batch {
    const T* vs[kScoreBatch];
    Tag tags[kScoreBatch];
    size_t m = 0;
    size_t len = 0;
  };

  // The filled batch becomes the pending one once the pending one is scored.
  template <class Done>
  void close(Done& done) {
    Batch& pending = batches_[fill_ ^ 1];
    const Batch& filled = batches_[fill_];
    const bool hint = filled.len == pending.len;
    run(pending, hint ? filled.vs : nullptr, hint ? filled.m : 0, done);
    fill_ ^= 1;
  }

  // Scores b, fetching `next` (next_m vectors of b's length) meanwhile.
  template <class Done>
  void run(Batch& b, const T* const* next, size_t next_m, Done& done) {
    if (b.m == 0) return;
    float scores[kScoreBatch];
    scorer_.score(b.vs, b.m, b.len, scores, next_m != 0 ? next : nullptr, next_m);
    done(static_cast<const Tag*>(b.tags), static_cast<const float*>(scores), b.m);
    b.m = 0;
  }

  QueryScorer<T>& scorer_;
  Batch batches_[2];
  unsigned fill_ = 0;
};

// ---- The element-type trait ---------------------------------------------------------

enum class ElementType : uint8_t { F32, F16, U64 };

template <class T>
struct VectorType;

template <>
struct VectorType<float> {
  static constexpr ElementType kType = ElementType::F32;
  static constexpr const char* kName = "f32";
  static constexpr size_t kSize = 4;
  static constexpr float zero() { return 0.0f; }
  static float to_f32(float x) { return x; }
  static float similarity(std::span<const float> a, std::span<const float> b) {
    return cosine_similarity_f32(a, b);
  }
};

template <>
struct VectorType<f16> {
  static constexpr ElementType kType = ElementType::F16;
  static constexpr const char* kName = "f16";
  static constexpr size_t kSize = 2;
  static constexpr f16 zero() { return f16{}; }
  static float to_f32(f16 x) { return f16_to_f32(x); }
  static float similarity(std::span<const f16> a, std::span<const f16> b) {
    return cosine_similarity_f16(a, b);
  }
};

template <>
struct VectorType<uint64_t> {
  static constexpr ElementType kType = ElementType::U64;
  static constexpr const char* kName = "u64";
  static constexpr size_t kSize = 8;
  static constexpr uint64_t zero() { return 0; }
  // The word's value as an unsigned integer, rounded to the nearest f32.
  static float to_f32(uint64_t x) { return static_cast<float>(x); }
  static float similarity(std::span<const uint64_t> a, std::span<const uint64_t> b) {
    return equal_bits_similarity_u64(a, b);
  }
};

template <class T>
concept VectorElement = requires {
  VectorType<T>::kType;
}
&&sizeof(T) == VectorType<T>::kSize&& std::is_trivially_copyable_v<T>;

// Every element type a store can hold: X(T) once per type. Explicit instantiations are
// written once as a macro of T and expanded through this list, so a new element type
// is one entry here.
#define RZ_FOR_EACH_ELEMENT(X) X(float) X(f16) X(uint64_t)

// Widens `in` into `out` (which must hold in.size() floats).
template <VectorElement T>
void widen_to_f32(std::span<const T> in, float* out) {
  if constexpr (std::is_same_v<T, f16>) {
    widen_f16(in.data(), out, in.size());
  } else {
    for (size_t i = 0; i < in.size(); ++i) out[i] = VectorType<T>::to_f32(in[i]);
  }
}

}  // namespace ruzorira
