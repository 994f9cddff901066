#pragma once
// The exact path of the vector recall: every slot scored in parallel with the element
// type's own similarity (cosine for f32 and f16, equal-bit count for u64), the
// eligible hits reaching min_score collected in slot order, the best r kept (equal
// scores in ascending slot order).

#include <cstdint>
#include <span>
#include <vector>

#include "document/node.h"
#include "pipeline/search_config.h"
#include "storage/memtable.h"

namespace ruzorira {

// The vectors of a store by slot, laid out as one or two flat arrays: slot s of the
// first occupies elements s*dim up to (s+1)*dim (a trailing partial chunk is scored
// over its own length); the second, when present, starts at slot `second_first`.
template <VectorElement T>
class SlotVectors {
 public:
  SlotVectors(std::span<const T> flat, uint64_t dim);
  SlotVectors(std::span<const T> first, uint64_t second_first, std::span<const T> second,
              uint64_t dim);

  uint64_t dim() const { return dim_; }
  uint64_t slot_count() const { return second_first_ + chunks(second_.size()); }
  // The slot's elements; empty for a slot that has none.
  std::span<const T> slot(uint64_t s) const;

 private:
  uint64_t chunks(uint64_t len) const { return dim_ == 0 ? 0 : len / dim_ + (len % dim_ != 0); }
  std::span<const T> first_;
  std::span<const T> second_;
  uint64_t second_first_ = 0;
  uint64_t dim_ = 0;
};

// What the scan reads for a store: the merged cache when the vectors are map-backed
// and it is current; the mapped base followed by the delta when it is not (a writer
// may have invalidated it); the delta alone for a store without a mapped base.
template <VectorElement T>
SlotVectors<T> scan_vectors(const MemTable<T>& table);

// The scan. Hits carry a null payload. Never fails.
template <VectorElement T>
std::vector<SearchHit> brute_force_pipeline(const MemTable<T>& table, const SearchConfig& config,
                                            std::span<const T> query,
                                            const SlotVectors<T>& vectors);

#define RZ_INSTANCE(T) extern template class SlotVectors<T>;
RZ_FOR_EACH_ELEMENT(RZ_INSTANCE)
#undef RZ_INSTANCE

}  // namespace ruzorira
