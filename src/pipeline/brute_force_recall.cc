#include "pipeline/brute_force_recall.h"

#include <algorithm>
#include <cmath>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "base/score_order.h"
#include "pipeline/vector_recall.h"

namespace ruzorira {

template <VectorElement T>
SlotVectors<T>::SlotVectors(std::span<const T> flat, uint64_t dim)
    : first_(flat), second_first_(0), dim_(dim) {
  second_first_ = chunks(flat.size());
}

template <VectorElement T>
SlotVectors<T>::SlotVectors(std::span<const T> first, uint64_t second_first,
                            std::span<const T> second, uint64_t dim)
    : first_(first), second_(second), second_first_(second_first), dim_(dim) {}

template <VectorElement T>
std::span<const T> SlotVectors<T>::slot(uint64_t s) const {
  if (dim_ == 0) return {};
  std::span<const T> part = first_;
  if (s >= second_first_) {
    part = second_;
    s -= second_first_;
  }
  if (s >= part.size() / dim_ + 1) return {};
  const uint64_t off = s * dim_;
  if (off >= part.size()) return {};
  return part.subspan(off, std::min<uint64_t>(dim_, part.size() - off));
}

template <VectorElement T>
SlotVectors<T> scan_vectors(const MemTable<T>& table) {
  const VecPool<T>& pool = table.vectors();
  const uint64_t dim = pool.dim();
  if (pool.has_map() && pool.base_count() > 0) {
    if (pool.merged_valid()) return SlotVectors<T>(pool.merged(), dim);
    return SlotVectors<T>(pool.mapped(), pool.base_count(), pool.delta(), dim);
  }
  // Without a mapped base the delta holds every slot from base_count on.
  return SlotVectors<T>({}, pool.base_count(), pool.delta(), dim);
}

namespace {

// Slots per task of the scan.
constexpr uint64_t kScanGrain = 2048;

struct ScanHit {
  uint64_t id;
  float score;
  uint64_t slot;
};

}  // namespace

template <VectorElement T>
std::vector<SearchHit> brute_force_pipeline(const MemTable<T>& table, const SearchConfig& config,
                                            std::span<const T> query,
                                            const SlotVectors<T>& vectors) {
  const uint64_t n = vectors.slot_count();
  if (n == 0 || vectors.dim() == 0) return {};
  const Filter* filter = config.payload_filter ? &*config.payload_filter : nullptr;
  const uint64_t mask = must_have_mask(config);
  const uint64_t r = config.effective_recall_k();
  const float min_score = config.min_score;

  // Each task fills its own block, so the joined list is in slot order whatever the
  // split; a block collects every hit that passed.
  const uint64_t blocks = n / kScanGrain + (n % kScanGrain != 0);
  std::vector<std::vector<ScanHit>> found(blocks);
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(tbb::blocked_range<uint64_t>(0, blocks), [&](const auto& range) {
      QueryScorer<T> scorer(query);
      BatchScan<T, ScanHit> batches(scorer);
      for (uint64_t b = range.begin(); b != range.end(); ++b) {
        std::vector<ScanHit>& out = found[b];
        // Eligible slots are scored in batches of one length; hits keep slot order.
        const auto keep = [&](const ScanHit* pending, const float* scores, size_t m) {
          for (size_t j = 0; j < m; ++j) {
            if (!(scores[j] >= min_score)) continue;  // NaN too
            out.push_back(ScanHit{pending[j].id, scores[j], pending[j].slot});
          }
        };
        const uint64_t end = std::min(n, (b + 1) * kScanGrain);
        for (uint64_t s = b * kScanGrain; s < end; ++s) {
          // Eligibility first: slots that fail it cost no arithmetic.
          const std::optional<uint64_t> id = eligible_node_id(table, filter, mask, s);
          if (!id) continue;
          const std::span<const T> v = vectors.slot(s);
          if (v.empty()) continue;
          batches.add(v.data(), v.size(), ScanHit{*id, 0.0f, s}, keep);
        }
        batches.finish(keep);
      }
    });
  });
  size_t total = 0;
  for (const auto& f : found) total += f.size();
  std::vector<ScanHit> hits;
  hits.reserve(total);
  for (auto& f : found) hits.insert(hits.end(), f.begin(), f.end());
  found.clear();

  // A stable sort by score cut to r: the best r in the NaN-last order (no NaN passed
  // the score bound), equal scores by ascending slot rather than id.
  const auto better = [](const ScanHit& a, const ScanHit& b) {
    return score_order::nan_last_before(a.score, a.slot, b.score, b.slot);
  };
  const size_t keep = static_cast<size_t>(std::min<uint64_t>(r, hits.size()));
  std::partial_sort(hits.begin(), hits.begin() + static_cast<ptrdiff_t>(keep), hits.end(), better);
  std::vector<SearchHit> out;
  out.reserve(keep);
  for (size_t i = 0; i < keep; ++i) out.push_back(SearchHit{hits[i].id, hits[i].score, Json()});
  return out;
}

#define RZ_BRUTE_FORCE_RECALL(T)                               \
  template class SlotVectors<T>;                               \
  template SlotVectors<T> scan_vectors<T>(const MemTable<T>&); \
  template std::vector<SearchHit> brute_force_pipeline<T>(     \
      const MemTable<T>&, const SearchConfig&, std::span<const T>, const SlotVectors<T>&);
RZ_FOR_EACH_ELEMENT(RZ_BRUTE_FORCE_RECALL)
#undef RZ_BRUTE_FORCE_RECALL

}  // namespace ruzorira
