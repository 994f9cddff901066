// The parallel flat bulk build: nodes are connected in sequential batches of 256,
// the nodes of a batch in parallel, over a shared layer-0 adjacency whose rows are
// guarded by striped one-byte spin locks. Given the vectors (as 8-bit unit rows),
// walks, candidates and pruning use their cosine distance instead of the signatures'.

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "base/mix.h"
#include "base/permute.h"
#include "index/zevuza.h"
#include "index/zevuza_internal.h"
#include "vector/vector.h"

namespace ruzorira {

namespace zevuza_detail {

namespace {

// Random candidates a node gets in the exact build (see connect_node_fast).
constexpr size_t kExactBuildDraws = 16;

bool env_is_one(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && std::strcmp(v, "1") == 0;
}

uint64_t now_ns() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}
uint64_t since(uint64_t start) {
  const uint64_t t = now_ns();
  return t > start ? t - start : 0;
}

// Left-aligns `s` in `width` characters (counted as code points, not bytes).
std::string pad_right(const std::string& s, size_t width) {
  size_t chars = 0;
  for (unsigned char c : s) chars += (c & 0xC0) != 0x80;
  std::string out = s;
  if (chars < width) out.append(width - chars, ' ');
  return out;
}

// The exact build's distance between two rows: 1 - cosine of their 8-bit unit rows
// (an integer dot product, the same on every processor), never below 0, as the bits
// of a non-negative float, whose integer order is the distance order. The integers go
// where the signature build puts its raw distances.
class ExactRows {
 public:
  ExactRows(std::span<const uint8_t> rows, size_t dim)
      : rows_(rows.data()), dim_(dim), bytes_(zevuza_row_bytes(dim)), dot_(dot_i8_kernel()) {}
  const uint8_t* row(uint32_t v) const { return rows_ + size_t{v} * bytes_; }
  size_t row_bytes() const { return bytes_; }
  size_t dim() const { return dim_; }
  bool same_row(uint32_t a, uint32_t b) const { return std::memcmp(row(a), row(b), bytes_) == 0; }
  uint32_t between(uint32_t a, uint32_t b) const { return to(row(a), b); }
  uint32_t to(const uint8_t* q, uint32_t b) const {
    return to_key(unit_row_i8_cosine(q, row(b), dim_, dot_));
  }
  void prefetch(uint32_t v) const { prefetch_lines<3>(row(v), bytes_); }

 private:
  // The distance is taken in double and rounded once, so that close rows keep their
  // order (1 - cosine in f32 would round near-duplicates together).
  static uint32_t to_key(double cosine) {
    const float d = static_cast<float>(1.0 - cosine);
    return d > 0.0f ? std::bit_cast<uint32_t>(d) : 0u;
  }
  const uint8_t* rows_;
  size_t dim_;
  size_t bytes_;
  DotI8 dot_;
};

// Layer-0 rows under construction: n rows of `stride` cells with the counted layout
// of ZeVUza::l0 (count, neighbours, empty cells). A cell takes kBytes bytes: three
// while every node number and the empty mark fit in them (a quarter less memory while
// the rows are fullest, the build's peak), else four. A row is read and written only
// under its stripe lock, or by the one task that owns it.
template <size_t kBytes>
class ConcurrentFlatAdj {
 public:
  static_assert(kBytes == 3 || kBytes == 4);
  // The empty mark in kBytes bytes, every bit set like kZevuzaEmpty.
  static constexpr uint32_t kEmpty = static_cast<uint32_t>((uint64_t{1} << (8 * kBytes)) - 1);
  // Whether node numbers below n fit beside the empty mark.
  static bool fits(size_t n) { return n <= kEmpty; }

  ConcurrentFlatAdj(size_t n, size_t stride) : n_(n), stride_(stride) {
    size_t total = 0, bytes = 0;
    if (__builtin_mul_overflow(n, stride, &total) ||
        __builtin_mul_overflow(total, kBytes, &bytes) || bytes > cells_.max_size()) {
      throw InvariantViolation("并发邻接表容量溢出");
    }
    cells_.assign(bytes, uint8_t{0xFF});
    for (size_t i = 0; i < total; i += stride) store(i, 0);
  }
  size_t stride() const { return stride_; }
  uint32_t count(uint32_t v) const { return load(size_t{v} * stride_); }
  uint32_t load(size_t i) const {
    const uint8_t* p = cells_.data() + i * kBytes;
    uint32_t x = 0;
    for (size_t b = 0; b < kBytes; ++b) x |= uint32_t{p[b]} << (8 * b);
    return x == kEmpty ? kZevuzaEmpty : x;
  }
  void store(size_t i, uint32_t x) {
    uint8_t* p = cells_.data() + i * kBytes;
    for (size_t b = 0; b < kBytes; ++b) p[b] = static_cast<uint8_t>(x >> (8 * b));
  }

  // The first min(count, stride - 1) cells of row v, without empty or out-of-range
  // values, appended to `out` (cleared first).
  void neighbors_raw(uint32_t v, std::vector<uint32_t>& out) const {
    out.clear();
    const size_t base = size_t{v} * stride_;
    const size_t c = std::min<size_t>(load(base), stride_ - 1);
    for (size_t i = 1; i <= c; ++i) {
      const uint32_t x = load(base + i);
      if (x != kZevuzaEmpty && x < n_) out.push_back(x);
    }
  }
  bool row_contains(uint32_t v, uint32_t x) const {
    const size_t base = size_t{v} * stride_;
    const size_t c = std::min<size_t>(load(base), stride_ - 1);
    for (size_t i = 1; i <= c; ++i) {
      if (load(base + i) == x) return true;
    }
    return false;
  }
  void write_row(uint32_t v, std::span<const uint32_t> sel) {
    const size_t base = size_t{v} * stride_;
    const size_t c = std::min(stride_ - 1, sel.size());
    store(base, static_cast<uint32_t>(c));
    for (size_t i = 0; i < c; ++i) store(base + 1 + i, sel[i]);
    for (size_t i = c + 1; i < stride_; ++i) store(base + i, kZevuzaEmpty);
  }

  // The rows, cell for cell, as counted rows of four-byte cells just wide enough for
  // the longest (after the last prunes, 1 + m0 cells): `out` gets them and the stride
  // is returned. These rows' memory is given back as they are copied, so the two are
  // never held in full at once; nothing is left here.
  size_t move_rows_to(ZevuzaCells& out) {
    size_t longest = 0;
    for (size_t v = 0; v < n_; ++v) {
      longest = std::max<size_t>(longest, std::min<size_t>(load(v * stride_), stride_ - 1));
    }
    const size_t wide = longest + 1;
    out.clear();
    out.shrink_to_fit();
    out.reserve(n_ * wide);
    size_t released = 0;
    for (size_t v = 0; v < n_; ++v) {
      const size_t base = v * stride_;
      for (size_t i = 0; i < wide; ++i) out.push_back(load(base + i));
      const size_t done = (base + stride_) * kBytes;
      if (done - released >= kHugePageBytes) {
        discard_large_block_prefix(cells_.data(), cells_.capacity(), done);
        released = done;
      }
    }
    ZevuzaRows().swap(cells_);
    return wide;
  }

 private:
  ZevuzaRows cells_;
  size_t n_ = 0;
  size_t stride_ = 0;
};

size_t next_pow2(size_t x) {
  size_t p = 1;
  while (p < x) p <<= 1;
  return p;
}

class StripeLocks {
 public:
  StripeLocks(size_t n, size_t m0) {
    const size_t len =
        next_pow2(std::max(std::min(std::max<size_t>(n, 256), size_t{65536}), 64 * m0));
    locks_ = std::make_unique<std::atomic<uint8_t>[]>(len);
    for (size_t i = 0; i < len; ++i) locks_[i].store(0, std::memory_order_relaxed);
    mask_ = len - 1;
  }
  size_t stripe(uint32_t v) const { return (uint64_t{v} * 0x9e3779b97f4a7c15ULL) & mask_; }
  // Returns whether the first attempt failed (the caller then counts the wait).
  bool try_lock(size_t s) {
    uint8_t expected = 0;
    return locks_[s].compare_exchange_strong(expected, 1, std::memory_order_acquire,
                                             std::memory_order_relaxed);
  }
  void lock(size_t s) {
    while (!try_lock(s)) _mm_pause();
  }
  void unlock(size_t s) { locks_[s].store(0, std::memory_order_release); }

 private:
  std::unique_ptr<std::atomic<uint8_t>[]> locks_;
  size_t mask_ = 0;
};

// Puts x into `row` where adopt_cell finds room (a free cell below m0, else an entry
// `replaceable` allows, by default one other rows also point to), keeping the
// in-degree counts; false if the row has none.
template <class Replaceable>
bool adopt_counted(uint32_t* row, uint32_t x, size_t m0, std::vector<uint32_t>& indegree,
                   Replaceable&& replaceable) {
  const size_t cell = adopt_cell(row, x, m0, replaceable);
  if (cell == 0) return false;
  if (cell > row[0]) {
    row[0] = static_cast<uint32_t>(cell);
  } else {
    --indegree[row[cell]];
  }
  row[cell] = x;
  ++indegree[x];
  return true;
}

bool adopt_counted(uint32_t* row, uint32_t x, size_t m0, std::vector<uint32_t>& indegree) {
  return adopt_counted(row, x, m0, indegree, [&](uint32_t e) { return indegree[e] > 1; });
}

// Below this many dimensions equal unit rows are common among distinct vectors, so
// copies of a node are not trimmed from its candidates.
constexpr size_t kMinCopyTrimDim = 16;

// Per-thread scratch of the build, reused across nodes.
struct BuildScratch {
  VisitedSet visited;
  std::vector<uint32_t> nbs;
  std::vector<uint32_t> fresh;
  std::vector<uint64_t> keys;
  std::vector<uint64_t> prune_keys;
  std::vector<uint64_t> select_keys;  // the keys select() ranks, copies trimmed
  std::vector<uint64_t> copy_keys;
  std::vector<ZevuzaHit> hits;
  std::vector<uint32_t> sel;
  BeamHeaps heaps;
};

// The read-only context shared by the workers of one build. Distances between nodes
// are raw signature distances, or with `exact` the distances of ExactRows.
template <class Adj>
class ExperimentalBuildView {
 public:
  ExperimentalBuildView(const ZeVUza& index, Adj& adj, StripeLocks& locks, BuildProfile& profile,
                        bool eager_prune, const ExactRows* exact)
      : index_(index),
        adj_(adj),
        locks_(locks),
        profile_(profile),
        exact_(exact),
        n_(static_cast<uint32_t>(index.num_nodes())),
        max_degree_(index.m0()),
        ef_construction_(index.ef_construction()),
        eager_prune_(eager_prune) {}

  void connect_node_fast(uint32_t node, BuildScratch& sc);
  void final_prune(uint32_t node, BuildScratch& sc);

 private:
  uint32_t between(uint32_t a, uint32_t b) const {
    return exact_ != nullptr ? exact_->between(a, b) : index_.raw_between(a, b);
  }
  // The walk from node 0 towards `node` over the rows built so far; result keys ascending.
  std::vector<uint64_t> beam_search_l0_locked(uint32_t node, size_t ef, BuildScratch& sc);
  std::vector<uint64_t> exact_beam_locked(uint32_t node, size_t ef, BuildScratch& sc);
  // Candidates as (distance to the node, node) keys: sorted by node, deduplicated,
  // then sorted by (distance, node).
  static void dedupe_and_rank(std::vector<uint64_t>& keys);
  // The neighbour rule over ranked keys into sc.sel.
  void select(uint32_t node, const std::vector<uint64_t>& keys, BuildScratch& sc);
  void prune(uint32_t s, uint32_t add, BuildScratch& sc);
  const std::vector<uint64_t>& copies_trimmed(uint32_t node, const std::vector<uint64_t>& keys,
                                              BuildScratch& sc) const;

  const ZeVUza& index_;
  Adj& adj_;
  StripeLocks& locks_;
  BuildProfile& profile_;
  const ExactRows* exact_;
  uint32_t n_;
  size_t max_degree_;
  size_t ef_construction_;
  bool eager_prune_;
};

template <class Adj>
std::vector<uint64_t> ExperimentalBuildView<Adj>::beam_search_l0_locked(uint32_t node, size_t ef,
                                                                        BuildScratch& sc) {
  if (exact_ != nullptr) return exact_beam_locked(node, ef, sc);
  const QuerySignature q = index_.node_signature(node);
  const RawToQuery raw(index_.bq(), q, index_.dim());
  return beam(
      0, ef, sc.visited, raw,
      [&](uint32_t v, auto&& f) {
        const size_t s = locks_.stripe(v);
        locks_.lock(s);
        adj_.neighbors_raw(v, sc.nbs);
        locks_.unlock(s);
        f(std::span<const uint32_t>(sc.nbs));
      },
      [&](std::span<const uint32_t> nbs, const VisitedSet& visited) {
        prefetch_signatures(index_.bq(), nbs, visited);
      });
}

// The same walk on exact distances. A row's new neighbours are scored in turn, each
// next one's vector requested while the current one is scored.
template <class Adj>
std::vector<uint64_t> ExperimentalBuildView<Adj>::exact_beam_locked(uint32_t node, size_t ef,
                                                                    BuildScratch& sc) {
  std::vector<uint64_t> out;
  if (ef == 0) return out;
  const uint8_t* q = exact_->row(node);
  // The new neighbours' rows are requested a window ahead of the one scored, as many
  // as fit a first-level cache's worth, so their fetches overlap.
  const size_t window = std::max<size_t>(1, 16384 / exact_->row_bytes());
  sc.visited.clear();
  BeamHeaps& h = sc.heaps;
  h.start(hit_key(exact_->to(q, 0), 0));
  sc.visited.test_and_set(0);
  sc.fresh.resize(adj_.stride());
  uint64_t c = 0;
  while (h.next(ef, c)) {
    const uint32_t v = key_node(c);
    const size_t s = locks_.stripe(v);
    locks_.lock(s);
    adj_.neighbors_raw(v, sc.nbs);
    locks_.unlock(s);
    const size_t m = sc.visited.mark_new(sc.nbs.data(), sc.nbs.size(), sc.fresh.data());
    for (size_t j = 0; j < std::min(window, m); ++j) exact_->prefetch(sc.fresh[j]);
    for (size_t j = 0; j < m; ++j) {
      if (j + window < m) exact_->prefetch(sc.fresh[j + window]);
      h.offer(exact_->to(q, sc.fresh[j]), sc.fresh[j], ef);
    }
  }
  out.assign(h.res.begin(), h.res.end());
  std::sort(out.begin(), out.end());
  return out;
}

template <class Adj>
void ExperimentalBuildView<Adj>::dedupe_and_rank(std::vector<uint64_t>& keys) {
  if (keys.size() < 2) return;
  std::sort(keys.begin(), keys.end(),
            [](uint64_t a, uint64_t b) { return key_node(a) < key_node(b); });
  keys.erase(std::unique(keys.begin(), keys.end(),
                         [](uint64_t a, uint64_t b) { return key_node(a) == key_node(b); }),
             keys.end());
  std::sort(keys.begin(), keys.end());
}

template <class Adj>
void ExperimentalBuildView<Adj>::select(uint32_t node, const std::vector<uint64_t>& keys,
                                        BuildScratch& sc) {
  if (exact_ == nullptr) {
    sc.hits.clear();
    for (uint64_t k : keys) sc.hits.emplace_back(static_cast<float>(key_dist(k)), key_node(k));
    sc.sel = index_.vamana_select(node, sc.hits, max_degree_);
    return;
  }
  // vamana_select's rule on the exact distances (kept as integers: a float would
  // round them).
  std::vector<uint32_t>& sel = sc.sel;
  sel.clear();
  auto selected = [&](uint32_t c) { return std::find(sel.begin(), sel.end(), c) != sel.end(); };
  const std::vector<uint64_t>& ranked = copies_trimmed(node, keys, sc);
  for (uint64_t k : ranked) {
    const uint32_t c = key_node(k);
    if (c == node) continue;
    if (sel.size() >= max_degree_) break;
    if (selected(c)) continue;
    bool reject = false;
    for (uint32_t s : sel) {
      if (exact_->between(c, s) < key_dist(k)) {
        reject = true;
        break;
      }
    }
    if (!reject) sel.push_back(c);
  }
  for (uint64_t k : ranked) {
    if (sel.size() >= max_degree_) break;
    const uint32_t c = key_node(k);
    if (c != node && !selected(c)) sel.push_back(c);
  }
}

// A copy of the node (an identical unit row) is as close as the node itself, and the
// rule never rejects a candidate that close, so a node with more copies than its row
// holds would keep copies alone, and a group of identical vectors would have no edge
// out of it: a walk that enters it stays there (a text model maps many texts to one
// vector). Past half a row the copies are left out, the ones kept picked by a hash of
// the pair so that each copy's row names others and the group stays connected. With
// at most that many copies the keys are used as they stand. In fewer dimensions the
// unit rows of distinct vectors are equal often (some thousand directions in a
// plane), and there rows of them are what the exact walk needs: measured, trimming
// them cost recall.
template <class Adj>
const std::vector<uint64_t>& ExperimentalBuildView<Adj>::copies_trimmed(
    uint32_t node, const std::vector<uint64_t>& keys, BuildScratch& sc) const {
  if (exact_->dim() < kMinCopyTrimDim) return keys;
  const size_t keep = std::max<size_t>(max_degree_ / 2, 1);
  // Copies sort first, at the node's distance to itself (0, or a rounding above it):
  // any other row is farther by more than a rounding. Most nodes have none.
  size_t first = 0;
  while (first < keys.size() && key_node(keys[first]) == node) ++first;
  if (first == keys.size() || !exact_->same_row(node, key_node(keys[first]))) return keys;
  const uint32_t own = key_dist(keys[first]);
  size_t copies_seen = 0, end = 0;
  for (; end < keys.size() && key_dist(keys[end]) <= own; ++end)
    copies_seen += key_node(keys[end]) != node && exact_->same_row(node, key_node(keys[end]));
  if (copies_seen <= keep) return keys;
  auto rank = [&](uint64_t k) { return mix64((uint64_t{node} << 32) ^ key_node(k)); };
  std::vector<uint64_t>& copies = sc.copy_keys;
  std::vector<uint64_t>& out = sc.select_keys;
  copies.clear();
  out.clear();
  for (size_t i = 0; i < end; ++i) {
    const uint32_t c = key_node(keys[i]);
    (c != node && exact_->same_row(node, c) ? copies : out).push_back(keys[i]);
  }
  std::nth_element(copies.begin(), copies.begin() + static_cast<ptrdiff_t>(keep), copies.end(),
                   [&](uint64_t a, uint64_t b) { return rank(a) < rank(b); });
  out.insert(out.end(), copies.begin(), copies.begin() + static_cast<ptrdiff_t>(keep));
  std::sort(out.begin(), out.end());
  out.insert(out.end(), keys.begin() + static_cast<ptrdiff_t>(end), keys.end());
  return out;
}

template <class Adj>
void ExperimentalBuildView<Adj>::prune(uint32_t s, uint32_t add, BuildScratch& sc) {
  adj_.neighbors_raw(s, sc.nbs);
  sc.nbs.push_back(add);
  std::vector<uint64_t>& keys = sc.prune_keys;
  keys.clear();
  for (size_t i = 0; i < sc.nbs.size(); ++i) {
    const uint32_t x = sc.nbs[i];
    if (exact_ != nullptr && i + 1 < sc.nbs.size()) exact_->prefetch(sc.nbs[i + 1]);
    if (x == s) continue;
    keys.push_back(hit_key(between(s, x), x));
  }
  dedupe_and_rank(keys);
  select(s, keys, sc);
  adj_.write_row(s, sc.sel);
}

template <class Adj>
void ExperimentalBuildView<Adj>::connect_node_fast(uint32_t node, BuildScratch& sc) {
  if (node == 0) return;
  const bool prof = profile_.enabled;
  uint64_t t0 = prof ? now_ns() : 0;
  sc.visited.ensure(n_);
  sc.visited.clear();
  if (prof) {
    profile_.bitset_ns.fetch_add(since(t0), std::memory_order_relaxed);
    t0 = now_ns();
  }

  const auto found = beam_search_l0_locked(node, ef_construction_, sc);
  if (prof) {
    profile_.beam_ns.fetch_add(since(t0), std::memory_order_relaxed);
    t0 = now_ns();
  }

  auto& keys = sc.keys;
  keys.clear();
  for (uint64_t k : found) {
    if (key_node(k) != node) keys.push_back(k);  // already the distance to node
  }
  // Exact distances find a node's cluster by the walk alone; the few random candidates
  // are there for the long links between clusters, and each costs a vector read.
  const size_t draws = exact_ != nullptr
                           ? kExactBuildDraws
                           : std::max(std::min<size_t>(ef_construction_, 128), 2 * max_degree_);
  uint64_t x = uint64_t{node} * 0x9e3779b97f4a7c15ULL + 0xbf58476d1ce4e5b9ULL;
  for (size_t i = 0; i < draws; ++i) {
    x = mix64(x);
    const uint32_t r = static_cast<uint32_t>(x % n_);
    if (r == node) continue;
    keys.push_back(hit_key(between(node, r), r));
  }
  if (keys.empty()) keys.push_back(hit_key(between(node, 0), 0));
  dedupe_and_rank(keys);
  select(node, keys, sc);
  const std::vector<uint32_t> sel = sc.sel;

  {
    const size_t s = locks_.stripe(node);
    locks_.lock(s);
    adj_.write_row(node, sel);
    locks_.unlock(s);
  }
  if (prof) profile_.forward_ns.fetch_add(since(t0), std::memory_order_relaxed);

  for (uint32_t s : sel) {
    const size_t stripe = locks_.stripe(s);
    if (!locks_.try_lock(stripe)) {
      const uint64_t w0 = prof ? now_ns() : 0;
      locks_.lock(stripe);
      if (prof) profile_.lock_wait_ns.fetch_add(since(w0), std::memory_order_relaxed);
    }
    const uint64_t h0 = prof ? now_ns() : 0;
    if (eager_prune_) {
      prune(s, node, sc);
    } else if (!adj_.row_contains(s, node)) {
      const size_t base = size_t{s} * adj_.stride();
      const uint32_t c = adj_.load(base);
      if (c < adj_.stride() - 1) {
        adj_.store(base + 1 + c, node);
        adj_.store(base, c + 1);
      } else {
        prune(s, node, sc);
      }
    }
    locks_.unlock(stripe);
    if (prof) profile_.lock_work_ns.fetch_add(since(h0), std::memory_order_relaxed);
  }
  profile_.nodes.fetch_add(1, std::memory_order_relaxed);
}

template <class Adj>
void ExperimentalBuildView<Adj>::final_prune(uint32_t node, BuildScratch& sc) {
  const size_t c = std::min<size_t>(adj_.count(node), adj_.stride() - 1);
  if (c <= max_degree_) return;
  adj_.neighbors_raw(node, sc.nbs);
  std::vector<uint64_t>& keys = sc.prune_keys;
  keys.clear();
  for (size_t i = 0; i < sc.nbs.size(); ++i) {
    const uint32_t x = sc.nbs[i];
    if (exact_ != nullptr && i + 1 < sc.nbs.size()) exact_->prefetch(sc.nbs[i + 1]);
    if (x != node) keys.push_back(hit_key(between(node, x), x));
  }
  dedupe_and_rank(keys);
  select(node, keys, sc);
  adj_.write_row(node, sc.sel);
}

}  // namespace

std::string BuildProfile::render(size_t threads, double wall_seconds) const {
  const uint64_t counters[5] = {bitset_ns.load(), beam_ns.load(), forward_ns.load(),
                                lock_wait_ns.load(), lock_work_ns.load()};
  const char* names[5] = {"Bitset分配", "beam search寻路", "前向选边", "反向剪枝-锁等待",
                          "反向剪枝-锁内做活"};
  uint64_t total = 0;
  for (uint64_t c : counters) total += c;
  const uint64_t n = std::max<uint64_t>(nodes.load(), 1);
  std::string out = "================ 构图性能探针 (ORVANE_BUILD_PROFILE) ================\n";
  out += fmt::format("节点数={}  线程数={}  墙钟={:.2f}s  累计CPU时间={:.1f}ms\n", n, threads,
                     wall_seconds, static_cast<double>(total) / 1e6);
  for (int i = 0; i < 5; ++i) {
    const double ms = static_cast<double>(counters[i]) / 1e6;
    const double pct =
        total > 0 ? static_cast<double>(counters[i]) / static_cast<double>(total) * 100.0 : 0.0;
    const double per_node = static_cast<double>(counters[i]) / static_cast<double>(n);
    out += fmt::format("  {} 累计CPU {:>10.1f}ms ({:>5.1f}%)  每节点 {:>8.1f}ns\n",
                       pad_right(names[i], 22), ms, pct, per_node);
  }
  out += std::string(68, '=') + "\n";
  return out;
}

void BuildProfile::report(size_t threads, double wall_seconds) const {
  if (!enabled) return;
  const std::string text = render(threads, wall_seconds);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

void validate_l0_rows(const ZeVUza& index) {
  const size_t stride = index.l0_stride();
  const size_t n = index.num_nodes();
  // A compact row has no count: its neighbours end at its first empty cell.
  const size_t first = index.l0_compact() ? 0 : 1;
  std::vector<uint32_t> sorted;
  for (size_t i = 0; i < n; ++i) {
    const uint32_t* cells = index.l0().data() + i * stride;
    const uint32_t* nbs = cells + first;
    uint32_t count = 0;
    if (first != 0) {
      count = cells[0];
    } else {
      while (count < stride && cells[count] != kZevuzaEmpty) ++count;
    }
    if (count >= stride + 1 - first) {
      throw InvariantViolation(fmt::format("L0 节点 {} 度数 {} 超过 stride {}", i, count, stride));
    }
    for (uint32_t j = 0; j < count; ++j) {
      const uint32_t v = nbs[j];
      if (v == kZevuzaEmpty)
        throw InvariantViolation(fmt::format("L0 节点 {} 有效邻居区出现空槽", i));
      if (v >= n) {
        throw InvariantViolation(fmt::format("L0 节点 {} 邻居 {} 越界，n={}", i, v, n));
      }
      if (v == i) throw InvariantViolation(fmt::format("L0 节点 {} 出现自环", i));
    }
    sorted.assign(nbs, nbs + count);
    std::sort(sorted.begin(), sorted.end());
    for (size_t j = 1; j < sorted.size(); ++j) {
      if (sorted[j] == sorted[j - 1]) {
        throw InvariantViolation(fmt::format("L0 节点 {} 出现重复邻居 {}", i, sorted[j]));
      }
    }
    for (size_t j = size_t{count} + first; j < stride; ++j) {
      if (cells[j] != kZevuzaEmpty) {
        throw InvariantViolation(fmt::format("L0 节点 {} 无效邻居区出现非空槽", i));
      }
    }
  }
  // A node no walk from the entry point reaches can never be found by a search.
  const std::vector<bool> seen = index.reachable_nodes();
  const size_t reached = static_cast<size_t>(std::count(seen.begin(), seen.end(), true));
  for (size_t i = 0; i < n; ++i) {
    if (!seen[i]) {
      throw InvariantViolation(
          fmt::format("L0 节点 {} 从入口点不可达 (可达 {}/{})", i, reached, n));
    }
  }
}

}  // namespace zevuza_detail

using namespace zevuza_detail;

void ZeVUza::build_flat(std::span<const uint64_t> ids_in, std::span<const uint64_t> slots_in,
                        Bq2Store signatures, std::span<const uint8_t> unit_rows) {
  start_flat(ids_in.size());
  set_flat_nodes(ids_in, slots_in);
  bq_ = std::move(signatures);
  connect_flat(unit_rows);
  finish_flat();
}

void ZeVUza::start_flat(size_t n) {
  uint64_t rng = 12345;
  levels_.resize(n);
  for (size_t i = 0; i < n; ++i) levels_[i] = static_cast<uint8_t>(draw_level(rng, ml_));

  num_nodes_ = n;
  nodes_.clear();
  id_to_node_.clear();
  tombstones_.assign(n, false);
  dirty_count_ = 0;
  entry_point_ = 0;
  max_level_ = 0;
  upper_.clear();
  upper_cells_ = 0;
  // The build's rows are counted (appended to concurrently, at most 2 * m0 neighbours
  // each); connect_flat narrows them to the longest row, finish_flat compacts them.
  l0_.clear();
  l0_stride_ = 2 * m0_ + 1;
  l0_compact_ = false;
}

namespace zevuza_detail {

namespace {
std::atomic<bool> force_wide_build_cells{false};
}  // namespace

void TEST_force_wide_build_cells(bool on) { force_wide_build_cells.store(on); }

namespace {

// Connects the n nodes of `index` in rows of kBytes-byte cells, then moves the rows
// into `l0` (counted, four-byte cells); returns their stride.
template <size_t kBytes>
size_t connect_rows(const ZeVUza& index, size_t n, size_t stride,
                    std::span<const uint8_t> unit_rows, ZevuzaCells& l0) {
  StripeLocks locks(n, index.m0());
  ConcurrentFlatAdj<kBytes> adj(n, stride);
  BuildProfile profile;
  profile.enabled = env_is_one("ORVANE_BUILD_PROFILE");
  const bool eager = env_is_one("ORVANE_EAGER_PRUNE");
  std::optional<ExactRows> exact;
  if (!unit_rows.empty()) exact.emplace(unit_rows, index.dim());
  ExperimentalBuildView<ConcurrentFlatAdj<kBytes>> view(index, adj, locks, profile, eager,
                                                        exact ? &*exact : nullptr);
  tbb::enumerable_thread_specific<BuildScratch> scratch;

  const auto start = std::chrono::steady_clock::now();
  // The workers run nothing but this build's nodes while a thread holds its scratch.
  tbb::this_task_arena::isolate([&] {
    for (size_t lo = 0; lo < n; lo += 256) {
      const size_t hi = std::min(lo + 256, n);
      tbb::parallel_for(tbb::blocked_range<size_t>(lo, hi), [&](const auto& r) {
        BuildScratch& sc = scratch.local();
        for (size_t v = r.begin(); v != r.end(); ++v) {
          view.connect_node_fast(static_cast<uint32_t>(v), sc);
        }
      });
    }
    tbb::parallel_for(tbb::blocked_range<size_t>(0, n), [&](const auto& r) {
      BuildScratch& sc = scratch.local();
      for (size_t v = r.begin(); v != r.end(); ++v) view.final_prune(static_cast<uint32_t>(v), sc);
    });
  });
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  profile.report(static_cast<size_t>(tbb::this_task_arena::max_concurrency()), wall);
  // The scratch goes before the rows are copied.
  scratch.clear();
  return adj.move_rows_to(l0);
}

}  // namespace
}  // namespace zevuza_detail

void ZeVUza::connect_flat(std::span<const uint8_t> unit_rows) {
  const size_t n = num_nodes_;
  l0_stride_ = ConcurrentFlatAdj<3>::fits(n) && !force_wide_build_cells.load()
                   ? connect_rows<3>(*this, n, l0_stride_, unit_rows, l0_)
                   : connect_rows<4>(*this, n, l0_stride_, unit_rows, l0_);
}

void ZeVUza::set_flat_nodes(std::span<const uint64_t> ids_in, std::span<const uint64_t> slots_in) {
  RZ_CHECK(ids_in.size() == num_nodes_ && slots_in.size() == num_nodes_,
           "a build's ids and slots must name its nodes");
  nodes_.resize(num_nodes_);
  for (size_t i = 0; i < num_nodes_; ++i) nodes_[i] = Node{ids_in[i], slots_in[i]};
  set_slot_is_node_below();
}

void ZeVUza::set_slot_is_node_below() {
  uint32_t i = 0;
  while (i < nodes_.size() && nodes_[i].slot == i) ++i;
  slot_is_node_below_ = i;
}

void ZeVUza::finish_flat() {
  // Made here, where an exact build no longer holds its rows.
  id_to_node_.reserve(num_nodes_);
  for (size_t i = 0; i < num_nodes_; ++i) id_to_node_[nodes_[i].id] = static_cast<uint32_t>(i);
  adopt_l0_orphans();
  link_unreached();
  compact_l0();
  renumber(neighbourhood_order());
}

namespace {
// One seed in this many nodes, on average: neighbourhoods of a few hundred nodes.
constexpr uint64_t kNeighbourhoodSeedEvery = 256;

// Picks seeds spread evenly whatever the nodes' order.
uint64_t mix_node(uint64_t x) { return mix64(x + 0x9E3779B97F4A7C15ull); }
}  // namespace

// A walk visits nodes that lie close together, in whatever order the caller added
// them: numbered as added, each step's signatures, rows and entries sit on lines and
// pages of their own. Here every node joins the nearest (in hops) of a sample of seed
// nodes, the seeds ranked by how soon a breadth-first walk from the entry point meets
// them, and the nodes of one seed are numbered together, nearest first. Deterministic:
// it depends on the graph alone.
std::vector<uint32_t> ZeVUza::neighbourhood_order() const {
  const size_t n = num_nodes_;
  if (n == 0) return {};
  constexpr uint32_t kNone = UINT32_MAX;
  const ZevuzaL0View rows = l0_rows();
  std::vector<uint32_t> queue;
  queue.reserve(n);
  // Breadth-first from the sources already queued, each node taking its finder's mark.
  std::vector<uint32_t> mark(n, kNone);
  auto spread = [&] {
    for (size_t head = 0; head < queue.size(); ++head) {
      const uint32_t v = queue[head];
      for (uint32_t y : rows.neighbors_of(v)) {
        if (mark[y] != kNone) continue;
        mark[y] = mark[v];
        queue.push_back(y);
      }
    }
  };
  // Each node's place in a breadth-first walk from the entry point ranks the seeds.
  queue.push_back(entry_point_);
  mark[entry_point_] = 0;
  spread();
  std::vector<uint32_t> rank(n, kNone);
  for (size_t i = 0; i < queue.size(); ++i) rank[queue[i]] = static_cast<uint32_t>(i);

  std::vector<uint32_t> seeds{entry_point_};
  for (uint32_t v = 0; v < n; ++v) {
    if (v != entry_point_ && mix_node(v) % kNeighbourhoodSeedEvery == 0) seeds.push_back(v);
  }
  std::stable_sort(seeds.begin(), seeds.end(),
                   [&](uint32_t a, uint32_t b) { return rank[a] < rank[b]; });
  std::vector<uint32_t>().swap(rank);
  const auto groups = static_cast<uint32_t>(seeds.size());
  mark.assign(n, kNone);
  queue.clear();
  for (uint32_t g = 0; g < groups; ++g) {
    mark[seeds[g]] = g;
    queue.push_back(seeds[g]);
  }
  spread();
  // Nodes no seed reaches (none after a bulk build) form a last group, in their order.
  for (uint32_t v = 0; v < n; ++v) {
    if (mark[v] == kNone) {
      mark[v] = groups;
      queue.push_back(v);
    }
  }
  // Grouped by seed, stable in the order the walk found them.
  std::vector<size_t> next(size_t{groups} + 2, 0);
  for (uint32_t v = 0; v < n; ++v) ++next[size_t{mark[v]} + 1];
  for (size_t g = 1; g < next.size(); ++g) next[g] += next[g - 1];
  std::vector<uint32_t> order(n);
  for (uint32_t v : queue) order[next[mark[v]]++] = v;
  return order;
}

void ZeVUza::renumber(std::span<const uint32_t> order) {
  const size_t n = num_nodes_;
  RZ_CHECK(order.size() == n, "a node order must name every node");
  std::vector<uint32_t> inv(n, kZevuzaEmpty);
  for (size_t k = 0; k < n; ++k) {
    RZ_CHECK(order[k] < n && inv[order[k]] == kZevuzaEmpty,
             "a node order must name every node once");
    inv[order[k]] = static_cast<uint32_t>(k);
  }
  for (const auto& layer : upper_)
    RZ_CHECK(layer.size() == n, "every upper layer holds a list for each node");
  std::vector<bool> dead(n);
  for (size_t k = 0; k < n; ++k) dead[k] = tombstones_[order[k]];

  const size_t first = l0_compact_ ? 0 : 1;
  for (size_t v = 0; v < n; ++v) {
    uint32_t* row = l0_.data() + v * l0_stride_;
    const uint32_t degree = l0_rows().degree(row);
    for (uint32_t j = 0; j < degree; ++j) row[first + j] = inv[row[first + j]];
  }
  permute_records(l0_.data(), l0_stride_ * sizeof(uint32_t), order);
  bq_.reorder(order);
  permute_records(nodes_.data(), sizeof(Node), order);
  permute_records(levels_.data(), sizeof(uint8_t), order);
  for (auto& layer : upper_) {
    for (auto& list : layer) {
      for (uint32_t& x : list) x = inv[x];
    }
    std::vector<std::vector<uint32_t>> moved(n);
    for (size_t k = 0; k < n; ++k) moved[k] = std::move(layer[order[k]]);
    layer = std::move(moved);
  }
  tombstones_ = std::move(dead);
  for (auto& [id, node] : id_to_node_) node = inv[node];
  entry_point_ = inv[entry_point_];
  set_slot_is_node_below();
}

// A prune can take a node's last incoming edge, and then no walk reaches the node.
// Each such node gets one from the row of one of its neighbours: in a free cell below
// m0, else in place of the last entry that other rows also point to.
void ZeVUza::adopt_l0_orphans() {
  std::vector<uint32_t> indegree(num_nodes_, 0);
  for (size_t v = 0; v < num_nodes_; ++v) {
    for (uint32_t x : l0_neighbors(static_cast<uint32_t>(v))) ++indegree[x];
  }
  for (uint32_t x = 0; x < num_nodes_; ++x) {
    if (x == entry_point_ || indegree[x] != 0) continue;
    for (uint32_t h : l0_neighbors(x)) {
      if (adopt_counted(l0_.data() + size_t{h} * l0_stride_, x, m0_, indegree)) break;
    }
  }
}

// Adopting orphans covers the nodes no row points to, but pruning can also leave
// nodes pointing only at each other, out of every walk's reach. Each node still
// unreached is put in the row of a reached node near it (a walk from the entry point
// visits only reached nodes), and what it reaches counts as reached from then on.
// A row gives up an entry only if it is not the edge the walk from the entry point
// reached that node through: other rows pointing to a node do not keep it reachable
// (they may be unreached, or reached only through it), and where rows tie, replacing
// such entries cut most nodes off. Where signatures tie (low dimensions, data in a
// narrow cone) every unreached node's walk ends at the same few rows; once those have
// no room, a node goes to the first reached row, in node order, that has.
void ZeVUza::link_unreached() {
  if (num_nodes_ == 0) return;
  VisitedSet visited;
  visited.ensure(num_nodes_);
  std::vector<uint32_t> stack;
  for (int round = 0; round < 4; ++round) {
    std::vector<bool> seen(num_nodes_, false);
    // The row each reached node was first reached through (none for the entry point).
    std::vector<uint32_t> parent(num_nodes_, kZevuzaEmpty);
    auto reach_from = [&](uint32_t start) {
      seen[start] = true;
      stack.assign(1, start);
      while (!stack.empty()) {
        const uint32_t v = stack.back();
        stack.pop_back();
        for (uint32_t y : l0_neighbors(v)) {
          if (!seen[y]) {
            seen[y] = true;
            parent[y] = v;
            stack.push_back(y);
          }
        }
      }
    };
    reach_from(entry_point_);
    if (std::find(seen.begin(), seen.end(), false) == seen.end()) return;
    std::vector<uint32_t> indegree(num_nodes_, 0);
    for (size_t v = 0; v < num_nodes_; ++v) {
      for (uint32_t x : l0_neighbors(static_cast<uint32_t>(v))) ++indegree[x];
    }
    // Puts x into reached row h, keeping the edges reached nodes were reached through.
    auto adopt = [&](uint32_t h, uint32_t x) {
      if (!adopt_counted(l0_.data() + size_t{h} * l0_stride_, x, m0_, indegree,
                         [&](uint32_t e) { return seen[e] ? parent[e] != h : indegree[e] > 1; }))
        return false;
      parent[x] = h;
      return true;
    };
    uint32_t spare = 0;  // rows before it were full or unreached when passed
    for (uint32_t x = 0; x < num_nodes_; ++x) {
      if (seen[x]) continue;
      const auto near = beam_search_l0(node_signature(x), entry_point_, 16, visited);
      bool placed = false;
      for (const auto& [d, h] : near) {
        (void)d;
        if (seen[h] && adopt(h, x)) {
          placed = true;
          break;
        }
      }
      for (; !placed && spare < num_nodes_; ++spare) {
        if (seen[spare] && adopt(spare, x)) {
          placed = true;
          break;
        }
      }
      // Whatever x reaches is reached now; a node no row took waits for the next round.
      if (placed) reach_from(x);
    }
  }
}

bool ZeVUza::batch_build_from_store(std::span<const uint64_t> ids_in,
                                    std::span<const uint64_t> slots_in, Bq2Store signatures,
                                    std::span<const uint8_t> unit_rows) {
  RZ_CHECK(ids_in.size() == slots_in.size(), "ids and slots must have the same length");
  if (signatures.count() != ids_in.size()) {
    throw InvariantViolation("Bq2Store 长度必须与 ids 长度一致");
  }
  RZ_CHECK(unit_rows.empty() || unit_rows.size() == ids_in.size() * zevuza_row_bytes(dim_),
           "unit rows must hold one row per id");
  if (ids_in.empty()) return true;
  RZ_CHECK(signatures.words_per_vec() == bq_.words_per_vec(),
           "signature width differs from the index's");
  RZ_CHECK(bq_.words_per_vec() <= kQueryPlaneWords, "ZeVUza build: dimension above 3072");
  if (ids_in.size() > kZevuzaMaxNodes) return false;
  // Built aside and moved in, so a build that throws leaves this index as it was.
  ZeVUza built(dim_, config());
  built.build_flat(ids_in, slots_in, std::move(signatures), unit_rows);
  *this = std::move(built);
  return true;
}

bool ZeVUza::batch_build_exact(size_t count, ZevuzaRows unit_rows, const NodeSource& nodes) {
  size_t want = 0;
  RZ_CHECK(
      !__builtin_mul_overflow(count, zevuza_row_bytes(dim_), &want) && unit_rows.size() == want,
      "unit rows must hold one row per node");
  RZ_CHECK(bq_.words_per_vec() <= kQueryPlaneWords, "ZeVUza build: dimension above 3072");
  if (count > kZevuzaMaxNodes) return false;
  if (count == 0) return true;
  ZeVUza built(dim_, config());
  built.start_flat(count);
  built.connect_flat(unit_rows);
  ZevuzaRows().swap(unit_rows);
  std::optional<BuildNodes> got = nodes();
  if (!got) return false;
  if (got->signatures.count() != count) {
    throw InvariantViolation("Bq2Store 长度必须与 ids 长度一致");
  }
  RZ_CHECK(got->signatures.words_per_vec() == bq_.words_per_vec(),
           "signature width differs from the index's");
  built.set_flat_nodes(got->ids, got->slots);
  std::vector<uint64_t>().swap(got->ids);
  std::vector<uint64_t>().swap(got->slots);
  built.bq_ = std::move(got->signatures);
  built.finish_flat();
  *this = std::move(built);
  return true;
}

bool ZeVUza::batch_build_experimental_v2(std::span<const float> vectors,
                                         std::span<const uint64_t> ids_in,
                                         std::span<const uint64_t> slots_in, bool exact_rows) {
  const size_t n = ids_in.size();
  size_t want = 0;
  RZ_CHECK(!__builtin_mul_overflow(n, dim_, &want) && vectors.size() == want,
           "vectors must hold ids.len() * dim values");
  RZ_CHECK(slots_in.size() == n, "ids and slots must have the same length");
  RZ_CHECK(bq_.words_per_vec() <= kQueryPlaneWords, "ZeVUza build: dimension above 3072");
  if (n > kZevuzaMaxNodes) return false;
  Bq2Store sigs(dim_);
  sigs.reserve(n);
  for (size_t i = 0; i < n; ++i) sigs.push_from_vector(vectors.subspan(i * dim_, dim_));
  if (n == 0) {
    // Nothing to connect: the index becomes empty.
    *this = ZeVUza(dim_, config());
    return true;
  }
  ZevuzaRows rows;
  if (exact_rows) {
    const size_t row_bytes = zevuza_row_bytes(dim_);
    rows.resize(n * row_bytes);
    for (size_t i = 0; i < n; ++i)
      unit_row_i8(vectors.subspan(i * dim_, dim_), &rows[i * row_bytes]);
  }
  ZeVUza built(dim_, config());
  built.build_flat(ids_in, slots_in, std::move(sigs), rows);
  *this = std::move(built);
  if (env_is_one("ORVANE_BQ_VAMANA_VALIDATE")) validate_l0_rows(*this);
  return true;
}

}  // namespace ruzorira
