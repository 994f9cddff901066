#pragma once
// Exact top-k search: the query is scored against every stored vector in one
// data-parallel fold; each worker keeps a bounded heap, and candidates follow a strict
// total order (score descending in the IEEE total order, then id ascending; or, for
// OQL SEARCH, NaN last), so the result does not depend on how the work was split.

#include <algorithm>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_reduce.h>

#include "base/result.h"
#include "base/score_order.h"
#include "document/node.h"
#include "document/payload.h"
#include "vector/vector.h"

namespace ruzorira::exact {

struct Candidate {
  uint64_t id = 0;
  float score = 0.0f;  // always finite
  bool operator==(const Candidate&) const = default;
};

// The orders a scan keeps its best in (base/score_order.h). Total is the exact
// search's, and a non-finite score never enters; NanLast is OQL SEARCH's, which ranks
// every score, NaN last.
struct TotalOrder {
  static constexpr bool kFiniteOnly = true;
  static constexpr bool better(const Candidate& a, const Candidate& b) {
    return score_order::total_before(a.score, a.id, b.score, b.id);
  }
};
struct NanLastOrder {
  static constexpr bool kFiniteOnly = false;
  static bool better(const Candidate& a, const Candidate& b) {
    return score_order::nan_last_before(a.score, a.id, b.score, b.id);
  }
};

// Whether a is the better candidate: higher score, or equal score and smaller id.
constexpr bool better(const Candidate& a, const Candidate& b) { return TotalOrder::better(a, b); }

// A bounded heap whose root is the worst candidate it holds (std heap order with
// `better` as "less": the greatest element is the worst).
using CandidateHeap = std::vector<Candidate>;

// Whether a heap of at most k would keep the candidate (it is not full, or the
// candidate beats its worst).
template <class Order = TotalOrder>
bool admits(const CandidateHeap& heap, const Candidate& c, uint64_t k) {
  if (heap.size() < k) return true;
  return k != 0 && Order::better(c, heap.front());
}

// Offers one candidate to a heap of at most k.
template <class Order = TotalOrder>
void insert_candidate(CandidateHeap& heap, uint64_t id, float score, uint64_t k) {
  const Candidate c{id, score};
  if (heap.size() < k) {
    heap.push_back(c);
    std::push_heap(heap.begin(), heap.end(), Order::better);
    return;
  }
  if (!admits<Order>(heap, c, k)) return;
  std::pop_heap(heap.begin(), heap.end(), Order::better);
  heap.back() = c;
  std::push_heap(heap.begin(), heap.end(), Order::better);
}

// Offers every candidate of `from` to `into` (both bounded by k); `from` is left empty.
template <class Order = TotalOrder>
void merge_heaps(CandidateHeap& into, CandidateHeap& from, uint64_t k) {
  // The result is the same either way round (the order is total); offering the
  // smaller heap to the larger one does less work.
  if (from.size() > into.size()) into.swap(from);
  for (const Candidate& c : from) insert_candidate<Order>(into, c.id, c.score, k);
  from.clear();
}

// Sorts candidates best first.
template <class Order = TotalOrder>
void sort_candidates(std::vector<Candidate>& cs) {
  std::sort(cs.begin(), cs.end(), Order::better);
}

// What the search reads from the node table, which the caller holds read-locked for the
// whole call:
//   dim()              elements per vector
//   slot_count()       slots, free ones included
//   slot_id(s)         the id stored in slot s, 0 when free
//   payload_entry(id)  the id's payload entry, nullptr when it has none
//   slot_vector(s)     the slot's vector (std::optional<std::span<const T>>), empty when
//                      the pool has none
template <class Table, class T>
concept ExactTable = requires(const Table& t, uint64_t x) {
  { t.dim() } -> std::convertible_to<uint64_t>;
  { t.slot_count() } -> std::convertible_to<uint64_t>;
  { t.slot_id(x) } -> std::convertible_to<uint64_t>;
  { t.payload_entry(x) } -> std::convertible_to<const PayloadEntry*>;
  { t.slot_vector(x) } -> std::convertible_to<std::optional<std::span<const T>>>;
};

// Slots per task: large enough that a task's heap work is small next to its scoring.
inline constexpr uint64_t kExactGrain = 1024;

namespace detail {

template <VectorElement T, class Table, class Order>
struct ScanBody {
  const Table& table;
  std::span<const T> query;
  uint64_t k;
  CandidateHeap heap;
  QueryScorer<T> scorer;

  ScanBody(const Table& t, std::span<const T> q, uint64_t kk)
      : table(t), query(q), k(kk), scorer(q) {}
  ScanBody(ScanBody& o, tbb::split) : table(o.table), query(o.query), k(o.k), scorer(o.query) {}

  void operator()(const tbb::blocked_range<uint64_t>& r) {
    // A worker needs room for k candidates at most, and never more than it will see
    // (top_k may be huge); grow geometrically so a large k does not recopy per range.
    if (heap.capacity() < k && heap.capacity() < heap.size() + r.size())
      heap.reserve(
          std::min<uint64_t>(k, std::max<uint64_t>(2 * heap.capacity(), heap.size() + r.size())));
    // Slots with an id and a vector go through the scorer in batches; a score is
    // checked against the heap's worst before anything else, so the payload lookup
    // (the rest of eligibility) is made only for the few that would enter the heap.
    const auto offer = [&](const uint64_t* ids, const float* scores, size_t m) {
      for (size_t j = 0; j < m; ++j) {
        if (Order::kFiniteOnly && !std::isfinite(scores[j])) continue;
        if (!admits<Order>(heap, Candidate{ids[j], scores[j]}, k)) continue;
        if (table.payload_entry(ids[j]) == nullptr) continue;
        insert_candidate<Order>(heap, ids[j], scores[j], k);
      }
    };
    BatchScan<T, uint64_t> batches(scorer);
    for (uint64_t s = r.begin(); s != r.end(); ++s) {
      const uint64_t id = table.slot_id(s);
      if (id == 0) continue;
      std::optional<std::span<const T>> v = table.slot_vector(s);
      if (!v) continue;
      batches.add(v->data(), v->size(), id, offer);
    }
    batches.finish(offer);
  }

  void join(ScanBody& o) { merge_heaps<Order>(heap, o.heap, k); }
};

}  // namespace detail

// The k best live nodes for the query in `Order`, best first (fewer when fewer are
// stored). The query has the table's length. Runs in the caller's task arena.
template <class Order, VectorElement T, class Table>
requires ExactTable<Table, T> std::vector<Candidate> top_candidates(const Table& table,
                                                                    std::span<const T> query,
                                                                    uint64_t top_k) {
  const uint64_t n = table.slot_count();
  if (n == 0 || top_k == 0) return {};
  const uint64_t k = std::min(top_k, n);
  detail::ScanBody<T, Table, Order> body(table, query, k);
  tbb::parallel_reduce(tbb::blocked_range<uint64_t>(0, n, kExactGrain), body);
  sort_candidates<Order>(body.heap);
  return std::move(body.heap);
}

// The top_k best nodes for the query, best first, each with a copy of its payload
// (parsed now when it was not yet). Runs in the caller's task arena.
template <VectorElement T, class Table>
requires ExactTable<Table, T> Result<std::vector<SearchHit>> search(const Table& table,
                                                                    std::span<const T> query,
                                                                    uint64_t top_k) {
  const uint64_t dim = table.dim();
  if (query.size() != dim) return OrvaneError::dimension_mismatch(dim, query.size());
  if (top_k == 0) return OrvaneError::invalid_input("search_exact 的 top_k 必须大于 0");
  std::vector<SearchHit> hits;
  const std::vector<Candidate> best = top_candidates<TotalOrder, T>(table, query, top_k);
  hits.reserve(best.size());
  for (const Candidate& c : best) {
    const PayloadEntry* p = table.payload_entry(c.id);
    if (p == nullptr) continue;
    hits.push_back(SearchHit{c.id, c.score, p->get()});
  }
  return hits;
}

}  // namespace ruzorira::exact
