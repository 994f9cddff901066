#pragma once
// The index side files next to a database: the ZeVUza index and the text index, each
// with a metadata file that proves it was written together with the main data file on
// disk (bound to it by the main file's CRC-32). A ZeVUza file that does not prove it,
// or does not fit the loaded store, is deleted and the index rebuilt later. The text
// index exists nowhere else: a text file that fails a check is moved aside
// (P.text.damaged, with its metadata file as P.text.damaged.meta), never deleted, with
// an ERROR naming both paths. Nothing here ever fails an open or a save.

#include <string>

#include "base/fs.h"
#include "durability/marker.h"
#include "storage/memtable.h"

namespace ruzorira::file_format {

// At open, after the loader: installs P.zevuza when P.zevuza.meta matches.
// `main_crc` is the main file's as loaded.
template <VectorElement T>
void load_zevuza_index(MemTable<T>& table, const DataPaths& paths, FileSystem& fs,
                       MainCrc& main_crc);

// At open, when asked to: replaces the store's text index by P.text when
// P.text.meta matches.
void load_text_index(MemTableBase& table, const DataPaths& paths, FileSystem& fs,
                     MainCrc& main_crc);

// A store opened without its text index is not the authority for P.text: saves leave
// the file alone. The engine calls this before the first text change of such a store
// (a write or a replayed log record), so that the change lands on the saved index
// instead of replacing it: a valid side file is loaded, an invalid one removed, and
// the store's index becomes the authority either way.
void ensure_text_index_loaded(MemTableBase& table, const DataPaths& paths, FileSystem& fs);

// Inside a save, before the main file is replaced: whether the text side file that a
// non-authoritative store leaves alone is valid for the main file now on disk (and so
// may be carried over to the new one).
bool text_side_file_carried(const MemTableBase& table, const DataPaths& paths, FileSystem& fs);

// Inside a save, before the main file is written: whether save_side_files will bind a
// side file to it (then the main file's writer keeps its CRC as it writes).
template <VectorElement T>
bool side_files_bind_main(const MemTable<T>& table, bool carry_text);

// The last step of a save: writes or removes both side files and their metadata
// files. `main_crc` is the new main file's CRC when its writer kept it (else the file
// is read for it when needed). Failures are only logged.
template <VectorElement T>
void save_side_files(MemTable<T>& table, const DataPaths& paths, bool carry_text,
                     std::optional<uint32_t> main_crc, FileSystem& fs);

}  // namespace ruzorira::file_format
