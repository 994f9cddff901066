// Loaders of the main data file and the vector file.

#include "durability/loader.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <limits>
#include <optional>

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "base/log.h"
#include "base/saturating.h"
#include "base/utf8.h"
#include "document/payload.h"
#include "durability/data_format.h"
#include "durability/file_util.h"
#include "durability/marker.h"
#include "durability/side_files.h"

namespace ruzorira::file_format {

namespace df = data_format;

namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

OrvaneError corrupt(std::string text) { return OrvaneError::corrupted_file(std::move(text)); }

OrvaneError field_error(std::string_view name, uint64_t offset) {
  return corrupt(fmt::format("{} at offset {}", name, offset));
}

// Whether [offset, offset + n) lies inside the file.
bool inside(std::span<const uint8_t> bytes, uint64_t offset, uint64_t n) {
  return offset <= bytes.size() && bytes.size() - offset >= n;
}

template <class V>
Result<V> read_field(std::span<const uint8_t> bytes, uint64_t offset, std::string_view name) {
  if (!inside(bytes, offset, sizeof(V))) return field_error(name, offset);
  return load_le<V>(bytes.data() + offset);
}

// node_count * dim * element size, with the inline loader's overflow texts.
Result<uint64_t> vector_bytes(uint64_t node_count, uint64_t dim, uint64_t size) {
  uint64_t elements = 0, n = 0;
  if (__builtin_mul_overflow(node_count, dim, &elements)) {
    return corrupt("向量元素数量溢出 (Vector element count overflow)");
  }
  if (__builtin_mul_overflow(elements, size, &n)) {
    return corrupt("向量块长度溢出 (Vector block size overflow)");
  }
  return n;
}

template <VectorElement T>
MemTable<T> fresh_table(const MainHeader& h) {
  MemTable<T> t(h.dim);
  t.set_next_id(h.next_id);
  return t;
}

// Free slots hold zero vectors. A file can say otherwise (a slot freed by a repeated
// id, or damage); a mapped slot is only written when it must be, since that makes the
// next save rewrite the vector file.
template <VectorElement T>
void zero_free_slots(MemTable<T>& t) {
  for (const uint64_t s : t.free_slots()) {
    const auto v = t.vectors().get(s);
    if (!v) continue;
    const auto b = std::as_bytes(*v);
    if (std::any_of(b.begin(), b.end(), [](std::byte x) { return x != std::byte{0}; })) {
      t.vectors_mut().zero_slot(s);
    }
  }
}

// Appends one all-zero vector per slot to the pool's delta.
template <VectorElement T>
Result<void> append_zero_vectors(MemTable<T>& t, uint64_t n) {
  if (auto r = t.vectors_mut().try_reserve_nodes(n); !r.ok()) {
    return corrupt("向量块声明的元素数量无法安全分配 (Vector block allocation rejected)");
  }
  const std::vector<T> zero(static_cast<size_t>(t.dim()), T{});
  for (uint64_t i = 0; i < n; ++i) t.vectors_mut().append(zero);
  return {};
}

template <VectorElement T>
void check_pool_matches(const MemTable<T>& t) {
  RZ_CHECK(t.vectors().slot_count() == t.slot_count(),
           "loaded vector pool and slot table out of step");
}

}  // namespace

namespace {

// One record of the payload block: a free slot, or a live id with its text.
struct PayloadRecord {
  uint64_t id;
  uint64_t text;  // offset of the JSON text
  uint32_t len;
};

// Enters one batch of records in file order. The texts were checked beforehand (in
// parallel); the first one that failed stops the load at its place, as a check made
// record by record would.
Result<void> enter_payloads(MemTableBase& table, std::span<const PayloadRecord> records,
                            std::vector<std::optional<Result<PayloadEntry>>>& entries,
                            std::vector<uint64_t>& freed) {
  for (size_t i = 0; i < records.size(); ++i) {
    const PayloadRecord& r = records[i];
    if (r.id == 0) {
      (void)table.load_slot(0, std::nullopt);
      continue;
    }
    Result<PayloadEntry>& entry = *entries[i];
    if (!entry.ok()) return std::move(entry).error();
    if (const auto old = table.load_slot(r.id, std::move(*entry))) {
      RZ_LOG_WARN(df::kLogTarget,
                  "Payload 块中节点 ID {} 重复 (Duplicate node id in payload block)：保留槽位 {}，"
                  "释放槽位 {}",
                  r.id, table.slot_count() - 1, *old);
      freed.push_back(*old);
    }
  }
  return {};
}

}  // namespace

Result<std::vector<uint64_t>> load_payloads(MemTableBase& table, std::span<const uint8_t> bytes,
                                            uint64_t node_count, uint64_t start, uint64_t end) {
  // Records are read in batches: the framing in order (stopping at the first bad
  // field), the batch's texts checked on the worker threads, then the batch entered in
  // order. Errors and warnings come out exactly as a record-by-record load gives them.
  constexpr size_t kBatch = 16384;
  std::vector<uint64_t> freed;
  std::vector<PayloadRecord> records;
  std::vector<std::optional<Result<PayloadEntry>>> entries;
  records.reserve(static_cast<size_t>(std::min<uint64_t>(node_count, kBatch)));
  uint64_t pos = start;
  uint64_t i = 0;
  while (i < node_count) {
    records.clear();
    std::optional<OrvaneError> framing;
    for (; i < node_count && records.size() < kBatch; ++i) {
      if (sat_add(pos, df::kPayloadRecordHead) > end) {
        framing = corrupt("Payload 块溢出 (Payload block overflow)");
        break;
      }
      auto id = read_field<uint64_t>(bytes, pos, "payload node_id");
      if (!id.ok()) {
        framing = std::move(id).error();
        break;
      }
      auto json_len = read_field<uint32_t>(bytes, pos + 8, "payload json_len");
      if (!json_len.ok()) {
        framing = std::move(json_len).error();
        break;
      }
      if (*id == 0 && *json_len == 0) {
        records.push_back({0, 0, 0});
        pos += df::kPayloadRecordHead;
        continue;
      }
      // Id 0 is reserved: a live record carrying it cannot come from a save.
      if (*id == 0) {
        framing = corrupt(fmt::format(
            "Payload 记录的节点 ID 为 0 (Payload record with reserved node id 0) at offset {}",
            pos));
        break;
      }
      const uint64_t text = pos + df::kPayloadRecordHead;
      if (sat_add(text, *json_len) > end || !inside(bytes, text, *json_len)) {
        framing = corrupt("JSON 数据溢出 (JSON data overflow)");
        break;
      }
      records.push_back({*id, text, *json_len});
      pos = text + *json_len;
    }
    entries.clear();
    entries.resize(records.size());
    const auto check = [&](size_t k) {
      const PayloadRecord& r = records[k];
      if (r.id == 0) return;
      entries[k].emplace(PayloadEntry::from_raw(
          std::string_view(reinterpret_cast<const char*>(bytes.data() + r.text), r.len)));
    };
    if (records.size() < 256) {
      for (size_t k = 0; k < records.size(); ++k) check(k);
    } else {
      tbb::parallel_for(tbb::blocked_range<size_t>(0, records.size(), 64),
                        [&](const tbb::blocked_range<size_t>& r) {
                          for (size_t k = r.begin(); k < r.end(); ++k) check(k);
                        });
    }
    RZ_TRY(enter_payloads(table, records, entries, freed));
    if (framing) return std::move(*framing);
  }
  return freed;
}

Result<void> load_edges(MemTableBase& table, std::span<const uint8_t> bytes, uint64_t start,
                        uint64_t end) {
  // Records are linked in batches, in file order; a bad record stops the load after
  // the edges before it were linked, as linking record by record would.
  constexpr size_t kBatch = 65536;
  std::vector<MemTableBase::EdgeRecord> batch;
  uint64_t pos = start;
  const auto framing = [&](OrvaneError e) -> Result<void> {
    RZ_TRY(table.link_batch(batch));
    return e;
  };
  while (sat_add(pos, df::kEdgeRecordHead) <= end) {
    auto src = read_field<uint64_t>(bytes, pos, "edge src_id");
    if (!src.ok()) return framing(std::move(src).error());
    auto dst = read_field<uint64_t>(bytes, pos + 8, "edge dst_id");
    if (!dst.ok()) return framing(std::move(dst).error());
    auto label_len = read_field<uint16_t>(bytes, pos + 16, "edge label_len");
    if (!label_len.ok()) return framing(std::move(label_len).error());
    const uint64_t label_at = pos + df::kEdgeRecordHead;
    const uint64_t off = label_at + *label_len;
    if (sat_add(off, 4) > end) break;
    // Old files take the block's end from the header unchecked: never read past the file.
    if (!inside(bytes, label_at, *label_len)) return framing(field_error("edge label", label_at));
    const std::string_view label(reinterpret_cast<const char*>(bytes.data() + label_at),
                                 *label_len);
    if (!is_valid_utf8(label)) {
      return framing(
          corrupt(fmt::format("标签解码错误 (Label decode error): invalid utf-8 sequence in "
                              "label at offset {}",
                              label_at)));
    }
    auto weight = read_field<float>(bytes, off, "edge weight");
    if (!weight.ok()) return framing(std::move(weight).error());
    if (batch.empty()) batch.reserve(kBatch);
    batch.push_back({*src, *dst, label, *weight});
    if (batch.size() == kBatch) {
      RZ_TRY(table.link_batch(batch));
      batch.clear();
    }
    pos = off + 4;
  }
  return table.link_batch(batch);
}

void load_bq_block(MemTableBase& table, std::span<const uint8_t> bytes, uint64_t bq_offset) {
  const uint64_t len = bytes.size();
  uint64_t count_end = 0;
  if (__builtin_add_overflow(bq_offset, 8, &count_end)) {
    RZ_LOG_WARN(df::kLogTarget, "BQ 块计数偏移溢出，跳过恢复");
    return;
  }
  if (bq_offset == 0 || count_end > len) return;
  const uint64_t count = load_le<uint64_t>(bytes.data() + bq_offset);
  if (count == 0) return;
  uint64_t block = 0, end = 0;
  if (__builtin_mul_overflow(count, df::kBqSignatureBytes, &block)) {
    RZ_LOG_WARN(df::kLogTarget, "BQ 块长度溢出，跳过恢复");
    return;
  }
  if (__builtin_add_overflow(count_end, block, &end)) {
    RZ_LOG_WARN(df::kLogTarget, "BQ 块结束偏移溢出，跳过恢复");
    return;
  }
  if (end > len) {
    RZ_LOG_WARN(df::kLogTarget,
                "BQ Block 数据不完整 (BQ Block data incomplete)（需要 {} 字节，文件仅剩 {} "
                "字节），跳过恢复",
                block, len - count_end);
    return;
  }
  std::vector<BqSignature> sigs(static_cast<size_t>(count));
  std::memcpy(sigs.data(), bytes.data() + count_end, static_cast<size_t>(block));
  table.set_bq_signatures(std::move(sigs));
  table.set_bq_dirty(false);
  RZ_LOG_INFO(df::kLogTarget,
              "从 .odb 恢复了 {} 个 BQ 签名 (Restored {} BQ signatures from .odb)（零拷贝加载）",
              count, count);
}

template <VectorElement T>
Result<MemTable<T>> load_v1_rom(std::span<const uint8_t> bytes, const MainHeader& h) {
  MemTable<T> t = fresh_table<T>(h);
  RZ_ASSIGN_OR_RETURN(uint64_t block, vector_bytes(h.node_count, h.dim, sizeof(T)));
  uint64_t end = 0;
  if (__builtin_add_overflow(h.vector_offset, block, &end)) {
    return corrupt("向量块结束偏移溢出 (Vector block end overflow)");
  }
  if (end > bytes.size()) return corrupt("向量块超出文件大小 (Vector block exceeds file size)");
  RZ_TRY(load_payloads(t, bytes, h.node_count, h.payload_offset, h.vector_offset));
  const uint64_t slots = t.slot_count();
  if (auto r = t.vectors_mut().try_reserve_nodes(slots); !r.ok()) {
    return corrupt("向量块声明的元素数量无法安全分配 (Vector block allocation rejected)");
  }
  // Copied slot by slot through an aligned buffer: the block may sit at any offset.
  std::vector<T> v(static_cast<size_t>(h.dim));
  const size_t vbytes = v.size() * sizeof(T);
  for (uint64_t s = 0; s < slots; ++s) {
    std::memcpy(v.data(), bytes.data() + h.vector_offset + s * vbytes, vbytes);
    t.vectors_mut().append(v);
  }
  zero_free_slots(t);
  RZ_TRY(load_edges(t, bytes, h.edge_offset, h.edge_end));
  check_pool_matches(t);
  return t;
}

template <VectorElement T>
Result<MemTable<T>> load_v2(std::span<const uint8_t> bytes, const MainHeader& h, FileSystem& fs,
                            const std::string& vec_path) {
  MemTable<T> t = fresh_table<T>(h);
  if (h.node_count > 0) RZ_TRY(t.vectors_mut().attach_file(fs, vec_path, h.node_count));
  RZ_TRY(load_payloads(t, bytes, h.node_count, h.payload_offset, h.edge_offset));
  zero_free_slots(t);
  RZ_TRY(load_edges(t, bytes, h.edge_offset, h.edge_end));
  check_pool_matches(t);
  return t;
}

template <VectorElement T>
Result<MemTable<T>> load_v2_metadata_only(std::span<const uint8_t> bytes, const MainHeader& h,
                                          FileSystem& fs, const std::string& vec_path) {
  MemTable<T> t = fresh_table<T>(h);
  RZ_TRY(load_payloads(t, bytes, h.node_count, h.payload_offset, h.edge_offset));
  const uint64_t slots = t.slot_count();
  auto need = vector_bytes(slots, h.dim, sizeof(T));
  const uint64_t have = file_size_or(fs, vec_path, 0);
  if (slots > 0 && need.ok() && have >= *need) {
    RZ_TRY(t.vectors_mut().attach_file(fs, vec_path, slots));
    t.vectors_mut().mark_base_dirty();
  } else {
    if (slots > 0) {
      RZ_LOG_WARN(df::kLogTarget,
                  "向量文件过短 (Vec file too short): {} 字节, 需要 {} 字节，向量置零，依赖 WAL "
                  "回放数据",
                  have, need.ok() ? *need : kMax);
    }
    RZ_TRY(append_zero_vectors(t, slots));
  }
  zero_free_slots(t);
  RZ_TRY(load_edges(t, bytes, h.edge_offset, h.edge_end));
  check_pool_matches(t);
  return t;
}

template <VectorElement T>
Result<MemTable<T>> load_main_bytes(std::span<const uint8_t> bytes) {
  RZ_ASSIGN_OR_RETURN(MainHeader h, check_main_header(bytes));
  RZ_ASSIGN_OR_RETURN(MemTable<T> t, load_v1_rom<T>(bytes, h));
  load_bq_block(t, bytes, h.bq_offset);
  return t;
}

template <VectorElement T>
Result<std::optional<MemTable<T>>> load(FileSystem& fs, const std::string& path,
                                        const LoadOptions& options) {
  const DataPaths paths(path);
  RZ_ASSIGN_OR_RETURN(std::optional<MainFile> file, MainFile::open(fs, path));
  if (!file) return std::optional<MemTable<T>>();
  RZ_TRY(check_dtype_file(fs, paths, VectorType<T>::kName));
  const MainHeader& h = file->header();
  const std::span<const uint8_t> bytes = file->bytes();

  std::optional<MemTable<T>> table;
  if (h.vector_offset != 0 || !file_size_at(fs, paths.vec).ok()) {
    RZ_ASSIGN_OR_RETURN(table, load_v1_rom<T>(bytes, h));
  } else if (validate_flush_marker(fs, paths.marker, paths.main, paths.vec)) {
    RZ_ASSIGN_OR_RETURN(table, load_v2<T>(bytes, h, fs, paths.vec));
  } else {
    RZ_LOG_WARN(df::kLogTarget,
                "检测到 .odb/.vec 跨文件撕裂 (Cross-file tear detected)（.flush_ok "
                "标记缺失或不匹配），直接进入安全降级恢复 (metadata-only)，依赖 WAL 回放数据");
    RZ_ASSIGN_OR_RETURN(table, load_v2_metadata_only<T>(bytes, h, fs, paths.vec));
  }
  load_bq_block(*table, bytes, h.bq_offset);
  // Zeroed vectors no longer match the stored signatures.
  if (!table->vectors().has_map() && h.vector_offset == 0 && table->slot_count() > 0) {
    table->set_bq_dirty(true);
  }
  load_zevuza_index(*table, paths, fs);
  if (options.load_text_index) {
    load_text_index(*table, paths, fs);
  } else if (file_size_at(fs, paths.text).ok()) {
    // The file stays authoritative until this store's first text change loads it.
    table->text_index_mut().set_file_authority(false);
  }
  return table;
}

#define RZ_LOADERS(T)                                                                       \
  template Result<std::optional<MemTable<T>>> load<T>(FileSystem&, const std::string&,      \
                                                      const LoadOptions&);                  \
  template Result<MemTable<T>> load_v1_rom<T>(std::span<const uint8_t>, const MainHeader&); \
  template Result<MemTable<T>> load_v2<T>(std::span<const uint8_t>, const MainHeader&,      \
                                          FileSystem&, const std::string&);                 \
  template Result<MemTable<T>> load_v2_metadata_only<T>(                                    \
      std::span<const uint8_t>, const MainHeader&, FileSystem&, const std::string&);        \
  template Result<MemTable<T>> load_main_bytes<T>(std::span<const uint8_t>);
RZ_FOR_EACH_ELEMENT(RZ_LOADERS)

}  // namespace ruzorira::file_format
