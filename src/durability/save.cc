// The save sequence.

#include "durability/save.h"

#include "durability/data_file.h"
#include "durability/file_util.h"
#include "durability/marker.h"
#include "durability/side_files.h"

namespace ruzorira::file_format {

namespace {

// The vector file step; returns the number of vectors the file holds afterwards.
template <VectorElement T>
Result<uint64_t> save_vector_file(VecPool<T>& pool, const DataPaths& paths, FileSystem& fs) {
  const uint64_t total = pool.slot_count();
  if (total == 0) {
    pool.detach();
    remove_quietly(fs, paths.vec);
    return uint64_t{0};
  }
  if (pool.base_dirty() || !pool.has_map()) {
    RZ_TRY(pool.flush_rewrite(fs, paths.vec));
  } else if (!pool.delta().empty()) {
    RZ_TRY(pool.flush_append(fs, paths.vec));
  }
  return pool.base_count();
}

}  // namespace

template <VectorElement T>
Result<void> save(MemTable<T>& table, const std::string& path, bool rom, FileSystem& fs) {
  const DataPaths paths(path);
  // Decided against the main file still on disk, before it is replaced.
  const bool carry_text = text_side_file_carried(table, paths, fs);
  RZ_TRY(write_dtype_file(fs, paths, VectorType<T>::kName));
  VecPool<T>& pool = table.vectors_mut();
  if (!rom) {
    RZ_ASSIGN_OR_RETURN(uint64_t vectors, save_vector_file(pool, paths, fs));
    RZ_TRY(save_odb(table, path, vectors, /*mmap=*/true, fs));
    RZ_TRY(write_flush_marker(fs, paths));
  } else {
    RZ_TRY(save_odb(table, path, table.slot_count(), /*mmap=*/false, fs));
    if (pool.has_map()) pool.make_in_memory();
    remove_quietly(fs, paths.vec);
    remove_quietly(fs, paths.marker);
  }
  save_side_files(table, paths, carry_text, fs);
  return {};
}

#define RZ_INSTANCE(T) \
  template Result<void> save<T>(MemTable<T>&, const std::string&, bool, FileSystem&);
RZ_FOR_EACH_ELEMENT(RZ_INSTANCE)
#undef RZ_INSTANCE

}  // namespace ruzorira::file_format
