#pragma once
// Turning the data files back into a node store at open. The result is the store as
// it stood at the last complete save; the engine then replays the write-ahead log on
// top of it. Every count and offset read from a file is bounded by the file.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/result.h"
#include "durability/data_file.h"
#include "storage/memtable.h"

namespace ruzorira::file_format {

struct LoadOptions {
  // Read the text index side file at open. Without it, an existing text index file is
  // kept on disk untouched until the store's first text change loads it (see
  // ensure_text_index_loaded).
  bool load_text_index = false;
};

// The store saved at `path`, or nullopt when no main file exists (the engine then
// starts an empty store with the dimension it was asked for; an existing store keeps
// its header's). A store saved with another element type is refused (CorruptedFile).
// No main file beside the files only a complete save leaves (flush marker, index side
// files and their metadata) is refused as CorruptedFile naming the main file, and
// nothing is touched; a vector file alone is a first save cut short (it is written
// before the main file and the marker) and the store starts new. A main file with slots whose
// vector file is missing is refused naming the vector file.
// `fs` must outlive the store: its vector-file mapping is released through it.
template <VectorElement T>
Result<std::optional<MemTable<T>>> load(FileSystem& fs, const std::string& path,
                                        const LoadOptions& options);

// The three loaders over a checked main file.
// Inline vectors (or a main file whose vector file is missing).
template <VectorElement T>
Result<MemTable<T>> load_v1_rom(std::span<const uint8_t> bytes, const MainHeader& h);
// Vectors mapped from the vector file whose flush marker matches.
template <VectorElement T>
Result<MemTable<T>> load_v2(std::span<const uint8_t> bytes, const MainHeader& h, FileSystem& fs,
                            const std::string& vec_path);
// After a torn save (marker missing or stale). The log holds only the changes since
// the previous save, so vectors must not be dropped: the vector file's prefix is
// mapped (the slots of nodes the log does not touch hold their saved vectors in it)
// and the next save rewrites it whole. A save writes and syncs the vector file for
// all its slots before it replaces the main file, and slots are never given back, so
// a vector file too short for the main file's slots is damage: CorruptedFile naming
// the file and both sizes.
template <VectorElement T>
Result<MemTable<T>> load_v2_metadata_only(std::span<const uint8_t> bytes, const MainHeader& h,
                                          FileSystem& fs, const std::string& vec_path);

// The payload block between start and end: one slot per record. A repeated id is
// CorruptedFile naming the id and its second record's offset.
Result<void> load_payloads(MemTableBase& table, std::span<const uint8_t> bytes, uint64_t node_count,
                           uint64_t start, uint64_t end);
// The edge block between start and end; a trailing partial record is ignored.
Result<void> load_edges(MemTableBase& table, std::span<const uint8_t> bytes, uint64_t start,
                        uint64_t end);
// The signature block; never fails (a block out of bounds is skipped with a warning).
template <VectorElement T>
void load_bq_block(MemTable<T>& table, std::span<const uint8_t> bytes, uint64_t bq_offset);

// Header check, inline loader and signature block over a main file's bytes alone
// (no vector file, no side files): the reader the fuzz target drives.
template <VectorElement T>
Result<MemTable<T>> load_main_bytes(std::span<const uint8_t> bytes);

}  // namespace ruzorira::file_format
