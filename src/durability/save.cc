// The save sequence.

#include "durability/save.h"

#include <fcntl.h>

#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "base/log.h"
#include "durability/data_file.h"
#include "durability/data_format.h"
#include "durability/file_util.h"
#include "durability/marker.h"
#include "durability/side_files.h"

namespace ruzorira::file_format {

namespace {

// Whether the mapped vector file was removed since it was mapped. Another process may
// remove or cut short the file under the map. Removed, its vectors still read through
// the map (which keeps the file), so they are all written again; appending to a new
// file or keeping none would leave the main file's slots without vectors. Cut short,
// the map's pages past the new end are gone: an append would fill them with zeros and
// a rewrite would fault reading them, so the save fails instead.
template <VectorElement T>
Result<bool> mapped_file_removed(const VecPool<T>& pool, FileSystem& fs) {
  if (!pool.has_map() || !pool.path()) return false;
  const std::string& path = *pool.path();
  RZ_ASSIGN_OR_RETURN(bool present, fs.exists(path));
  if (!present) return true;
  RZ_ASSIGN_OR_RETURN(uint64_t size, file_size_at(fs, path));
  const uint64_t mapped = pool.mapped_bytes().size();
  if (size < mapped) {
    return OrvaneError::corrupted_file(
        fmt::format("向量文件在打开期间被截短 (Vector file cut short while open): {} 为 {} "
                    "字节，已映射的 {} 个槽位需要 {} 字节 ({} bytes, the {} mapped slots need {})",
                    path, size, pool.base_count(), mapped, size, pool.base_count(), mapped));
  }
  return false;
}

// The vector file step; returns the number of vectors the file holds afterwards.
template <VectorElement T>
Result<uint64_t> save_vector_file(VecPool<T>& pool, const DataPaths& paths, FileSystem& fs) {
  const uint64_t total = pool.slot_count();
  if (total == 0) {
    pool.detach();
    remove_quietly(fs, paths.vec);
    return uint64_t{0};
  }
  RZ_ASSIGN_OR_RETURN(bool removed, mapped_file_removed(pool, fs));
  if (pool.base_dirty() || !pool.has_map() || removed) {
    RZ_TRY(pool.flush_rewrite(fs, paths.vec));
  } else if (!pool.delta().empty()) {
    RZ_TRY(pool.flush_append(fs, paths.vec));
  }
  return pool.base_count();
}

// The store's counters and sizes (the file identity left empty).
template <VectorElement T>
MainFileStamp counters_of(const MemTable<T>& t) {
  MainFileStamp s;
  s.mutations = t.mutation_version();
  s.vector_changes = t.vector_version();
  s.next_id = t.next_id();
  s.slots = t.slot_count();
  s.edges = t.edge_count();
  s.payload_bytes = t.payload_text_bytes();
  s.label_bytes = t.edge_label_bytes();
  return s;
}

// Whether P is what an Mmap-mode save of the store would write: the store unchanged
// since the stamp (its signatures current: a refresh would rewrite them), P the very
// file stamped, and the vector file current (the vector step writes nothing).
template <VectorElement T>
bool main_file_current(const MemTable<T>& table, const DataPaths& paths, const MainFileStamp& stamp,
                       FileSystem& fs) {
  const VecPool<T>& pool = table.vectors();
  if (!pool.has_map() || pool.base_dirty() || !pool.delta().empty() ||
      pool.base_count() != table.slot_count() || pool.path() != paths.vec) {
    return false;
  }
  if (!table.bq_signatures_fresh()) return false;
  // The vector file removed or cut short by someone else: the vector step deals with it.
  auto vec_size = file_size_at(fs, paths.vec);
  if (!vec_size.ok() || *vec_size < pool.mapped_bytes().size()) return false;
  MainFileStamp now = counters_of(table);
  auto file = fs.identity(paths.main);
  if (!file.ok()) return false;
  now.file = *file;
  return now == stamp;
}

}  // namespace

template <VectorElement T>
std::optional<MainFileStamp> stamp_main_file(const MemTable<T>& table, const std::string& path,
                                             FileSystem& fs) {
  auto file = fs.identity(path);
  if (!file.ok()) return std::nullopt;
  char head[data_format::kHeaderSize];
  {
    auto fd = fs.open(path, O_RDONLY);
    if (!fd.ok()) return std::nullopt;
    FdCloser closer(fs, *fd);
    auto n = fs.pread(*fd, head, sizeof head, 0);
    if (!n.ok() || *n != sizeof head) return std::nullopt;
  }
  const auto* h = reinterpret_cast<const uint8_t*>(head);
  if (std::memcmp(head, data_format::kMainMagic, 4) != 0 ||
      load_le<uint16_t>(h + data_format::kOffVersion) != data_format::kMainVersion ||
      load_le<uint32_t>(h + data_format::kOffDim) != table.dim() ||
      load_le<uint64_t>(h + data_format::kOffNextId) != table.next_id() ||
      load_le<uint64_t>(h + data_format::kOffNodeCount) != table.slot_count() ||
      load_le<uint64_t>(h + data_format::kOffVector) != 0) {
    return std::nullopt;
  }
  MainFileStamp stamp = counters_of(table);
  stamp.file = *file;
  return stamp;
}

template <VectorElement T>
Result<void> save(MemTable<T>& table, const std::string& path, bool rom, FileSystem& fs,
                  const std::optional<MainFileStamp>& written_from) {
  // A save of a large store takes seconds: say so when it starts and when it ends.
  const auto started = std::chrono::steady_clock::now();
  const uint64_t nodes = table.node_count();
  RZ_LOG_INFO(data_format::kLogTarget, "正在保存：{}，{} 个节点 (Saving {}: {} nodes)", path, nodes,
              path, nodes);
  const DataPaths paths(path);
  // The files this save replaces are freed after its last sync, not during its syncs.
  const ReleaseHold hold;
  // Decided against the main file still on disk, before it is replaced.
  const bool carry_text = text_side_file_carried(table, paths, fs);
  // Checked before the signatures are refreshed: a refresh that finds them stale
  // changes what P would hold.
  const bool keep_main = !rom && written_from && main_file_current(table, paths, *written_from, fs);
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
  if (keep_main) {
    RZ_LOG_INFO(data_format::kLogTarget,
                "主数据文件与存储一致，未重写 (Main data file matches the store, kept): {} 个槽位",
                table.slot_count());
    RZ_TRY(write_flush_marker(fs, paths));
  } else if (!rom) {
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

#define RZ_INSTANCE(T)                                                                             \
  template Result<void> save<T>(MemTable<T>&, const std::string&, bool, FileSystem&,               \
                                const std::optional<MainFileStamp>&);                              \
  template std::optional<MainFileStamp> stamp_main_file<T>(const MemTable<T>&, const std::string&, \
                                                           FileSystem&);
RZ_FOR_EACH_ELEMENT(RZ_INSTANCE)
#undef RZ_INSTANCE

}  // namespace ruzorira::file_format
