#pragma once
// Pieces shared by the ZeVUza search, insertion and bulk build.

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/prefetch.h"
#include "index/zevuza.h"

namespace ruzorira::zevuza_detail {

// (distance, node) packed so that integer order is the pair order.
inline uint64_t hit_key(uint32_t d, uint32_t node) { return (uint64_t{d} << 32) | node; }
inline uint32_t key_dist(uint64_t k) { return static_cast<uint32_t>(k >> 32); }
inline uint32_t key_node(uint64_t k) { return static_cast<uint32_t>(k); }

// This thread's reusable visited set, held for the lifetime of the lease. Searches
// and insertions take it; a nested use on the same thread gets a private set.
class VisitedLease {
 public:
  VisitedLease();
  ~VisitedLease();
  VisitedLease(const VisitedLease&) = delete;
  VisitedLease& operator=(const VisitedLease&) = delete;
  VisitedSet& get() { return *set_; }

 private:
  VisitedSet* set_ = nullptr;
  std::unique_ptr<VisitedSet> own_;
  bool borrowed_ = false;
};

// Prefetches the signature words of the not yet visited nodes among `nbs`.
void prefetch_signatures(const Bq2Store& bq, std::span<const uint32_t> nbs,
                         const VisitedSet& visited);

// Raw distances of stored nodes to one query with the kernel chosen once: the
// integers of Bq2Store::distance_to_sig_raw.
class RawToQuery {
 public:
  RawToQuery(const Bq2Store& bq, const QuerySignature& q, uint64_t dim);
  uint32_t operator()(uint32_t node) const {
    RZ_CHECK(node < count_, "signature node out of range");
    uint32_t d = 0;
    fn_(qp_, qs_, pos_, strong_, stride_, &node, 1, dim_, &d);
    return d;
  }

 private:
  Bq2ManyFn fn_;
  const uint64_t* qp_;
  const uint64_t* qs_;
  const uint64_t* pos_;
  const uint64_t* strong_;
  uint64_t stride_;
  uint64_t count_;
  uint64_t dim_;
};

// Both heaps hold (distance << 32 | node) keys: the candidate heap pops the smallest
// key first, the result heap drops the largest first.
struct BeamHeaps {
  std::vector<uint64_t> cand;  // min-heap
  std::vector<uint64_t> res;   // max-heap

  void push_cand(uint64_t k) {
    cand.push_back(k);
    std::push_heap(cand.begin(), cand.end(), std::greater<>());
  }
  uint64_t pop_cand() {
    std::pop_heap(cand.begin(), cand.end(), std::greater<>());
    const uint64_t k = cand.back();
    cand.pop_back();
    return k;
  }
  void push_res(uint64_t k) {
    res.push_back(k);
    std::push_heap(res.begin(), res.end());
  }
  // Puts k in place of the largest key (k must be smaller): one sift instead of a
  // push followed by a pop.
  void replace_worst(uint64_t k) {
    const size_t n = res.size();
    size_t i = 0;
    for (;;) {
      size_t c = 2 * i + 1;
      if (c >= n) break;
      if (c + 1 < n && res[c + 1] > res[c]) ++c;
      if (!(res[c] > k)) break;
      res[i] = res[c];
      i = c;
    }
    res[i] = k;
  }
  void pop_res() {
    std::pop_heap(res.begin(), res.end());
    res.pop_back();
  }
  uint32_t worst() const { return key_dist(res.front()); }

  // Empties both heaps and seeds them with the entry's key.
  void start(uint64_t k0) {
    cand.clear();
    res.clear();
    push_cand(k0);
    push_res(k0);
  }
  // Takes the nearest candidate into c; false when none is left or when ef results
  // are all nearer than it (the search is over).
  bool next(size_t ef, uint64_t& c) {
    if (cand.empty()) return false;
    c = pop_cand();
    return !(res.size() >= ef && key_dist(c) > worst());
  }
  // A scored neighbour joins both heaps unless ef results are all at least as near.
  void offer(uint32_t d, uint32_t node, size_t ef) {
    if (res.size() >= ef && !(d < worst())) return;
    const uint64_t k = hit_key(d, node);
    push_cand(k);
    if (res.size() < ef) {
      push_res(k);
    } else {
      replace_worst(k);
    }
  }
};

// The layer-0 beam's two sets for small integer distances (at most max_dist), with
// the same walk as BeamHeaps: candidates pop smallest (distance, node) first, and
// the results end as the ef smallest keys of every key ever accepted (an accepted
// key displaces only the largest, so none displaced can be smaller than one kept).
// Candidates sit in one bucket per distance, with a bitmap of the non-empty buckets.
// A bucket is put in node order (descending, so the smallest node pops from the back)
// only when it comes within the next few pops; most buckets past the front are never
// popped, and an append costs less than keeping every bucket a heap. The results are a
// log of accepted keys and a count per distance, from which the ef-th smallest
// distance (worst) follows. The scratch is reused, each search clearing only what it
// touched.
class BucketBeam {
 public:
  // Empties both sets for a search with distances up to max_dist and seeds them.
  void start(uint32_t max_dist, size_t ef, uint32_t d0, uint32_t node0) {
    clear();  // a search cut short by an error leaves its entries behind
    const size_t buckets = size_t{max_dist} + 1;
    if (cand_.size() < buckets) {
      cand_.resize(buckets);
      count_.resize(buckets, 0);
    }
    bits_.resize((buckets + 63) / 64, 0);  // clear() left every word zero
    sorted_.resize(bits_.size(), 0);
    max_dist_ = max_dist;
    ef_ = ef;
    lo_word_ = bits_.size();
    pending_ = 0;
    log_.clear();
    worst_ = 0;
    within_ = 0;
    push_cand(d0, node0);
    accept(d0, node0);
  }
  // Takes the nearest candidate into (d, node); false when none is left or when ef
  // results are all nearer than it.
  bool next(uint32_t& d, uint32_t& node) {
    if (pending_ == 0) return false;
    d = front_dist();
    std::vector<uint32_t>& b = sorted_bucket(d);
    node = b.back();
    b.pop_back();
    if (b.empty()) {
      bits_[d >> 6] &= ~(uint64_t{1} << (d & 63));
      sorted_[d >> 6] &= ~(uint64_t{1} << (d & 63));
    }
    --pending_;
    return !(full() && d > worst_);
  }
  // A scored neighbour joins both sets unless ef results are all at least as near.
  void offer(uint32_t d, uint32_t node) {
    if (full() && !(d < worst_)) return;
    RZ_CHECK(d <= max_dist_, "signature distance beyond its range");
    push_cand(d, node);
    accept(d, node);
  }
  // offer() for each (dists[j], nodes[j]) in turn. Once ef results are in, the worst
  // only moves down, so whatever is not nearer than the worst at the start would be
  // turned away anyway: those are dropped first, without a branch per node.
  void offer_many(const uint32_t* dists, const uint32_t* nodes, size_t n) {
    if (full()) {
      uint32_t kept_d[kOfferBatch], kept_n[kOfferBatch];
      for (size_t at = 0; at < n; at += kOfferBatch) {
        const size_t m = std::min(kOfferBatch, n - at);
        size_t k = 0;
        for (size_t j = 0; j < m; ++j) {
          kept_d[k] = dists[at + j];
          kept_n[k] = nodes[at + j];
          k += dists[at + j] < worst_;
        }
        for (size_t j = 0; j < k; ++j) offer(kept_d[j], kept_n[j]);
      }
      return;
    }
    for (size_t j = 0; j < n; ++j) offer(dists[j], nodes[j]);
  }
  size_t pending() const { return pending_; }
  // The distance of the candidate next() would take; needs pending() > 0.
  uint32_t front_distance() const { return front_dist(); }
  // The next up to k (at most 3) candidates in the order next() would take them if
  // nothing were offered meanwhile; returns how many were written to out.
  size_t upcoming(uint32_t* out, size_t k) {
    k = std::min({k, size_t{3}, pending_});
    if (k == 0) return 0;
    uint32_t d = front_dist();
    size_t n = smallest_of(sorted_bucket(d), out, k);
    // k <= pending_, so a further bucket exists while n < k.
    while (n < k) {
      d = next_dist(d + 1);
      n += smallest_of(sorted_bucket(d), out + n, k - n);
    }
    return n;
  }
  // The results (ef smallest accepted keys), in no order; clears the scratch.
  void finish(std::vector<uint64_t>& out) {
    out.clear();
    const bool over = log_.size() > ef_;
    const size_t tied_room = over ? ef_ - (within_ - count_[worst_]) : 0;
    for (const uint64_t k : log_) {
      if (!over || key_dist(k) < worst_) out.push_back(k);
    }
    if (over) {
      // Of the keys at the worst distance, the smallest nodes.
      const size_t tied_from = out.size();
      for (const uint64_t k : log_) {
        if (key_dist(k) == worst_) out.push_back(k);
      }
      std::nth_element(out.begin() + static_cast<ptrdiff_t>(tied_from),
                       out.begin() + static_cast<ptrdiff_t>(tied_from + tied_room), out.end());
      out.resize(tied_from + tied_room);
    }
    clear();
  }

 private:
  void clear() {
    for (const uint64_t k : log_) count_[key_dist(k)] = 0;
    log_.clear();
    for (size_t w = 0; w < bits_.size(); ++w) {
      for (uint64_t m = bits_[w]; m != 0; m &= m - 1) {
        cand_[w * 64 + static_cast<size_t>(std::countr_zero(m))].clear();
      }
      bits_[w] = 0;
      sorted_[w] = 0;
    }
    pending_ = 0;
  }
  bool full() const { return log_.size() >= ef_; }
  // The up to k smallest nodes of a bucket kept in descending order, ascending.
  static size_t smallest_of(const std::vector<uint32_t>& b, uint32_t* out, size_t k) {
    const size_t n = std::min(k, b.size());
    for (size_t i = 0; i < n; ++i) out[i] = b[b.size() - 1 - i];
    return n;
  }
  // Bucket d, put in descending order (smallest node last) if it is not yet: most
  // buckets past the front are never popped, so they are sorted only once they come
  // near it and stay sorted from then on.
  std::vector<uint32_t>& sorted_bucket(uint32_t d) {
    std::vector<uint32_t>& b = cand_[d];
    const uint64_t bit = uint64_t{1} << (d & 63);
    if ((sorted_[d >> 6] & bit) == 0) {
      std::sort(b.begin(), b.end(), std::greater<>());
      sorted_[d >> 6] |= bit;
    }
    return b;
  }
  void push_cand(uint32_t d, uint32_t node) {
    std::vector<uint32_t>& b = cand_[d];
    const uint64_t bit = uint64_t{1} << (d & 63);
    if ((sorted_[d >> 6] & bit) != 0) {
      b.insert(std::upper_bound(b.begin(), b.end(), node, std::greater<>()), node);
    } else {
      b.push_back(node);
    }
    bits_[d >> 6] |= bit;
    lo_word_ = std::min<size_t>(lo_word_, d >> 6);
    ++pending_;
  }
  // The least distance with a candidate at or above `from` (one must exist).
  uint32_t next_dist(uint32_t from) const {
    size_t w = from >> 6;
    uint64_t m = bits_[w] & (~uint64_t{0} << (from & 63));
    while (m == 0) m = bits_[++w];
    return static_cast<uint32_t>(w * 64 + static_cast<size_t>(std::countr_zero(m)));
  }
  uint32_t front_dist() const {
    // Buckets below lo_word_ are empty; the hint only moves down on a push.
    size_t w = lo_word_;
    while (bits_[w] == 0) ++w;
    lo_word_ = w;
    return static_cast<uint32_t>(w * 64 + static_cast<size_t>(std::countr_zero(bits_[w])));
  }
  void accept(uint32_t d, uint32_t node) {
    log_.push_back(hit_key(d, node));
    ++count_[d];
    const size_t total = log_.size();
    if (total <= ef_) {
      // Filling: the worst is the farthest accepted so far.
      worst_ = std::max(worst_, d);
      within_ = total;
      return;
    }
    // d < worst_: one more key at or below the worst; the worst moves down while
    // the keys below it alone make ef.
    ++within_;
    while (within_ - count_[worst_] >= ef_) {
      within_ -= count_[worst_];
      do {
        --worst_;
      } while (count_[worst_] == 0);
    }
  }

  static constexpr size_t kOfferBatch = 64;
  std::vector<std::vector<uint32_t>> cand_;  // per distance, the candidates' nodes
  std::vector<uint64_t> bits_;               // non-empty candidate buckets
  std::vector<uint64_t> sorted_;             // buckets in descending node order
  mutable size_t lo_word_ = 0;
  size_t pending_ = 0;
  std::vector<uint32_t> count_;  // accepted keys per distance
  std::vector<uint64_t> log_;    // every accepted key
  uint32_t max_dist_ = 0;
  uint32_t worst_ = 0;  // the distance of the ef-th smallest accepted key
  size_t within_ = 0;   // accepted keys at or below worst_
  size_t ef_ = 1;
};

// The beam search every layer search shares. dist(node) scores a node;
// neighbors(node, f) calls f with the node's neighbour list; prefetch(list, visited)
// is told each list before it is scored. Returns the result keys ascending; an ef of
// 0 gives nothing.
template <class Dist, class Neighbors, class Prefetch>
std::vector<uint64_t> beam(uint32_t entry, size_t ef, VisitedSet& visited, Dist&& dist,
                           Neighbors&& neighbors, Prefetch&& prefetch) {
  std::vector<uint64_t> out;
  if (ef == 0) return out;
  visited.clear();
  BeamHeaps h;
  h.cand.reserve(ef * 2);
  h.res.reserve(ef + 1);
  h.start(hit_key(dist(entry), entry));
  visited.test_and_set(entry);
  uint64_t c = 0;
  while (h.next(ef, c)) {
    neighbors(key_node(c), [&](std::span<const uint32_t> nbs) {
      prefetch(nbs, visited);
      for (uint32_t nb : nbs) {
        if (!visited.test_and_set(nb)) h.offer(dist(nb), nb, ef);
      }
    });
  }
  out = std::move(h.res);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace ruzorira::zevuza_detail

namespace ruzorira::zevuza_detail {

// The cell of layer-0 row `row` (count cell first) that can point to x while the row
// keeps at most `limit` entries: the next free cell while there is room, else the cell
// of the last entry `replaceable` lets go; 0 when x is already there or neither holds.
// The same over a row's neighbours in either layout: the place counts from 1 (the
// counted row's cell).
template <class Replaceable>
size_t adopt_cell(std::span<const uint32_t> nbs, uint32_t x, size_t limit,
                  Replaceable&& replaceable) {
  const size_t c = nbs.size();
  if (std::find(nbs.begin(), nbs.end(), x) != nbs.end()) return 0;
  if (c < limit) return c + 1;
  for (size_t i = c; i >= 1; --i) {
    if (replaceable(nbs[i - 1])) return i;
  }
  return 0;
}
template <class Replaceable>
size_t adopt_cell(const uint32_t* row, uint32_t x, size_t limit, Replaceable&& replaceable) {
  return adopt_cell(std::span<const uint32_t>(row + 1, row[0]), x, limit,
                    std::forward<Replaceable>(replaceable));
}

// Phase timings of a bulk build, summed over all threads (nanoseconds).
struct BuildProfile {
  std::atomic<uint64_t> bitset_ns{0};
  std::atomic<uint64_t> beam_ns{0};
  std::atomic<uint64_t> forward_ns{0};
  std::atomic<uint64_t> lock_wait_ns{0};
  std::atomic<uint64_t> lock_work_ns{0};
  std::atomic<uint64_t> nodes{0};
  bool enabled = false;

  // The report's text, one line per row, each ending in a newline.
  std::string render(size_t threads, double wall_seconds) const;
  // Prints render() to standard error when enabled.
  void report(size_t threads, double wall_seconds) const;
};

// Test-only: while on, bulk builds keep their rows in four-byte cells, as a build of
// 2^24 nodes or more does (every smaller one uses three-byte cells).
void TEST_force_wide_build_cells(bool on);

// Checks every layer-0 row of a built index, then that a walk from the entry point
// reaches every node; throws InvariantViolation with the first violation's text.
void validate_l0_rows(const ZeVUza& index);

}  // namespace ruzorira::zevuza_detail
