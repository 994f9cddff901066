// Flush marker, index metadata files and the element-type file.

#include "durability/marker.h"

#include <fcntl.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <vector>

#include <fmt/format.h>
#include <tbb/parallel_for.h>

#include "durability/data_format.h"
#include "durability/file_util.h"

namespace ruzorira::file_format {

namespace df = data_format;

namespace {

// Used in two ways: as the fallback for a size that can't be read, so that it differs from the
// length of a real file, and as the ceiling at which the marker's generation stops counting.
constexpr uint64_t kUnreadable = std::numeric_limits<uint64_t>::max();

// The span borrows the string's buffer, so the string must outlive it and stay unmodified; callers
// here keep the file's content in a local while they decode it.
std::span<const uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

DataPaths::DataPaths(const std::string& p)
    : main(p),
      vec(p + df::kVecSuffix),
      marker(p + df::kMarkerSuffix),
      zevuza(p + df::kZevuzaSuffix),
      zevuza_meta(p + df::kZevuzaMetaSuffix),
      text(p + df::kTextSuffix),
      text_meta(p + df::kTextMetaSuffix),
      dtype(p + df::kDtypeSuffix) {}

// The suffix goes on the end of the full name, so the temporary sits in the same directory as the
// file it will replace.
std::string DataPaths::tmp(const std::string& name) { return name + df::kTmpSuffix; }

IoResult<uint32_t> file_crc32(FileSystem& fs, const std::string& path) {
  RZ_ASSIGN_OR_RETURN(int fd, fs.open(path, O_RDONLY));
  // Closes the descriptor on every way out, including the early returns hidden in the macros
  // below.
  FdCloser closer(fs, fd);
  RZ_ASSIGN_OR_RETURN(uint64_t size, fs.file_size(fd));
  // The second condition matters where size_t is narrower than 64 bits: a length that would not
  // survive the cast to size_t goes to the buffered loop instead.
  if (size >= df::kCrcMapAt && size <= std::numeric_limits<size_t>::max()) {
    // Every save with index or text side files sums the new main file: mapped, the
    // pieces run on the workers instead of one core reading it through a buffer.
    RZ_ASSIGN_OR_RETURN(void* map, fs.map_private(fd, static_cast<size_t>(size)));
    const uint32_t crc = bytes_crc32({static_cast<const uint8_t*>(map), static_cast<size_t>(size)});
    // The CRC is already a plain number here, so nothing refers to the mapping once it is
    // released.
    fs.unmap(map, static_cast<size_t>(size));
    return crc;
  }
  std::vector<unsigned char> buf(df::kCrcChunk);
  uLong crc = crc32(0L, Z_NULL, 0);
  uint64_t offset = 0;
  for (;;) {
    // A short read is harmless because the offset moves by the bytes actually returned, and only a
    // read of 0 bytes ends the loop. An empty file leaves at once with the CRC of no data, which
    // is 0.
    RZ_ASSIGN_OR_RETURN(size_t n, fs.pread(fd, buf.data(), buf.size(), offset));
    if (n == 0) break;
    crc = crc32(crc, buf.data(), static_cast<uInt>(n));
    offset += n;
  }
  return static_cast<uint32_t>(crc);
}

// ---- flush marker -------------------------------------------------------------------

std::string encode_flush_marker(const FlushMarker& m) {
  // The layout is 4 magic bytes, 1 version byte and three 8-byte little-endian numbers, 29 bytes
  // in all. The order of the appends must agree with the kMarkerOff offsets that
  // decode_flush_marker reads from.
  std::string out(df::kMarkerMagic, 4);
  out.push_back(static_cast<char>(df::kMarkerVersion));
  store_le<uint64_t>(out, m.generation);
  store_le<uint64_t>(out, m.main_len);
  store_le<uint64_t>(out, m.vec_len);
  return out;
}

Result<FlushMarker> decode_flush_marker(std::span<const uint8_t> bytes) {
  // The exact length is tested before anything is read, which keeps the magic comparison and the
  // fixed-offset loads below within the span.
  if (bytes.size() != df::kMarkerSize) {
    return OrvaneError::corrupted_file(fmt::format(
        "flush marker 长度无效：期望 {} 字节，实际 {} 字节", df::kMarkerSize, bytes.size()));
  }
  if (std::memcmp(bytes.data(), df::kMarkerMagic, 4) != 0) {
    return OrvaneError::corrupted_file("flush marker 魔数无效");
  }
  const uint8_t version = bytes[df::kMarkerOffVersion];
  if (version != df::kMarkerVersion) {
    return OrvaneError::corrupted_file(
        fmt::format("flush marker 版本无效：期望 {}，实际 {}", df::kMarkerVersion, version));
  }
  return FlushMarker{load_le<uint64_t>(bytes.data() + df::kMarkerOffGeneration),
                     load_le<uint64_t>(bytes.data() + df::kMarkerOffMainLen),
                     load_le<uint64_t>(bytes.data() + df::kMarkerOffVecLen)};
}

bool validate_flush_marker(FileSystem& fs, const std::string& marker_path,
                           const std::string& main_path, const std::string& vec_path) {
  auto bytes = read_whole_file(marker_path, fs);
  if (!bytes.ok()) return false;
  auto m = decode_flush_marker(as_bytes(*bytes));
  if (!m.ok()) return false;
  // Only lengths are compared, so no data is read from either file. A missing vector file counts
  // as 0 and so agrees with a marker written for a store without one.
  return m->main_len == file_size_or(fs, main_path, 0) &&
         m->vec_len == file_size_or(fs, vec_path, 0);
}

std::optional<uint64_t> read_marker_generation(FileSystem& fs, const std::string& marker_path) {
  auto bytes = read_whole_file(marker_path, fs);
  // A missing marker and an undecodable one give the same answer, so write_flush_marker restarts
  // the numbering at 1 in both cases.
  if (!bytes.ok()) return std::nullopt;
  auto m = decode_flush_marker(as_bytes(*bytes));
  if (!m.ok()) return std::nullopt;
  return m->generation;
}

IoResult<void> write_flush_marker(FileSystem& fs, const DataPaths& paths) {
  FlushMarker m;
  // Sizes are taken from disk at this moment, so both files must already be in their final place;
  // save() calls this only after its vector and main file steps.
  m.main_len = file_size_or(fs, paths.main, 0);
  m.vec_len = file_size_or(fs, paths.vec, 0);
  const auto previous = read_marker_generation(fs, paths.marker);
  // Saturates: a marker is never numbered 0 by wrapping.
  m.generation = !previous ? 1 : *previous == kUnreadable ? kUnreadable : *previous + 1;
  return write_replace(fs, paths.marker, DataPaths::tmp(paths.marker), encode_flush_marker(m));
}

// ---- binding to the main file ---------------------------------------------------

uint32_t bytes_crc32(std::span<const uint8_t> bytes) {
  // Pieces on the workers, joined in order with crc32_combine: the CRC of the whole,
  // without one core reading a main file of gigabytes at every open.
  constexpr size_t kPiece = size_t{8} << 20;
  // Rounds up, so 20 MiB makes three pieces of 8, 8 and 4 MiB. Empty input makes none, and the
  // result is then the starting CRC, 0.
  const size_t pieces = (bytes.size() + kPiece - 1) / kPiece;
  std::vector<uLong> crcs(pieces);
  tbb::parallel_for(size_t{0}, pieces, [&](size_t i) {
    const size_t at = i * kPiece;
    const size_t n = std::min(kPiece, bytes.size() - at);
    // Each task writes only its own element of crcs, so the workers need no lock. A piece is at
    // most 8 MiB, which fits zlib's uInt length.
    crcs[i] = crc32(crc32(0L, Z_NULL, 0), bytes.data() + at, static_cast<uInt>(n));
  });
  uLong crc = crc32(0L, Z_NULL, 0);
  for (size_t i = 0; i < pieces; ++i) {
    const size_t n = std::min(kPiece, bytes.size() - i * kPiece);
    // Combining needs the length of the piece being appended, and pieces must be joined from first
    // to last, since swapping two would give another CRC.
    crc = crc32_combine(crc, crcs[i], static_cast<z_off_t>(n));
  }
  return static_cast<uint32_t>(crc);
}

IoResult<uint32_t> MainCrc::get() {
  // The first outcome is kept, errors included: after a failed read, later calls return the same
  // error without trying again. One object therefore describes one state of the main file and must
  // not be reused after that file is replaced.
  if (!value_) {
    if (!mapped_.empty()) {
      // The mapping has to stay valid until this first call; afterwards only the cached value is
      // used.
      value_.emplace(bytes_crc32(mapped_));
    } else {
      value_.emplace(file_crc32(fs_, path_));
    }
  }
  return *value_;
}

// ---- text metadata ------------------------------------------------------------------

IoResult<void> write_text_index_meta(FileSystem& fs, const DataPaths& paths, MainCrc& main_crc) {
  // Lengths and checksums are measured from the files on disk, so the text file and the main file
  // must both be in place first. Any failure returns before the metadata file is touched.
  RZ_ASSIGN_OR_RETURN(uint64_t text_len, file_size_at(fs, paths.text));
  RZ_ASSIGN_OR_RETURN(uint64_t main_len, file_size_at(fs, paths.main));
  RZ_ASSIGN_OR_RETURN(uint32_t crc, file_crc32(fs, paths.text));
  RZ_ASSIGN_OR_RETURN(uint32_t bound, main_crc.get());
  std::string out(df::kTextMetaMagic, 4);
  store_le<uint32_t>(out, df::kTextMetaVersion);
  store_le<uint64_t>(out, main_len);
  store_le<uint64_t>(out, text_len);
  store_le<uint32_t>(out, crc);
  // The main file's CRC comes last; the reader recognises version 1, which lacks it, by its
  // shorter length.
  store_le<uint32_t>(out, bound);
  return write_replace(fs, paths.text_meta, DataPaths::tmp(paths.text_meta), out);
}

bool validate_text_index_meta(FileSystem& fs, const DataPaths& paths, MainCrc& main_crc) {
  auto content = read_whole_file(paths.text_meta, fs);
  if (!content.ok()) return false;
  auto text_len = file_size_at(fs, paths.text);
  if (!text_len.ok()) return false;
  const auto b = as_bytes(*content);
  if (b.size() < 4 || std::memcmp(b.data(), df::kTextMetaMagic, 4) != 0) return false;
  const bool v1 = b.size() == df::kTextMetaSizeV1;
  // Length and version must agree on one of the two layouts, so a version 1 body labelled as
  // version 2 is refused and the later loads stay inside the content.
  if (!v1 && b.size() != df::kTextMetaSize) return false;
  const uint32_t version = load_le<uint32_t>(b.data() + df::kTmOffVersion);
  if (version != (v1 ? df::kTextMetaVersionV1 : df::kTextMetaVersion)) return false;
  if (load_le<uint64_t>(b.data() + df::kTmOffMainLen) !=
      file_size_or(fs, paths.main, kUnreadable)) {
    return false;
  }
  if (load_le<uint64_t>(b.data() + df::kTmOffTextLen) != *text_len) return false;
  auto crc = file_crc32(fs, paths.text);
  if (load_le<uint32_t>(b.data() + df::kTmOffCrc) != (crc.ok() ? *crc : 0xFFFFFFFFu)) return false;
  if (v1) return true;
  // Asked for last because it may have to read the entire main file; a mismatch in the cheaper
  // fields has already returned.
  auto bound = main_crc.get();
  return bound.ok() && load_le<uint32_t>(b.data() + df::kTmOffMainCrc) == *bound;
}

// ---- ZeVUza metadata ----------------------------------------------------------------

IoResult<void> write_zevuza_meta(FileSystem& fs, const DataPaths& paths, uint64_t live_count,
                                 uint64_t dim, MainCrc& main_crc) {
  RZ_ASSIGN_OR_RETURN(uint64_t main_len, file_size_at(fs, paths.main));
  // A missing vector file is recorded as 0 rather than failing, since a save with inline vectors
  // removes it. The main and index files must be readable.
  const uint64_t vec_len = file_size_or(fs, paths.vec, 0);
  RZ_ASSIGN_OR_RETURN(uint64_t zevuza_len, file_size_at(fs, paths.zevuza));
  RZ_ASSIGN_OR_RETURN(uint32_t crc, file_crc32(fs, paths.zevuza));
  RZ_ASSIGN_OR_RETURN(uint32_t bound, main_crc.get());
  std::string out(df::kZevuzaMetaMagic, 4);
  store_le<uint32_t>(out, df::kZevuzaMetaVersion);
  store_le<uint64_t>(out, main_len);
  store_le<uint64_t>(out, vec_len);
  store_le<uint64_t>(out, zevuza_len);
  store_le<uint64_t>(out, live_count);
  store_le<uint32_t>(out, static_cast<uint32_t>(dim));
  store_le<uint32_t>(out, crc);
  store_le<uint32_t>(out, bound);
  return write_replace(fs, paths.zevuza_meta, DataPaths::tmp(paths.zevuza_meta), out);
}

bool validate_zevuza_meta(FileSystem& fs, const DataPaths& paths, uint64_t live_count, uint64_t dim,
                          MainCrc& main_crc) {
  auto content = read_whole_file(paths.zevuza_meta, fs);
  if (!content.ok()) return false;
  const auto b = as_bytes(*content);
  // The exact length check is what lets the two lambdas below load at fixed offsets without bounds
  // tests of their own.
  if (b.size() != df::kZevuzaMetaSize || std::memcmp(b.data(), df::kZevuzaMetaMagic, 4) != 0) {
    return false;
  }
  const auto u32 = [&](size_t off) { return load_le<uint32_t>(b.data() + off); };
  const auto u64 = [&](size_t off) { return load_le<uint64_t>(b.data() + off); };
  if (u32(df::kZmOffVersion) != df::kZevuzaMetaVersion) return false;
  if (u64(df::kZmOffMainLen) != file_size_or(fs, paths.main, kUnreadable)) return false;
  if (u64(df::kZmOffVecLen) != file_size_or(fs, paths.vec, 0)) return false;
  if (u64(df::kZmOffZevuzaLen) != file_size_or(fs, paths.zevuza, kUnreadable)) return false;
  // The index must cover the same number of live nodes as the store now holds, a difference that
  // file lengths need not show.
  if (u64(df::kZmOffLiveCount) != live_count) return false;
  if (u32(df::kZmOffDim) != dim) return false;
  // Lengths, count and dimension are compared first, so a stale index is usually rejected without
  // reading it through for its checksum.
  auto crc = file_crc32(fs, paths.zevuza);
  if (u32(df::kZmOffCrc) != (crc.ok() ? *crc : 0xFFFFFFFFu)) return false;
  auto bound = main_crc.get();
  return bound.ok() && u32(df::kZmOffMainCrc) == *bound;
}

// ---- element type -------------------------------------------------------------------

namespace {

std::string encode_dtype(std::string_view name) {
  std::string out(df::kDtypeMagic, 4);
  out.push_back(static_cast<char>(df::kDtypeVersion));
  out.append(name.substr(0, 3));
  // Zero padding brings every record to the one fixed size that check_dtype_file insists on.
  out.resize(df::kDtypeSize, '\0');
  return out;
}

}  // namespace

IoResult<void> write_dtype_file(FileSystem& fs, const DataPaths& paths, std::string_view name) {
  const std::string want = encode_dtype(name);
  auto have = read_whole_file(paths.dtype, fs);
  // An identical record is left alone, so repeated saves don't rewrite it. Any other content, or a
  // failed read, leads to a write: refusing a different type is the job of check_dtype_file, not
  // of this function.
  if (have.ok() && *have == want) return {};
  return write_replace(fs, paths.dtype, DataPaths::tmp(paths.dtype), want);
}

OrvaneError dtype_mismatch(std::string_view stored, std::string_view opened) {
  return OrvaneError::corrupted_file(fmt::format(
      "元素类型不匹配 (Element type mismatch): 数据库为 {}，打开时为 {}", stored, opened));
}

std::string_view element_name_of_size(uint64_t bytes) {
  switch (bytes) {
    case 2:
      return "f16";
    case 4:
      return "f32";
    case 8:
      return "u64";
    // Other sizes, such as 3 or 16, give an empty view, which callers must test for before using
    // it as a name.
    default:
      return {};
  }
}

Result<bool> check_dtype_file(FileSystem& fs, const DataPaths& paths, std::string_view name) {
  auto have = read_whole_file(paths.dtype, fs);
  if (!have.ok()) {
    // Only a file that does not exist counts as nothing recorded; a permission or device error
    // must not pass for that, so it is returned.
    if (have.error().code == ENOENT) return false;
    return OrvaneError(std::move(have).error());
  }
  const std::string& b = *have;
  // The size test comes first and short-circuits, keeping the reads after it in bounds. The cast
  // matters where char is signed, since a byte of 128 or more would otherwise compare as negative.
  if (b.size() != df::kDtypeSize || std::memcmp(b.data(), df::kDtypeMagic, 4) != 0 ||
      static_cast<uint8_t>(b[df::kDtypeOffVersion]) != df::kDtypeVersion) {
    return OrvaneError::corrupted_file("元素类型文件无效 (Invalid element type file)");
  }
  const std::string stored = b.substr(df::kDtypeOffName, 3);
  // Exactly three stored characters are compared with the whole name, so a store recorded as "f32"
  // and opened as "f16" is refused with both names in the message.
  if (stored != name) return dtype_mismatch(stored, name);
  return true;
}

}  // namespace ruzorira::file_format
