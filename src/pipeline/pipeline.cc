/*
 * Drives one search by handing a candidate list from stage to stage, with the hook called in
 * between. Built-in and custom recall both end in one map of scores by id, from which the seeds
 * are taken; these are expanded, re-ranked and cut into the final hits. The query and settings are
 * checked both before and after on_pre_search, because later stages use whatever that hook left in
 * them.
 */
#include "pipeline/pipeline.h"

#include <chrono>
#include <cmath>

#include "graph/traversal.h"
#include "pipeline/diversity.h"
#include "pipeline/fusion.h"
#include "pipeline/query_convert.h"
#include "pipeline/ranking.h"
#include "pipeline/residual.h"
#include "pipeline/vector_recall.h"

namespace ruzorira {

template <class T>
Result<void> check_query(std::span<const T> query, uint64_t dim) {
  if (query.size() != dim) return OrvaneError::dimension_mismatch(dim, query.size());
  // uint64_t elements have no NaN or infinity, so the scan is compiled out for them.
  if constexpr (!std::is_same_v<T, uint64_t>) {
    for (const T& x : query) {
      if (!std::isfinite(VectorType<T>::to_f32(x)))
        return OrvaneError::invalid_vector(kQueryNotFiniteMessage);
    }
  }
  return {};
}

Result<void> validate_hooked_query(std::span<const float> query, uint64_t dim) {
  if (query.size() != dim) return OrvaneError::dimension_mismatch(dim, query.size());
  // Runs for every element type, unlike check_query: the hook edits f32 values, so a NaN can enter
  // even a uint64_t query here.
  for (float x : query) {
    if (!std::isfinite(x)) return OrvaneError::invalid_vector(kHookedQueryNotFiniteMessage);
  }
  return {};
}

template <class T>
Result<std::vector<SearchHit>> execute_pipeline(const MemTable<T>& table,
                                                std::shared_ptr<SearchHook> hook,
                                                std::optional<std::string_view> query_text,
                                                std::span<const T> query,
                                                const SearchConfig& config, HookContext& ctx) {
  const uint64_t dim = table.dim();
  if (Result<void> r = check_query(query, dim); !r.ok()) return std::move(r).error();

  SearchConfig cfg = config.clone();
  if (Result<void> r = sanitize_config(cfg, dim); !r.ok()) return std::move(r).error();
  std::vector<float> working = to_working_query<T>(query);

  call_hook_timed(ctx, hook_label::kPreSearch, [&] { hook->on_pre_search(working, cfg, ctx); });
  // Tested before the second round of checks, so a hook that aborts gets an empty success even if
  // it left the query or settings invalid.
  if (ctx.abort()) return std::vector<SearchHit>{};
  if (Result<void> r = sanitize_config(cfg, dim); !r.ok()) return std::move(r).error();
  if (Result<void> r = validate_hooked_query(working, dim); !r.ok()) return std::move(r).error();
  const std::vector<T> query_t = from_working_query<T>(working, query);

  std::optional<std::vector<SearchHit>> custom = call_hook_timed(
      ctx, hook_label::kCustomRecall,
      [&] { return hook->on_custom_recall(std::span<const float>(working), cfg, ctx); });

  FusedScores fused;
  RankedList dense, text;
  if (!custom) {
    recall_text_ranked(table, cfg, query_text, text);
    recall_vector_ranked<T>(table, cfg, query_t, dense);
    fuse_rankings_rrf(fused, dense, text, cfg.text_boost);
    recall_residual<T>(table, cfg, query_t, fused);
  } else {
    for (const SearchHit& h : *custom) {
      // Duplicates add up: id 7 listed with 0.5 and 0.25 ends at 0.75. A NaN score makes the sum
      // NaN, and aggregate_seeds then drops that id.
      float& s = fused[h.id];  // a new id starts at 0
      s = h.score + s;
    }
    custom.reset();
  }

  // With no hook to see the seeds and no stage after the recall that reads or adds
  // hits (graph expansion, diversity selection), the hits are the first top_k seeds:
  // only their payloads are copied, once, at the end.
  const bool plain = dynamic_cast<const NoopHook*>(hook.get()) != nullptr &&
                     cfg.expand_depth == 0 && !(cfg.enable_advanced_pipeline && cfg.enable_dpp);
  std::vector<SearchHit> seeds;
  // Both recall paths meet here, so min_score, the payload filter and the rerank limit bind a
  // custom list too.
  aggregate_seeds(table, cfg, fused, seeds, !plain);
  fused = FusedScores();
  // After a custom recall the dense and sparse counts are 0, since neither list was filled. The
  // fused count is taken after filtering and the cut, before on_post_recall can edit the seeds.
  ctx.record_count(hook_label::kDenseRecall, dense.size());
  ctx.record_count(hook_label::kSparseRecall, text.size());
  ctx.record_count(hook_label::kFusedRecall, seeds.size());

  call_hook_timed(ctx, hook_label::kPostRecall, [&] { hook->on_post_recall(seeds, ctx); });
  // Tested after the hook, which may have added seeds to an empty list or cleared a full one.
  // Returning here skips the remaining hooks, on_post_search included.
  if (seeds.empty()) return std::vector<SearchHit>{};

  std::vector<SearchHit> live;
  if (plain) {
    // Every seed has a payload: aggregate_seeds found it under the same read lock.
    live = std::move(seeds);
  } else {
    live.reserve(seeds.size());
    for (SearchHit& s : seeds) {
      // The hook may have added ids or edited payloads. Ids without a stored payload are dropped
      // and the stored payload replaces the hook's, while its order and scores are kept.
      const Json* payload = table.get_payload(s.id);
      if (payload == nullptr) continue;
      live.push_back(SearchHit{s.id, s.score, *payload});
    }
  }
  seeds = {};

  call_hook_timed(ctx, hook_label::kPreGraphExpand, [&] { hook->on_pre_graph_expand(live, ctx); });

  // Timed by hand because expansion is no hook call and must not raise the hook depth.
  const auto expand_start = std::chrono::steady_clock::now();
  std::vector<SearchHit> hits = expand_graph_with_labels<T>(
      table, std::move(live), cfg.expand_depth, cfg.enable_degree_damping, cfg.max_frontier,
      cfg.teleport_alpha, cfg.enable_refractory_fatigue, cfg.diffusion_bias, cfg.expand_labels);
  record_elapsed(ctx, hook_label::kGraphExpand, expand_start);

  std::optional<std::vector<SearchHit>> reranked = call_hook_timed(ctx, hook_label::kRerank, [&] {
    return hook->on_rerank(std::span<const SearchHit>(hits), ctx);
  });
  // The hook's order is taken as it stands, without sorting, so the plain cut below keeps the
  // first top_k of that order. An empty list removes all hits.
  if (reranked) hits = std::move(*reranked);
  ctx.record_count(hook_label::kRerankCount, hits.size());

  std::optional<std::vector<SearchHit>> selected;
  // With top_k 10, selection needs at least 11 hits; when it declines, the cut below applies.
  if (cfg.enable_advanced_pipeline && cfg.enable_dpp && hits.size() > cfg.top_k)
    selected = apply_dpp<T>(table, cfg, hits);
  std::vector<SearchHit> final_hits;
  if (selected) {
    final_hits = std::move(*selected);
  } else {
    // The guard matters because resize on a shorter list would pad it with default hits.
    if (hits.size() > cfg.top_k) hits.resize(static_cast<size_t>(cfg.top_k));
    final_hits = std::move(hits);
  }
  if (plain) {
    // Filled after the cut, so 30 seeds with top_k 10 cost 10 payload copies.
    for (SearchHit& h : final_hits) h.payload = *table.get_payload(h.id);
  }

  // The edited list is returned without another cut, so the hook can leave more than top_k hits.
  call_hook_timed(ctx, hook_label::kPostSearch, [&] { hook->on_post_search(final_hits, ctx); });
  return final_hits;
}

#define RZ_PIPELINE(T)                                                                  \
  template Result<void> check_query<T>(std::span<const T>, uint64_t);                   \
  template Result<std::vector<SearchHit>> execute_pipeline<T>(                          \
      const MemTable<T>&, std::shared_ptr<SearchHook>, std::optional<std::string_view>, \
      std::span<const T>, const SearchConfig&, HookContext&);
// The template bodies are visible only here, so an element type left out of this list would fail
// at link time.
RZ_FOR_EACH_ELEMENT(RZ_PIPELINE)
#undef RZ_PIPELINE

}  // namespace ruzorira
