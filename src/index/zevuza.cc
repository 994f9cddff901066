#include "index/zevuza.h"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <optional>

#include "index/zevuza_internal.h"
#include "vector/vector.h"

namespace ruzorira {

// ---- visited sets -----------------------------------------------------------

void VisitedSet::ensure(size_t nbits) {
  if (nbits <= nbits_) return;
  const size_t words = (nbits + 63) / 64;
  // Both grow before either changes, so a failed allocation leaves the set as it was.
  std::vector<uint64_t> grown(words, 0);
  std::vector<uint32_t> log(words + 1, 0);
  std::copy(words_.begin(), words_.end(), grown.begin());
  std::copy_n(touched_.begin(), touched_count_, log.begin());
  words_.swap(grown);
  touched_.swap(log);
  nbits_ = nbits;
}

void VisitedSet::clear() {
  // A search that touched a large part of the set clears it in one sweep.
  if (touched_count_ * 8 > words_.size()) {
    std::fill(words_.begin(), words_.end(), uint64_t{0});
  } else {
    for (size_t i = 0; i < touched_count_; ++i) words_[touched_[i]] = 0;
  }
  touched_count_ = 0;
}

// g++ 12's AVX-512 headers build "undefined" vectors from themselves, which trips
// these warnings at every inlined use; the values are never read.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
__attribute__((target("avx512f"))) size_t VisitedSet::unmarked_wide(const uint32_t* nodes,
                                                                    size_t count,
                                                                    uint32_t* out) const {
  size_t k = 0;
  const auto* base = reinterpret_cast<const long long*>(words_.data());
  const __m512i one = _mm512_set1_epi64(1);
  const __m512i low6 = _mm512_set1_epi32(63);
  for (size_t i = 0; i < count; i += 16) {
    const size_t m = std::min<size_t>(16, count - i);
    const auto live = static_cast<__mmask16>((1u << m) - 1);
    const __m512i ids = _mm512_maskz_loadu_epi32(live, nodes + i);
    const __m512i word = _mm512_srli_epi32(ids, 6);
    const __m512i shift = _mm512_and_si512(ids, low6);
    const __m512i w_lo = _mm512_mask_i32gather_epi64(
        _mm512_setzero_si512(), static_cast<__mmask8>(live), _mm512_castsi512_si256(word), base, 8);
    const __m512i w_hi =
        _mm512_mask_i32gather_epi64(_mm512_setzero_si512(), static_cast<__mmask8>(live >> 8),
                                    _mm512_extracti64x4_epi64(word, 1), base, 8);
    const __m512i b_lo =
        _mm512_sllv_epi64(one, _mm512_cvtepu32_epi64(_mm512_castsi512_si256(shift)));
    const __m512i b_hi =
        _mm512_sllv_epi64(one, _mm512_cvtepu32_epi64(_mm512_extracti64x4_epi64(shift, 1)));
    const unsigned seen = _mm512_test_epi64_mask(w_lo, b_lo) |
                          (static_cast<unsigned>(_mm512_test_epi64_mask(w_hi, b_hi)) << 8);
    const auto fresh_lanes = static_cast<__mmask16>(live & ~seen);
    _mm512_mask_compressstoreu_epi32(out + k, fresh_lanes, ids);
    k += static_cast<size_t>(std::popcount(static_cast<unsigned>(fresh_lanes)));
  }
  return k;
}

__attribute__((target("avx512f"))) size_t VisitedSet::mark_new_wide(const uint32_t* nodes,
                                                                    size_t count, uint32_t* fresh) {
  // Every test is issued before any mark is set: a gather cannot read a mark still in
  // the store buffer, so interleaving the two would stall. The nodes unmarked before
  // the call are then marked in order by mark_new, which also drops a node listed
  // twice. A row longer than the buffer finishes one node at a time.
  constexpr size_t kWideBuffer = 256;
  uint32_t buffer[kWideBuffer];
  const size_t head = std::min(count, kWideBuffer);
  size_t n = mark_new(buffer, unmarked_wide(nodes, head, buffer), fresh);
  if (head < count) n += mark_new(nodes + head, count - head, fresh + n);
  return n;
}
#pragma GCC diagnostic pop

namespace zevuza_detail {

namespace {
struct ThreadVisited {
  VisitedSet set;
  bool busy = false;
};
thread_local ThreadVisited t_visited;
}  // namespace

VisitedLease::VisitedLease() {
  if (!t_visited.busy) {
    t_visited.busy = true;
    set_ = &t_visited.set;
    borrowed_ = true;
  } else {
    // Only reachable when a search re-enters on the same thread; use a private set
    // rather than share the one that is in use.
    own_ = std::make_unique<VisitedSet>();
    set_ = own_.get();
  }
}

VisitedLease::~VisitedLease() {
  if (borrowed_) t_visited.busy = false;
}

}  // namespace zevuza_detail

using zevuza_detail::hit_key;
using zevuza_detail::key_dist;
using zevuza_detail::key_node;
using zevuza_detail::VisitedLease;

// ---- construction, distances ------------------------------------------------

ZeVUza::ZeVUza(size_t dim, ZevuzaConfig config) : bq_(dim) {
  RZ_CHECK(config.m >= 2 && config.m <= kZevuzaMaxM, "ZeVUza m must be in 2..65535");
  RZ_CHECK(config.ef_construction >= 1 && config.ef_construction <= kZevuzaMaxEfConstruction,
           "ZeVUza ef_construction must be in 1..65535");
  dim_ = dim;
  m_ = config.m;
  m0_ = 2 * config.m;
  l0_stride_ = m0_;
  l0_compact_ = true;
  ef_construction_ = config.ef_construction;
  alpha_ = config.alpha;
  ml_ = 1.0 / std::log(static_cast<double>(m_));
}

uint32_t ZeVUza::raw_between(uint32_t a, uint32_t b) const {
  return bq_.distance_raw_between(a, b, dim_);
}

uint32_t ZeVUza::raw_to_query(const QuerySignature& q, uint32_t node) const {
  return bq_.distance_to_sig_raw(node, q, dim_);
}

uint32_t ZeVUza::cheap_to_query(const QuerySignature& q, uint32_t node) const {
  return bq_.distance_to_sig_cheap(node, q, dim_);
}

QuerySignature ZeVUza::node_signature(uint32_t node) const {
  QuerySignature q{};
  const size_t w = bq_.words_per_vec();
  RZ_CHECK(w <= kQueryPlaneWords, "ZeVUza signature wider than a query signature");
  const auto pos = bq_.pos_of(node);
  const auto strong = bq_.strong_of(node);
  for (size_t i = 0; i < w; ++i) {
    q[i] = pos[i];
    q[kQueryPlaneWords + i] = strong[i];
  }
  return q;
}

uint64_t ZeVUza::draw_level(uint64_t& rng, double ml) {
  rng = rng * 0x5851f42d4c957f2dULL + 0x14057b7ef767814fULL;
  double u = static_cast<double>(rng >> 33) * 0x1p-31;
  if (u < 1e-15) u = 1e-15;
  const double level = std::floor(-std::log(u) * ml);
  if (!(level > 0.0)) return 0;  // negative, zero or NaN
  if (level >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<uint64_t>(level);
}

std::vector<bool> ZeVUza::reachable_nodes() const {
  std::vector<bool> seen(num_nodes_, false);
  if (num_nodes_ == 0) return seen;
  std::vector<uint32_t> stack{entry_point_};
  seen[entry_point_] = true;
  while (!stack.empty()) {
    const uint32_t v = stack.back();
    stack.pop_back();
    for (uint32_t x : l0_neighbors(v)) {
      if (!seen[x]) {
        seen[x] = true;
        stack.push_back(x);
      }
    }
  }
  return seen;
}

// ---- layer searches ----------------------------------------------------------

uint32_t ZeVUza::greedy_descent(const QuerySignature& q, uint32_t ep, size_t layer) const {
  if (layer == 0 || layer > upper_.size()) return ep;
  const auto& lists = upper_[layer - 1];
  const zevuza_detail::RawToQuery raw(bq_, q, dim_);
  uint32_t best = raw(ep);
  for (;;) {
    uint32_t next = ep;
    for (uint32_t nb : lists[ep]) {
      const uint32_t d = raw(nb);
      if (d < best) {
        best = d;
        next = nb;
      }
    }
    if (next == ep) return ep;
    ep = next;
  }
}

void zevuza_detail::prefetch_signatures(const Bq2Store& bq, std::span<const uint32_t> nbs,
                                        const VisitedSet& visited) {
  const size_t stride = bq.node_stride();
  const uint64_t* words = bq.data();
  for (uint32_t nb : nbs) {
    if (visited.test(nb)) continue;
    prefetch_lines(words + size_t{nb} * stride, stride * sizeof(uint64_t));
  }
}

zevuza_detail::RawToQuery::RawToQuery(const Bq2Store& bq, const QuerySignature& q, uint64_t dim)
    : fn_(select_raw_many_fn()),
      qp_(q.data()),
      qs_(q.data() + kQueryPlaneWords),
      pos_(bq.data()),
      strong_(bq.data() + bq.words_per_vec()),
      stride_(bq.node_stride()),
      count_(bq.count()),
      dim_(dim) {
  const uint64_t words = signature_words(dim);
  RZ_CHECK(words <= kQueryPlaneWords, "query signatures cover at most 3072 components");
  RZ_CHECK(words <= bq.words_per_vec(), "dimension wider than the stored signatures");
}

std::vector<ZevuzaHit> ZeVUza::beam_search_upper(const QuerySignature& q, size_t layer,
                                                 uint32_t entry, size_t ef,
                                                 VisitedSet& visited) const {
  std::vector<ZevuzaHit> out;
  if (layer == 0 || layer > upper_.size()) return out;
  const auto& lists = upper_[layer - 1];
  const zevuza_detail::RawToQuery raw(bq_, q, dim_);
  auto keys = zevuza_detail::beam(
      entry, ef, visited, raw,
      [&](uint32_t n, auto&& f) { f(std::span<const uint32_t>(lists[n])); },
      [](std::span<const uint32_t>, const VisitedSet&) {});
  out.reserve(keys.size());
  for (uint64_t k : keys) out.emplace_back(static_cast<float>(key_dist(k)), key_node(k));
  return out;
}

namespace {

// Reused by every layer-0 search on a thread: the heaps and the per-row buffers keep
// their capacity, so a search allocates only its result list. The search calls
// nothing that searches again, so one set per thread suffices.
struct L0Scratch {
  zevuza_detail::BucketBeam beam;
  std::vector<uint64_t> res;    // the last beam's result keys
  std::vector<uint32_t> fresh;  // the not yet visited neighbours of one row
  std::vector<uint32_t> dists;  // their distances
  std::vector<uint32_t> guess;  // the unvisited neighbours of the likely next pop
};
thread_local L0Scratch t_l0_scratch;

// The thread's scratch, its address taken once a call: in the Python module each use
// of a thread-local is a call into the dynamic linker, and the compiler would repeat
// it at every use rather than keep the address.
__attribute__((noinline)) L0Scratch& l0_scratch() { return t_l0_scratch; }

}  // namespace

// The layer-0 beam on the cheap distance; its result keys are left in the thread's
// scratch (t_l0_scratch.res, unordered).
void ZeVUza::beam_l0(const QuerySignature& q, uint32_t entry, size_t ef,
                     VisitedSet& visited) const {
  // The kernels are chosen and the signature planes located once per search; the
  // integers are those of cheap_to_query and raw_to_query.
  const uint64_t words = signature_words(dim_);
  RZ_CHECK(words <= kQueryPlaneWords, "query signatures cover at most 3072 components");
  RZ_CHECK(words <= bq_.words_per_vec(), "dimension wider than the stored signatures");
  const Bq2ManyFn cheap = select_cheap_many_fn(dim_);
  const uint64_t stride = bq_.node_stride();
  const uint64_t count = bq_.count();
  const uint64_t* pos = bq_.data();
  const uint64_t* strong = bq_.data() + bq_.words_per_vec();
  const uint64_t* qp = q.data();
  const uint64_t* qs = q.data() + kQueryPlaneWords;
  // The node's block up to the end of the strong words the distance reads.
  const size_t sig_bytes = static_cast<size_t>(bq_.words_per_vec() + words) * sizeof(uint64_t);
  const ZevuzaL0View rows = l0_rows();
  const size_t row_cells = rows.stride();
  // A row's count and m0 neighbours, what nearly every row holds (a counted row may
  // hold more).
  const size_t row_prefetch_bytes =
      std::min(row_cells, (rows.counted() ? 1 : 0) + m0_) * sizeof(uint32_t);
  RZ_CHECK(entry < count && entry < num_nodes_, "signature node out of range");

  const bool wide = avx512f_usable();
  L0Scratch& sc = l0_scratch();
  zevuza_detail::BucketBeam& h = sc.beam;
  if (sc.fresh.size() < row_cells) {
    sc.fresh.resize(row_cells);
    sc.dists.resize(row_cells);
  }
  if (sc.guess.size() < row_cells) sc.guess.resize(row_cells);
  uint32_t* fresh = sc.fresh.data();
  uint32_t* dists = sc.dists.data();
  uint32_t* guess = sc.guess.data();

  visited.clear();
  uint32_t d0 = 0;
  cheap(qp, qs, pos, strong, stride, &entry, 1, dim_, &d0);
  // The cheap distance counts differing bits over both planes of `words` words.
  h.start(static_cast<uint32_t>(128 * words), ef, d0, entry);
  visited.test_and_set(entry);
  // Every request of the walk goes only as far as the second-level cache: requests
  // there keep more lines in flight than the first level's fill buffers allow, and a
  // load then finds its line in the second level a few cycles away.
  auto prefetch_row = [&](uint32_t node) { prefetch_lines<2>(rows.row(node), row_prefetch_bytes); };
  // Each step waits on two loads in turn: the row, then its new neighbours'
  // signatures. The rows of the candidates most likely popped two and three pops on
  // (the candidate order as it stands) are requested a step ahead.
  // The next pop is most often the front candidate as it stands before this step's
  // neighbours are offered (nine pops in ten). Its unvisited neighbours are found
  // while this step's signatures are on their way (offers set no marks, so the marks
  // it would test are final by then), and their signatures and the two rows are
  // requested before this step's scoring starts, so that they are in flight during
  // its wait rather than after it (faster on the AMD cores measured, which keep more
  // misses in flight; on the Intel cores the walk was first tuned on, requests made
  // that early held up the scoring). A right guess marks the list found instead of
  // testing the row again. When the scores show that a new neighbour will be popped
  // instead, its row is requested too. Only hints: the walk is unchanged.
  constexpr uint32_t kNoGuess = UINT32_MAX;
  uint32_t guessed = kNoGuess;
  size_t guessed_n = 0;
  auto request_signatures = [&](const uint32_t* nodes, size_t n) {
    for (size_t j = 0; j < n; ++j) {
      RZ_CHECK(nodes[j] < count, "signature node out of range");
      prefetch_lines<2>(pos + static_cast<size_t>(nodes[j] * stride), sig_bytes);
    }
  };
  uint32_t c_dist = 0, c = 0;
  while (h.next(c_dist, c)) {
    std::array<uint32_t, 3> up;
    const size_t ahead = h.upcoming(up.data(), 3);
    // Marking first and scoring after is the same walk as one neighbour at a time:
    // which neighbours are new does not depend on the distances.
    size_t n = 0;
    if (c == guessed) {
      // Requested already, after the previous step's scoring.
      n = visited.mark_new(guess, guessed_n, fresh);
    } else {
      const uint32_t* row = rows.row(c);
      const uint32_t* nbs = rows.neighbors(row);
      const uint32_t deg = rows.degree(row);
      n = wide ? visited.mark_new_wide(nbs, deg, fresh) : visited.mark_new(nbs, deg, fresh);
      // Every new neighbour's signature is requested before the first is scored.
      request_signatures(fresh, n);
    }
    guessed = kNoGuess;
    if (ahead > 0) {
      // Its row was requested a step ago, as the candidate after the front.
      const uint32_t* row = rows.row(up[0]);
      guessed_n = wide ? visited.unmarked_wide(rows.neighbors(row), rows.degree(row), guess)
                       : visited.unmarked(rows.neighbors(row), rows.degree(row), guess);
      guessed = up[0];
      request_signatures(guess, guessed_n);
    }
    for (size_t j = 1; j < ahead; ++j) prefetch_row(up[j]);
    if (n != 0) cheap(qp, qs, pos, strong, stride, fresh, n, dim_, dists);
    if (n != 0 && guessed != kNoGuess) {
      // A new neighbour nearer than the guess is popped next instead: its row, never
      // requested, is asked for now.
      uint32_t best_d = h.front_distance(), best = guessed;
      for (size_t j = 0; j < n; ++j) {
        const bool nearer = dists[j] < best_d || (dists[j] == best_d && fresh[j] < best);
        best_d = nearer ? dists[j] : best_d;
        best = nearer ? fresh[j] : best;
      }
      if (best != guessed) {
        prefetch_row(best);
        guessed = kNoGuess;
      }
    }
    if (n != 0) h.offer_many(dists, fresh, n);
  }
  h.finish(sc.res);
}

std::vector<ZevuzaHit> ZeVUza::beam_search_l0(const QuerySignature& q, uint32_t entry, size_t ef,
                                              VisitedSet& visited) const {
  if (ef == 0) return {};
  beam_l0(q, entry, ef, visited);
  return rerank_l0(q);
}

std::vector<ZevuzaHit> ZeVUza::rerank_l0(const QuerySignature& q) const {
  L0Scratch& sc = l0_scratch();
  std::vector<uint64_t>& res = sc.res;
  const uint64_t* pos = bq_.data();
  const uint64_t* strong = bq_.data() + bq_.words_per_vec();
  const uint64_t* qp = q.data();
  const uint64_t* qs = q.data() + kQueryPlaneWords;
  uint32_t* fresh = sc.fresh.data();
  uint32_t* dists = sc.dists.data();
  // Traversal ranked by the cheap distance; the results are re-scored once, all
  // together.
  const size_t m = res.size();
  if (sc.fresh.size() < m) {
    sc.fresh.resize(m);
    sc.dists.resize(m);
    fresh = sc.fresh.data();
    dists = sc.dists.data();
  }
  for (size_t j = 0; j < m; ++j) fresh[j] = key_node(res[j]);
  select_raw_many_fn()(qp, qs, pos, strong, bq_.node_stride(), fresh, m, dim_, dists);
  for (size_t j = 0; j < m; ++j) res[j] = hit_key(dists[j], fresh[j]);
  std::sort(res.begin(), res.end());
  std::vector<ZevuzaHit> out;
  out.reserve(m);
  for (uint64_t k : res) out.emplace_back(static_cast<float>(key_dist(k)), key_node(k));
  return out;
}

std::vector<uint32_t> ZeVUza::vamana_select(uint32_t node, std::span<const ZevuzaHit> candidates,
                                            size_t max_degree) const {
  std::vector<uint32_t> sel;
  if (max_degree == 0) return sel;
  sel.reserve(max_degree);
  auto selected = [&](uint32_t c) { return std::find(sel.begin(), sel.end(), c) != sel.end(); };
  for (const auto& [d, c] : candidates) {
    if (c == node) continue;
    if (sel.size() >= max_degree) break;
    if (selected(c)) continue;
    // c is redundant when some chosen neighbour is strictly closer to it than the
    // node is. No alpha factor: scaling d up prunes nearly every candidate, since
    // points of one cluster are all about equally far apart in signature space, and
    // the fill-up pass then leaves only near-duplicate lists with no edges between
    // clusters.
    bool reject = false;
    for (uint32_t s : sel) {
      if (static_cast<float>(raw_between(c, s)) < d) {
        reject = true;
        break;
      }
    }
    if (!reject) sel.push_back(c);
  }
  if (sel.size() < max_degree) {
    for (const auto& [d, c] : candidates) {
      (void)d;
      if (c == node) continue;
      if (sel.size() >= max_degree) break;
      if (!selected(c)) sel.push_back(c);
    }
  }
  return sel;
}

// ---- insertion, deletion, statistics ---------------------------------------

// An insert appends to every per-node list and rewrites some neighbours' lists and
// rows. The appended tails are cut back to the old node count; rewritten lists and
// rows are saved (before they change) and put back, newest first. Putting back
// allocates nothing.
struct ZeVUza::InsertUndo {
  size_t nodes = 0;
  size_t layers = 0;
  size_t upper_cells = 0;
  size_t max_level = 0;
  uint32_t entry_point = 0;
  uint64_t id = 0;
  bool id_touched = false;
  std::optional<uint32_t> id_was;
  struct SavedList {
    size_t layer;
    uint32_t node;
    std::vector<uint32_t> list;
  };
  std::vector<SavedList> lists;
  std::vector<uint32_t> row_nodes;
  std::vector<uint32_t> row_cells;  // row_nodes.size() rows of l0_stride cells

  void roll_back(ZeVUza& z) noexcept {
    for (size_t i = row_nodes.size(); i-- > 0;) {
      std::copy_n(row_cells.begin() + static_cast<ptrdiff_t>(i * z.l0_stride_), z.l0_stride_,
                  z.l0_.begin() + static_cast<ptrdiff_t>(size_t{row_nodes[i]} * z.l0_stride_));
    }
    for (size_t i = lists.size(); i-- > 0;) {
      z.upper_[lists[i].layer - 1][lists[i].node].swap(lists[i].list);
    }
    while (z.upper_.size() > layers) z.upper_.pop_back();
    for (auto& layer : z.upper_) {
      while (layer.size() > nodes) layer.pop_back();
    }
    if (id_touched) {
      if (id_was) {
        const auto it = z.id_to_node_.find(id);
        if (it != z.id_to_node_.end()) it->second = *id_was;
      } else {
        z.id_to_node_.erase(id);
      }
    }
    if (z.l0_.size() > nodes * z.l0_stride_) z.l0_.resize(nodes * z.l0_stride_);
    if (z.nodes_.size() > nodes) z.nodes_.resize(nodes);
    z.slot_is_node_below_ = std::min<uint32_t>(z.slot_is_node_below_, static_cast<uint32_t>(nodes));
    if (z.levels_.size() > nodes) z.levels_.resize(nodes);
    if (z.tombstones_.size() > nodes) z.tombstones_.resize(nodes);
    z.bq_.truncate(nodes);
    z.num_nodes_ = nodes;
    z.upper_cells_ = upper_cells;
    z.max_level_ = max_level;
    z.entry_point_ = entry_point;
  }
};

void ZeVUza::relink_upper(uint32_t s, uint32_t node, size_t layer, InsertUndo& undo) {
  auto& list = upper_[layer - 1][s];
  std::vector<ZevuzaHit> cands;
  cands.reserve(list.size() + 1);
  bool has = false;
  for (uint32_t x : list) {
    has |= x == node;
    cands.emplace_back(static_cast<float>(raw_between(s, x)), x);
  }
  if (!has) cands.emplace_back(static_cast<float>(raw_between(s, node)), node);
  std::sort(cands.begin(), cands.end());
  std::vector<uint32_t> sel = vamana_select(s, cands, m_);
  undo.lists.push_back({layer, s, {}});
  upper_cells_ = upper_cells_ - list.size() + sel.size();
  undo.lists.back().list.swap(list);
  list = std::move(sel);
}

void ZeVUza::relink_l0(uint32_t s, uint32_t node, InsertUndo& undo) {
  const std::span<const uint32_t> old = l0_neighbors(s);
  std::vector<ZevuzaHit> cands;
  cands.reserve(old.size() + 1);
  bool has = false;
  for (uint32_t x : old) {
    has |= x == node;
    cands.emplace_back(static_cast<float>(raw_between(s, x)), x);
  }
  if (!has) cands.emplace_back(static_cast<float>(raw_between(s, node)), node);
  std::sort(cands.begin(), cands.end());
  const auto sel = vamana_select(s, cands, m0_);
  save_l0_row(s, undo);
  // A selection holds at most m0, which a row of either layout has room for.
  write_l0_row(s, sel.data(), std::min(l0_room(), sel.size()));
  // A former neighbour the row no longer holds may have lost its last incoming edge;
  // the new node is looked at once all its neighbours are relinked.
  for (const auto& [d, x] : cands) {
    (void)d;
    if (x == node) continue;
    // Read again each time: an adoption may have changed the row.
    const auto now = l0_neighbors(s);
    if (std::find(now.begin(), now.end(), x) != now.end()) continue;
    if (!l0_held_elsewhere(x, s)) adopt_l0(x, undo);
  }
}

void ZeVUza::save_l0_row(uint32_t s, InsertUndo& undo) {
  const uint32_t* row = l0_.data() + size_t{s} * l0_stride_;
  // Cells first: roll_back reads one saved row per entry of row_nodes.
  undo.row_cells.insert(undo.row_cells.end(), row, row + l0_stride_);
  undo.row_nodes.push_back(s);
}

void ZeVUza::write_l0_row(uint32_t node, const uint32_t* nbs, size_t count) {
  uint32_t* row = l0_.data() + size_t{node} * l0_stride_;
  if (!l0_compact_) *row++ = static_cast<uint32_t>(count);
  const size_t room = l0_room();
  std::copy(nbs, nbs + count, row);
  std::fill(row + count, row + room, kZevuzaEmpty);
}

bool ZeVUza::compact_l0() {
  if (l0_compact_) return true;
  const size_t wide = l0_stride_;
  for (size_t i = 0; i < num_nodes_; ++i) {
    if (l0_[i * wide] > m0_) return false;
  }
  ZevuzaCells rows;
  rows.reserve(num_nodes_ * m0_);
  // The counted rows' memory is given back as they are copied, so that both layouts are
  // never held in full at once (a bulk build's peak). Nothing below allocates.
  constexpr size_t kReleaseCells = kHugePageBytes / sizeof(uint32_t);
  size_t released = 0;
  for (size_t i = 0; i < num_nodes_; ++i) {
    const uint32_t* r = l0_.data() + i * wide;
    rows.insert(rows.end(), r + 1, r + 1 + r[0]);
    rows.insert(rows.end(), m0_ - r[0], kZevuzaEmpty);
    const size_t done = (i + 1) * wide;
    if (done - released >= kReleaseCells) {
      discard_large_block_prefix(l0_.data(), l0_.capacity() * sizeof(uint32_t),
                                 done * sizeof(uint32_t));
      released = done;
    }
  }
  l0_.swap(rows);
  l0_stride_ = m0_;
  l0_compact_ = true;
  return true;
}

void ZeVUza::widen_l0() {
  if (!l0_compact_) return;
  const size_t wide = 2 * m0_ + 1;
  ZevuzaCells rows(num_nodes_ * wide, kZevuzaEmpty);
  for (size_t i = 0; i < num_nodes_; ++i) {
    const auto nbs = l0_neighbors(static_cast<uint32_t>(i));
    rows[i * wide] = static_cast<uint32_t>(nbs.size());
    std::copy(nbs.begin(), nbs.end(), rows.begin() + static_cast<ptrdiff_t>(i * wide + 1));
  }
  l0_.swap(rows);
  l0_stride_ = wide;
  l0_compact_ = false;
}

// Edges are mostly mutual, so only the rows of x's own neighbours are looked at: a
// false answer can be wrong, which costs one needless edge, never a lost node.
bool ZeVUza::l0_held_elsewhere(uint32_t x, uint32_t except) const {
  for (uint32_t y : l0_neighbors(x)) {
    if (y == except) continue;
    const auto nbs = l0_neighbors(y);
    if (std::find(nbs.begin(), nbs.end(), x) != nbs.end()) return true;
  }
  return false;
}

// Gives x an incoming layer-0 edge, so that walks from the entry point still reach it:
// from the first of its neighbours whose row has room below m0, else in place of the
// last entry of such a row that another row still points to.
void ZeVUza::adopt_l0(uint32_t x, InsertUndo& undo) {
  for (uint32_t h : l0_neighbors(x)) {
    const std::span<const uint32_t> nbs = l0_neighbors(h);
    const size_t cell =
        zevuza_detail::adopt_cell(nbs, x, m0_, [&](uint32_t e) { return l0_held_elsewhere(e, h); });
    if (cell == 0) continue;
    save_l0_row(h, undo);
    uint32_t* row = l0_.data() + size_t{h} * l0_stride_;
    if (!l0_compact_) {
      if (cell > row[0]) row[0] = static_cast<uint32_t>(cell);
      row[cell] = x;
    } else {
      row[cell - 1] = x;
    }
    return;
  }
}

bool ZeVUza::insert(std::span<const float> vector, uint64_t id, uint64_t slot, uint64_t& rng) {
  RZ_CHECK(vector.size() == dim_, "ZeVUza insert: vector length differs from dim");
  RZ_CHECK(bq_.words_per_vec() <= kQueryPlaneWords, "ZeVUza insert: dimension above 3072");
  if (num_nodes_ >= kZevuzaMaxNodes) return false;
  InsertUndo undo;
  undo.nodes = num_nodes_;
  undo.layers = upper_.size();
  undo.upper_cells = upper_cells_;
  undo.max_level = max_level_;
  undo.entry_point = entry_point_;
  undo.id = id;
  uint64_t state = rng;
  try {
    link_new_node(vector, id, slot, state, undo);
  } catch (...) {
    undo.roll_back(*this);
    throw;
  }
  rng = state;
  return true;
}

void ZeVUza::link_new_node(std::span<const float> vector, uint64_t id, uint64_t slot, uint64_t& rng,
                           InsertUndo& undo) {
  const QuerySignature q = encode_query_signature(vector);
  bq_.push_from_vector(vector);
  const uint32_t node = static_cast<uint32_t>(num_nodes_);
  nodes_.push_back(Node{id, slot});
  if (slot_is_node_below_ == node && slot == node) ++slot_is_node_below_;
  if (const auto it = id_to_node_.find(id); it != id_to_node_.end()) undo.id_was = it->second;
  undo.id_touched = true;
  id_to_node_[id] = node;
  tombstones_.push_back(false);

  const uint64_t level64 = draw_level(rng, ml_);
  levels_.push_back(static_cast<uint8_t>(level64));
  const size_t level = static_cast<size_t>(level64);
  l0_.resize(l0_.size() + l0_stride_, kZevuzaEmpty);
  if (!l0_compact_) l0_[size_t{node} * l0_stride_] = 0;
  while (upper_.size() < level) upper_.emplace_back(num_nodes_);
  for (auto& layer : upper_) layer.emplace_back();
  ++num_nodes_;

  if (node == 0) {
    entry_point_ = 0;
    max_level_ = level;
    return;
  }

  uint32_t ep = entry_point_;
  if (level < max_level_) {
    for (size_t L = max_level_; L > level; --L) ep = greedy_descent(q, ep, L);
  }
  VisitedLease lease;
  VisitedSet& visited = lease.get();
  visited.ensure(num_nodes_);
  if (level <= max_level_) {
    for (size_t L = max_level_;; --L) {
      const auto r = beam_search_upper(q, L, ep, 1, visited);
      if (!r.empty()) ep = r.front().second;
      if (L == level) break;
    }
  }
  for (size_t L = level;; --L) {
    const auto found = L >= 1 ? beam_search_upper(q, L, ep, ef_construction_, visited)
                              : beam_search_l0(q, ep, ef_construction_, visited);
    const auto sel = vamana_select(node, found, L >= 1 ? m_ : m0_);
    if (L >= 1) {
      auto& own = upper_[L - 1][node];
      for (uint32_t s : sel) {
        if (std::find(own.begin(), own.end(), s) != own.end()) continue;
        own.push_back(s);
        ++upper_cells_;
      }
      for (uint32_t s : sel) relink_upper(s, node, L, undo);
    } else {
      std::vector<uint32_t> own;
      own.reserve(sel.size());
      for (uint32_t s : sel) {
        if (std::find(own.begin(), own.end(), s) != own.end()) continue;
        if (own.size() >= l0_room()) continue;
        own.push_back(s);
      }
      write_l0_row(node, own.data(), own.size());
      for (uint32_t s : sel) relink_l0(s, node, undo);
      if (!sel.empty() && !l0_held_elsewhere(node, kZevuzaEmpty)) adopt_l0(node, undo);
    }
    if (!found.empty()) ep = found.front().second;
    if (L == 0) break;
  }
  if (level > max_level_) {
    max_level_ = level;
    entry_point_ = node;
  }
}

void ZeVUza::soft_delete(uint64_t id) {
  const auto it = id_to_node_.find(id);
  if (it == id_to_node_.end()) return;
  if (tombstones_[it->second]) return;
  tombstones_[it->second] = true;
  ++dirty_count_;
}

size_t ZeVUza::memory_bytes() const {
  size_t lists = 0;
  for (const auto& layer : upper_) lists += layer.size();
  return 16 * bq_.plane_words() + 4 * l0_.size() + 24 * lists + 4 * upper_cells_;
}

ZevuzaStats ZeVUza::stats() const {
  ZevuzaStats s;
  s.num_nodes = num_nodes_;
  s.max_level = max_level_;
  size_t mem = 16 * bq_.plane_words() + 4 * l0_.size();
  for (const auto& layer : upper_) {
    for (const auto& list : layer) mem += 4 * list.size() + 24;
  }
  s.memory_bytes = mem;
  s.tombstone_count = static_cast<size_t>(std::count(tombstones_.begin(), tombstones_.end(), true));
  s.dirty_count = dirty_count_;
  if (num_nodes_ > 0) {
    uint64_t sum = 0;
    for (size_t i = 0; i < num_nodes_; ++i) sum += l0_neighbors(static_cast<uint32_t>(i)).size();
    s.avg_l0_degree = static_cast<double>(sum) / static_cast<double>(num_nodes_);
  }
  return s;
}

// ---- search ------------------------------------------------------------------

QuerySignature ZeVUza::descend_and_beam(std::span<const float> query, size_t ef) const {
  RZ_CHECK(query.size() == dim_, "ZeVUza search: query length differs from dim");
  RZ_CHECK(bq_.words_per_vec() <= kQueryPlaneWords, "ZeVUza search: dimension above 3072");
  const QuerySignature q = encode_query_signature(query);
  uint32_t ep = entry_point_;
  for (size_t L = max_level_; L >= 1; --L) ep = greedy_descent(q, ep, L);
  // The visited set is this thread's and is held only for the beam search below,
  // which runs no parallel work, so no other task can run on this thread meanwhile.
  VisitedLease lease;
  VisitedSet& visited = lease.get();
  visited.ensure(num_nodes_);
  beam_l0(q, ep, ef, visited);
  return q;
}

std::vector<ZevuzaHit> ZeVUza::search(std::span<const float> query, size_t ef) const {
  if (num_nodes_ == 0) return {};
  if (ef == 0) {
    RZ_CHECK(query.size() == dim_, "ZeVUza search: query length differs from dim");
    return {};
  }
  return rerank_l0(descend_and_beam(query, ef));
}

std::vector<uint32_t> ZeVUza::search_nodes(std::span<const float> query, size_t ef) const {
  if (num_nodes_ == 0) return {};
  if (ef == 0) {
    RZ_CHECK(query.size() == dim_, "ZeVUza search: query length differs from dim");
    return {};
  }
  descend_and_beam(query, ef);
  const std::vector<uint64_t>& res = l0_scratch().res;
  std::vector<uint32_t> out(res.size());
  for (size_t j = 0; j < res.size(); ++j) out[j] = key_node(res[j]);
  return out;
}

}  // namespace ruzorira
