// The save sequence.

#include "durability/save.h"

#include <chrono>

#include "base/log.h"
#include "durability/data_file.h"
#include "durability/data_format.h"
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
  // A save of a large store takes seconds: say so when it starts and when it ends.
  const auto started = std::chrono::steady_clock::now();
  const uint64_t nodes = table.node_count();
  RZ_LOG_INFO(data_format::kLogTarget, "正在保存：{}，{} 个节点 (Saving {}: {} nodes)", path, nodes,
              path, nodes);
  const DataPaths paths(path);
  // Decided against the main file still on disk, before it is replaced.
  const bool carry_text = text_side_file_carried(table, paths, fs);
  RZ_TRY(write_dtype_file(fs, paths, VectorType<T>::kName));
  // Before the vector file is written: the changed slots are read where they are
  // already resident, not through the new file's mapping (each fault there would map
  // its neighbours too).
  refresh_signatures(table);
  VecPool<T>& pool = table.vectors_mut();
  // The side files' metadata carry the new main file's CRC: kept while it is written
  // when they will need it.
  std::optional<uint32_t> main_crc;
  std::optional<uint32_t>* keep_crc = side_files_bind_main(table, carry_text) ? &main_crc : nullptr;
  if (!rom) {
    // The vector file and the main file are written side by side; the main file is
    // renamed into place only after the vector file is synced and in place.
    RZ_TRY(save_odb_beside_vectors<T>(
        table, path, [&] { return save_vector_file(pool, paths, fs); }, fs, keep_crc));
    RZ_TRY(write_flush_marker(fs, paths));
  } else {
    RZ_TRY(save_odb(table, path, table.slot_count(), /*mmap=*/false, fs, keep_crc));
    if (pool.has_map()) pool.make_in_memory();
    remove_quietly(fs, paths.vec);
    remove_quietly(fs, paths.marker);
  }
  save_side_files(table, paths, carry_text, main_crc, fs);
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  RZ_LOG_INFO(data_format::kLogTarget,
              "保存完成：{}，{} 个节点，用时 {:.3f} 秒 (Saved {}: {} nodes in {:.3f} s)", path,
              nodes, secs, path, nodes, secs);
  return {};
}

void remove_save_temporaries(FileSystem& fs, const std::string& path) {
  const DataPaths paths(path);
  for (const std::string* name :
       {&paths.main, &paths.vec, &paths.marker, &paths.zevuza, &paths.zevuza_meta, &paths.text,
        &paths.text_meta, &paths.dtype}) {
    remove_quietly(fs, DataPaths::tmp(*name));
  }
}

#define RZ_INSTANCE(T) \
  template Result<void> save<T>(MemTable<T>&, const std::string&, bool, FileSystem&);
RZ_FOR_EACH_ELEMENT(RZ_INSTANCE)
#undef RZ_INSTANCE

}  // namespace ruzorira::file_format
