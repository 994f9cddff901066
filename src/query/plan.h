#pragma once
// EXPLAIN: the one-row description of how a read query would run.

#include <string>

#include "base/json.h"
#include "query/ast.h"
#include "storage/memtable.h"

namespace ruzorira {

// The plan object (the payload of the "plan" row).
Json explain_plan(const OqlQuery& query, const MemTableBase& store);

std::string format_pattern_detail(const OqlPattern& pattern);
std::string format_return_expr(const ReturnExpr& item);
std::string format_return_expr_kind(const ReturnExprKind& kind);

}  // namespace ruzorira
