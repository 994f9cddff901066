/*
 * Fits the query to the stored vectors of the fused candidates and, when too much is left over,
 * searches again with the leftover and credits the hits. recall_residual checks the switches and
 * turns allocation failures into a warning; add_shadow_credit does the work on copies and swaps
 * the new scores in at the end, so an early return or a throw leaves the map as it was.
 */
#include "pipeline/residual.h"

#include <algorithm>
#include <new>
#include <stdexcept>
#include <vector>

#include "base/log.h"
#include "pipeline/query_convert.h"
#include "pipeline/rerank_math.h"
#include "pipeline/vector_recall.h"

namespace ruzorira {

namespace {

void warn_declined() {
  RZ_LOG_WARN(kPipelineLogTarget,
              "残差召回内存不足，已跳过 (sparse residual recall declined: out of memory)");
}

// Unlike from_working_query there is no original to keep. For u64 elements the negative parts of
// the residual become 0.
template <class T>
std::vector<T> residual_to_element(const std::vector<float>& r) {
  std::vector<T> out(r.size());
  for (size_t i = 0; i < r.size(); ++i) {
    if constexpr (std::is_same_v<T, float>) {
      out[i] = r[i];
    } else if constexpr (std::is_same_v<T, f16>) {
      out[i] = f32_to_f16(r[i]);
    } else {
      out[i] = f32_to_u64_saturating(r[i]);
    }
  }
  return out;
}

// The stage proper; the caller catches allocation failure. `fused` changes only in
// the last step, which cannot fail.
template <class T>
void add_shadow_credit(const MemTable<T>& store, const SearchConfig& config,
                       std::span<const T> query, FusedScores& fused) {
  const Filter* filter = config.payload_filter ? &*config.payload_filter : nullptr;
  const uint64_t dim = store.dim();

  std::vector<uint64_t> ids;
  ids.reserve(fused.size());
  for (const auto& [id, score] : fused) ids.push_back(id);
  std::sort(ids.begin(), ids.end());

  DenseRows candidates(dim);
  for (uint64_t id : ids) {
    if (!matches_payload_filter(store, filter, id)) continue;
    const std::optional<uint64_t> slot = store.slot_of(id);
    if (!slot) continue;
    const std::optional<std::span<const T>> v = store.slot_vector(*slot);
    // push_with makes room for exactly dim floats, so a vector of another length must not reach
    // the widening.
    if (!v || v->size() != dim) continue;
    if (!candidates.push_with([&](float* out) { widen_to_f32<T>(*v, out); })) {
      warn_declined();
      return;
    }
  }
  if (candidates.rows() == 0) return;

  const std::vector<float> q = to_working_query<T>(query);
  const std::optional<FistaResult> solved = fista_solve(q, candidates, config.fista_lambda);
  if (!solved) {
    warn_declined();
    return;
  }
  // Gives the candidate matrix back before the second recall allocates its own memory.
  candidates = DenseRows();
  // Written as a negation so that a NaN norm also ends the stage.
  if (!(solved->residual_norm > config.fista_threshold)) return;
  RZ_LOG_DEBUG(kPipelineLogTarget, kResidualShadowMessage, solved->residual_norm,
               config.fista_threshold);

  const std::vector<T> shadow_query = residual_to_element<T>(solved->residual);
  SearchConfig shadow = config.clone();
  shadow.top_k = config.rerank_k;
  shadow.recall_k = config.rerank_k;
  shadow.min_score = -1.0f;
  RankedList hits;
  recall_vector_ranked<T>(store, shadow, shadow_query, hits);
  // The credited map is built aside, sized by its constructor: a flat_hash_map whose
  // growth fails is left broken, while one whose constructor fails never existed.
  // Within that size the inserts below allocate nothing.
  FusedScores credited(2 * (fused.size() + hits.size()) + 1);
  for (const auto& [id, score] : fused) credited.emplace(id, score);
  // The credit depends on rank alone: 30 / 61, about 0.49, for the first hit and 30 / 70, about
  // 0.43, for the tenth. A hit already in the map has it added to its score.
  for (size_t r = 0; r < hits.size(); ++r) {
    float& s = credited[hits[r].id];  // a new id starts at 0
    s = s + 30.0f / (static_cast<float>(r) + 61.0f);
  }
  fused.swap(credited);
}

}  // namespace

template <class T>
void recall_residual(const MemTable<T>& store, const SearchConfig& config, std::span<const T> query,
                     FusedScores& fused) {
  if (!config.enable_advanced_pipeline || !config.enable_sparse_residual || fused.empty()) return;
  try {
    add_shadow_credit<T>(store, config, query, fused);
  } catch (const std::bad_alloc&) {
    warn_declined();
  } catch (const std::length_error&) {
    warn_declined();
  }
}

// The template body lives in this source file, so each element type needs an explicit instance for
// other files to link against.
#define RZ_INSTANCE(T)                                                                       \
  template void recall_residual(const MemTable<T>&, const SearchConfig&, std::span<const T>, \
                                FusedScores&);
RZ_FOR_EACH_ELEMENT(RZ_INSTANCE)
#undef RZ_INSTANCE

}  // namespace ruzorira
