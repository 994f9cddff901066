// The ZeVUza index file: written whole through a synchronised temporary file,
// read back into an independent index. Layout in index/zevuza_format.h.

#include <fcntl.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "index/zevuza.h"
#include "index/zevuza_format.h"

namespace ruzorira {

namespace zf = zevuza_format;

namespace {

// Saves an index to disk and rebuilds one from a file's bytes. Saving streams the header, then the
// body sections, through one small buffer into a temporary file, which takes over the target path
// only after it is flushed, synchronised and closed. Loading maps the file and hands the bytes to
// a parser that first measures and reads the sections in file order, then checks the values, and
// only then builds an index that keeps nothing of the mapping. The write order and the read order
// must stay in step, since body sections carry no tags or offsets.
constexpr const char* kTarget = "ruzorira::index::zevuza";

// "x.odb.zevuza" -> "x.odb.zevuza.tmp"; the extension (after the file name's last
// dot, unless that dot starts the name) is replaced, a name without one gets it
// appended.
std::string tmp_path_for(const std::string& path) {
  // Only the last path component is searched for a dot, so "a.b/idx" becomes "a.b/idx.zevuza.tmp"
  // and the directory's dot is left alone. The result stays in the target's directory, which keeps
  // the final rename within one directory.
  const size_t slash = path.find_last_of('/');
  const size_t name_at = slash == std::string::npos ? 0 : slash + 1;
  const std::string name = path.substr(name_at);
  if (name.empty() || name == "..") return path + ".zevuza.tmp";
  const size_t dot = name.find_last_of('.');
  if (dot == std::string::npos || dot == 0) return path + ".zevuza.tmp";
  return path.substr(0, name_at + dot) + ".zevuza.tmp";
}

// Gathers small writes into blocks of kWriteBuffer bytes. It borrows the descriptor without
// closing it and has no destructor that flushes, so the caller must call flush() after the last
// write or the tail is lost.
class BufferedFileWriter {
 public:
  BufferedFileWriter(FileSystem& fs, int fd) : fs_(fs), fd_(fd) { buf_.reserve(zf::kWriteBuffer); }

  IoResult<void> bytes(const void* p, size_t len) {
    const auto* c = static_cast<const char*>(p);
    while (len > 0) {
      // The buffer is emptied only when it is full and more bytes are waiting. With 8190 bytes
      // held, a 4-byte value puts 2 in, flushes, then starts the next block with the other 2, so a
      // value may straddle two writes.
      if (buf_.size() == zf::kWriteBuffer) RZ_TRY(flush());
      const size_t take = std::min(len, zf::kWriteBuffer - buf_.size());
      buf_.insert(buf_.end(), c, c + take);
      c += take;
      len -= take;
    }
    return {};
  }
  template <class T>
  IoResult<void> le(T v) {
    // The value's bytes in memory are written as they stand, which matches the file's byte order
    // only on a little-endian host.
    static_assert(std::endian::native == std::endian::little);
    return bytes(&v, sizeof v);
  }
  IoResult<void> flush() {
    if (!buf_.empty()) RZ_TRY(fs_.write(fd_, buf_.data(), buf_.size()));
    buf_.clear();
    return {};
  }

 private:
  FileSystem& fs_;
  int fd_;
  std::vector<char> buf_;
};

IoError bad(std::string text) { return IoError::invalid_data(std::move(text)); }

// A bounds-checked cursor over the mapped file.
class Cursor {
 public:
  // read, skip and read_into do no checking of their own: each call needs a preceding fits() for
  // the same amount. That keeps pos_ at or below len_, without which the subtraction in
  // remaining() would wrap.
  Cursor(const uint8_t* data, size_t len) : data_(data), len_(len) {}
  size_t remaining() const { return len_ - pos_; }
  // Whether `count` elements of `width` bytes fit; overflow counts as not fitting.
  bool fits(uint64_t count, size_t width) const {
    uint64_t bytes = 0;
    // A count of 2^62 with width 8 would wrap to 0 in 64 bits and seem to fit; the overflow test
    // rejects it first.
    return !__builtin_mul_overflow(count, uint64_t{width}, &bytes) && bytes <= remaining();
  }
  template <class T>
  T read() {
    T v;
    // Copied rather than cast, because sections of single bytes and 16-bit degrees leave later
    // values at unaligned positions.
    std::memcpy(&v, data_ + pos_, sizeof v);
    pos_ += sizeof v;
    return v;
  }
  // The next `bytes` bytes (checked with fits), skipped.
  const uint8_t* skip(size_t bytes) {
    const uint8_t* at = data_ + pos_;
    pos_ += bytes;
    return at;
  }
  template <class T, class A>
  void read_into(std::vector<T, A>& out, size_t count) {
    out.resize(count);
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (count) std::memcpy(out.data(), data_ + pos_, count * sizeof(T));
    pos_ += count * sizeof(T);
  }

 private:
  const uint8_t* data_;
  size_t len_;
  size_t pos_ = 0;
};

// Reads at a fixed offset without a bounds check, so the caller must already know that the whole
// header is present.
template <class T>
T header_field(const uint8_t* data, size_t off) {
  T v;
  std::memcpy(&v, data + off, sizeof v);
  return v;
}

}  // namespace

IoResult<ZeVUza> ZeVUza::from_file_bytes(std::span<const uint8_t> bytes) {
  const uint8_t* data = bytes.data();
  const size_t len = bytes.size();
  if (len < zf::kHeaderSize) return bad("ZeVUza 文件太小 (ZeVUza file too small)");
  if (std::memcmp(data + zf::kOffMagic, zf::kMagic, 4) != 0) {
    return bad(fmt::format("无效的 ZeVUza magic (Invalid ZeVUza magic): [{}, {}, {}, {}]", data[0],
                           data[1], data[2], data[3]));
  }
  const auto version = header_field<uint32_t>(data, zf::kOffVersion);
  if (version != zf::kVersion) {
    return bad(fmt::format("不支持的 ZeVUza 版本 (Unsupported ZeVUza version): {}", version));
  }
  const auto dim = header_field<uint32_t>(data, zf::kOffDim);
  const uint64_t n = header_field<uint32_t>(data, zf::kOffNumNodes);
  const auto m = header_field<uint32_t>(data, zf::kOffM);
  const uint64_t m0 = header_field<uint32_t>(data, zf::kOffM0);
  const auto efc = header_field<uint32_t>(data, zf::kOffEfConstruction);
  const auto alpha = header_field<float>(data, zf::kOffAlpha);
  const auto entry = header_field<uint32_t>(data, zf::kOffEntryPoint);
  const auto max_level = header_field<uint32_t>(data, zf::kOffMaxLevel);
  const auto dirty = header_field<uint32_t>(data, zf::kOffDirtyCount);
  const uint64_t w = header_field<uint32_t>(data, zf::kOffWordsPerVec);
  // Computed in 64 bits, so even the largest 32-bit m0 cannot wrap. With m0 = 32 a row is 65
  // cells: one count and up to 64 neighbours.
  const uint64_t stride = 2 * m0 + 1;

  Cursor cur(data + zf::kHeaderSize, len - zf::kHeaderSize);
  uint64_t plane_words = 0;
  // Width 16 covers both planes at once, 8 bytes per word in each. For n = 1000 and w = 12 that is
  // 12000 words per plane and 192000 bytes in total.
  if (__builtin_mul_overflow(n, w, &plane_words) || !cur.fits(plane_words, 16)) {
    return bad("BQ 签名数据不完整 (BQ signature data incomplete)");
  }
  std::vector<uint64_t> pos, strong;
  cur.read_into(pos, plane_words);
  cur.read_into(strong, plane_words);
  uint64_t cells = 0;
  if (__builtin_mul_overflow(n, stride, &cells) || !cur.fits(cells, 4)) {
    return bad("Layer0 数据不完整 (Layer0 data incomplete)");
  }
  // Decoded once checked, into the layout the index will hold.
  const uint8_t* l0_bytes = cur.skip(cells * 4);
  if (!cur.fits(n, 1)) return bad("Tombstone 数据不完整 (Tombstone data incomplete)");
  std::vector<uint8_t> tomb_bytes;
  cur.read_into(tomb_bytes, n);
  if (!cur.fits(n, 8)) return bad("IDs 数据不完整 (IDs data incomplete)");
  const uint8_t* id_bytes = cur.skip(n * 8);
  if (!cur.fits(n, 8)) return bad("SlotIndices 数据不完整 (SlotIndices data incomplete)");
  const uint8_t* slot_bytes = cur.skip(n * 8);
  if (!cur.fits(n, 1)) return bad("NodeMaxLayer 数据不完整 (NodeMaxLayer data incomplete)");
  std::vector<uint8_t> levels;
  cur.read_into(levels, n);
  // The layer count is required even when n is 0 and all the sections before it are empty.
  if (!cur.fits(1, 4)) return bad("Upper Layers header 不完整 (Upper Layers header incomplete)");
  const auto layer_count = cur.read<uint32_t>();

  // Layers are added as they are read, so a hostile count allocates nothing ahead.
  std::vector<std::vector<std::vector<uint32_t>>> upper;
  for (uint32_t layer = 0; layer < layer_count; ++layer) {
    if (!cur.fits(1, 4)) {
      return bad("Upper layer 节点数不完整 (Upper layer node count incomplete)");
    }
    const auto count = cur.read<uint32_t>();
    auto& lists = upper.emplace_back();
    for (uint32_t i = 0; i < count; ++i) {
      // Each list uses up at least its 2-byte degree, so an oversized node count ends at the end
      // of the data instead of running on.
      if (!cur.fits(1, 2)) return bad("Upper adj 度数不完整 (Upper adj degree incomplete)");
      const auto degree = cur.read<uint16_t>();
      if (!cur.fits(degree, 4)) {
        return bad("Upper adj 邻居列表不完整 (Upper adj neighbor list incomplete)");
      }
      cur.read_into(lists.emplace_back(), degree);
    }
  }

  // The values themselves: everything a search or insert would index with.
  const uint64_t want_w = dim == 0 ? 1 : (uint64_t{dim} + 63) / 64;
  if (w != want_w || w > kQueryPlaneWords) {
    return bad(fmt::format("ZeVUza 签名宽度无效 (Invalid ZeVUza words per vector): {}", w));
  }
  if (m < 2 || m > kZevuzaMaxM) return bad(fmt::format("ZeVUza m 无效 (Invalid ZeVUza m): {}", m));
  // Row widths follow from m0, so it must be the value the index derives from m.
  if (m0 != 2 * uint64_t{m}) {
    return bad(fmt::format("ZeVUza m0 无效 (Invalid ZeVUza m0): {}", m0));
  }
  // Every insertion reserves its beam for ef_construction entries up front.
  if (efc < 1 || efc > kZevuzaMaxEfConstruction) {
    return bad(
        fmt::format("ZeVUza ef_construction 无效 (Invalid ZeVUza ef_construction): {}", efc));
  }
  if (n > kZevuzaMaxNodes) {
    return bad(fmt::format("ZeVUza 节点数过大 (ZeVUza node count too large): {}", n));
  }
  // An empty index has no node to enter at, so its stored entry point is accepted whatever it is.
  if (n > 0 && entry >= n) {
    return bad(fmt::format("ZeVUza 入口点越界 (ZeVUza entry point out of range): {}", entry));
  }
  // Layer 0 is held apart from upper, so max_level may equal the number of upper layers: with 3 of
  // them, 3 passes and 4 fails.
  if (max_level > upper.size()) {
    return bad(fmt::format("ZeVUza max_level 超出层数 (ZeVUza max_level exceeds layer count): {}",
                           max_level));
  }
  auto l0_cell = [&](uint64_t i) {
    uint32_t v;
    std::memcpy(&v, l0_bytes + 4 * i, sizeof v);
    return v;
  };
  // The file permits up to 2·m0 neighbours in a row, while a compact row holds m0. With m0 = 32, a
  // single row of 33 to 64 neighbours makes the whole index keep the wide layout.
  bool fits_m0 = true;
  for (uint64_t i = 0; i < n; ++i) {
    const uint32_t count = l0_cell(i * stride);
    if (count > stride - 1) {
      return bad(fmt::format("Layer0 度数越界 (Layer0 degree out of range): {}", i));
    }
    for (uint32_t j = 1; j <= count; ++j) {
      if (l0_cell(i * stride + j) >= n) {
        return bad(fmt::format("Layer0 邻居越界 (Layer0 neighbor out of range): {}", i));
      }
    }
    fits_m0 &= count <= m0;
  }
  // Compact rows when every row fits in m0 (see ZeVUza::l0()), else the file's own.
  ZevuzaCells l0;
  if (fits_m0) {
    // Compact rows store no count, so the cells past a row's neighbours must hold kZevuzaEmpty.
    // Filling everything first lets the loop copy just the neighbours, skipping the count cell at
    // the start of each file row.
    l0.assign(n * m0, kZevuzaEmpty);
    for (uint64_t i = 0; i < n; ++i) {
      const uint32_t count = l0_cell(i * stride);
      if (count != 0) std::memcpy(&l0[i * m0], l0_bytes + 4 * (i * stride + 1), 4 * size_t{count});
    }
  } else {
    l0.resize(cells);
    if (cells != 0) std::memcpy(l0.data(), l0_bytes, cells * 4);
  }
  for (const auto& lists : upper) {
    // Every upper layer needs a list for each node, empty or not, because lists are looked up by
    // node number.
    if (lists.size() != n) {
      return bad(fmt::format("Upper layer 节点数不一致 (Upper layer node count mismatch): {}",
                             lists.size()));
    }
    for (size_t i = 0; i < lists.size(); ++i) {
      for (uint32_t v : lists[i]) {
        if (v >= n) {
          return bad(fmt::format("Upper adj 邻居越界 (Upper adj neighbor out of range): {}", i));
        }
      }
    }
  }

  ZeVUza idx(dim, ZevuzaConfig{m, efc, alpha});
  idx.num_nodes_ = n;
  idx.entry_point_ = entry;
  idx.max_level_ = max_level;
  idx.dirty_count_ = dirty;
  idx.bq_ = Bq2Store::from_raw(std::move(pos), std::move(strong), w);
  idx.l0_ = std::move(l0);
  // The stride and the compact flag must describe the layout chosen for l0_ above: with m0 = 32
  // they are 32 and true, or 65 and false.
  idx.l0_stride_ = fits_m0 ? m0 : stride;
  idx.l0_compact_ = fits_m0;
  idx.tombstones_.resize(n);
  // Any non-zero byte counts as deleted, so a stored 7 loads as true and is written back as 1.
  for (uint64_t i = 0; i < n; ++i) idx.tombstones_[i] = tomb_bytes[i] != 0;
  // The file keeps all ids, then all slots; a node's two sit side by side in memory.
  idx.nodes_.resize(n);
  for (uint64_t i = 0; i < n; ++i) {
    std::memcpy(&idx.nodes_[i].id, id_bytes + i * 8, 8);
    std::memcpy(&idx.nodes_[i].slot, slot_bytes + i * 8, 8);
  }
  idx.set_slot_is_node_below();
  idx.levels_ = std::move(levels);
  idx.upper_ = std::move(upper);
  // The file does not store this total, so it is summed again from the list lengths.
  for (const auto& lists : idx.upper_) {
    for (const auto& list : lists) idx.upper_cells_ += list.size();
  }
  // If an id occurs twice, the later node wins: the same id at nodes 2 and 5 maps to 5.
  for (uint64_t i = 0; i < n; ++i) idx.id_to_node_[idx.nodes_[i].id] = static_cast<uint32_t>(i);
  return idx;
}

// Any failed step returns before the rename, so whatever already stands at path is left as it was.
IoResult<void> ZeVUza::save_to_file(const std::string& path, FileSystem& fs) const {
  const std::string tmp = tmp_path_for(path);
  // O_TRUNC discards the contents of a temporary file left by an earlier save that did not finish.
  RZ_ASSIGN_OR_RETURN(int fd, fs.open(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0666));
  FdCloser closer(fs, fd);
  BufferedFileWriter w(fs, fd);
  // Thirteen 4-byte fields follow in the order of the kOff constants and make up the 52 header
  // bytes. The reserved zero must be written too, or the words per vector would land at 44 instead
  // of 48.
  RZ_TRY(w.bytes(zf::kMagic, 4));
  RZ_TRY(w.le<uint32_t>(zf::kVersion));
  RZ_TRY(w.le<uint32_t>(static_cast<uint32_t>(dim_)));
  RZ_TRY(w.le<uint32_t>(static_cast<uint32_t>(num_nodes_)));
  RZ_TRY(w.le<uint32_t>(static_cast<uint32_t>(m_)));
  RZ_TRY(w.le<uint32_t>(static_cast<uint32_t>(m0_)));
  RZ_TRY(w.le<uint32_t>(static_cast<uint32_t>(ef_construction_)));
  RZ_TRY(w.le<float>(alpha_));
  RZ_TRY(w.le<uint32_t>(entry_point_));
  RZ_TRY(w.le<uint32_t>(static_cast<uint32_t>(max_level_)));
  RZ_TRY(w.le<uint32_t>(static_cast<uint32_t>(dirty_count_)));
  RZ_TRY(w.le<uint32_t>(0));
  RZ_TRY(w.le<uint32_t>(static_cast<uint32_t>(bq_.words_per_vec())));
  const std::vector<uint64_t> pos = bq_.pos_plane();
  const std::vector<uint64_t> strong = bq_.strong_plane();
  RZ_TRY(w.bytes(pos.data(), pos.size() * 8));
  RZ_TRY(w.bytes(strong.data(), strong.size() * 8));
  // Wide rows already begin with their count and have the file's stride, so they go out unchanged.
  if (!l0_compact_) {
    RZ_TRY(w.bytes(l0_.data(), l0_.size() * 4));
  } else {
    // Compact rows go out counted, as the file holds them, a block of rows at a time.
    const size_t wide = 2 * m0_ + 1;
    constexpr size_t kRowsPerBlock = 1024;
    std::vector<uint32_t> block;
    for (size_t lo = 0; lo < num_nodes_; lo += kRowsPerBlock) {
      const size_t hi = std::min(num_nodes_, lo + kRowsPerBlock);
      // Refilled for each block, so that neighbours from the previous block cannot remain behind a
      // shorter row. The last block may be smaller: 2500 nodes go out as 1024, 1024 and 452 rows.
      block.assign((hi - lo) * wide, kZevuzaEmpty);
      for (size_t i = lo; i < hi; ++i) {
        const auto nbs = l0_neighbors(static_cast<uint32_t>(i));
        uint32_t* row = block.data() + (i - lo) * wide;
        row[0] = static_cast<uint32_t>(nbs.size());
        std::copy(nbs.begin(), nbs.end(), row + 1);
      }
      RZ_TRY(w.bytes(block.data(), block.size() * 4));
    }
  }
  for (size_t i = 0; i < num_nodes_; ++i) RZ_TRY(w.le<uint8_t>(tombstones_[i] ? 1 : 0));
  // Two passes over the nodes, because the file holds all ids before the first slot.
  for (const Node& node : nodes_) RZ_TRY(w.le<uint64_t>(node.id));
  for (const Node& node : nodes_) RZ_TRY(w.le<uint64_t>(node.slot));
  RZ_TRY(w.bytes(levels_.data(), levels_.size()));
  RZ_TRY(w.le<uint32_t>(static_cast<uint32_t>(upper_.size())));
  for (const auto& layer : upper_) {
    RZ_TRY(w.le<uint32_t>(static_cast<uint32_t>(layer.size())));
    for (const auto& list : layer) {
      // A list of 65536 entries would be stored with degree 0, and the reader would then take its
      // neighbours for the degrees of the nodes that follow.
      RZ_CHECK(list.size() <= 0xFFFF, "ZeVUza upper list longer than its 16-bit degree");
      RZ_TRY(w.le<uint16_t>(static_cast<uint16_t>(list.size())));
      RZ_TRY(w.bytes(list.data(), list.size() * 4));
    }
  }
  // The order matters: buffered bytes must reach the descriptor before fsync can cover them, and
  // the rename must come last so that path never names a partly written file.
  RZ_TRY(w.flush());
  RZ_TRY(fs.fsync(fd));
  // release() takes the descriptor from the guard, so it is closed once, here, where a close error
  // can still stop the rename.
  RZ_TRY(fs.close(closer.release()));
  // The directory is synchronised too, like every whole-file replacement.
  RZ_TRY(robust_rename_and_sync(tmp, path, fs));
  RZ_LOG_INFO(kTarget,
              "ZeVUza 索引已持久化 (ZeVUza index persisted)：{} 个节点，dim={}，max_level={}",
              num_nodes_, dim_, max_level_);
  return {};
}

IoResult<ZeVUza> ZeVUza::load_from_file(const std::string& path, FileSystem& fs) {
  RZ_ASSIGN_OR_RETURN(int fd, fs.open(path, O_RDONLY));
  FdCloser closer(fs, fd);
  RZ_ASSIGN_OR_RETURN(uint64_t len, fs.file_size(fd));
  // Checked before mapping, since mmap refuses a length of zero.
  if (len < zf::kHeaderSize) return bad("ZeVUza 文件太小 (ZeVUza file too small)");
  // Matters where size_t is narrower than 64 bits: the casts below would otherwise cut the length
  // short.
  if (len > SIZE_MAX) return IoError::from_errno(EFBIG, "mmap");
  RZ_ASSIGN_OR_RETURN(void* map, fs.map_private(fd, static_cast<size_t>(len)));
  auto result = from_file_bytes(
      std::span<const uint8_t>(static_cast<const uint8_t*>(map), static_cast<size_t>(len)));
  // Unmapped on success and failure alike. This can happen before the result is used because
  // from_file_bytes copies what it keeps, and its pointers into the mapping end with the call.
  fs.unmap(map, static_cast<size_t>(len));
  if (!result.ok()) return result;
  const ZeVUza& idx = *result;
  RZ_LOG_INFO(
      kTarget,
      "ZeVUza 索引从磁盘加载完成 (ZeVUza index loaded from disk)：{} 个节点，dim={}，max_level={}，tombstone={}",
      idx.num_nodes(), idx.dim(), idx.max_level(),
      std::count(idx.tombstones().begin(), idx.tombstones().end(), true));
  return result;
}

}  // namespace ruzorira
