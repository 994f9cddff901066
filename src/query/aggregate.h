#pragma once
// Grouping and aggregates (COUNT, SUM, AVG, MIN, MAX, COLLECT) over a query's rows:
// one row per group, groups in ascending byte order of their key text.

#include <optional>
#include <vector>

#include "base/json.h"
#include "query/ast.h"
#include "query/rows.h"

namespace ruzorira {

std::vector<IdRow> apply_aggregation(std::vector<IdRow> rows, const std::vector<ReturnExpr>& items,
                                     const MemTableBase& store);

using AggArg = std::variant<ret::Var, ret::Property>;
Json compute_aggregate(AggFunc func, const AggArg& arg, const std::vector<const IdRow*>& group,
                       const MemTableBase& store);
std::optional<double> resolve_inner_numeric(const AggArg& arg, const IdRow& row,
                                            const MemTableBase& store);

// The column name of an aggregate item: its alias, else the function in lower case.
std::string aggregate_column_name(const ReturnExpr& item);

}  // namespace ruzorira
