#pragma once
// ORDER BY: a stable sort of rows by keys taken from their nodes. Numbers compare by
// value (integers against floats exactly), strings by bytes, booleans are all equal,
// and the kinds rank numbers < strings < booleans < null.

#include <vector>

#include "query/ast.h"
#include "query/rows.h"

namespace ruzorira {

OqlLiteral extract_order_key(const OqlExpr& expr, const IdRow& row, const MemTableBase& store);
// Negative, zero or positive.
int compare_for_sort(const OqlLiteral& a, const OqlLiteral& b);
void sort_results(std::vector<IdRow>& rows, const std::vector<OrderExpr>& items,
                  const MemTableBase& store);

}  // namespace ruzorira
