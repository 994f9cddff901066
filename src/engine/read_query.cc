// OQL read queries: operation guard, parse, then the executor under the read lock.

#include "engine/database.h"
#include "query/executor.h"
#include "query/parser.h"

namespace ruzorira {

// Both queries run the same steps: the operation is admitted first, so a closed database refuses
// before any text is parsed, and a parse error returns before the store is locked. They differ
// only in the executor called and its row type.
template <VectorElement T>
Result<std::vector<ResultRow<T>>> Database<T>::oql(std::string_view text) {
  RZ_ASSIGN_OR_RETURN(OperationGuard guard, enter_operation());
  auto parsed = parse_oql(text);
  if (!parsed.ok()) return OrvaneError::query_parse(std::move(parsed).error().message);
  // Declared after the guard and so destroyed before it: the read lock is gone by the time the
  // operation stops counting as active.
  auto store = read_or_recover(*memtable_);
  return execute_oql(*parsed, *store);
}

template <VectorElement T>
Result<std::vector<RecordRow>> Database<T>::oql_records(std::string_view text) {
  RZ_ASSIGN_OR_RETURN(OperationGuard guard, enter_operation());
  auto parsed = parse_oql(text);
  if (!parsed.ok()) return OrvaneError::query_parse(std::move(parsed).error().message);
  auto store = read_or_recover(*memtable_);
  return execute_oql_records(*parsed, *store);
}

#define RZ_INSTANCE(T)                                                           \
  template Result<std::vector<ResultRow<T>>> Database<T>::oql(std::string_view); \
  template Result<std::vector<RecordRow>> Database<T>::oql_records(std::string_view);
RZ_FOR_EACH_ELEMENT(RZ_INSTANCE)
#undef RZ_INSTANCE

}  // namespace ruzorira
