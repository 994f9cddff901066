#include "graph/leiden.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "base/error.h"

namespace ruzorira {

namespace {

// Parallel loops here run while the caller may hold the table's read lock: isolated,
// so the waiting thread never picks up an unrelated task (one that might want the
// write lock) meanwhile.
template <class F>
void parallel_over(size_t n, size_t grain, F&& body) {
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, n, grain),
                      [&](const tbb::blocked_range<size_t>& r) { body(r.begin(), r.end()); });
  });
}

}  // namespace

// ---- snapshot ---------------------------------------------------------------------

AdjacencySnapshot AdjacencySnapshot::take(const MemTableBase& table) {
  AdjacencySnapshot s;
  s.ids_ = table.all_node_ids();
  std::sort(s.ids_.begin(), s.ids_.end());
  const size_t n = s.ids_.size();
  s.offsets_.assign(n + 1, 0);
  // Sizes, then a prefix sum, then the copy: each node's pairs land at a place fixed
  // by the ids alone, whoever copies them.
  parallel_over(n, 1024, [&](size_t lo, size_t hi) {
    for (size_t i = lo; i != hi; ++i) s.offsets_[i + 1] = table.get_edges(s.ids_[i]).size();
  });
  std::partial_sum(s.offsets_.begin(), s.offsets_.end(), s.offsets_.begin());
  s.pairs_.resize(s.offsets_[n]);
  parallel_over(n, 1024, [&](size_t lo, size_t hi) {
    for (size_t i = lo; i != hi; ++i) {
      Pair* out = s.pairs_.data() + s.offsets_[i];
      for (const Edge& e : table.get_edges(s.ids_[i])) *out++ = Pair{e.target_id, e.weight};
    }
  });
  return s;
}

void AdjacencySnapshot::add_node(uint64_t id, std::span<const Pair> pairs) {
  ids_.push_back(id);
  pairs_.insert(pairs_.end(), pairs.begin(), pairs.end());
  offsets_.push_back(pairs_.size());
}

// ---- result -----------------------------------------------------------------------

std::optional<uint32_t> LeidenResult::community_of(uint64_t id) const {
  const auto it = node_communities_.find(id);
  if (it == node_communities_.end()) return std::nullopt;
  return it->second;
}

std::span<const uint64_t> LeidenResult::members(uint32_t cid) const {
  if (cid == 0 || cid > members_.size()) return {};
  return members_[cid - 1];
}

const std::vector<float>* LeidenResult::centroid(uint32_t cid) const {
  if (cid == 0 || cid > centroids_.size() || !centroids_[cid - 1]) return nullptr;
  return &*centroids_[cid - 1];
}

uint64_t LeidenResult::centroid_count() const {
  return std::count_if(centroids_.begin(), centroids_.end(),
                       [](const auto& c) { return c.has_value(); });
}

namespace leiden {

namespace {

constexpr uint32_t kUnknown = UINT32_MAX;

struct DenseEdge {
  uint32_t neighbor;  // position in the snapshot, kUnknown when not a snapshot node
  float weight;
};

// Whether sum a (community ca) beats sum b (community cb): the larger sum, NaN below
// every number, and between equals the smaller community.
inline bool pulls_harder(float a, uint32_t ca, float b, uint32_t cb) {
  if (std::isnan(a)) return std::isnan(b) && ca < cb;
  if (std::isnan(b)) return true;
  if (a != b) return a > b;
  return ca < cb;
}

}  // namespace

LeidenResult run_leiden(const AdjacencySnapshot& snapshot, uint64_t min_community_size,
                        uint64_t max_iterations) {
  LeidenResult result;
  const std::span<const uint64_t> ids = snapshot.node_ids();
  const size_t n = ids.size();
  if (n == 0) return result;
  RZ_CHECK(n < kUnknown, "too many nodes for 32-bit communities");

  absl::flat_hash_map<uint64_t, uint32_t> position;
  position.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    RZ_CHECK(position.emplace(ids[i], static_cast<uint32_t>(i)).second,
             "node listed twice in a snapshot");
  }

  // Neighbours as positions, so that the passes index plain arrays.
  std::vector<uint64_t> offsets(n + 1, 0);
  for (size_t i = 0; i < n; ++i) offsets[i + 1] = offsets[i] + snapshot.adjacency(i).size();
  std::vector<DenseEdge> edges(offsets[n]);
  parallel_over(n, 1024, [&](size_t lo, size_t hi) {
    for (size_t i = lo; i != hi; ++i) {
      DenseEdge* out = edges.data() + offsets[i];
      for (const AdjacencySnapshot::Pair& p : snapshot.adjacency(i)) {
        const auto it = position.find(p.neighbor);
        *out++ = DenseEdge{it == position.end() ? kUnknown : it->second, p.weight};
      }
    }
  });

  std::vector<uint32_t> community(n);
  std::iota(community.begin(), community.end(), 0u);
  // Per-node sum table: sums[c] is valid while touched_by[c] names the current node
  // (cleared after each node).
  std::vector<float> sums(n, 0.0f);
  std::vector<uint32_t> touched_by(n, kUnknown);
  std::vector<uint32_t> touched;
  // One pass over every node; whether it moved any.
  auto run_pass = [&] {
    bool changed = false;
    for (uint32_t u = 0; u < n; ++u) {
      touched.clear();
      for (uint64_t k = offsets[u]; k < offsets[u + 1]; ++k) {
        const DenseEdge e = edges[k];
        if (e.neighbor == kUnknown) continue;
        const uint32_t c = community[e.neighbor];
        if (touched_by[c] != u) {
          touched_by[c] = u;
          sums[c] = 0.0f;
          touched.push_back(c);
        }
        sums[c] += e.weight;
      }
      if (touched.empty()) continue;
      uint32_t best = touched[0];
      for (size_t i = 1; i < touched.size(); ++i) {
        const uint32_t c = touched[i];
        if (pulls_harder(sums[c], c, sums[best], best)) best = c;
      }
      for (uint32_t c : touched) touched_by[c] = kUnknown;  // the next pass visits u again
      if (best != community[u]) {
        community[u] = best;
        changed = true;
      }
    }
    return changed;
  };
  // A pass depends only on the communities it starts from, so passes that never settle
  // (a directed 3-cycle rotates) repeat a cycle of states. Found (Brent's method, after
  // the passes usual runs take), the rest of the budget is run modulo the cycle's
  // length: the same communities as every pass run, without a budget near 2^64 taking
  // forever.
  constexpr uint64_t kCycleSearchFrom = 64;
  std::vector<uint32_t> saved;
  uint64_t power = 1, lam = 0;
  for (uint64_t done = 0; done < max_iterations;) {
    if (!run_pass()) break;
    ++done;
    if (done < kCycleSearchFrom) continue;
    if (saved.empty()) {
      saved = community;
      continue;
    }
    ++lam;
    if (community == saved) {  // the state of lam passes ago
      for (uint64_t left = (max_iterations - done) % lam; left > 0; --left) (void)run_pass();
      break;
    }
    if (lam == power) {
      saved = community;
      power *= 2;
      lam = 0;
    }
  }

  // Survivors are numbered in ascending working value.
  std::vector<uint64_t> count(n, 0);
  for (uint32_t c : community) ++count[c];
  std::vector<uint32_t> final_id(n, 0);
  uint32_t clusters = 0;
  for (size_t c = 0; c < n; ++c) {
    if (count[c] > 0 && count[c] >= min_community_size) final_id[c] = ++clusters;
  }
  result.members_.resize(clusters);
  for (size_t c = 0; c < n; ++c) {
    if (final_id[c] != 0) result.members_[final_id[c] - 1].reserve(count[c]);
  }
  uint64_t kept = 0;
  for (size_t u = 0; u < n; ++u) {
    const uint32_t id = final_id[community[u]];
    if (id == 0) continue;
    result.members_[id - 1].push_back(ids[u]);
    ++kept;
  }
  if (!std::is_sorted(ids.begin(), ids.end())) {
    parallel_over(result.members_.size(), 1, [&](size_t lo, size_t hi) {
      for (size_t c = lo; c != hi; ++c)
        std::sort(result.members_[c].begin(), result.members_[c].end());
    });
  }
  result.node_communities_.reserve(kept);
  for (uint32_t c = 0; c < clusters; ++c) {
    for (uint64_t id : result.members_[c]) result.node_communities_.emplace(id, c + 1);
  }
  return result;
}

void compute_centroids(LeidenResult& result, const CentroidVectors& vectors, uint64_t dim) {
  if (result.node_communities_.empty() || vectors.empty()) return;
  const size_t k = result.members_.size();
  if (result.centroids_.size() < k) result.centroids_.resize(k);
  // Communities are independent: one f64 accumulator per task, members in ascending id.
  parallel_over(k, 1, [&](size_t lo, size_t hi) {
    std::vector<double> sum;
    for (size_t c = lo; c != hi; ++c) {
      uint64_t members_with_vector = 0;
      for (uint64_t id : result.members_[c]) {
        const auto it = vectors.find(id);
        if (it == vectors.end()) continue;
        if (members_with_vector++ == 0) sum.assign(dim, 0.0);
        const std::vector<float>& v = it->second;
        const size_t m = std::min<uint64_t>(v.size(), dim);
        for (size_t i = 0; i < m; ++i) sum[i] += static_cast<double>(v[i]);
      }
      if (members_with_vector == 0) continue;
      std::vector<float> centroid(dim);
      const double cnt = static_cast<double>(members_with_vector);
      for (size_t i = 0; i < dim; ++i) centroid[i] = static_cast<float>(sum[i] / cnt);
      result.centroids_[c] = std::move(centroid);
    }
  });
}

}  // namespace leiden

template <VectorElement T>
CentroidVectors gather_centroid_vectors(const MemTable<T>& table, const LeidenResult& result) {
  CentroidVectors out;
  out.reserve(result.node_communities().size());
  for (uint32_t c = 1; c <= result.num_clusters(); ++c) {
    for (uint64_t id : result.members(c)) {
      const std::optional<std::span<const T>> v = table.get_vector(id);
      if (!v) continue;
      std::vector<float> f(v->size());
      widen_to_f32(*v, f.data());
      out.emplace(id, std::move(f));
    }
  }
  return out;
}

#define RZ_INSTANCE(T) \
  template CentroidVectors gather_centroid_vectors<T>(const MemTable<T>&, const LeidenResult&);
RZ_FOR_EACH_ELEMENT(RZ_INSTANCE)
#undef RZ_INSTANCE

}  // namespace ruzorira
