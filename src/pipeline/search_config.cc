/*
 * Works out how many candidates a search recalls and re-ranks, and checks and clamps a
 * configuration. sanitize_config does all its checks before the first write, so a rejected
 * configuration comes back unchanged.
 */
#include "pipeline/search_config.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "base/saturating.h"

namespace ruzorira {

namespace {

// NaN never reaches these: the finiteness check runs first.
float clamp_f32(float v, float lo, float hi) { return std::min(std::max(v, lo), hi); }

}  // namespace

SearchConfig SearchConfig::simple(uint64_t top_k) {
  SearchConfig c;
  c.top_k = top_k;
  return c;
}

// Zero means automatic: top_k = 5 gives 64 and top_k = 20 gives 160. An explicit value is raised
// to top_k if it is smaller.
uint64_t SearchConfig::effective_recall_k() const {
  if (recall_k != 0) return std::max(recall_k, top_k);
  return std::max<uint64_t>(sat_mul(8, top_k), 64);
}

// Automatic values are 32 for top_k = 5 and 80 for top_k = 20. The recall width is the ceiling:
// with recall_k = 50 that 80 becomes 50.
uint64_t SearchConfig::effective_rerank_k() const {
  const uint64_t k =
      rerank_k != 0 ? std::max(rerank_k, top_k) : std::max<uint64_t>(sat_mul(4, top_k), 32);
  return std::min(k, effective_recall_k());
}

Result<void> sanitize_config(SearchConfig& c, uint64_t dim) {
  const std::pair<const char*, float> floats[] = {
      {"min_score", c.min_score},
      {"fista_lambda", c.fista_lambda},
      {"teleport_alpha", c.teleport_alpha},
      {"dpp_quality_weight", c.dpp_quality_weight},
      {"fista_threshold", c.fista_threshold},
      {"text_boost", c.text_boost},
      {"bm25_k1", c.bm25_k1},
      {"bm25_b", c.bm25_b},
  };
  for (const auto& [name, value] : floats) {
    if (!std::isfinite(value)) {
      return OrvaneError::invalid_input(std::string("检索配置 ") + name +
                                        " 必须是有限数值 (Search config " + name +
                                        " must be finite)");
    }
  }
  if (c.diffusion_bias) {
    const std::vector<float>& bias = *c.diffusion_bias;
    if (bias.size() != dim) return OrvaneError::dimension_mismatch(dim, bias.size());
    for (float v : bias) {
      if (!std::isfinite(v)) {
        return OrvaneError::invalid_vector(
            "扩散偏置向量包含 NaN 或 Infinity (Diffusion bias contains NaN or Infinity)");
      }
    }
  }
  // Every check has passed: from here on the record changes.
  c.top_k = std::max<uint64_t>(c.top_k, 1);
  // Order matters: both widths are computed from the top_k just raised to at least 1, and rerank_k
  // is capped by recall_k.
  c.recall_k = c.effective_recall_k();
  c.rerank_k = c.effective_rerank_k();
  c.teleport_alpha = clamp_f32(c.teleport_alpha, 0.0f, 1.0f);
  c.fista_lambda = clamp_f32(c.fista_lambda, 1e-5f, 100.0f);
  c.fista_threshold = std::max(c.fista_threshold, 0.0f);
  c.dpp_quality_weight = clamp_f32(c.dpp_quality_weight, 0.0f, 10.0f);
  return {};
}

}  // namespace ruzorira
