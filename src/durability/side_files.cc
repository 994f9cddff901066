// Index side files: loading them at open, writing or removing them at the end of a save.

#include "durability/side_files.h"

#include "base/log.h"
#include "durability/data_format.h"
#include "durability/file_util.h"
#include "index/text.h"
#include "index/zevuza.h"

namespace ruzorira::file_format {

namespace df = data_format;

namespace {

constexpr const char* kTextRejected = "TextIndex sidecar 元数据缺失或不匹配，已拒绝并清理";

void remove_text_files(const DataPaths& paths, FileSystem& fs) {
  (void)fs.remove(paths.text);
  (void)fs.remove(paths.text_meta);
}

}  // namespace

template <VectorElement T>
void load_zevuza_index(MemTable<T>& table, const DataPaths& paths, FileSystem& fs) {
  if (!file_size_at(fs, paths.zevuza).ok()) return;
  if (!validate_zevuza_meta(fs, paths, table.node_count(), table.dim())) {
    RZ_LOG_WARN(df::kLogTarget, "ZeVUza sidecar 元数据缺失或不匹配，已拒绝并清理，将在查询时重建");
    (void)fs.remove(paths.zevuza);
    (void)fs.remove(paths.zevuza_meta);
    return;
  }
  auto index = ZeVUza::load_from_file(paths.zevuza, fs);
  if (index.ok() && table.install_zevuza(std::move(*index))) {
    if (table.vectors().has_map()) table.vectors().advise_random();
    return;
  }
  const std::string why =
      index.ok() ? std::string("index does not fit this store") : index.error().message();
  RZ_LOG_WARN(df::kLogTarget,
              "ZeVUza 索引加载失败 (ZeVUza index load failed)（将在首次查询时自动重建）: {}", why);
  (void)fs.remove(paths.zevuza);
}

void load_text_index(MemTableBase& table, const DataPaths& paths, FileSystem& fs) {
  if (!file_size_at(fs, paths.text).ok()) return;
  if (!validate_text_index_meta(fs, paths)) {
    RZ_LOG_WARN(df::kLogTarget, "{}", kTextRejected);
    remove_text_files(paths, fs);
    return;
  }
  auto index = TextIndex::load_from_file(paths.text, fs);
  if (!index.ok()) {
    RZ_LOG_WARN(df::kLogTarget, "TextIndex 加载失败，已忽略 sidecar (TextIndex load failed): {}",
                index.error().message());
    return;
  }
  table.text_index_mut() = std::move(*index);
}

void ensure_text_index_loaded(MemTableBase& table, const DataPaths& paths, FileSystem& fs) {
  if (table.text_index().is_file_authority()) return;
  // Until now no text change reached this store, so its own index is empty.
  if (file_size_at(fs, paths.text).ok()) {
    if (validate_text_index_meta(fs, paths)) {
      auto index = TextIndex::load_from_file(paths.text, fs);
      if (index.ok()) {
        table.text_index_mut() = std::move(*index);
        return;
      }
      RZ_LOG_WARN(df::kLogTarget, "TextIndex 加载失败，已忽略 sidecar (TextIndex load failed): {}",
                  index.error().message());
    } else {
      RZ_LOG_WARN(df::kLogTarget, "{}", kTextRejected);
      remove_text_files(paths, fs);
    }
  }
  table.text_index_mut().set_file_authority(true);
}

bool text_side_file_carried(const MemTableBase& table, const DataPaths& paths, FileSystem& fs) {
  if (table.text_index().is_file_authority()) return false;
  return validate_text_index_meta(fs, paths);
}

template <VectorElement T>
void save_side_files(MemTable<T>& table, const DataPaths& paths, bool carry_text, FileSystem& fs) {
  if (const ZeVUza* z = table.zevuza()) {
    auto saved = z->save_to_file(paths.zevuza, fs);
    if (!saved.ok()) {
      RZ_LOG_WARN(df::kLogTarget,
                  "ZeVUza 索引持久化失败（不影响主数据）(ZeVUza persist failed, main data "
                  "unaffected): {}",
                  saved.error().message());
    } else if (auto meta = write_zevuza_meta(fs, paths, table.node_count(), table.dim());
               !meta.ok()) {
      RZ_LOG_WARN(df::kLogTarget, "ZeVUza 元数据持久化失败: {}", meta.error().message());
    }
  } else {
    remove_quietly(fs, paths.zevuza_meta);
    remove_quietly(fs, paths.zevuza);
  }

  const TextIndex& text = table.text_index();
  if (!text.is_file_authority()) {
    // The store never read P.text: keep it, tied to the new main file when it was
    // valid for the old one, else drop it as an open would have.
    if (!file_size_at(fs, paths.text).ok()) return;
    if (!carry_text) {
      RZ_LOG_WARN(df::kLogTarget, "{}", kTextRejected);
      remove_text_files(paths, fs);
      return;
    }
    if (auto meta = write_text_index_meta(fs, paths); !meta.ok()) {
      RZ_LOG_WARN(df::kLogTarget, "TextIndex 元数据持久化失败: {}", meta.error().message());
    }
    return;
  }
  if (auto saved = text.save_to_file(paths.text, fs); !saved.ok()) {
    RZ_LOG_WARN(df::kLogTarget,
                "TextIndex 持久化失败（不影响主数据）(TextIndex persist failed): {}",
                saved.error().message());
    return;
  }
  if (!file_size_at(fs, paths.text).ok()) {
    remove_quietly(fs, paths.text_meta);
    return;
  }
  if (auto meta = write_text_index_meta(fs, paths); !meta.ok()) {
    RZ_LOG_WARN(df::kLogTarget, "TextIndex 元数据持久化失败: {}", meta.error().message());
  }
}

#define RZ_SIDE_FILES(T)                                                           \
  template void load_zevuza_index<T>(MemTable<T>&, const DataPaths&, FileSystem&); \
  template void save_side_files<T>(MemTable<T>&, const DataPaths&, bool, FileSystem&);
RZ_FOR_EACH_ELEMENT(RZ_SIDE_FILES)

}  // namespace ruzorira::file_format
