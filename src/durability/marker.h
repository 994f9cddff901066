#pragma once
// The small files that tie side files to the main data file they were written with
// (layouts in data_format.h): the flush marker, the ZeVUza and text metadata files,
// and the element-type file. Their checks never fail: a file that does not match is
// treated as absent and the reader falls back.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/fs.h"
#include "base/result.h"

namespace ruzorira::file_format {

// The files next to a database path P.
struct DataPaths {
  explicit DataPaths(const std::string& p);
  std::string main;                                 // P
  std::string vec;                                  // P.vec
  std::string marker;                               // P.flush_ok
  std::string zevuza;                               // P.zevuza
  std::string zevuza_meta;                          // P.zevuza.meta
  std::string text;                                 // P.text
  std::string text_meta;                            // P.text.meta
  std::string dtype;                                // P.dtype
  static std::string tmp(const std::string& name);  // name + ".tmp"
};

// CRC-32 of the whole file, read in 64 KiB pieces.
IoResult<uint32_t> file_crc32(FileSystem& fs, const std::string& path);
// CRC-32 of bytes in memory (zlib's value), computed in pieces on the workers.
uint32_t bytes_crc32(std::span<const uint8_t> bytes);

struct FlushMarker {
  uint64_t generation = 0;
  uint64_t main_len = 0;
  uint64_t vec_len = 0;
};

std::string encode_flush_marker(const FlushMarker& m);
// CorruptedFile for a wrong length, magic or version.
Result<FlushMarker> decode_flush_marker(std::span<const uint8_t> bytes);
// True exactly when the marker decodes and records the current sizes of both files
// (a size that cannot be read counts as 0).
bool validate_flush_marker(FileSystem& fs, const std::string& marker_path,
                           const std::string& main_path, const std::string& vec_path);
std::optional<uint64_t> read_marker_generation(FileSystem& fs, const std::string& marker_path);
// Writes P.flush_ok for the current sizes of P and P.vec, numbering it one past the
// existing marker's generation (1 when there is none).
IoResult<void> write_flush_marker(FileSystem& fs, const DataPaths& paths);

// The CRC-32 of the main file P, which binds the index metadata files to the exact
// save they were written with. Computed on first use, from the file's mapping when
// one is given (at open), else by reading P; not at all when the save that wrote P
// kept it as it wrote.
class MainCrc {
 public:
  MainCrc(FileSystem& fs, std::string path, std::span<const uint8_t> mapped = {})
      : fs_(fs), path_(std::move(path)), mapped_(mapped) {}
  MainCrc(FileSystem& fs, std::string path, std::optional<uint32_t> known)
      : fs_(fs), path_(std::move(path)) {
    if (known) value_.emplace(*known);
  }
  IoResult<uint32_t> get();

 private:
  FileSystem& fs_;
  std::string path_;
  std::span<const uint8_t> mapped_;
  std::optional<IoResult<uint32_t>> value_;
};

// P.text.meta for the current P.text and P.
IoResult<void> write_text_index_meta(FileSystem& fs, const DataPaths& paths, MainCrc& main_crc);
// Version 2 must also carry P's CRC; a version-1 file (before the binding) is judged
// on its other fields, since the text index cannot be rebuilt.
bool validate_text_index_meta(FileSystem& fs, const DataPaths& paths, MainCrc& main_crc);

// P.zevuza.meta for the current P, P.vec and P.zevuza and the store's figures.
IoResult<void> write_zevuza_meta(FileSystem& fs, const DataPaths& paths, uint64_t live_count,
                                 uint64_t dim, MainCrc& main_crc);
// A version-1 file, without P's CRC, is stale.
bool validate_zevuza_meta(FileSystem& fs, const DataPaths& paths, uint64_t live_count, uint64_t dim,
                          MainCrc& main_crc);

// Records the element type's name ("f32", "f16", "u64") unless P.dtype already does.
IoResult<void> write_dtype_file(FileSystem& fs, const DataPaths& paths, std::string_view name);
// A missing P.dtype accepts any type (false: nothing recorded; true: `name` recorded). A
// different recorded type, or a file that is not an element-type file, is CorruptedFile;
// other read failures are Io.
Result<bool> check_dtype_file(FileSystem& fs, const DataPaths& paths, std::string_view name);
// The refusal of a store holding `stored` elements opened as `opened`.
OrvaneError dtype_mismatch(std::string_view stored, std::string_view opened);
// The element type whose elements take `bytes` bytes ("f16", "f32", "u64"), or empty.
std::string_view element_name_of_size(uint64_t bytes);

}  // namespace ruzorira::file_format
