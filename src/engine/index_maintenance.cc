// The property index and the text index. Neither is logged: the property index lives
// in memory only, the text index reaches its side file at the next flush.

#include "durability/marker.h"
#include "durability/side_files.h"
#include "engine/database.h"

namespace ruzorira {

template <VectorElement T>
void Database<T>::create_index(std::string_view field) {
  auto store = write_or_recover(*memtable_);
  store->create_index(field);
}

template <VectorElement T>
void Database<T>::drop_index(std::string_view field) {
  auto store = write_or_recover(*memtable_);
  store->drop_index(field);
}

template <VectorElement T>
Result<void> Database<T>::index_text(uint64_t id, std::string_view text) {
  RZ_TRY(check_hook_write_depth());
  auto store = write_or_recover(*memtable_);
  if (!store->contains(id)) return {};
  // A store opened without its text index first takes over the saved one, so that
  // this change is added to it rather than replacing it at the next save.
  file_format::ensure_text_index_loaded(*store, file_format::DataPaths(path_), *fs_);
  store->add_text(id, text);
  return {};
}

template <VectorElement T>
Result<void> Database<T>::index_keyword(uint64_t id, std::string_view keyword) {
  RZ_ASSIGN_OR_RETURN(OperationGuard guard, enter_operation());
  RZ_TRY(check_hook_write_depth());
  auto store = write_or_recover(*memtable_);
  if (!store->contains(id)) return {};
  file_format::ensure_text_index_loaded(*store, file_format::DataPaths(path_), *fs_);
  store->add_keyword(id, keyword);
  return {};
}

template <VectorElement T>
Result<void> Database<T>::build_text_index() {
  RZ_ASSIGN_OR_RETURN(OperationGuard guard, enter_operation());
  RZ_TRY(check_hook_write_depth());
  auto store = write_or_recover(*memtable_);
  file_format::ensure_text_index_loaded(*store, file_format::DataPaths(path_), *fs_);
  store->text_index_mut().rebuild_runtime();
  return {};
}

#define RZ_DATABASE_INDEXES(T)                                                  \
  template void Database<T>::create_index(std::string_view);                    \
  template void Database<T>::drop_index(std::string_view);                      \
  template Result<void> Database<T>::index_text(uint64_t, std::string_view);    \
  template Result<void> Database<T>::index_keyword(uint64_t, std::string_view); \
  template Result<void> Database<T>::build_text_index();
RZ_FOR_EACH_ELEMENT(RZ_DATABASE_INDEXES)
#undef RZ_DATABASE_INDEXES

}  // namespace ruzorira
