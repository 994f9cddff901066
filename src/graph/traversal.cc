#include "graph/traversal.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include <absl/container/flat_hash_map.h>

#include "base/score_order.h"

namespace ruzorira {

// ---- refractory map -------------------------------------------------------------

bool RefractoryMap::is_refractory(uint64_t id) const {
  const auto g = lock_->read();
  if (lock_->is_poisoned()) return false;
  const auto it = g->find(id);
  return it != g->end() && it->second != 0;
}

void RefractoryMap::recover(std::span<const uint64_t> ids) const {
  const auto g = lock_->write();
  if (lock_->is_poisoned()) return;
  for (uint64_t id : ids) {
    if (const auto it = g->find(id); it != g->end()) it->second = 0;
  }
}

void RefractoryMap::mark(std::span<const uint64_t> ids) const {
  const auto g = lock_->write();
  if (lock_->is_poisoned()) return;
  for (uint64_t id : ids) (*g)[id] = 1;
}

void RefractoryMap::clear() const {
  const auto g = lock_->write();
  if (lock_->is_poisoned()) return;
  g->clear();
}

uint64_t RefractoryMap::size() const {
  const auto g = lock_->read();
  return lock_->is_poisoned() ? 0 : g->size();
}

// ---- expansion --------------------------------------------------------------------

namespace {

// Activation per node id, in the order the ids first received some. Adding to an
// absent id creates it at 0 first.
class Activation {
 public:
  // The id's position (stable while the map lives), creating the entry at 0.
  uint32_t slot(uint64_t id) {
    const auto [it, fresh] = index_.try_emplace(id, static_cast<uint32_t>(entries_.size()));
    if (fresh) entries_.push_back({id, 0.0f});
    return it->second;
  }
  void add(uint64_t id, float x) { entries_[slot(id)].second += x; }
  void add_at(uint32_t pos, float x) { entries_[pos].second += x; }
  // Position of an id that is present.
  uint32_t position(uint64_t id) const { return index_.at(id); }
  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }
  std::vector<std::pair<uint64_t, float>>& entries() { return entries_; }
  const std::vector<std::pair<uint64_t, float>>& entries() const { return entries_; }
  void clear() {
    entries_.clear();
    index_.clear();
  }

 private:
  std::vector<std::pair<uint64_t, float>> entries_;
  absl::flat_hash_map<uint64_t, uint32_t> index_;
};

struct Candidate {
  uint64_t target;
  float sign;
  float strength;
};

// Descending IEEE total order, then ascending id: a strict total order on distinct ids.
bool activation_before(const std::pair<uint64_t, float>& a, const std::pair<uint64_t, float>& b) {
  return score_order::total_before(a.second, a.first, b.second, b.first);
}

template <VectorElement T>
class Expansion {
 public:
  Expansion(const MemTable<T>& table, const ExpansionParams& p)
      : table_(table), p_(p), refractory_(table) {
    float a = p.teleport_alpha;
    if (!(a >= 0.0f)) a = 0.0f;  // NaN as well
    if (a > 1.0f) a = 1.0f;
    alpha_ = a;
    if (p.diffusion_bias && !p.diffusion_bias->empty()) {
      bias_ = *p.diffusion_bias;
      gate_scale_ = 1.0f / std::sqrt(static_cast<float>(bias_.size()));
    }
  }

  std::vector<SearchHit> run(std::vector<SearchHit> seeds) {
    build_teleport(seeds);
    activate_seeds(seeds);
    seeds = {};
    iterate();
    std::vector<SearchHit> hits = collect();
    if (p_.enable_refractory_fatigue) update_refractory(hits);
    return hits;
  }

 private:
  // P: each seed's share of what returns to the seeds, by positive score (uniform
  // when no score is positive). A repeated id keeps its first position and its last
  // share.
  void build_teleport(const std::vector<SearchHit>& seeds) {
    float sum = 0.0f;
    for (const SearchHit& s : seeds) sum += s.score > 0.0f ? s.score : 0.0f;
    const float uniform = 1.0f / static_cast<float>(seeds.size());
    absl::flat_hash_map<uint64_t, size_t> at;
    for (const SearchHit& s : seeds) {
      float share = sum > 0.0f ? (s.score > 0.0f ? s.score : 0.0f) / sum : uniform;
      // An infinite score over the infinite sum it makes has no share: as NaN it would
      // turn that seed's total into NaN with the first return.
      if (std::isnan(share)) share = 0.0f;
      const auto [it, fresh] = at.try_emplace(s.id, teleport_.size());
      if (fresh)
        teleport_.push_back({s.id, share});
      else
        teleport_[it->second].second = share;
    }
  }

  void activate_seeds(const std::vector<SearchHit>& seeds) {
    for (const SearchHit& s : seeds) {
      float m = 1.0f;
      if (p_.enable_refractory_fatigue && refractory_.is_refractory(s.id)) {
        fatigued_.push_back(s.id);
        m = traversal::kFatigueFactor;
      }
      total_.add(s.id, m * s.score);
      frontier_.add(s.id, m * s.score);
    }
    // Seeds are in the total from now on: their positions serve every return.
    seed_total_.reserve(teleport_.size());
    for (const auto& [id, share] : teleport_) seed_total_.push_back(total_.position(id));
  }

  void iterate() {
    std::vector<std::pair<uint64_t, float>> frontier = std::move(frontier_.entries());
    frontier_.clear();
    std::sort(frontier.begin(), frontier.end());
    std::vector<Candidate> cands;
    uint64_t done = 0;
    while (true) {
      for (const auto& [u, a] : frontier) {
        // Only a finite positive activation spreads (a NaN would reach every node).
        if (!(a > 0.0f) || !std::isfinite(a)) continue;
        return_to_seeds(alpha_ * a);
        const float spread = a * (1.0f - alpha_);
        if (!(spread > 0.0f)) continue;
        const std::span<const Edge> edges = table_.get_edges(u);
        if (edges.empty()) {
          return_to_seeds(spread);
          continue;
        }
        const float w_sum = candidates(edges, cands);
        if (!(w_sum > 0.0f)) {
          return_to_seeds(spread);
          continue;
        }
        for (const Candidate& c : cands) {
          const float x = ((c.strength / w_sum) * spread) * c.sign;
          add_next(total_.slot(c.target), x);
        }
      }
      if (next_.empty()) break;
      ++done;
      // The next map by id; inhibited or cancelled nodes do not spread further (their
      // amounts stay in the total).
      std::vector<std::pair<uint64_t, float>> e;
      e.reserve(next_.size());
      for (const auto& [pos, v] : next_) {
        next_at_[pos] = kAbsent;
        if (std::isfinite(v) && v > 0.0f) e.push_back({total_.entries()[pos].first, v});
      }
      next_.clear();
      if (p_.max_frontier != 0 && e.size() > p_.max_frontier) {
        std::sort(e.begin(), e.end(), activation_before);
        e.resize(p_.max_frontier);
      }
      if (e.empty()) break;
      frontier = std::move(e);
      std::sort(frontier.begin(), frontier.end());
      if (done >= p_.expand_depth) break;
    }
  }

  // Adds x to the next map and to the total of the node at total position `pos`.
  void add_next(uint32_t pos, float x) {
    if (pos >= next_at_.size()) next_at_.resize(total_.size(), kAbsent);
    uint32_t& at = next_at_[pos];
    if (at == kAbsent) {
      at = static_cast<uint32_t>(next_.size());
      next_.push_back({pos, 0.0f});
    }
    next_[at].second += x;
    total_.add_at(pos, x);
  }

  // Adds each seed's share of `amount` to the next map and to the total.
  void return_to_seeds(float amount) {
    for (size_t k = 0; k < teleport_.size(); ++k)
      add_next(seed_total_[k], teleport_[k].second * amount);
  }

  // The accepted out-edges of one node with their strengths; returns the sum of their
  // plain |weight| (damping, fatigue and the gate are not renormalised).
  float candidates(std::span<const Edge> edges, std::vector<Candidate>& out) {
    out.clear();
    out.reserve(edges.size());
    float w_sum = 0.0f;
    for (const Edge& e : edges) {
      if (!label_passes(e.label)) continue;
      const float w = e.weight;
      if (!std::isfinite(w) || w == 0.0f) continue;
      const uint64_t t = e.target_id;
      float damp = 1.0f;
      if (p_.enable_degree_damping) {
        const uint64_t d = std::max<uint64_t>(table_.in_degree(t), 1);
        damp = 1.0f / std::pow(static_cast<float>(d), traversal::kDampingExponent);
      }
      float fat = 1.0f;
      if (p_.enable_refractory_fatigue && refractory_.is_refractory(t)) {
        fatigued_.push_back(t);
        fat = traversal::kFatigueFactor;
      }
      const float gate = gate_of(t);
      const float sign = (e.label == traversal::kInhibitionLabel || w < 0.0f) ? -1.0f : 1.0f;
      const float mag = std::fabs(w);
      const float c = gate * (fat * (damp * mag));
      if (std::isfinite(c) && c > 0.0f) {
        out.push_back({t, sign, c});
        w_sum += mag;
      }
    }
    return w_sum;
  }

  bool label_passes(const std::string& label) const {
    if (!p_.expand_labels) return true;
    for (const std::string& l : *p_.expand_labels)
      if (l == label) return true;
    return false;
  }

  // 1 / (1 + exp(-dot * s)) for a target with a vector; 1 without one or without a
  // bias.
  float gate_of(uint64_t t) const {
    if (bias_.empty()) return 1.0f;
    const std::optional<uint64_t> slot = table_.slot_of(t);
    if (!slot) return 1.0f;
    const std::optional<std::span<const T>> v = table_.slot_vector(*slot);
    if (!v) return 1.0f;
    const size_t n = std::min(v->size(), bias_.size());
    float dot = 0.0f;
    for (size_t i = 0; i < n; ++i) dot += bias_[i] * VectorType<T>::to_f32((*v)[i]);
    return 1.0f / (1.0f + std::exp(-dot * gate_scale_));
  }

  std::vector<SearchHit> collect() {
    auto& e = total_.entries();
    std::sort(e.begin(), e.end(), activation_before);
    std::vector<SearchHit> hits;
    hits.reserve(e.size());
    for (const auto& [id, v] : e) {
      const PayloadEntry* pe = table_.payload_entry(id);
      if (!pe) continue;
      hits.push_back(SearchHit{id, v, pe->get()});
    }
    return hits;
  }

  // Nodes damped in this search recover; the best hits that were not damped become
  // refractory for the next search with fatigue.
  void update_refractory(const std::vector<SearchHit>& hits) {
    std::sort(fatigued_.begin(), fatigued_.end());
    fatigued_.erase(std::unique(fatigued_.begin(), fatigued_.end()), fatigued_.end());
    refractory_.recover(fatigued_);
    std::vector<uint64_t> marked;
    for (size_t i = 0; i < hits.size() && i < traversal::kMarkingLimit; ++i) {
      if (!std::binary_search(fatigued_.begin(), fatigued_.end(), hits[i].id))
        marked.push_back(hits[i].id);
    }
    if (!marked.empty()) refractory_.mark(marked);
  }

  static constexpr uint32_t kAbsent = UINT32_MAX;

  const MemTable<T>& table_;
  const ExpansionParams& p_;
  RefractoryMap refractory_;
  float alpha_ = 0.0f;
  std::vector<float> bias_;
  float gate_scale_ = 1.0f;
  std::vector<std::pair<uint64_t, float>> teleport_;  // P, first-occurrence order
  Activation total_;
  Activation frontier_;  // the seeds' starting activation
  // The next iteration's activation as (total position, value) in first-added order:
  // everything added to it goes to the total as well, so one lookup serves both.
  std::vector<std::pair<uint32_t, float>> next_;
  std::vector<uint32_t> next_at_;     // total position -> index in next_, or kAbsent
  std::vector<uint32_t> seed_total_;  // each P entry's position in total_
  std::vector<uint64_t> fatigued_;
};

}  // namespace

template <VectorElement T>
std::vector<SearchHit> expand_graph(const MemTable<T>& memtable, std::vector<SearchHit> seeds,
                                    const ExpansionParams& params) {
  if (params.expand_depth == 0 || seeds.empty()) return seeds;
  return Expansion<T>(memtable, params).run(std::move(seeds));
}

template <VectorElement T>
std::vector<SearchHit> expand_graph_with_labels(const MemTable<T>& memtable,
                                                std::vector<SearchHit> seeds, uint64_t depth,
                                                bool enable_degree_damping, uint64_t max_frontier,
                                                float teleport_alpha, bool refractory,
                                                std::optional<std::vector<float>> diffusion_bias,
                                                std::optional<std::vector<std::string>> labels) {
  ExpansionParams p;
  p.expand_depth = depth;
  p.enable_degree_damping = enable_degree_damping;
  p.max_frontier = max_frontier;
  p.teleport_alpha = teleport_alpha;
  p.enable_refractory_fatigue = refractory;
  p.diffusion_bias = std::move(diffusion_bias);
  p.expand_labels = std::move(labels);
  return expand_graph(memtable, std::move(seeds), p);
}

#define RZ_INSTANTIATE(T)                                                                     \
  template std::vector<SearchHit> expand_graph<T>(const MemTable<T>&, std::vector<SearchHit>, \
                                                  const ExpansionParams&);                    \
  template std::vector<SearchHit> expand_graph_with_labels<T>(                                \
      const MemTable<T>&, std::vector<SearchHit>, uint64_t, bool, uint64_t, float, bool,      \
      std::optional<std::vector<float>>, std::optional<std::vector<std::string>>);
RZ_FOR_EACH_ELEMENT(RZ_INSTANTIATE)
#undef RZ_INSTANTIATE

}  // namespace ruzorira
