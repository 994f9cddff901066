#pragma once
// The settings of one retrieval-pipeline search. The search methods build one per
// call; the pipeline works on a sanitised copy and hands it, read-only, to every
// stage. It is a plain value: copying it copies the labels, the bias and the filter.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "document/filter.h"

namespace ruzorira {

struct SearchConfig {
  // Edge labels graph expansion may follow; absent = every label.
  std::optional<std::vector<std::string>> expand_labels;
  // Bias vector of graph expansion: the store's dimension, finite values.
  std::optional<std::vector<float>> diffusion_bias;
  // Only nodes whose payload matches may be recalled or become seeds.
  std::optional<Filter> payload_filter;
  uint64_t top_k = 0;         // results wanted; at least 1 once sanitised
  uint64_t recall_k = 0;      // length of each recall list; 0 = derive from top_k
  uint64_t rerank_k = 0;      // seeds kept after aggregation; 0 = derive
  uint64_t expand_depth = 0;  // rounds of graph expansion
  uint64_t max_frontier = 0;  // per-round frontier cap of graph expansion; 0 = none
  float min_score = 0.0f;     // lowest score of a recall hit or seed; may be negative
  // The weights of the stages; these defaults are the ones every search method starts
  // from (the Python methods show them as their parameters' defaults).
  float teleport_alpha = 0.0f;
  float fista_lambda = 0.1f;
  float fista_threshold = 0.3f;
  float dpp_quality_weight = 1.0f;
  float text_boost = 1.5f;
  float bm25_k1 = 1.2f;
  float bm25_b = 0.75f;
  bool enable_advanced_pipeline = false;  // master switch of residual recall and diversity
  bool enable_sparse_residual = false;
  bool enable_dpp = false;
  bool enable_refractory_fatigue = false;
  bool enable_degree_damping = false;
  bool force_brute_force = false;
  bool enable_text_hybrid_search = false;

  // The settings of a search method without advanced options: the defaults above (no
  // bias, frontier or damping, every switch off) with this top_k.
  static SearchConfig simple(uint64_t top_k);

  SearchConfig clone() const { return *this; }

  // Length of each recall list: recall_k raised to top_k, or, when it is 0, the larger
  // of 8 * top_k (saturating) and 64. Sanitising leaves recall_k at this value.
  uint64_t effective_recall_k() const;
  // Seeds kept: rerank_k raised to top_k, or, when it is 0, the larger of 4 * top_k
  // (saturating) and 32; never more than effective_recall_k().
  uint64_t effective_rerank_k() const;
};

// Checks the float fields and the bias, then fixes sizes and clamps weights. On an
// error nothing has changed; on an already sanitised record it changes nothing.
Result<void> sanitize_config(SearchConfig& config, uint64_t dim);

}  // namespace ruzorira
