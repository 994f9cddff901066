#include "pipeline/fusion.h"

#include <algorithm>
#include <span>

#include "pipeline/vector_recall.h"

namespace ruzorira {

void recall_text_ranked(const MemTableBase& table, const SearchConfig& config,
                        std::optional<std::string_view> query_text, RankedList& out) {
  if (!query_text || !config.enable_text_hybrid_search) return;
  const TextIndex& index = table.text_index();
  const uint64_t recall_k = config.effective_recall_k();
  FusedScores score;
  for (const auto& [id, s] : index.search_ac(*query_text)) score[id] += s;
  // Only the recall_k best of (keyword + BM25) among stored ids are kept below, and
  // the pruned search returns every BM25 score that can reach them, to the bit.
  const auto bm25 = index.search_bm25_top(*query_text, config.bm25_k1, config.bm25_b, recall_k,
                                          score, [&](uint64_t id) { return table.contains(id); });
  for (const auto& [id, s] : bm25) score[id] += s;
  RankedList list;
  list.reserve(score.size());
  for (const auto& [id, s] : score) {
    if (table.contains(id)) list.push_back(ScoredId{id, s});
  }
  const size_t keep = static_cast<size_t>(std::min<uint64_t>(recall_k, list.size()));
  std::partial_sort(list.begin(), list.begin() + static_cast<ptrdiff_t>(keep), list.end(),
                    ranking::better_total);
  out.insert(out.end(), list.begin(), list.begin() + static_cast<ptrdiff_t>(keep));
}

void fuse_rankings_rrf(FusedScores& fused, std::span<const ScoredId> dense,
                       std::span<const ScoredId> text, float text_boost) {
  fused.clear();
  if (text.empty()) {
    fused.reserve(dense.size());
    for (const ScoredId& h : dense) fused.insert_or_assign(h.id, h.score);
    return;
  }
  const float w = text_boost > 0.0f ? text_boost * kRrfK : 0.0f;
  const auto denominator = [](size_t i) { return (static_cast<float>(i) + kRrfK) + 1.0f; };
  if (dense.empty()) {
    for (size_t i = 0; i < text.size(); ++i) fused.insert_or_assign(text[i].id, w / denominator(i));
    return;
  }
  fused.reserve(dense.size() + text.size());
  for (size_t i = 0; i < dense.size(); ++i) fused[dense[i].id] += kRrfK / denominator(i);
  for (size_t i = 0; i < text.size(); ++i) fused[text[i].id] += w / denominator(i);
}

namespace {

// Whether every entry passes matches_payload_filter. The lookups are random reads,
// each requested a few entries ahead so that they overlap.
bool all_match(const MemTableBase& table, const Filter* filter, std::span<const ScoredId> list) {
  constexpr size_t kAhead = 8;
  for (size_t i = 0; i < std::min(kAhead, list.size()); ++i) table.prefetch_payload(list[i].id);
  for (size_t i = 0; i < list.size(); ++i) {
    if (i + kAhead < list.size()) table.prefetch_payload(list[i + kAhead].id);
    if (!matches_payload_filter(table, filter, list[i].id)) return false;
  }
  return true;
}

}  // namespace

void aggregate_seeds(const MemTableBase& table, const SearchConfig& config,
                     const FusedScores& fused, std::vector<SearchHit>& out, bool with_payloads) {
  const Filter* filter = config.payload_filter ? &*config.payload_filter : nullptr;
  const uint64_t rerank_k = config.effective_rerank_k();
  RankedList kept;
  kept.reserve(fused.size());
  // Without a filter a seed is dropped only for want of a payload, which every node the
  // vector recall found live has: the best are taken first and only they are looked up
  // (a lookup is a cache miss). Should one of them have none, the seeds are checked
  // before they are ranked, as with a filter.
  bool checked = false;
  if (filter == nullptr) {
    for (const auto& [id, score] : fused) {
      if (config.min_score <= score) kept.push_back(ScoredId{id, score});  // NaN never
    }
    ranking::keep_best(kept, static_cast<size_t>(std::min<uint64_t>(rerank_k, kept.size())));
    checked = all_match(table, filter, kept);
  }
  if (!checked) {
    kept.clear();
    for (const auto& [id, score] : fused) {
      if (!(config.min_score <= score)) continue;  // NaN too
      if (!matches_payload_filter(table, filter, id)) continue;
      kept.push_back(ScoredId{id, score});
    }
    ranking::keep_best(kept, static_cast<size_t>(std::min<uint64_t>(rerank_k, kept.size())));
  }
  const size_t keep = kept.size();
  out.reserve(out.size() + keep);
  for (size_t i = 0; i < keep; ++i) {
    if (!with_payloads) {
      out.push_back(SearchHit{kept[i].id, kept[i].score, Json()});
      continue;
    }
    // The entry was found above; the copy is of the parsed payload.
    out.push_back(SearchHit{kept[i].id, kept[i].score, table.payload_entry(kept[i].id)->get()});
  }
}

}  // namespace ruzorira
