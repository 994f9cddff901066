#include "graph/reachability.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

namespace ruzorira::reachability {

namespace {

struct Candidate {
  uint64_t to;
  std::string_view label;  // valid while the edge list it came from lives
};

bool label_passes(const ReachabilityConfig& c, std::string_view label) {
  if (!c.labels) return true;
  for (const std::string& l : *c.labels)
    if (l == label) return true;
  return false;
}

// The edge lists one walk reads, and how many entries it read (its cost). A source's
// edges into a node are found in the source's own list; a walk that expands many
// targets of one long list (the leaves of a hub) would scan that list once for each, so
// a long list is grouped by target the first time the walk needs it.
class WalkEdges {
 public:
  explicit WalkEdges(const MemTableBase& table) : table_(table) {}

  std::span<const Edge> outgoing(uint64_t node) {
    const std::span<const Edge> edges = table_.get_edges(node);
    read_ += edges.size();
    return edges;
  }

  // Calls f(source, label) for every edge into node; labels live as long as the table.
  template <class F>
  void for_each_incoming(uint64_t node, F&& f) {
    const OrderedList<uint64_t>* sources = table_.in_neighbor_list(node);
    if (sources == nullptr) return;
    sources->for_each([&](uint64_t u) {
      const std::span<const Edge> edges = table_.get_edges(u);
      if (edges.size() <= kGroupAbove) {
        read_ += edges.size();
        for (const Edge& e : edges)
          if (e.target_id == node) f(u, std::string_view(e.label));
        return;
      }
      auto [it, fresh] = grouped_.try_emplace(u);
      if (fresh) {
        read_ += edges.size();
        for (size_t i = 0; i < edges.size(); ++i) it->second[edges[i].target_id].push_back(i);
      }
      const auto at = it->second.find(node);
      if (at == it->second.end()) return;
      read_ += at->second.size();
      for (const size_t i : at->second) f(u, std::string_view(edges[i].label));
    });
  }

  uint64_t read() const { return read_; }

 private:
  static constexpr size_t kGroupAbove = 64;
  const MemTableBase& table_;
  // Source -> target -> positions in the source's list.
  absl::flat_hash_map<uint64_t, absl::flat_hash_map<uint64_t, std::vector<size_t>>> grouped_;
  uint64_t read_ = 0;
};

// Gathers the steps of `node` into `out`, sorted by (to, label) with repeats removed.
void gather(WalkEdges& edges, uint64_t node, const ReachabilityConfig& c,
            std::vector<Candidate>& out) {
  out.clear();
  if (c.direction != ReachabilityDirection::Incoming) {
    for (const Edge& e : edges.outgoing(node))
      if (label_passes(c, e.label)) out.push_back({e.target_id, e.label});
  }
  if (c.direction != ReachabilityDirection::Outgoing) {
    edges.for_each_incoming(node, [&](uint64_t source, std::string_view label) {
      if (label_passes(c, label)) out.push_back({source, label});
    });
  }
  std::sort(out.begin(), out.end(), [](const Candidate& a, const Candidate& b) {
    if (a.to != b.to) return a.to < b.to;
    return a.label < b.label;  // bytes compared as unsigned; a proper prefix first
  });
  out.erase(std::unique(out.begin(), out.end(),
                        [](const Candidate& a, const Candidate& b) {
                          return a.to == b.to && a.label == b.label;
                        }),
            out.end());
}

}  // namespace

uint32_t ReachabilityTree::intern(std::string_view label) {
  const auto [it, fresh] =
      label_ids_.try_emplace(std::string(label), static_cast<uint32_t>(labels_.size()));
  if (fresh) labels_.push_back(&it->first);
  return it->second;
}

ReachabilityResult ReachabilityTree::result(size_t i) const {
  const Node& target = nodes_[reported_[i]];
  ReachabilityResult r;
  r.source_id = source_;
  r.target_id = target.id;
  r.depth = target.depth;
  r.path.resize(target.depth + 1);
  r.steps.resize(target.depth);
  uint64_t at = reported_[i];
  for (uint64_t d = target.depth;; --d) {
    const Node& n = nodes_[at];
    r.path[d] = n.id;
    if (d == 0) break;
    const Node& parent = nodes_[n.parent];
    r.steps[d - 1] = ReachabilityStep{*labels_[n.label], parent.id, n.id};
    at = n.parent;
  }
  return r;
}

uint64_t ReachabilityTree::total_steps() const {
  uint64_t sum = 0;
  for (uint64_t r : reported_) sum += nodes_[r].depth;  // at most nodes * depth: no overflow
  return sum;
}

std::vector<ReachabilityStep> collect_steps(const MemTableBase& table, uint64_t node,
                                            const ReachabilityConfig& config) {
  WalkEdges edges(table);
  std::vector<Candidate> cands;
  gather(edges, node, config, cands);
  std::vector<ReachabilityStep> out;
  out.reserve(cands.size());
  for (const Candidate& c : cands) out.push_back({std::string(c.label), node, c.to});
  return out;
}

Result<ReachabilityTree> walk(const MemTableBase& table, uint64_t start,
                              const ReachabilityConfig& config) {
  if (!table.contains(start)) return OrvaneError::node_not_found(start);
  if (config.min_depth > config.max_depth) return OrvaneError::invalid_input(kMinAboveMaxMessage);
  if (config.max_visited_nodes == 0) return OrvaneError::invalid_input(kZeroBudgetMessage);

  ReachabilityTree tree;
  tree.source_ = start;
  tree.nodes_.push_back({start, 0, 0, ReachabilityTree::kNoLabel});
  if (config.min_depth == 0) tree.reported_.push_back(0);
  absl::flat_hash_set<uint64_t> visited;
  visited.insert(start);

  WalkEdges edges(table);
  std::vector<Candidate> cands;
  // The record list is the queue: every recorded node is queued once, in order.
  for (uint64_t head = 0; head < tree.nodes_.size(); ++head) {
    const uint64_t d = tree.nodes_[head].depth;
    if (d >= config.max_depth) continue;
    gather(edges, tree.nodes_[head].id, config, cands);
    for (const Candidate& c : cands) {
      if (visited.contains(c.to)) continue;
      if (visited.size() >= config.max_visited_nodes) {
        return OrvaneError::query_execution(
            fmt::format("{} {}", kBudgetMessage, config.max_visited_nodes));
      }
      visited.insert(c.to);
      const uint64_t n = d + 1;
      if (n >= config.min_depth) tree.reported_.push_back(tree.nodes_.size());
      tree.nodes_.push_back({c.to, head, n, tree.intern(c.label)});
    }
  }
  tree.edges_read_ = edges.read();
  // Breadth-first recording already orders by depth; within one depth by target id.
  std::stable_sort(tree.reported_.begin(), tree.reported_.end(), [&](uint64_t a, uint64_t b) {
    const auto& x = tree.nodes_[a];
    const auto& y = tree.nodes_[b];
    if (x.depth != y.depth) return x.depth < y.depth;
    return x.id < y.id;
  });
  return tree;
}

Result<std::vector<ReachabilityResult>> traverse(const MemTableBase& table, uint64_t start,
                                                 const ReachabilityConfig& config) {
  RZ_ASSIGN_OR_RETURN(ReachabilityTree tree, walk(table, start, config));
  if (tree.total_steps() > kMaxReportedSteps) {
    return OrvaneError::query_execution(
        fmt::format("{} {}", kPathsTooLongMessage, kMaxReportedSteps));
  }
  std::vector<ReachabilityResult> out;
  out.reserve(tree.size());
  for (size_t i = 0; i < tree.size(); ++i) out.push_back(tree.result(i));
  return out;
}

}  // namespace ruzorira::reachability
