#pragma once
// Pattern matching for MATCH and OPTIONAL MATCH: a depth-first search over the
// pattern's positions, kept on an explicit frame stack so that neither pattern length
// nor path length can exhaust the thread's stack.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "query/ast.h"
#include "query/eval.h"
#include "query/rows.h"
#include "storage/memtable.h"

namespace ruzorira {

namespace oql {
// Binding attempts (and variable-length expansions) one pattern search may make.
inline constexpr uint64_t kStepBudget = 100000;
inline constexpr const char* kStepBudgetPrefix = "Query exceeded budget of ";
inline constexpr const char* kStepBudgetSuffix = " steps";
}  // namespace oql

// Every live node id, ascending. The store lists them in its hash map's order, which
// changes from one process to the next; scans that can stop early (row caps, LIMIT,
// the first row a CREATE binds) or that keep ties in scan order go through this, so
// the rows a query returns do not depend on that order.
std::vector<uint64_t> sorted_node_ids(const MemTableBase& store);

// Edges a query may keep read (labelled neighbours of long lists) before it reads
// lists again; returns the previous value. For tests.
uint64_t TEST_kept_edges_per_query(uint64_t n);

// The node ids reachable from x over one pattern edge, outgoing part first, with
// repeats kept (one per outgoing edge, one per incoming source).
std::vector<uint64_t> collect_neighbors(const MemTableBase& store, uint64_t x,
                                        const std::vector<std::string>& labels,
                                        EdgeDirection direction);

// A pattern position's filter: "id" compares with the node id, other fields with the
// payload.
bool matches_filter_with_id(const Filter& f, uint64_t x, const MemTableBase& store);

// The Eq-on-a-string-or-boolean members of a payload filter's And tree, read from the
// store's field columns by slot, for full scans: a node they reject fails the filter;
// when they are the whole filter (exact), a node they pass matches it. None when the
// filter has no such member.
class SlotFilter {
 public:
  static std::optional<SlotFilter> make(const Filter& f, const MemTableBase& store);
  bool matches(uint64_t slot) const;
  bool exact() const { return exact_; }

 private:
  bool exact_ = true;
  struct Test {
    std::shared_ptr<const FieldColumn> column;
    const Json* value;
  };
  std::vector<Test> tests_;
};

// The node id an Eq on "id" (possibly inside an And) names.
std::optional<uint64_t> extract_id_from_filter(const Filter& f);

// The variables a MATCH row carries for a RETURN clause (every pattern variable for
// RETURN *).
std::vector<std::string> projected_vars_of(const OqlPattern& pattern, const ReturnClause& ret);

// Every match of the pattern (WHERE applied), up to row_cap rows; with `optional`,
// a start candidate without any match gives a row with its node-0 variable only.
template <VectorElement T>
Result<std::vector<IdRow>> execute_match(const OqlPattern& pattern, const OqlQuery& query,
                                         const MemTable<T>& store, uint64_t row_cap, bool optional);

}  // namespace ruzorira
