#pragma once
// The write-ahead log: every change reaches it before the node store. `Wal` appends
// framed records (wal_codec.h) through an 8 KiB buffer and pushes them towards the
// disk as its sync mode says; the static readers decide at open what to replay.
//
// `Wal` has no lock of its own: the engine keeps it behind a mutex and every call
// needs exclusive access.
//
// Containment of failures: the writer remembers where the last acknowledged append
// ended. When a write or sync inside an append fails, whatever that append left in
// the buffer or the file is dropped again (truncate + fdatasync), so later
// acknowledged records never follow a torn record or an unterminated batch. If the
// file cannot be cut back, the writer closes (WalClosed) until the next successful
// clear.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs.h"
#include "base/result.h"
#include "durability/wal_entry.h"

namespace ruzorira {

// How far each append (and each batch) is pushed towards the disk.
enum class SyncMode : uint8_t {
  Full = 0,    // write the buffer out, then fdatasync
  Normal = 1,  // write the buffer out
  Off = 2,     // leave the bytes in the buffer until it fills, a clear or the drop
};
inline constexpr SyncMode kDefaultSyncMode = SyncMode::Normal;
// "full", "normal", "off" (exact, case-sensitive).
std::optional<SyncMode> parse_sync_mode(std::string_view text);
const char* sync_mode_name(SyncMode mode);

// What recovery replays: the entries in log order without transaction markers, and
// the offset up to which the log is sound and complete.
template <class T>
struct WalRecovery {
  std::vector<WalEntry<T>> entries;
  uint64_t safe_offset = 0;
  // The element size (2, 4 or 8 bytes) of the first sound vector record whose layout
  // fits that size and not T's, 0 when none: a log written under another element type.
  uint64_t foreign_element_size = 0;
};

// A buffered (8 KiB) reader over a log descriptor it owns and closes.
class WalFileReader {
 public:
  // Reads from `offset` of a file of `file_size` bytes.
  WalFileReader(FileSystem& fs, int fd, uint64_t offset, uint64_t file_size);
  WalFileReader(WalFileReader&& o) noexcept;
  WalFileReader& operator=(WalFileReader&&) = delete;
  ~WalFileReader();

  // Reads up to `n` bytes; fewer only at the end of the data.
  IoResult<size_t> read_exact(void* out, size_t n);
  // Bytes left before the end of the file as it was when the reader was made.
  uint64_t remaining() const;

 private:
  FileSystem* fs_;
  int fd_;
  uint64_t file_pos_;  // file offset of the byte after the buffered ones
  uint64_t file_size_;
  std::string buf_;
  size_t buf_pos_ = 0;
};

class Wal {
 public:
  // The log path of a database.
  static std::string path_for(const std::string& db_path);

  // Opens (creating it, with the header and a directory sync, if needed) the log of
  // `db_path` for appending. Errors: Io.
  static Result<Wal> open_with_sync(const std::string& db_path, SyncMode mode, FileSystem& fs);

  Wal(Wal&& o) noexcept;
  Wal& operator=(Wal&& o) noexcept;
  Wal(const Wal&) = delete;
  Wal& operator=(const Wal&) = delete;
  // Writes the buffer out (errors ignored) and closes the file; does not sync.
  ~Wal();

  // One record, then the sync mode. Errors: WalClosed, Serialization (a record
  // larger than a reader accepts, refused before any byte is written), Io.
  template <class T>
  Result<void> append(const WalEntry<T>& entry);
  // TxBegin(tx_id), the entries, TxCommit(tx_id), then the sync mode once. Refused
  // whole when any record would be too large. Same errors as append.
  template <class T>
  Result<void> append_batch(uint64_t tx_id, const std::vector<WalEntry<T>>& entries) {
    return append_batch<T>(tx_id, entries, {});
  }
  // The same, with inserts whose vector is held apart from their record (a caller's
  // rows, not copied): `vectors` is empty or has one span per entry, and a non-empty
  // vectors[i] is written as entry i's vector (an insert whose own vector is empty).
  template <class T>
  Result<void> append_batch(uint64_t tx_id, const std::vector<WalEntry<T>>& entries,
                            std::span<const std::span<const T>> vectors);
  // Empties the log down to its header (fsynced). On failure the writer stays
  // closed until a later clear succeeds. Errors: Io.
  Result<void> clear();
  // Writes the buffer out and fsyncs; reports nothing.
  void flush_writer();
  // Before a save replaces any data file: every record appended so far is written out
  // and fdatasynced, whatever the sync mode, so the log holds each change the new
  // files may contain (a crash inside the save is then repaired by replay). A closed
  // writer has nothing buffered. Errors: Io.
  Result<void> sync_for_save();

  SyncMode sync_mode() const { return sync_mode_; }
  // Applies from the next append; buffered bytes stay where they are.
  void set_sync_mode(SyncMode mode) { sync_mode_ = mode; }
  // False after a failed clear or a failure that could not be contained.
  bool is_open() const { return fd_ >= 0; }
  // Whether this process is a child forked after the log was opened. Such a child
  // shares the owner's file (and holds a copy of its buffer): it appends, clears and
  // syncs nothing, and drops its copy of the buffer at close.
  bool is_forked_copy() const;
  const std::string& path() const { return path_; }

  // Whether the log of `db_path` has to be read at open: false when it is missing or
  // holds the header alone, true when it cannot be opened or measured for another
  // reason (the read then reports the error).
  static bool needs_recovery(const std::string& db_path, FileSystem& fs);
  // Reads the log of `db_path` with the database's element type. Damage after the
  // header ends the scan (never an error). A missing log is an empty one; a failure to
  // tell whether it exists is Io. Errors: Io, CorruptedFile, UnsupportedWalVersion.
  // The safe offset counts from the start of the file.
  template <class T>
  static Result<WalRecovery<T>> read_entries(const std::string& db_path, FileSystem& fs);
  // Scans records from the reader's position and filters out uncommitted
  // transactions; the safe offset counts from that position. Errors: Io (a failed
  // read of a length field).
  template <class T>
  static Result<WalRecovery<T>> read_entries_from_reader(WalFileReader reader);
  // Cuts the log of `db_path` to `offset` and fsyncs it; does not create it.
  static Result<void> truncate_to(const std::string& db_path, uint64_t offset, FileSystem& fs);

 private:
  Wal(FileSystem& fs, std::string path, int fd, uint64_t size, SyncMode mode);

  uint64_t logical_end() const { return file_len_ + buf_.size(); }
  IoResult<void> write_piece(const char* data, size_t n);
  IoResult<void> flush_buffer();
  template <class T>
  IoResult<void> write_record(const WalEntry<T>& entry);
  IoResult<void> apply_sync();
  // Drops what the failed append left behind; closes the writer if it cannot.
  OrvaneError contain_failure(IoError e);
  void close_writer(bool write_buffer);

  FileSystem* fs_;
  std::string path_;
  int fd_ = -1;
  pid_t owner_ = 0;  // the process that opened the log
  SyncMode sync_mode_ = kDefaultSyncMode;
  std::string buf_;             // bytes after file_len_, at most the buffer size
  uint64_t file_len_ = 0;       // bytes this writer knows to be in the file
  uint64_t committed_end_ = 0;  // logical end of the last acknowledged append
  std::string scratch_;         // encoding space reused across records
};

}  // namespace ruzorira
