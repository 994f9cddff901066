#pragma once
// Pieces shared by the ZeVUza search, insertion and bulk build.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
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

// Prefetches every cache line of [p, p + bytes).
inline void prefetch_lines(const void* p, size_t bytes) {
  const uintptr_t first = reinterpret_cast<uintptr_t>(p) & ~uintptr_t{63};
  const uintptr_t last = (reinterpret_cast<uintptr_t>(p) + bytes - 1) & ~uintptr_t{63};
  for (uintptr_t a = first; a <= last; a += 64) {
    __builtin_prefetch(reinterpret_cast<const void*>(a));
  }
}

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
template <class Replaceable>
size_t adopt_cell(const uint32_t* row, uint32_t x, size_t limit, Replaceable&& replaceable) {
  const size_t c = row[0];
  if (std::find(row + 1, row + 1 + c, x) != row + 1 + c) return 0;
  if (c < limit) return c + 1;
  for (size_t i = c; i >= 1; --i) {
    if (replaceable(row[i])) return i;
  }
  return 0;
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

// Checks every layer-0 row of a built index, then that a walk from the entry point
// reaches every node; throws InvariantViolation with the first violation's text.
void validate_l0_rows(const ZeVUza& index);

}  // namespace ruzorira::zevuza_detail
