#include "index/exact.h"

namespace ruzorira::exact {

void merge_heaps(CandidateHeap& into, CandidateHeap& from, uint64_t k) {
  // The result is the same either way round (the order is total); offering the
  // smaller heap to the larger one does less work.
  if (from.size() > into.size()) into.swap(from);
  for (const Candidate& c : from) insert_candidate(into, c.id, c.score, k);
  from.clear();
}

void sort_candidates(std::vector<Candidate>& cs) { std::sort(cs.begin(), cs.end(), better); }

}  // namespace ruzorira::exact
