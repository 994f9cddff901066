/*
 * Picks a diverse top_k from the leading hits: select_diverse gathers the vectors and scores of a
 * window of hits, dpp_greedy chooses among them, and the chosen hits are sorted again. apply_dpp
 * turns running out of memory into a warning and an empty optional. The optional is also empty,
 * without a warning, when there are too few candidates to choose between.
 */
#include "pipeline/diversity.h"

#include <new>
#include <stdexcept>

#include "base/log.h"
#include "base/saturating.h"
#include "index/brute_force.h"
#include "pipeline/rerank_math.h"

namespace ruzorira {

namespace {
constexpr const char* kTarget = "ruzorira::database::pipeline";

void warn_declined() {
  RZ_LOG_WARN(kTarget,
              "多样性选择内存不足，改为截断 (diversity selection declined: out of memory)");
}

// The stage proper; the caller catches allocation failure.
template <class T>
std::optional<std::vector<SearchHit>> select_diverse(const MemTable<T>& store,
                                                     const SearchConfig& config,
                                                     std::span<const SearchHit> hits) {
  const uint64_t top_k = config.top_k;
  // With top_k = 10, 100 hits give a window of 30 and 20 hits one of 20; a huge top_k saturates
  // instead of wrapping to a small window.
  const uint64_t window = std::min<uint64_t>(sat_mul(top_k, 3), hits.size());
  if (window == 0) return std::nullopt;

  DenseRows vectors(store.dim());
  std::vector<float> scores;
  std::vector<size_t> source;  // candidate -> index into hits
  for (size_t i = 0; i < window; ++i) {
    std::optional<uint64_t> slot = store.slot_of(hits[i].id);
    if (!slot) continue;
    std::optional<std::span<const T>> v = store.slot_vector(*slot);
    if (!v || v->size() != store.dim()) continue;
    if (!vectors.push_with([&](float* out) { widen_to_f32<T>(*v, out); })) {
      warn_declined();
      return std::nullopt;
    }
    scores.push_back(hits[i].score);
    // Skipped hits shift the numbering: if hit 1 has no vector, candidate 1 is hit 2.
    source.push_back(i);
  }
  if (scores.size() <= top_k) return std::nullopt;

  std::optional<std::vector<size_t>> picks =
      dpp_greedy(vectors, scores, static_cast<size_t>(top_k), config.dpp_quality_weight);
  if (!picks) {
    warn_declined();
    return std::nullopt;
  }
  std::vector<SearchHit> out;
  out.reserve(picks->size());
  for (size_t p : *picks) out.push_back(hits[source[p]]);
  // The picks number at most top_k already, so the limit is left open and only the sorting
  // matters.
  return brute_force::sort_and_truncate(std::move(out), UINT64_MAX);
}

}  // namespace

template <class T>
std::optional<std::vector<SearchHit>> apply_dpp(const MemTable<T>& store,
                                                const SearchConfig& config,
                                                std::span<const SearchHit> hits) {
  try {
    return select_diverse<T>(store, config, hits);
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  warn_declined();
  return std::nullopt;
}

#define RZ_INSTANCE(T)                                      \
  template std::optional<std::vector<SearchHit>> apply_dpp( \
      const MemTable<T>&, const SearchConfig&, std::span<const SearchHit>);
RZ_FOR_EACH_ELEMENT(RZ_INSTANCE)
#undef RZ_INSTANCE

}  // namespace ruzorira
