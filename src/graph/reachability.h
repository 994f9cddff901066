#pragma once
// Reachability search: the nodes reachable from one node within a range of hops,
// each with one shortest path.
//
// The walk is breadth-first over outgoing edges, incoming edges or both, optionally
// only over edges with given labels. Each node is recorded once, at its hop distance,
// by the first path that reaches it; below each node its neighbours are taken in
// ascending id (and, between parallel edges, the smallest label), so the path chosen
// among several shortest ones is fixed. A budget bounds the number of distinct nodes
// one walk may record; going over it is an error, not a truncation.
//
// The walk keeps one record per recorded node with a link to its parent, so its
// memory grows with the nodes recorded, not with their depth; paths are built from
// the links only for the nodes reported. The caller holds the node table's read lock
// for the whole call.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <absl/container/node_hash_map.h>

#include "base/result.h"
#include "storage/memtable.h"

namespace ruzorira {

enum class ReachabilityDirection : uint8_t {
  Outgoing = 0,  // a node's own edges, to their targets
  Incoming = 1,  // the edges that point at a node, back to their sources
  Both = 2,
};

struct ReachabilityConfig {
  // Absent: every edge qualifies. Present: only edges whose label equals one entry
  // byte for byte (an empty list lets no edge through).
  std::optional<std::vector<std::string>> labels;
  // Smallest hop count reported (0 reports the start itself).
  uint64_t min_depth = 1;
  // Largest hop count reported; nodes at this depth are not expanded.
  uint64_t max_depth = 1;
  // Largest number of distinct nodes, the start included, one walk may record.
  uint64_t max_visited_nodes = 10000;
  ReachabilityDirection direction = ReachabilityDirection::Outgoing;
};

// One traversed edge in walking direction: for an incoming edge `to_id` is the edge's
// source.
struct ReachabilityStep {
  std::string label;
  uint64_t from_id = 0;
  uint64_t to_id = 0;
  bool operator==(const ReachabilityStep&) const = default;
};

// One reached node: the ids from the start to it (depth + 1 of them) and the edges
// taken (depth of them, chaining from the start to the target).
struct ReachabilityResult {
  std::vector<uint64_t> path;
  std::vector<ReachabilityStep> steps;
  uint64_t source_id = 0;
  uint64_t target_id = 0;
  uint64_t depth = 0;
  bool operator==(const ReachabilityResult&) const = default;
};

namespace reachability {

inline constexpr const char* kMinAboveMaxMessage = "Reachability min_depth 不能大于 max_depth";
inline constexpr const char* kZeroBudgetMessage = "Reachability max_visited_nodes 必须大于 0";
// Followed by one space and the budget.
inline constexpr const char* kBudgetMessage = "Reachability 超过最大访问节点预算";
// Reported paths are built only while their steps add up to at most this many
// (about 3 GiB); beyond it the call fails instead of exhausting memory. Followed by
// one space and the limit.
inline constexpr uint64_t kMaxReportedSteps = uint64_t{1} << 26;
inline constexpr const char* kPathsTooLongMessage = "Reachability 结果路径总长度超过上限";

// The outcome of one walk: every recorded node with its parent link, and the reported
// ones in result order (depth ascending, then target id ascending).
class ReachabilityTree {
 public:
  ReachabilityTree() = default;
  // Moves keep the interned labels where they are; copies would not.
  ReachabilityTree(ReachabilityTree&&) noexcept = default;
  ReachabilityTree& operator=(ReachabilityTree&&) noexcept = default;
  ReachabilityTree(const ReachabilityTree&) = delete;
  ReachabilityTree& operator=(const ReachabilityTree&) = delete;

  uint64_t source_id() const { return source_; }
  // Reported nodes, in result order.
  size_t size() const { return reported_.size(); }
  uint64_t target_id(size_t i) const { return nodes_[reported_[i]].id; }
  uint64_t depth(size_t i) const { return nodes_[reported_[i]].depth; }
  // Nodes recorded by the walk (what the budget counts), the start included.
  uint64_t visited_count() const { return nodes_.size(); }
  // The reported node's path and steps, built from the parent links.
  ReachabilityResult result(size_t i) const;
  // Sum of the reported depths: the steps that building every result copies.
  uint64_t total_steps() const;
  // Edge entries the walk read to find its steps (its cost).
  uint64_t TEST_edges_read() const { return edges_read_; }

 private:
  friend Result<ReachabilityTree> walk(const MemTableBase&, uint64_t, const ReachabilityConfig&);
  static constexpr uint32_t kNoLabel = UINT32_MAX;
  struct Node {
    uint64_t id;
    uint64_t parent;  // index into nodes_; the start is its own parent
    uint64_t depth;
    uint32_t label;  // index into labels_; kNoLabel for the start
  };
  uint32_t intern(std::string_view label);

  uint64_t source_ = 0;
  std::vector<Node> nodes_;  // in the order recorded (breadth-first)
  std::vector<uint64_t> reported_;
  absl::node_hash_map<std::string, uint32_t> label_ids_;
  std::vector<const std::string*> labels_;
  uint64_t edges_read_ = 0;
};

// The candidate steps of one node under the config's direction and labels, sorted by
// target id, then label bytes, with repeats of one (target, label) removed.
std::vector<ReachabilityStep> collect_steps(const MemTableBase& table, uint64_t node,
                                            const ReachabilityConfig& config);

// The walk without building paths (the query executor needs targets and depths).
// Errors: NodeNotFound (start not stored), InvalidInput (min_depth > max_depth, zero
// budget), QueryExecution (budget exceeded); checked in that order.
Result<ReachabilityTree> walk(const MemTableBase& table, uint64_t start,
                              const ReachabilityConfig& config);

// The walk with every reported path and its steps. Besides walk's errors, fails with
// QueryExecution when the reported paths would hold more than kMaxReportedSteps steps.
Result<std::vector<ReachabilityResult>> traverse(const MemTableBase& table, uint64_t start,
                                                 const ReachabilityConfig& config);

}  // namespace reachability
}  // namespace ruzorira
