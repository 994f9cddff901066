// The pruned BM25 search of TextIndex over the block postings of text_bm25.h:
// document-at-a-time MaxScore in windows, each window ending with the earliest
// current block of any query term, so that within it every term is bounded by one
// block. Terms whose bounds together stay below the k-th best score are only looked
// up for the documents the other terms bring; a window whose bounds all together stay
// below it is skipped whole.
#include "index/text_bm25.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/score_order.h"
#include "index/text.h"

namespace ruzorira {

namespace {

constexpr uint32_t kEnd = std::numeric_limits<uint32_t>::max();

// An f32 contribution is at most the exact value times (1 + 2^-24)^8 (three
// roundings above, five below): this slack covers it many times over.
constexpr double kPartSlack = 1.0 + 1.0e-5;

// At least any f32 contribution of a term frequency <= max_tf in a document no
// shorter than min_dl: the exact value grows with tf and shrinks with dl when
// k1 >= 0 and b >= 0, and each f32 operation rounds monotonically.
double block_bound(const Bm25Terms& p, const Bm25Block& blk, float idf) {
  const double tf = blk.max_tf;
  const double norm =
      (static_cast<double>(blk.min_dl) * p.b / p.avg_doc_len + static_cast<double>(p.omb)) * p.k1;
  return static_cast<double>(p.k1p1) * tf / (norm + tf) * static_cast<double>(idf) * kPartSlack;
}

struct Cursor {
  const uint32_t* doc;
  const float* tf;
  const Bm25Block* blocks;
  const double* bound;  // per block
  uint32_t n;
  uint32_t pos;
  float idf;

  uint32_t cur() const { return pos < n ? doc[pos] : kEnd; }
  uint32_t block() const { return pos / kBm25Block; }
  // Moves to the first posting at or after `target`, which must not lie beyond the
  // current block's last document.
  void seek_in_block(uint32_t target) {
    const uint32_t end = std::min(n, (block() + 1) * kBm25Block);
    pos = static_cast<uint32_t>(std::lower_bound(doc + pos, doc + end, target) - doc);
  }
  // The posting of document `d`, if any (binary search over the whole list).
  const float* find(uint32_t d) const {
    const uint32_t* it = std::lower_bound(doc, doc + n, d);
    return it != doc + n && *it == d ? tf + (it - doc) : nullptr;
  }
};

struct Entry {
  float score;  // the final one: 0 + base, + BM25
  float bm25;
  uint64_t id;
  bool has_bm25;
};

// The NaN-last order (scores here are never NaN).
bool better(const Entry& a, const Entry& b) {
  return score_order::nan_last_before(a.score, a.id, b.score, b.id);
}

}  // namespace

void TextIndex::rebuild_bm25_runtime() {
  bm25_runtime_.reset();
  std::vector<std::pair<uint64_t, const std::vector<TermRef>*>> docs;
  docs.reserve(doc_terms_.size());
  for (const auto& [id, refs] : doc_terms_) {
    if (!refs.empty()) docs.emplace_back(id, &refs);
  }
  if (docs.size() >= kEnd) return;  // the full search serves
  std::sort(docs.begin(), docs.end(),
            [](const auto& x, const auto& y) { return x.first < y.first; });

  auto rt = std::make_shared<Bm25Runtime>();
  std::vector<uint32_t> term_of_id(term_nodes_.size(), kEnd);
  uint64_t total = 0;
  uint32_t n_blocks = 0;
  rt->term_of.reserve(postings_.size());
  for (uint32_t tid = 0; tid < term_nodes_.size(); ++tid) {
    const PostingNode* node = term_nodes_[tid];
    if (node == nullptr) continue;
    term_of_id[tid] = static_cast<uint32_t>(rt->terms.size());
    const Bm25Runtime::Term t{total, static_cast<uint32_t>(node->second.size()), n_blocks};
    rt->term_of.emplace(node->first, term_of_id[tid]);
    rt->terms.push_back(t);
    total += t.size;
    n_blocks += rt->block_count(t);
  }

  rt->doc.resize(total);
  rt->tf.resize(total);
  rt->doc_id.reserve(docs.size());
  rt->doc_len.reserve(docs.size());
  rt->doc_of.reserve(docs.size());
  std::vector<uint64_t> fill(rt->terms.size());
  for (size_t t = 0; t < fill.size(); ++t) fill[t] = rt->terms[t].begin;
  for (uint32_t d = 0; d < docs.size(); ++d) {
    const uint64_t id = docs[d].first;
    rt->doc_id.push_back(id);
    rt->doc_of.emplace(id, d);
    auto dl = doc_lengths_.find(id);
    const float len = dl == doc_lengths_.end() ? 0.0f : static_cast<float>(dl->second);
    rt->doc_len.push_back(len);
    rt->max_doc_len = std::max(rt->max_doc_len, len);
    for (const TermRef& ref : *docs[d].second) {
      const uint32_t t = term_of_id[ref.term];
      const Posting& p = term_nodes_[ref.term]->second.docs_[ref.pos];
      if (p.tf == 0) rt->bounded = false;
      rt->doc[fill[t]] = d;
      rt->tf[fill[t]] = static_cast<float>(p.tf);
      ++fill[t];
    }
  }

  rt->blocks.reserve(n_blocks);
  for (size_t t = 0; t < rt->terms.size(); ++t) {
    const Bm25Runtime::Term& term = rt->terms[t];
    RZ_CHECK(fill[t] == term.begin + term.size, "posting without a forward entry");
    for (uint64_t i = term.begin, end = term.begin + term.size; i < end; i += kBm25Block) {
      Bm25Block blk{0, 0.0f, std::numeric_limits<float>::infinity()};
      for (uint64_t j = i; j < std::min<uint64_t>(end, i + kBm25Block); ++j) {
        blk.last_doc = rt->doc[j];
        blk.max_tf = std::max(blk.max_tf, rt->tf[j]);
        blk.min_dl = std::min(blk.min_dl, rt->doc_len[rt->doc[j]]);
      }
      rt->blocks.push_back(blk);
    }
  }
  bm25_runtime_ = std::move(rt);
}

TextIndex::ScoreMap TextIndex::search_bm25_top(std::string_view query, float k1, float b,
                                               uint64_t k, const ScoreMap& base,
                                               absl::FunctionRef<bool(uint64_t)> eligible) const {
  // Every contribution is finite and lies in [0, (k1 + 1) * idf] (up to rounding)
  // only when the denominator is at least tf and nothing overflows: k1 in [0, 1e6],
  // b in [0, 1], a finite positive average length that no document length divided by
  // it overflows; base scores finite and >= 0.
  const Bm25Runtime* rt = bm25_runtime_.get();
  bool bounded = rt != nullptr && rt->bounded && k > 0 && k1 >= 0.0f && k1 <= 1.0e6f &&
                 std::isfinite(b) && b >= 0.0f && b <= 1.0f && std::isfinite(avg_doc_len_) &&
                 avg_doc_len_ > 0.0f && std::isfinite(rt->max_doc_len * b / avg_doc_len_);
  for (const auto& [id, s] : base) bounded = bounded && std::isfinite(s) && s >= 0.0f;
  if (!bounded) return search_bm25(query, k1, b);

  ScoreMap scores;
  if (doc_count_ == 0) return scores;
  std::string lowered;
  std::vector<std::string_view> terms;
  query_terms(query, lowered, terms);
  if (terms.empty()) return scores;

  // The query terms with postings, in query order: the order scores are summed in.
  const Bm25Terms p(k1, b, avg_doc_len_);
  const float n = static_cast<float>(doc_count_);
  std::vector<Cursor> cs;
  std::vector<uint32_t> first_block;
  uint32_t n_blocks = 0;
  for (std::string_view term : terms) {
    auto it = rt->term_of.find(absl::string_view(term.data(), term.size()));
    if (it == rt->term_of.end()) continue;
    const Bm25Runtime::Term& t = rt->terms[it->second];
    const float idf = bm25_idf(n, static_cast<float>(t.size));
    // Statistics older than the postings can make idf negative or NaN: no bound then.
    if (!(idf >= 0.0f && std::isfinite(idf))) return search_bm25(query, k1, b);
    cs.push_back(Cursor{rt->doc.data() + t.begin, rt->tf.data() + t.begin,
                        rt->blocks.data() + t.first_block, nullptr, t.size, 0, idf});
    first_block.push_back(n_blocks);
    n_blocks += rt->block_count(t);
  }
  const size_t m = cs.size();
  if (m == 0) return scores;
  if (m > kBm25MaxPrunedTerms) return search_bm25(query, k1, b);
  std::vector<double> bounds(n_blocks);
  for (size_t i = 0; i < m; ++i) {
    double* out = bounds.data() + first_block[i];
    const uint32_t nb = (cs[i].n + kBm25Block - 1) / kBm25Block;
    for (uint32_t j = 0; j < nb; ++j) out[j] = block_bound(p, cs[i].blocks[j], cs[i].idf);
    cs[i].bound = out;
  }
  const auto bm25_part = [&](const Cursor& c, const float* tf, uint32_t d) {
    return p.part(*tf, rt->doc_len[d], c.idf);
  };

  // The k best final scores among eligible documents, worst on top; theta is the
  // score to reach once there are k.
  std::vector<Entry> heap;
  heap.reserve(static_cast<size_t>(std::min<uint64_t>(k, 1024)));
  double theta = -std::numeric_limits<double>::infinity();
  const auto offer = [&](const Entry& e) {
    if (heap.size() == k && !better(e, heap.front())) return;
    if (!eligible(e.id)) return;
    if (heap.size() == k) {
      std::pop_heap(heap.begin(), heap.end(), better);
      heap.pop_back();
    }
    heap.push_back(e);
    std::push_heap(heap.begin(), heap.end(), better);
    if (heap.size() == k) theta = heap.front().score;
  };

  // Documents with a base score are scored up front: a bound on BM25 alone does not
  // hold for them, so the block walk passes them by.
  std::vector<uint32_t> base_docs;
  for (const auto& [id, s] : base) {
    Entry e{0.0f + s, 0.0f, id, false};
    auto d = rt->doc_of.find(id);
    if (d != rt->doc_of.end()) {
      base_docs.push_back(d->second);
      for (const Cursor& c : cs) {
        if (const float* tf = c.find(d->second)) {
          e.bm25 += bm25_part(c, tf, d->second);
          e.has_bm25 = true;
        }
      }
      if (e.has_bm25) e.score += e.bm25;
    }
    offer(e);
  }
  std::sort(base_docs.begin(), base_docs.end());

  // A final score is at most the exact sum of its contributions times this
  // (m - 1 f32 additions, each rounding up by at most 2^-24).
  const double sum_slack = 1.0 + 1.0e-6 * static_cast<double>(m + 2);
  std::vector<uint32_t> order(m);           // by window bound, ascending
  std::vector<double> wb(m), below(m + 1);  // below[i]: sum of the i smallest window bounds
  std::vector<float> part(m);
  std::vector<char> present(m, 0);
  // Terms order[0, split) cannot bring a document to theta together: they are only
  // looked up.
  const auto split_at = [&] {
    size_t s = 0;
    while (s < m && below[s + 1] * sum_slack < theta) ++s;
    return s;
  };
  for (;;) {
    uint32_t lo = kEnd, hi = kEnd;
    for (const Cursor& c : cs) {
      const uint32_t d = c.cur();
      if (d == kEnd) continue;
      lo = std::min(lo, d);
      hi = std::min(hi, c.blocks[c.block()].last_doc);
    }
    if (lo == kEnd) break;
    // Within [lo, hi] each term's postings lie in its current block.
    double total = 0.0;
    for (size_t i = 0; i < m; ++i) {
      wb[i] = cs[i].cur() <= hi ? cs[i].bound[cs[i].block()] : 0.0;
      total += wb[i];
    }
    if (total * sum_slack >= theta) {
      for (uint32_t i = 0; i < m; ++i) order[i] = i;
      std::sort(order.begin(), order.end(), [&](uint32_t x, uint32_t y) {
        if (wb[x] != wb[y]) return wb[x] < wb[y];
        return x < y;
      });
      for (size_t i = 0; i < m; ++i) below[i + 1] = below[i] + wb[order[i]];
      size_t split = split_at();
      for (;;) {
        uint32_t d = kEnd;
        for (size_t i = split; i < m; ++i) d = std::min(d, cs[order[i]].cur());
        if (d > hi) break;
        double got = 0.0;
        for (size_t i = split; i < m; ++i) {
          Cursor& c = cs[order[i]];
          if (c.cur() != d) continue;
          const float s = bm25_part(c, c.tf + c.pos, d);
          part[order[i]] = s;
          present[order[i]] = 1;
          got += s;
          ++c.pos;
        }
        bool pruned = false;
        for (size_t i = split; i-- > 0;) {
          if ((got + below[i + 1]) * sum_slack < theta) {
            pruned = true;
            break;
          }
          Cursor& c = cs[order[i]];
          if (c.cur() < d) c.seek_in_block(d);
          if (c.cur() != d) continue;
          const float s = bm25_part(c, c.tf + c.pos, d);
          part[order[i]] = s;
          present[order[i]] = 1;
          got += s;
        }
        if (!pruned && !std::binary_search(base_docs.begin(), base_docs.end(), d)) {
          float s = 0.0f;  // in query order, as search_bm25 sums
          for (size_t i = 0; i < m; ++i) {
            if (present[i]) s += part[i];
          }
          const double before = theta;
          offer(Entry{s, s, rt->doc_id[d], true});
          if (theta != before) split = split_at();
        }
        std::fill(present.begin(), present.end(), 0);
      }
    }
    for (Cursor& c : cs) {
      if (c.cur() <= hi) c.seek_in_block(hi + 1);
    }
  }

  scores.reserve(heap.size());
  for (const Entry& e : heap) {
    if (e.has_bm25) scores.emplace(e.id, e.bm25);
  }
  return scores;
}

}  // namespace ruzorira
