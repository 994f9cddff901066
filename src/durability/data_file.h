#pragma once
// The main data file: its writer and the header check that opens it (layout in
// data_format.h). The file is never updated in place: every save rewrites it whole
// through "P.tmp", an fsync and a durable rename.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/fs.h"
#include "base/result.h"
#include "durability/data_format.h"
#include "storage/memtable.h"
#include "storage/vec_pool.h"

namespace ruzorira::file_format {

// The little-endian u64 at `offset`, or CorruptedFile "<name> at offset <offset>" when
// it would pass the end of `bytes`.
Result<uint64_t> read_u64_le(std::span<const uint8_t> bytes, uint64_t offset,
                             std::string_view name);

// The header fields of a main file that passed the header check.
struct MainHeader {
  uint16_t version = 0;
  uint64_t dim = 0;
  uint64_t next_id = 0;
  uint64_t node_count = 0;
  uint64_t payload_offset = 0;
  uint64_t vector_offset = 0;
  uint64_t edge_offset = 0;
  uint64_t bq_offset = 0;  // 0 when the file has no signature block
  uint64_t edge_end = 0;   // end of the edge block (see the version rules)
  uint64_t file_len = 0;
};

// The u64 at `offset` of a file, read already by other means.
struct KnownU64 {
  uint64_t offset = 0;
  uint64_t value = 0;
};

// Runs the header checks over the whole file's bytes; every failure is CorruptedFile.
// Besides the checks of the format, a dimension outside 1..65536 is refused. A
// `bq_count` at the offset the header gives is taken instead of reading `bytes` there.
Result<MainHeader> check_main_header(std::span<const uint8_t> bytes,
                                     std::optional<KnownU64> bq_count = std::nullopt);

// A main file mapped for the loaders, unmapped on destruction.
class MainFile {
 public:
  std::span<const uint8_t> bytes() const {
    return {static_cast<const uint8_t*>(map_.data()), map_.size()};
  }
  const MainHeader& header() const { return header_; }
  // Lets go of the mapping (its bytes are not read again); the unmapping is left to
  // the file system's background thread.
  void release_later() { map_.reset_releasing_later(); }

  // No main file at `path` (it does not exist): nullopt, the caller starts an empty
  // store. Any other failure to read it is Io: an unreadable file never turns into a
  // new, empty store. A file that fails the header check is CorruptedFile.
  static Result<std::optional<MainFile>> open(FileSystem& fs, const std::string& path);

 private:
  PrivateMap map_;
  MainHeader header_;
};

// Writes the main file of `table` at `path` (Mmap mode: no vector block; otherwise
// the vectors inline). Needs exclusive access: it refreshes stale slot signatures and,
// inline, the pool's merged cache. `vector_count` only feeds the completion log line.
// Errors are Io; the old file stays until the rename, "P.tmp" may be left behind.
// With `crc`, sets it to the new file's CRC-32, computed as the file was written (for
// the metadata files that bind side files to it).
template <VectorElement T>
Result<void> save_odb(MemTable<T>& table, const std::string& path, uint64_t vector_count, bool mmap,
                      FileSystem& fs, std::optional<uint32_t>* crc = nullptr);

// save_odb in Mmap mode while `vectors` (the vector file step, returning how many
// vectors the file holds) runs on the calling thread: the main file is written to
// "P.tmp" and synced meanwhile, and put in place only once the vector file step has
// succeeded, so a vector file that the main file names is always durable first. When
// either fails the error is returned (the vector file step's first) and "P.tmp" is
// removed. The main file writer reads the table only: `vectors` may change the pool.
// `crc` as for save_odb.
template <VectorElement T>
Result<void> save_odb_beside_vectors(MemTable<T>& table, const std::string& path,
                                     const std::function<Result<uint64_t>()>& vectors,
                                     FileSystem& fs, std::optional<uint32_t>* crc = nullptr);

// How the main file writer splits its work; the defaults are the ones saves use.
// Slots per serialised piece of the payload and edge blocks, the buffer of each
// block's writer, whether the blocks are written side by side (else one after the
// other on the calling thread), whether the block sizes are summed over every slot's
// records (else taken from the table's running totals), and whether the blocks'
// writers take turns on a mutex for each write. The bytes written never depend on it.
struct MainWriteSplit {
  uint64_t piece_slots = 4096;
  size_t buffer_bytes = data_format::kWriteBuffer;
  bool side_by_side = true;
  bool summed_sizes = false;
  bool take_turns = true;
};
// Sets the split for the saves that follow (for tests that compare the bytes of
// different splits); returns the one before.
MainWriteSplit TEST_set_main_write_split(MainWriteSplit split);

// Refreshes the slot signatures when their count differs from the pool's slots or
// they are marked dirty (every save does this first).
template <VectorElement T>
void refresh_signatures(MemTable<T>& table);

}  // namespace ruzorira::file_format
