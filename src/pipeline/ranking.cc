#include "pipeline/ranking.h"

#include <algorithm>
#include <bit>

namespace ruzorira::ranking {

namespace {

// Lists this short are sorted the plain way.
constexpr size_t kSmallList = 48;
// Buckets of the counting pass: enough that close scores mostly fall apart, few
// enough that the counts stay in the first-level cache.
constexpr unsigned kBucketBits = 10;

struct KeyedIndex {
  uint32_t key;
  uint32_t index;
};

// Scratch kept per thread, so that a selection allocates nothing once warm; what a
// long list needed is given back after it.
constexpr size_t kScratchKept = size_t{1} << 12;
struct KeepBestScratch {
  std::vector<uint32_t> keys;
  std::vector<uint32_t> counts;
  std::vector<KeyedIndex> placed;
  std::vector<KeyedIndex> edge;
  RankedList out;
};
thread_local KeepBestScratch t_keep_best;

// The thread's scratch, its address taken once a call: in the Python module each use
// of a thread-local is a call into the dynamic linker, and the compiler would repeat
// it at every use rather than keep the address.
__attribute__((noinline)) KeepBestScratch& keep_best_scratch() { return t_keep_best; }

void sort_plain(RankedList& list, size_t k) {
  // A lambda, so that the comparison is inlined.
  const auto by_rank = [](const ScoredId& a, const ScoredId& b) { return better(a, b); };
  std::partial_sort(list.begin(), list.begin() + static_cast<ptrdiff_t>(k), list.end(), by_rank);
  list.resize(k);
}

}  // namespace

void keep_best(RankedList& list, size_t k) {
  const size_t n = list.size();
  k = std::min(k, n);
  // Indices are 32-bit below; lists that long never reach a recall stage.
  if (n <= kSmallList || n > 0xFFFFFFFFu || k == 0) {
    sort_plain(list, k);
    return;
  }
  KeepBestScratch& sc = keep_best_scratch();
  sc.keys.resize(n);
  uint32_t lo = 0xFFFFFFFFu, hi = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint32_t key = score_order::nan_last_key(list[i].score);
    sc.keys[i] = key;
    lo = std::min(lo, key);
    hi = std::max(hi, key);
  }
  // Buckets over the keys' own range, so that a narrow spread of scores still splits.
  const uint32_t range = hi - lo;
  const unsigned width = static_cast<unsigned>(std::bit_width(range));
  const unsigned shift = width > kBucketBits ? width - kBucketBits : 0;
  const size_t buckets = (size_t{range} >> shift) + 1;
  sc.counts.assign(buckets, 0);
  for (size_t i = 0; i < n; ++i) ++sc.counts[(sc.keys[i] - lo) >> shift];
  // The bucket holding the k-th best: every entry in a bucket before it is kept.
  size_t edge = 0, before = 0;
  while (before + sc.counts[edge] < k) before += sc.counts[edge++];
  // Start of each bucket before the edge in the kept prefix.
  for (size_t b = 0, at = 0; b < edge; ++b) {
    const size_t c = sc.counts[b];
    sc.counts[b] = static_cast<uint32_t>(at);
    at += c;
  }
  sc.placed.resize(before);
  sc.edge.clear();
  for (size_t i = 0; i < n; ++i) {
    const uint32_t key = sc.keys[i];
    const size_t b = (key - lo) >> shift;
    const KeyedIndex e{key, static_cast<uint32_t>(i)};
    if (b < edge) {
      sc.placed[sc.counts[b]++] = e;
    } else if (b == edge) {
      sc.edge.push_back(e);
    }
  }
  const auto keyed_better = [&](const KeyedIndex& a, const KeyedIndex& b) {
    if (a.key != b.key) return a.key < b.key;
    return list[a.index].id < list[b.index].id;
  };
  // Bucket by bucket the prefix is in order; each bucket (mostly one entry) is then
  // sorted on its own, counts[b] now being where bucket b ends.
  for (size_t b = 0, start = 0; b < edge; start = sc.counts[b++]) {
    const auto first = sc.placed.begin() + static_cast<ptrdiff_t>(start);
    const auto last = sc.placed.begin() + static_cast<ptrdiff_t>(sc.counts[b]);
    if (last - first > 1) std::sort(first, last, keyed_better);
  }
  const size_t from_edge = k - before;
  std::partial_sort(sc.edge.begin(), sc.edge.begin() + static_cast<ptrdiff_t>(from_edge),
                    sc.edge.end(), keyed_better);
  sc.edge.resize(from_edge);
  sc.out.clear();
  sc.out.reserve(k);
  for (const KeyedIndex& e : sc.placed) sc.out.push_back(list[e.index]);
  for (const KeyedIndex& e : sc.edge) sc.out.push_back(list[e.index]);
  list.swap(sc.out);
  if (n > kScratchKept) sc = KeepBestScratch{};
}

}  // namespace ruzorira::ranking
