#pragma once
// The save sequence: makes the whole node store durable in one call. In order: the
// element-type file, the vector file (rewritten or appended; the main data file is
// written and synced beside it, and renamed into place only after it), the flush
// marker, then the index side files with their metadata files. Only the first four can
// fail the save; the caller clears the write-ahead log only after success.

#include <string>

#include "base/fs.h"
#include "base/result.h"
#include "storage/memtable.h"

namespace ruzorira::file_format {

// Needs exclusive access to the store (the caller holds its write lock for the whole
// call). `rom` writes the vectors inline into the main file and leaves the pool purely
// in memory; otherwise the vectors go to P.vec and the pool maps it afterwards, with
// an empty delta. Errors are Io. `fs` must outlive the store: the new mapping is
// released through it.
template <VectorElement T>
Result<void> save(MemTable<T>& table, const std::string& path, bool rom, FileSystem& fs);

// Removes the temporary files a save that was cut short may have left (P.tmp,
// P.vec.tmp, the metadata files' and the index files' temporaries). Failures are
// ignored. Called at open, once the lock is held.
void remove_save_temporaries(FileSystem& fs, const std::string& path);

}  // namespace ruzorira::file_format
