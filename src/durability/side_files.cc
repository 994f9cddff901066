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

// The first of P.text.damaged, P.text.damaged.1, ... that does not exist yet.
std::string aside_name(const DataPaths& paths, FileSystem& fs) {
  const std::string base = paths.text + ".damaged";
  std::string name = base;
  for (int n = 1; n < 1000; ++n) {
    auto there = fs.exists(name);
    if (!there.ok() || !*there) break;
    name = base + "." + std::to_string(n);
  }
  return name;
}

// The text index file failed a check. Its words exist nowhere else, so it is kept
// under another name (with its metadata file) and the store goes on without it.
void move_text_aside(const DataPaths& paths, FileSystem& fs, std::string_view why) {
  const std::string to = aside_name(paths, fs);
  auto moved = robust_rename_and_sync(paths.text, to, fs);
  if (!moved.ok()) {
    RZ_LOG_ERROR(df::kLogTarget,
                 "TextIndex 文件未通过检查且无法移开 (TextIndex file failed a check and could not "
                 "be moved aside): {} -> {}: {}；原因 (reason): {}",
                 paths.text, to, moved.error().description, why);
    return;
  }
  auto meta = fs.exists(paths.text_meta);
  if (meta.ok() && *meta) (void)robust_rename_and_sync(paths.text_meta, to + ".meta", fs);
  RZ_LOG_ERROR(df::kLogTarget,
               "TextIndex 文件未通过检查，已移至 {} (TextIndex file failed a check, moved aside): "
               "{} -> {}；原因 (reason): {}；文本索引从空开始 (the text index starts empty)",
               to, paths.text, to, why);
}

// Loads P.text when its metadata proves it belongs to the main file; otherwise, or when
// it does not parse, moves it aside. Leaves the store's text index as it is then.
void load_or_set_aside(MemTableBase& table, const DataPaths& paths, FileSystem& fs,
                       MainCrc& main_crc) {
  if (!validate_text_index_meta(fs, paths, main_crc)) {
    RZ_LOG_WARN(df::kLogTarget, "{}", kTextRejected);
    move_text_aside(paths, fs, "元数据缺失或不匹配 (metadata missing or mismatched)");
    return;
  }
  auto index = TextIndex::load_from_file(paths.text, fs);
  if (!index.ok()) {
    RZ_LOG_WARN(df::kLogTarget, "TextIndex 加载失败，已忽略 sidecar (TextIndex load failed): {}",
                index.error().description);
    move_text_aside(paths, fs, index.error().description);
    return;
  }
  table.text_index_mut() = std::move(*index);
}

}  // namespace

template <VectorElement T>
void load_zevuza_index(MemTable<T>& table, const DataPaths& paths, FileSystem& fs,
                       MainCrc& main_crc) {
  if (!file_size_at(fs, paths.zevuza).ok()) return;
  if (!validate_zevuza_meta(fs, paths, table.node_count(), table.dim(), main_crc)) {
    RZ_LOG_WARN(df::kLogTarget, "ZeVUza sidecar 元数据缺失或不匹配，已拒绝并清理，将在查询时重建");
    (void)fs.remove(paths.zevuza);
    (void)fs.remove(paths.zevuza_meta);
    return;
  }
  auto index = ZeVUza::load_from_file(paths.zevuza, fs);
  if (!index.ok()) {
    RZ_LOG_WARN(df::kLogTarget,
                "ZeVUza 索引加载失败 (ZeVUza index load failed)（将在首次查询时自动重建）: {}",
                index.error().message());
    (void)fs.remove(paths.zevuza);
    return;
  }
  if (const auto misfit = table.zevuza_misfit(*index)) {
    RZ_LOG_WARN(df::kLogTarget,
                "ZeVUza 索引与数据不符，已丢弃，将在查询时重建 (ZeVUza index does not fit the "
                "store, dropped): {}",
                *misfit);
    (void)fs.remove(paths.zevuza);
    (void)fs.remove(paths.zevuza_meta);
    return;
  }
  if (table.install_zevuza(std::move(*index)) && table.vectors().has_map()) {
    table.vectors().advise_random();
  }
}

void load_text_index(MemTableBase& table, const DataPaths& paths, FileSystem& fs,
                     MainCrc& main_crc) {
  if (!present_at(fs, paths.text)) return;
  load_or_set_aside(table, paths, fs, main_crc);
}

void ensure_text_index_loaded(MemTableBase& table, const DataPaths& paths, FileSystem& fs) {
  if (table.text_index().is_file_authority()) return;
  // Until now no text change reached this store, so its own index is empty.
  if (present_at(fs, paths.text)) {
    MainCrc main_crc(fs, paths.main);
    load_or_set_aside(table, paths, fs, main_crc);
  }
  table.text_index_mut().set_file_authority(true);
}

bool text_side_file_carried(const MemTableBase& table, const DataPaths& paths, FileSystem& fs) {
  if (table.text_index().is_file_authority()) return false;
  MainCrc main_crc(fs, paths.main);
  return validate_text_index_meta(fs, paths, main_crc);
}

template <VectorElement T>
bool side_files_bind_main(const MemTable<T>& table, bool carry_text) {
  // The cases below where save_side_files writes a metadata file. A miss costs only
  // a read of the main file.
  const TextIndex& text = table.text_index();
  return table.zevuza() != nullptr || (!text.is_file_authority() && carry_text) ||
         (text.is_file_authority() && (!text.keywords().empty() || !text.postings().empty()));
}

template <VectorElement T>
void save_side_files(MemTable<T>& table, const DataPaths& paths, bool carry_text,
                     std::optional<uint32_t> main_crc_kept, FileSystem& fs) {
  // Both metadata files carry the new main file's CRC: kept by its writer, else read
  // once, when first needed.
  MainCrc main_crc(fs, paths.main, main_crc_kept);
  if (const ZeVUza* z = table.zevuza()) {
    auto saved = z->save_to_file(paths.zevuza, fs);
    if (!saved.ok()) {
      RZ_LOG_WARN(df::kLogTarget,
                  "ZeVUza 索引持久化失败（不影响主数据）(ZeVUza persist failed, main data "
                  "unaffected): {}",
                  saved.error().message());
    } else if (auto meta = write_zevuza_meta(fs, paths, table.node_count(), table.dim(), main_crc);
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
    // valid for the old one, else set it aside as an open would have.
    if (!present_at(fs, paths.text)) return;
    if (!carry_text) {
      RZ_LOG_WARN(df::kLogTarget, "{}", kTextRejected);
      move_text_aside(paths, fs, "元数据缺失或不匹配 (metadata missing or mismatched)");
      return;
    }
    if (auto meta = write_text_index_meta(fs, paths, main_crc); !meta.ok()) {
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
  if (auto meta = write_text_index_meta(fs, paths, main_crc); !meta.ok()) {
    RZ_LOG_WARN(df::kLogTarget, "TextIndex 元数据持久化失败: {}", meta.error().message());
  }
}

#define RZ_SIDE_FILES(T)                                                                          \
  template void load_zevuza_index<T>(MemTable<T>&, const DataPaths&, FileSystem&, MainCrc&);      \
  template bool side_files_bind_main<T>(const MemTable<T>&, bool);                                \
  template void save_side_files<T>(MemTable<T>&, const DataPaths&, bool, std::optional<uint32_t>, \
                                   FileSystem&);
RZ_FOR_EACH_ELEMENT(RZ_SIDE_FILES)

}  // namespace ruzorira::file_format
