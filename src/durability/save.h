#pragma once
// The save sequence: makes the whole node store durable in one call. In order: the
// element-type file, the vector file (rewritten or appended; the main data file is
// written and synced beside it, and renamed into place only after it), the flush
// marker, then the index side files with their metadata files. Only the first four can
// fail the save; the caller clears the write-ahead log only after success.

#include <optional>
#include <string>

#include "base/fs.h"
#include "base/result.h"
#include "storage/memtable.h"

namespace ruzorira::file_format {

// What the main file on disk was written or loaded from: the store's change counters
// and sizes then, and the file's identity.
struct MainFileStamp {
  uint64_t mutations = 0, vector_changes = 0, next_id = 0, slots = 0, edges = 0;
  uint64_t payload_bytes = 0, label_bytes = 0;
  FileIdentity file;
  bool operator==(const MainFileStamp&) const = default;
};

// Needs exclusive access to the store (the caller holds its write lock for the whole
// call). `rom` writes the vectors inline into the main file and leaves the pool purely
// in memory; otherwise the vectors go to P.vec and the pool maps it afterwards, with
// an empty delta. Errors are Io. `fs` must outlive the store: the new mapping is
// released through it.
//
// `written_from`: the stamp of the main file P taken when it was last written or
// loaded (stamp_main_file). When the store and P are both as they were then and the
// vector file needs no write, P would be rewritten byte for byte: it is kept as it is
// (the flush marker is still written, with the next generation).
template <VectorElement T>
Result<void> save(MemTable<T>& table, const std::string& path, bool rom, FileSystem& fs,
                  const std::optional<MainFileStamp>& written_from = std::nullopt);

// The stamp of P for `table`, to be taken right after a save wrote P from it or an
// open loaded it with nothing to replay; nullopt when P cannot be read or its header
// is not the one a save of `table` in Mmap mode writes (version, dimension, next id,
// slot count, no inline vectors).
template <VectorElement T>
std::optional<MainFileStamp> stamp_main_file(const MemTable<T>& table, const std::string& path,
                                             FileSystem& fs);

// Removes the temporary files a save that was cut short may have left (P.tmp,
// P.vec.tmp, the metadata files' and the index files' temporaries). Failures are
// ignored. Called at open, once the lock is held.
void remove_save_temporaries(FileSystem& fs, const std::string& path);

}  // namespace ruzorira::file_format
