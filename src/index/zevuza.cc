#include "index/zevuza.h"

#include <algorithm>
#include <cmath>
#include <functional>

#include "index/zevuza_internal.h"

namespace ruzorira {

// ---- visited sets -----------------------------------------------------------

void VisitedSet::ensure(size_t nbits) {
  if (nbits <= nbits_) return;
  words_.resize((nbits + 63) / 64, 0);
  nbits_ = nbits;
}

void VisitedSet::clear() {
  // A search that touched most words is cheaper to clear in one sweep.
  if (touched_.size() * 4 > words_.size()) {
    std::fill(words_.begin(), words_.end(), 0);
  } else {
    for (uint32_t w : touched_) words_[w] = 0;
  }
  touched_.clear();
}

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

ZeVUza::ZeVUza(size_t dim_, ZevuzaConfig config) : bq(dim_) {
  RZ_CHECK(config.m >= 2 && config.m < 65536, "ZeVUza m must be in 2..65535");
  dim = dim_;
  m = config.m;
  m0 = 2 * config.m;
  l0_stride = 2 * m0 + 1;
  ef_construction = config.ef_construction;
  alpha = config.alpha;
  ml = 1.0 / std::log(static_cast<double>(m));
}

uint32_t ZeVUza::raw_between(uint32_t a, uint32_t b) const {
  return bq.distance_raw_between(a, b, dim);
}

uint32_t ZeVUza::raw_to_query(const QuerySignature& q, uint32_t node) const {
  return bq.distance_to_sig_raw(node, q, dim);
}

uint32_t ZeVUza::cheap_to_query(const QuerySignature& q, uint32_t node) const {
  return bq.distance_to_sig_cheap(node, q, dim);
}

QuerySignature ZeVUza::node_signature(uint32_t node) const {
  QuerySignature q{};
  const size_t w = bq.words_per_vec();
  RZ_CHECK(w <= kZevuzaMaxWords, "ZeVUza signature wider than a query signature");
  const size_t off = size_t{node} * w;
  for (size_t i = 0; i < w; ++i) {
    q[i] = bq.pos()[off + i];
    q[kZevuzaMaxWords + i] = bq.strong()[off + i];
  }
  return q;
}

uint64_t ZeVUza::draw_level(uint64_t& rng, double ml_) {
  rng = rng * 0x5851f42d4c957f2dULL + 0x14057b7ef767814fULL;
  double u = static_cast<double>(rng >> 33) * 0x1p-31;
  if (u < 1e-15) u = 1e-15;
  const double level = std::floor(-std::log(u) * ml_);
  if (!(level > 0.0)) return 0;  // negative, zero or NaN
  if (level >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<uint64_t>(level);
}

// ---- layer searches ----------------------------------------------------------

uint32_t ZeVUza::greedy_descent(const QuerySignature& q, uint32_t ep, size_t layer) const {
  if (layer == 0 || layer > upper.size()) return ep;
  const auto& lists = upper[layer - 1];
  uint32_t best = raw_to_query(q, ep);
  for (;;) {
    uint32_t next = ep;
    for (uint32_t nb : lists[ep]) {
      const uint32_t d = raw_to_query(q, nb);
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
  const size_t w = bq.words_per_vec();
  const uint64_t* pos = bq.pos().data();
  const uint64_t* strong = bq.strong().data();
  for (uint32_t nb : nbs) {
    if (visited.test(nb)) continue;
    const size_t off = size_t{nb} * w;
    __builtin_prefetch(pos + off);
    __builtin_prefetch(strong + off);
    if (w >= 9) {
      __builtin_prefetch(pos + off + 8);
      __builtin_prefetch(strong + off + 8);
    }
  }
}

std::vector<ZevuzaHit> ZeVUza::beam_search_upper(const QuerySignature& q, size_t layer,
                                                 uint32_t entry, size_t ef,
                                                 VisitedSet& visited) const {
  std::vector<ZevuzaHit> out;
  if (layer == 0 || layer > upper.size()) return out;
  const auto& lists = upper[layer - 1];
  auto keys = zevuza_detail::beam(
      entry, ef, visited, [&](uint32_t n) { return raw_to_query(q, n); },
      [&](uint32_t n, auto&& f) { f(std::span<const uint32_t>(lists[n])); },
      [](std::span<const uint32_t>, const VisitedSet&) {});
  out.reserve(keys.size());
  for (uint64_t k : keys) out.emplace_back(static_cast<float>(key_dist(k)), key_node(k));
  return out;
}

std::vector<ZevuzaHit> ZeVUza::beam_search_l0(const QuerySignature& q, uint32_t entry, size_t ef,
                                              VisitedSet& visited) const {
  auto keys = zevuza_detail::beam(
      entry, ef, visited, [&](uint32_t n) { return cheap_to_query(q, n); },
      [&](uint32_t n, auto&& f) { f(l0_neighbors(n)); },
      [&](std::span<const uint32_t> nbs, const VisitedSet& v) {
        zevuza_detail::prefetch_signatures(bq, nbs, v);
      });
  // Traversal ranked by the cheap distance; the results are re-scored once.
  for (uint64_t& k : keys) k = hit_key(raw_to_query(q, key_node(k)), key_node(k));
  std::sort(keys.begin(), keys.end());
  std::vector<ZevuzaHit> out;
  out.reserve(keys.size());
  for (uint64_t k : keys) out.emplace_back(static_cast<float>(key_dist(k)), key_node(k));
  return out;
}

std::vector<uint32_t> ZeVUza::vamana_select(uint32_t node, std::span<const ZevuzaHit> candidates,
                                            size_t max_degree, float alpha_) const {
  std::vector<uint32_t> sel;
  if (max_degree == 0) return sel;
  sel.reserve(max_degree);
  auto selected = [&](uint32_t c) { return std::find(sel.begin(), sel.end(), c) != sel.end(); };
  for (const auto& [d, c] : candidates) {
    if (c == node) continue;
    if (sel.size() >= max_degree) break;
    if (selected(c)) continue;
    bool reject = false;
    for (uint32_t s : sel) {
      const float prod = alpha_ * d;
      if (prod > static_cast<float>(raw_between(c, s))) {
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

void ZeVUza::relink_upper(uint32_t s, uint32_t node, size_t layer) {
  auto& list = upper[layer - 1][s];
  std::vector<ZevuzaHit> cands;
  cands.reserve(list.size() + 1);
  bool has = false;
  for (uint32_t x : list) {
    has |= x == node;
    cands.emplace_back(static_cast<float>(raw_between(s, x)), x);
  }
  if (!has) cands.emplace_back(static_cast<float>(raw_between(s, node)), node);
  std::sort(cands.begin(), cands.end());
  list = vamana_select(s, cands, m, alpha);
}

void ZeVUza::relink_l0(uint32_t s, uint32_t node) {
  uint32_t* row = l0.data() + size_t{s} * l0_stride;
  std::vector<ZevuzaHit> cands;
  cands.reserve(row[0] + 1);
  bool has = false;
  for (uint32_t i = 1; i <= row[0]; ++i) {
    has |= row[i] == node;
    cands.emplace_back(static_cast<float>(raw_between(s, row[i])), row[i]);
  }
  if (!has) cands.emplace_back(static_cast<float>(raw_between(s, node)), node);
  std::sort(cands.begin(), cands.end());
  const auto sel = vamana_select(s, cands, m0, alpha);
  const size_t c = std::min(l0_stride - 1, sel.size());
  row[0] = static_cast<uint32_t>(c);
  std::copy(sel.begin(), sel.begin() + c, row + 1);
  std::fill(row + 1 + c, row + l0_stride, kZevuzaEmpty);
}

bool ZeVUza::insert(std::span<const float> vector, uint64_t id, uint64_t slot, uint64_t& rng) {
  RZ_CHECK(vector.size() == dim, "ZeVUza insert: vector length differs from dim");
  RZ_CHECK(bq.words_per_vec() <= kZevuzaMaxWords, "ZeVUza insert: dimension above 3072");
  if (num_nodes >= kZevuzaMaxNodes) return false;

  const QuerySignature q = encode_query_signature(vector);
  bq.push_from_vector(vector);
  const uint32_t node = static_cast<uint32_t>(num_nodes);
  ids.push_back(id);
  slots.push_back(slot);
  id_to_node[id] = node;
  tombstones.push_back(false);

  const uint64_t level64 = draw_level(rng, ml);
  levels.push_back(static_cast<uint8_t>(level64));
  const size_t level = static_cast<size_t>(level64);
  l0.resize(l0.size() + l0_stride, kZevuzaEmpty);
  l0[size_t{node} * l0_stride] = 0;
  while (upper.size() < level) upper.emplace_back(num_nodes);
  for (auto& layer : upper) layer.emplace_back();
  ++num_nodes;

  if (node == 0) {
    entry_point = 0;
    max_level = level;
    return true;
  }

  uint32_t ep = entry_point;
  if (level < max_level) {
    for (size_t L = max_level; L > level; --L) ep = greedy_descent(q, ep, L);
  }
  VisitedLease lease;
  VisitedSet& visited = lease.get();
  visited.ensure(num_nodes);
  if (level <= max_level) {
    for (size_t L = max_level;; --L) {
      const auto r = beam_search_upper(q, L, ep, 1, visited);
      if (!r.empty()) ep = r.front().second;
      if (L == level) break;
    }
  }
  for (size_t L = level;; --L) {
    const auto found = L >= 1 ? beam_search_upper(q, L, ep, ef_construction, visited)
                              : beam_search_l0(q, ep, ef_construction, visited);
    const auto sel = vamana_select(node, found, L >= 1 ? m : m0, alpha);
    if (L >= 1) {
      auto& own = upper[L - 1][node];
      for (uint32_t s : sel) {
        if (std::find(own.begin(), own.end(), s) == own.end()) own.push_back(s);
      }
      for (uint32_t s : sel) relink_upper(s, node, L);
    } else {
      uint32_t* row = l0.data() + size_t{node} * l0_stride;
      for (uint32_t s : sel) {
        if (std::find(row + 1, row + 1 + row[0], s) != row + 1 + row[0]) continue;
        if (row[0] >= l0_stride - 1) continue;
        row[1 + row[0]] = s;
        ++row[0];
      }
      for (uint32_t s : sel) relink_l0(s, node);
    }
    if (!found.empty()) ep = found.front().second;
    if (L == 0) break;
  }
  if (level > max_level) {
    max_level = level;
    entry_point = node;
  }
  return true;
}

void ZeVUza::soft_delete(uint64_t id) {
  const auto it = id_to_node.find(id);
  if (it == id_to_node.end()) return;
  if (tombstones[it->second]) return;
  tombstones[it->second] = true;
  ++dirty_count;
}

ZevuzaStats ZeVUza::stats() const {
  ZevuzaStats s;
  s.num_nodes = num_nodes;
  s.max_level = max_level;
  size_t mem = 8 * (bq.pos().size() + bq.strong().size()) + 4 * l0.size();
  for (const auto& layer : upper) {
    for (const auto& list : layer) mem += 4 * list.size() + 24;
  }
  s.memory_bytes = mem;
  s.tombstone_count = static_cast<size_t>(std::count(tombstones.begin(), tombstones.end(), true));
  s.dirty_count = dirty_count;
  if (num_nodes > 0) {
    uint64_t sum = 0;
    for (size_t i = 0; i < num_nodes; ++i) sum += l0[i * l0_stride];
    s.avg_l0_degree = static_cast<double>(sum) / static_cast<double>(num_nodes);
  }
  return s;
}

// ---- search ------------------------------------------------------------------

std::vector<ZevuzaHit> ZeVUza::search(std::span<const float> query, size_t ef) const {
  if (num_nodes == 0) return {};
  RZ_CHECK(query.size() == dim, "ZeVUza search: query length differs from dim");
  RZ_CHECK(bq.words_per_vec() <= kZevuzaMaxWords, "ZeVUza search: dimension above 3072");
  const QuerySignature q = encode_query_signature(query);
  uint32_t ep = entry_point;
  for (size_t L = max_level; L >= 1; --L) ep = greedy_descent(q, ep, L);
  // The visited set is this thread's and is held only for the beam search below,
  // which runs no parallel work, so no other task can run on this thread meanwhile.
  VisitedLease lease;
  VisitedSet& visited = lease.get();
  visited.ensure(num_nodes);
  return beam_search_l0(q, ep, ef, visited);
}

}  // namespace ruzorira
