#pragma once
// The read-query executor: EXPLAIN, the row cap, the entry (MATCH, OPTIONAL MATCH,
// FIND, SEARCH), RANK, aggregation or DISTINCT, ORDER BY, OFFSET, LIMIT and projection
// pruning. The caller holds the node store's read lock for the whole call; the
// executor never writes.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "query/ast.h"
#include "query/rows.h"
#include "storage/memtable.h"

namespace ruzorira {

namespace oql {
inline constexpr uint64_t kDefaultRowCap = 5000;
// One more than the RANK anchor budget.
inline constexpr uint64_t kRankingRowCap = 100001;
inline constexpr uint64_t kCandidateBudget = 100000;
inline constexpr uint64_t kAnchorBudget = 100000;
inline constexpr uint64_t kReachabilityVisitBudget = 100000;
// Nodes all EXPAND traversals of one query may visit together.
inline constexpr uint64_t kExpandTotalVisitBudget = 1000000;
inline constexpr const char* kExpandBudgetMessage = "SEARCH EXPAND 超过候选预算 ";
inline constexpr const char* kExpandVisitBudgetMessage = "SEARCH EXPAND 超过总访问预算 ";
inline constexpr const char* kRankUnboundPrefix = "RANK 变量 ";
inline constexpr const char* kRankUnboundSuffix = " 未在 MATCH 中绑定";
inline constexpr const char* kAnchorBudgetMessage = "GraphFirst anchor 数量超过预算 ";
inline constexpr const char* kAnchorNoVectorPrefix = "RANK anchor ";
inline constexpr const char* kAnchorNoVectorSuffix = " 缺少向量";
}  // namespace oql

struct ExecuteOptions {
  // Replaces the row cap the query would choose (statements that must see whether
  // their match exceeds a limit).
  std::optional<uint64_t> row_cap;
};

// The row cap a query runs with.
uint64_t choose_row_cap(const OqlQuery& query);

// Runs the query and returns rows of node ids, before node views are built.
template <VectorElement T>
Result<std::vector<IdRow>> execute_oql_ids(const OqlQuery& query, const MemTable<T>& store,
                                           const ExecuteOptions& options = {});

// Runs the query; every returned node view is a copy.
template <VectorElement T>
Result<std::vector<ResultRow<T>>> execute_oql(const OqlQuery& query, const MemTable<T>& store);

// Turns id rows into node views (under the same read lock as the query).
template <VectorElement T>
std::vector<ResultRow<T>> materialize_rows(const std::vector<IdRow>& rows,
                                           const MemTable<T>& store);

// Runs the query; each returned node is a record of id, payload copy and edge count.
// Cells are those of execute_oql, and each record is what its node view would show.
template <VectorElement T>
Result<std::vector<RecordRow>> execute_oql_records(const OqlQuery& query, const MemTable<T>& store);

// Variables RETURN uses only as var.field: their views lose vector and edges.
std::vector<std::string> get_prunable_vars(const std::vector<ReturnExpr>& items);
// Variables the RETURN items mention, in order of first appearance.
std::vector<std::string> extract_vars_from_exprs(const std::vector<ReturnExpr>& items);

// SEARCH and RANK.
template <VectorElement T>
Result<std::vector<IdRow>> execute_search(const entry::Search& search,
                                          const std::optional<Predicate>& where,
                                          const MemTable<T>& store, uint64_t row_cap);
template <VectorElement T>
Result<std::vector<IdRow>> apply_graph_first_rank(std::vector<IdRow> rows, const RankClause& rank,
                                                  const MemTable<T>& store);
// The query's numbers in the store's element type (rounded through f32; words
// truncate and saturate).
template <VectorElement T>
std::vector<T> convert_query_vector(const std::vector<double>& v);

}  // namespace ruzorira
