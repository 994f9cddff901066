// The main data file: header check and writer.

#include "durability/data_file.h"

#include <fcntl.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_pipeline.h>
#include <tbb/parallel_reduce.h>
#include <tbb/task_group.h>

#include "base/log.h"
#include "base/prefetch.h"
#include "durability/data_format.h"
#include "durability/file_util.h"

namespace ruzorira::file_format {

namespace df = data_format;

static_assert(std::endian::native == std::endian::little);

Result<uint64_t> read_u64_le(std::span<const uint8_t> bytes, uint64_t offset,
                             std::string_view name) {
  if (offset > bytes.size() || bytes.size() - offset < 8) {
    return OrvaneError::corrupted_file(fmt::format("{} at offset {}", name, offset));
  }
  return load_le<uint64_t>(bytes.data() + offset);
}

namespace {

OrvaneError corrupt(std::string text) { return OrvaneError::corrupted_file(std::move(text)); }

}  // namespace

Result<MainHeader> check_main_header(std::span<const uint8_t> bytes,
                                     std::optional<KnownU64> bq_count) {
  MainHeader h;
  h.file_len = bytes.size();
  const uint64_t len = h.file_len;
  if (len < df::kHeaderSize) return corrupt("文件头过小 (File too small for header)");
  if (std::memcmp(bytes.data(), df::kMainMagic, 4) != 0) {
    return corrupt(fmt::format("文件魔数无效 (Invalid file magic): 期望 ORVD，实际 [{}]",
                               fmt::join(bytes.subspan(0, 4), ", ")));
  }
  h.version = load_le<uint16_t>(bytes.data() + df::kOffVersion);
  h.dim = load_le<uint32_t>(bytes.data() + df::kOffDim);
  if (h.dim < 1 || h.dim > df::kMaxDim) {
    return corrupt(
        fmt::format("维度无效 (Invalid dimension): {}，应在 1 到 {} 之间", h.dim, df::kMaxDim));
  }
  RZ_ASSIGN_OR_RETURN(h.next_id, read_u64_le(bytes, df::kOffNextId, "header next_id"));
  RZ_ASSIGN_OR_RETURN(h.node_count, read_u64_le(bytes, df::kOffNodeCount, "header node_count"));
  RZ_ASSIGN_OR_RETURN(h.payload_offset,
                      read_u64_le(bytes, df::kOffPayload, "header payload_offset"));
  RZ_ASSIGN_OR_RETURN(h.vector_offset, read_u64_le(bytes, df::kOffVector, "header vector_offset"));
  RZ_ASSIGN_OR_RETURN(h.edge_offset, read_u64_le(bytes, df::kOffEdge, "header edge_offset"));
  if (h.version >= df::kFirstBqVersion) {
    RZ_ASSIGN_OR_RETURN(h.bq_offset, read_u64_le(bytes, df::kOffBq, "header bq_offset"));
  }
  if (h.payload_offset > len) {
    return corrupt(fmt::format("payload_offset ({}) 超出文件大小 ({})，文件被截断 (file truncated)",
                               h.payload_offset, len));
  }
  if (h.edge_offset > len) {
    return corrupt(fmt::format("edge_offset ({}) 超出文件大小 ({})，文件被截断 (file truncated)",
                               h.edge_offset, len));
  }
  if (h.bq_offset != 0) {
    if (h.bq_offset > len) {
      return corrupt(fmt::format("bq_offset ({}) 超出文件大小 ({})，文件被截断 (file truncated)",
                                 h.bq_offset, len));
    }
    uint64_t count_end = 0;
    if (__builtin_add_overflow(h.bq_offset, 8, &count_end)) {
      return corrupt("BQ 块计数偏移溢出 (BQ count offset overflow)");
    }
    if (count_end > len) return corrupt("BQ 块缺少计数字段 (BQ count field truncated)");
    uint64_t count = 0;
    if (bq_count && bq_count->offset == h.bq_offset) {
      count = bq_count->value;
    } else {
      RZ_ASSIGN_OR_RETURN(count, read_u64_le(bytes, h.bq_offset, "BQ count"));
    }
    uint64_t block = 0, end = 0;
    if (__builtin_mul_overflow(count, df::kBqSignatureBytes, &block)) {
      return corrupt(fmt::format("BQ 块长度溢出 (BQ block size overflow): {} 个签名 × {} 字节",
                                 count, df::kBqSignatureBytes));
    }
    if (__builtin_add_overflow(count_end, block, &end)) {
      return corrupt("BQ 块结束偏移溢出 (BQ end offset overflow)");
    }
    if (end > len) {
      return corrupt(fmt::format(
          "BQ 块被截断 (BQ block truncated): 期望 {} 字节 (offset {} + 8 + {} × {})，实际文件大小 "
          "{} 字节",
          end, h.bq_offset, count, df::kBqSignatureBytes, len));
    }
  }
  if (h.version < df::kUnusedBqVersion) {
    RZ_ASSIGN_OR_RETURN(h.edge_end, read_u64_le(bytes, df::kOffBq, "header edge_limit_offset"));
  } else if (h.version == df::kUnusedBqVersion || h.bq_offset == 0) {
    h.edge_end = len;
  } else {
    h.edge_end = h.bq_offset;
  }
  return h;
}

namespace {

// Reads the header and the signature count (near the middle of the file) through the
// descriptor, so that the check does not fault them into the mapping, and lets the
// count's page go again unless it was cached before. A fault starts a readahead window
// at each place, the middle one queued behind the first (the open waited 7-11 ms for
// them), and a page cached ahead of the walk through the mapping breaks the walk's
// readahead where it meets it (a cold 100k walk 18 -> 24 ms).
Result<std::optional<KnownU64>> read_header_pages(FileSystem& fs, int fd, const PrivateMap& map,
                                                  uint64_t len) {
  uint8_t head[df::kHeaderSize];
  RZ_ASSIGN_OR_RETURN(size_t got, fs.pread(fd, head, sizeof head, 0));
  // Otherwise the check reads the mapping (and gives any error).
  if (got < sizeof head || load_le<uint16_t>(head + df::kOffVersion) < df::kFirstBqVersion) {
    return std::optional<KnownU64>();
  }
  const uint64_t bq = load_le<uint64_t>(head + df::kOffBq);
  if (bq == 0 || bq > len - 8) return std::optional<KnownU64>();
  const bool cached = map.resident(bq, 8);
  uint8_t count[8];
  RZ_ASSIGN_OR_RETURN(got, fs.pread(fd, count, sizeof count, bq));
  if (!cached) fs.drop_cached(fd, bq, 8);
  if (got < sizeof count) return std::optional<KnownU64>();
  return std::optional<KnownU64>(KnownU64{bq, load_le<uint64_t>(count)});
}

}  // namespace

Result<std::optional<MainFile>> MainFile::open(FileSystem& fs, const std::string& path) {
  // Non-blocking: a FIFO at the path would otherwise wait for a writer for ever; so
  // opened it reads as an empty file. Regular files ignore the flag.
  auto fd = fs.open(path, O_RDONLY | O_NONBLOCK);
  if (!fd.ok()) {
    if (fd.error().code == ENOENT) return std::optional<MainFile>();
    return OrvaneError(std::move(fd).error());
  }
  FdCloser closer(fs, *fd);
  RZ_ASSIGN_OR_RETURN(uint64_t len, fs.file_size(*fd));
  MainFile f;
  // A file too short for a header is refused before anything is mapped (an empty
  // range is never mapped).
  if (len < df::kHeaderSize) {
    return OrvaneError::corrupted_file("文件头过小 (File too small for header)");
  }
  if (len > static_cast<uint64_t>(SIZE_MAX)) return OrvaneError(IoError::from_errno(EFBIG, "mmap"));
  RZ_ASSIGN_OR_RETURN(void* addr, fs.map_private(*fd, static_cast<size_t>(len)));
  f.map_ = PrivateMap(fs, addr, static_cast<size_t>(len));
  // The loader reads the file once, front to back (one thread walks it ahead of the
  // others, and the kernel's readahead runs ahead of that walk). The whole file is not
  // asked for ahead as well: that read a cold file at a half to a quarter of the speed
  // the walk's own faults get.
  f.map_.advise_sequential();
  RZ_ASSIGN_OR_RETURN(std::optional<KnownU64> bq_count, read_header_pages(fs, *fd, f.map_, len));
  RZ_ASSIGN_OR_RETURN(f.header_, check_main_header(f.bytes(), bq_count));
  return std::optional<MainFile>(std::move(f));
}

// ---- writer -------------------------------------------------------------------------

template <VectorElement T>
void refresh_signatures(MemTable<T>& table) {
  table.refresh_bq_signatures();
}

namespace {

// How many slots ahead of the one serialised its map entries are requested.
constexpr uint64_t kAhead = 16;
// Serialised pieces held at once by one block's writer. Their buffers are reused, so
// the memory stays bounded whatever the store's size.
constexpr size_t kPiecesInFlight = 8;

// The split in use (see MainWriteSplit).
std::atomic<uint64_t> g_piece_slots{MainWriteSplit{}.piece_slots};
std::atomic<size_t> g_buffer_bytes{MainWriteSplit{}.buffer_bytes};
std::atomic<bool> g_side_by_side{MainWriteSplit{}.side_by_side};
std::atomic<bool> g_summed_sizes{MainWriteSplit{}.summed_sizes};
std::atomic<bool> g_take_turns{MainWriteSplit{}.take_turns};

// A serialised piece. Grown without zero-filling: every byte is written right after.
class PieceBuffer {
 public:
  uint32_t crc = 0;  // of the bytes, when the writer keeps a CRC
  void clear() { size_ = 0; }
  const char* data() const { return data_.get(); }
  size_t size() const { return size_; }
  // Room for n more bytes at the end; returns where they start.
  char* grow(size_t n) {
    if (size_ + n > cap_) {
      const size_t cap = std::max(size_ + n, cap_ * 2);
      auto bigger = std::make_unique_for_overwrite<char[]>(cap);
      if (size_ > 0) std::memcpy(bigger.get(), data_.get(), size_);
      data_ = std::move(bigger);
      cap_ = cap;
    }
    char* at = data_.get() + size_;
    size_ += n;
    return at;
  }

 private:
  std::unique_ptr<char[]> data_;
  size_t size_ = 0;
  size_t cap_ = 0;
};

// Writes `pieces` pieces in order: fill(i, out) serialises piece i into out (on any
// thread), the writer appends them to its block one after the other. A writer that
// keeps a CRC gets each piece's from the thread that serialised it.
template <class Fill>
IoResult<void> write_pieces(BufferedWriter& w, uint64_t pieces, const Fill& fill) {
  const bool crc = w.crc().has_value();
  std::vector<PieceBuffer> bufs(kPiecesInFlight);
  std::optional<IoError> failed;  // only the writing stage touches it
  std::atomic<bool> stop{false};  // what the first stage, on another thread, reads
  uint64_t next = 0;
  tbb::parallel_pipeline(
      kPiecesInFlight,
      tbb::make_filter<void, uint64_t>(tbb::filter_mode::serial_in_order,
                                       [&](tbb::flow_control& fc) -> uint64_t {
                                         if (next == pieces ||
                                             stop.load(std::memory_order_acquire)) {
                                           fc.stop();
                                           return 0;
                                         }
                                         return next++;
                                       }) &
          tbb::make_filter<uint64_t, uint64_t>(
              tbb::filter_mode::parallel,
              [&](uint64_t i) {
                PieceBuffer& out = bufs[i % kPiecesInFlight];
                out.clear();
                fill(i, out);
                if (crc && out.size() > 0) {
                  out.crc = static_cast<uint32_t>(
                      crc32_z(0L, reinterpret_cast<const Bytef*>(out.data()), out.size()));
                }
                return i;
              }) &
          tbb::make_filter<uint64_t, void>(tbb::filter_mode::serial_in_order, [&](uint64_t i) {
            if (failed) return;
            const PieceBuffer& out = bufs[i % kPiecesInFlight];
            if (auto r = w.bytes(out.data(), out.size(), out.crc); !r.ok()) {
              failed = std::move(r).error();
              stop.store(true, std::memory_order_release);
            }
          }));
  if (failed) return std::move(*failed);
  return {};
}

// Stores v little-endian at p; returns the byte after it.
template <class V>
char* put(char* p, V v) {
  std::memcpy(p, &v, sizeof v);
  return p + sizeof v;
}

// Record sizes: the serialisers and the summed block sizes count with these two.
uint64_t payload_record_bytes(const PayloadEntry* e) {
  return df::kPayloadRecordHead + (e == nullptr ? 0 : e->raw().size());
}
uint64_t edge_record_bytes(const Edge& e) { return df::kEdgeRecordFixed + e.label.size(); }

// The payload records of slots [a, b) appended to out. The map entries are looked up
// first, kAhead slots ahead of their use, then the records are copied in one go.
template <VectorElement T>
void serialise_payloads(const MemTable<T>& t, uint64_t a, uint64_t b, PieceBuffer& out) {
  const auto& slots = t.slot_to_id();
  std::vector<const PayloadEntry*> entries(b - a);
  size_t n = 0;
  for (uint64_t s = a; s < b; ++s) {
    if (s + kAhead < b && slots[s + kAhead] != 0) t.prefetch_payload(slots[s + kAhead]);
    const uint64_t id = slots[s];
    const PayloadEntry* e = id == 0 ? nullptr : t.payload_entry(id);
    entries[s - a] = e;
    if (e != nullptr) prefetch_read(e->raw().data());
    n += payload_record_bytes(e);
  }
  char* p = out.grow(n);
  for (uint64_t s = a; s < b; ++s) {
    const PayloadEntry* e = entries[s - a];
    const std::string_view raw = e == nullptr ? std::string_view() : e->raw();
    p = put<uint64_t>(p, e == nullptr ? 0 : slots[s]);
    p = put<uint32_t>(p, static_cast<uint32_t>(raw.size()));
    // A free slot's view has no data pointer: memcpy must not see it.
    if (!raw.empty()) std::memcpy(p, raw.data(), raw.size());
    p += raw.size();
  }
}

// The edge records of the live slots in [a, b) appended to out, looked up as above.
template <VectorElement T>
void serialise_edges(const MemTable<T>& t, uint64_t a, uint64_t b, PieceBuffer& out) {
  const auto& slots = t.slot_to_id();
  std::vector<std::span<const Edge>> lists(b - a);
  size_t n = 0;
  for (uint64_t s = a; s < b; ++s) {
    if (s + kAhead < b && slots[s + kAhead] != 0) t.prefetch_edges(slots[s + kAhead]);
    const uint64_t id = slots[s];
    if (id == 0) continue;
    const std::span<const Edge> edges = t.get_edges(id);
    lists[s - a] = edges;
    if (!edges.empty()) prefetch_read(edges.data());
    for (const Edge& e : edges) n += edge_record_bytes(e);
  }
  char* p = out.grow(n);
  for (uint64_t s = a; s < b; ++s) {
    const uint64_t id = slots[s];
    for (const Edge& e : lists[s - a]) {
      p = put<uint64_t>(p, id);
      p = put<uint64_t>(p, e.target_id);
      p = put<uint16_t>(p, static_cast<uint16_t>(e.label.size()));
      if (!e.label.empty()) std::memcpy(p, e.label.data(), e.label.size());
      p = put<float>(p + e.label.size(), e.weight);
    }
  }
}

// The byte lengths of the payload and the edge block.
struct BlockSizes {
  uint64_t payloads = 0;
  uint64_t edges = 0;
};

// From the table's running totals, at once: every block can start as soon as the
// payload block does.
template <VectorElement T>
BlockSizes block_sizes(const MemTable<T>& t) {
  return {t.slot_count() * df::kPayloadRecordHead + t.payload_text_bytes(),
          t.edge_count() * df::kEdgeRecordFixed + t.edge_label_bytes()};
}

// The same by summing every slot's record sizes on the workers (the sizes the records
// are written with; for tests that hold the totals to them).
template <VectorElement T>
BlockSizes summed_block_sizes(const MemTable<T>& t, uint64_t node_count) {
  const auto& slots = t.slot_to_id();
  return tbb::parallel_reduce(
      tbb::blocked_range<uint64_t>(0, node_count, 4096), BlockSizes{},
      [&](const tbb::blocked_range<uint64_t>& r, BlockSizes acc) {
        for (uint64_t s = r.begin(); s < r.end(); ++s) {
          if (s + kAhead < r.end() && slots[s + kAhead] != 0) {
            t.prefetch_payload(slots[s + kAhead]);
            t.prefetch_edges(slots[s + kAhead]);
          }
          const uint64_t id = slots[s];
          acc.payloads += payload_record_bytes(id == 0 ? nullptr : t.payload_entry(id));
          if (id == 0) continue;
          for (const Edge& e : t.get_edges(id)) acc.edges += edge_record_bytes(e);
        }
        return acc;
      },
      [](BlockSizes x, BlockSizes y) {
        return BlockSizes{x.payloads + y.payloads, x.edges + y.edges};
      });
}

// One block of the main file: `write` fills it through the writer it is handed,
// which starts at `start`; returns the offset after the block and, when asked for,
// the block's CRC-32.
using BlockWrite = std::function<IoResult<void>(BufferedWriter&)>;

struct BlockWritten {
  uint64_t end = 0;
  std::optional<uint32_t> crc;
};

IoResult<BlockWritten> write_block(FileSystem& fs, int fd, size_t buffer_bytes, uint64_t start,
                                   std::mutex* turn, bool crc, const BlockWrite& write) {
  BufferedWriter w(fs, fd, buffer_bytes, start, turn);
  if (crc) w.keep_crc();
  RZ_TRY(write(w));
  RZ_TRY(w.flush());
  return BlockWritten{w.offset(), w.crc()};
}

// Writes "P.tmp" (inline: `vectors` holds every slot's vector; Mmap mode: empty),
// fsyncs and closes it. Reads the table only. The blocks are written side by side,
// each in file order by a writer of its own (one file's buffered writes are copied by
// one thread at a time, so a block that waits for serialisation leaves the disk to
// the others): the payload block from the start, the others once their offsets are
// known, and the header, which names the offsets, last. With `crc`, returns the
// file's CRC-32: each block's, kept as it is written, joined to the header's in file
// order.
template <VectorElement T>
Result<std::optional<uint32_t>> write_main_tmp(const MemTable<T>& table, std::span<const T> vectors,
                                               const std::string& path, bool mmap, bool crc,
                                               FileSystem& fs) {
  const uint64_t piece_slots = std::max<uint64_t>(1, g_piece_slots.load());
  const size_t buffer_bytes = std::max<size_t>(1, g_buffer_bytes.load());
  const bool side_by_side = g_side_by_side.load();
  const bool summed_sizes = g_summed_sizes.load();
  const bool take_turns = g_take_turns.load();
  const std::string tmp = path + df::kTmpSuffix;
  RZ_ASSIGN_OR_RETURN(int fd, fs.open(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0666));
  FdCloser closer(fs, fd);

  const MemTable<T>& t = table;
  const uint64_t node_count = t.slot_count();
  const uint64_t pieces = (node_count + piece_slots - 1) / piece_slots;
  const auto piece_range = [&](uint64_t i) {
    const uint64_t a = i * piece_slots;
    return std::pair<uint64_t, uint64_t>(a, std::min(node_count, a + piece_slots));
  };
  const uint64_t vector_bytes = mmap ? 0 : node_count * table.dim() * sizeof(T);
  RZ_CHECK(mmap || vectors.size() * sizeof(T) == vector_bytes,
           "inline vector block does not match the slot count");
  const SlotSignatures& sigs = table.bq_signatures();

  // Each block: where it starts, how it is written, and where it must end.
  struct Block {
    uint64_t start = 0, end = 0;
    BlockWrite write;
    std::optional<IoResult<BlockWritten>> wrote;
  };
  std::vector<Block> blocks;
  blocks.reserve(4);
  const uint64_t payload_offset = df::kHeaderSize;
  blocks.push_back({payload_offset,
                    0,
                    [&](BufferedWriter& w) {
                      return write_pieces(w, pieces, [&](uint64_t i, PieceBuffer& out) {
                        const auto [a, b] = piece_range(i);
                        serialise_payloads(t, a, b, out);
                      });
                    },
                    {}});
  std::mutex turn;
  tbb::task_group writers;
  const auto run = [&](Block& b) {
    const auto go = [&] {
      b.wrote.emplace(
          write_block(fs, fd, buffer_bytes, b.start, take_turns ? &turn : nullptr, crc, b.write));
    };
    if (side_by_side) {
      writers.run(go);
    } else {
      go();
    }
  };
  run(blocks[0]);
  BlockSizes sizes;
  try {
    sizes = summed_sizes ? summed_block_sizes(t, node_count) : block_sizes(t);
  } catch (...) {
    writers.wait();
    throw;
  }
  blocks[0].end = payload_offset + sizes.payloads;
  const uint64_t vector_offset = mmap ? 0 : blocks[0].end;
  const uint64_t edge_offset = blocks[0].end + vector_bytes;
  const uint64_t bq_offset = edge_offset + sizes.edges;
  if (!mmap) {
    blocks.push_back(
        {vector_offset,
         edge_offset,
         [&](BufferedWriter& w) { return w.bytes(vectors.data(), vectors.size() * sizeof(T)); },
         {}});
  }
  blocks.push_back({edge_offset,
                    bq_offset,
                    [&](BufferedWriter& w) {
                      return write_pieces(w, pieces, [&](uint64_t i, PieceBuffer& out) {
                        const auto [a, b] = piece_range(i);
                        serialise_edges(t, a, b, out);
                      });
                    },
                    {}});
  blocks.push_back({bq_offset,
                    bq_offset + 8 + sigs.size() * df::kBqSignatureBytes,
                    [&](BufferedWriter& w) -> IoResult<void> {
                      RZ_TRY(w.le<uint64_t>(sigs.size()));
                      // Memory holds each signature in its dim's words; the file, at
                      // the full width.
                      constexpr size_t kPiece = 4096;  // signatures
                      std::vector<uint64_t> wide(std::min(sigs.size(), kPiece) * kBqSignatureWords);
                      for (size_t a = 0; a < sigs.size(); a += kPiece) {
                        const size_t n = std::min(sigs.size() - a, kPiece);
                        sigs.copy_padded(a, n, wide.data());
                        RZ_TRY(w.bytes(wide.data(), n * sizeof(BqSignature)));
                      }
                      return {};
                    },
                    {}});
  for (size_t i = 1; i < blocks.size(); ++i) run(blocks[i]);
  writers.wait();
  for (Block& b : blocks) {
    if (!b.wrote->ok()) return OrvaneError(std::move(*b.wrote).error());
    RZ_CHECK((*b.wrote)->end == b.end, "main file block size differs from its record sizes");
  }

  char head[df::kHeaderSize] = {};
  char* p = head;
  std::memcpy(p, df::kMainMagic, 4);
  p = put<uint16_t>(p + 4, df::kMainVersion);
  p = put<uint32_t>(p, static_cast<uint32_t>(table.dim()));
  p = put<uint64_t>(p, table.next_id());
  p = put<uint64_t>(p, node_count);
  p = put<uint64_t>(p, payload_offset);
  p = put<uint64_t>(p, vector_offset);
  p = put<uint64_t>(p, edge_offset);
  p = put<uint64_t>(p, bq_offset);
  RZ_CHECK(p == head + sizeof head, "main file header size");
  RZ_TRY(fs.pwrite(fd, head, sizeof head, 0));
  RZ_TRY(fs.fsync(fd));
  RZ_TRY(fs.close(closer.release()));
  if (!crc) return std::optional<uint32_t>();
  // The blocks follow the header and each other without gaps.
  uLong whole = crc32_z(0L, reinterpret_cast<const Bytef*>(head), sizeof head);
  for (const Block& b : blocks) {
    RZ_CHECK((*b.wrote)->crc.has_value(), "main file block without its CRC");
    whole = crc32_combine(whole, *(*b.wrote)->crc, static_cast<z_off_t>(b.end - b.start));
  }
  return std::optional<uint32_t>(static_cast<uint32_t>(whole));
}

// Puts "P.tmp" in place and logs the completion.
template <VectorElement T>
Result<void> install_main_tmp(const MemTable<T>& table, const std::string& path,
                              uint64_t vector_count, bool mmap, FileSystem& fs) {
  RZ_TRY(robust_replace_and_sync(path + df::kTmpSuffix, path, fs));
  RZ_LOG_INFO(df::kLogTarget,
              "持久化完成 (Flush completed): {} 个槽位(含删除), {} 个向量, {} 个 BQ 签名, 模式 "
              "(Mode): {}",
              table.slot_count(), vector_count, table.bq_signatures().size(),
              mmap ? "Mmap" : "Rom");
  return {};
}

}  // namespace

template <VectorElement T>
Result<void> save_odb(MemTable<T>& table, const std::string& path, uint64_t vector_count, bool mmap,
                      FileSystem& fs, std::optional<uint32_t>* crc) {
  refresh_signatures(table);
  VecPool<T>& pool = table.vectors_mut();
  const bool use_merged = pool.has_map() && pool.base_count() > 0;
  if (!mmap && use_merged && !pool.merged_valid()) pool.rebuild_merged_cache();
  const std::span<const T> vectors = mmap         ? std::span<const T>()
                                     : use_merged ? pool.merged()
                                                  : pool.delta();
  RZ_ASSIGN_OR_RETURN(std::optional<uint32_t> sum,
                      write_main_tmp<T>(table, vectors, path, mmap, crc != nullptr, fs));
  RZ_TRY(install_main_tmp(table, path, vector_count, mmap, fs));
  if (crc != nullptr) *crc = sum;
  return {};
}

template <VectorElement T>
Result<void> save_odb_beside_vectors(MemTable<T>& table, const std::string& path,
                                     const std::function<Result<uint64_t>()>& vectors,
                                     FileSystem& fs, std::optional<uint32_t>* crc) {
  refresh_signatures(table);
  const MemTable<T>& t = table;
  std::optional<Result<std::optional<uint32_t>>> main;
  tbb::task_group writer;
  writer.run([&] {
    main.emplace(write_main_tmp<T>(t, std::span<const T>(), path, true, crc != nullptr, fs));
  });
  std::optional<Result<uint64_t>> vec;
  try {
    vec.emplace(vectors());
  } catch (...) {
    writer.wait();
    throw;
  }
  writer.wait();
  if (!vec->ok() || !main->ok()) {
    remove_quietly(fs, path + df::kTmpSuffix);
    if (!vec->ok()) return std::move(*vec).error();
    return std::move(*main).error();
  }
  RZ_TRY(install_main_tmp(table, path, **vec, true, fs));
  if (crc != nullptr) *crc = **main;
  return {};
}

MainWriteSplit TEST_set_main_write_split(MainWriteSplit split) {
  MainWriteSplit before;
  before.piece_slots = g_piece_slots.exchange(split.piece_slots);
  before.buffer_bytes = g_buffer_bytes.exchange(split.buffer_bytes);
  before.side_by_side = g_side_by_side.exchange(split.side_by_side);
  before.summed_sizes = g_summed_sizes.exchange(split.summed_sizes);
  before.take_turns = g_take_turns.exchange(split.take_turns);
  return before;
}

#define RZ_DATA_FILE(T)                                                                            \
  template void refresh_signatures<T>(MemTable<T>&);                                               \
  template Result<void> save_odb<T>(MemTable<T>&, const std::string&, uint64_t, bool, FileSystem&, \
                                    std::optional<uint32_t>*);                                     \
  template Result<void> save_odb_beside_vectors<T>(MemTable<T>&, const std::string&,               \
                                                   const std::function<Result<uint64_t>()>&,       \
                                                   FileSystem&, std::optional<uint32_t>*);
RZ_FOR_EACH_ELEMENT(RZ_DATA_FILE)

}  // namespace ruzorira::file_format
