#pragma once
// The database object: one open store. It owns the node store behind a reader-writer
// lock, the write-ahead log behind a mutex, the current search hook, the search
// state, the optional compaction thread and the exclusive lock on the store's files.
//
// Lock order: operation state (briefly, never with another lock) -> search-state
// mutex (refractory searches only) -> node store -> log. Every lock is taken through
// the recovering helpers of base/sync.h: a poisoned lock is logged and used.
//
// Write road: enter an operation, refuse inside a hook, take the store's write lock,
// validate, take the log mutex, append the record, apply it (engine/apply.h, the road
// commits and replay take too), release log then store. A failure before the append
// leaves no trace; after it, the store is changed as logged.
//
// Search road: enter an operation, the index upkeep (index_upkeep.h: short store locks
// of its own, never two at once), then the store's read lock to the end of the
// pipeline, which only reads.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "base/result.h"
#include "base/sync.h"
#include "durability/compaction.h"
#include "durability/save.h"
#include "durability/wal.h"
#include "engine/op_state.h"
#include "engine/search_handle.h"
#include "engine/transaction.h"
#include "graph/reachability.h"
#include "pipeline/hook.h"
#include "pipeline/search_config.h"
#include "query/rows.h"
#include "storage/memtable.h"
#include "vector/vector.h"

namespace ruzorira {

namespace database {
inline constexpr const char* kLogTarget = "ruzorira::database";
// The compact text of one payload may not be longer than this.
inline constexpr uint64_t kMaxPayloadBytes = 8388608;
inline constexpr uint64_t kMaxDim = 65536;
}  // namespace database

// What leiden_cluster returns: communities[n - 1] holds the members of community n in
// ascending id; centroids by community number (empty when not asked for).
struct ClusterResult {
  std::vector<std::vector<uint64_t>> communities;
  std::map<uint32_t, std::vector<float>> centroids;
  uint32_t num_clusters = 0;
};

struct OpenConfig {
  // Room for this many nodes in total is reserved after the log replay.
  std::optional<uint64_t> expected_nodes;
  // Vector length of a new store; an existing one keeps its header's.
  uint64_t dim = 0;
  uint64_t memory_limit = 0;  // bytes, 0 = none
  bool rom = false;           // vectors inline in the main file
  bool auto_build_zevuza = true;
  bool load_text_index = false;
  SyncMode sync_mode = SyncMode::Normal;
};

// The outcome of one OQL write statement: the planned changes and the ids of the
// nodes it created, in creation order.
struct MutationResult {
  uint64_t affected = 0;
  std::vector<uint64_t> created_ids;
};

// The ending of a store's lock file (the path with it appended).
inline constexpr const char* kLockSuffix = ".lock";

// The lock file held while a database is open: the path with kLockSuffix appended,
// created if missing, never truncated or deleted; released by closing it. A child
// forked while it is held has its copy of the descriptor closed at the fork (the
// lock stays with the process that opened the store).
class LockFile {
 public:
  LockFile() = default;
  LockFile(FileSystem& fs, int fd);
  LockFile(LockFile&& o) noexcept : fs_(o.fs_), fd_(std::exchange(o.fd_, -1)), owner_(o.owner_) {}
  LockFile& operator=(LockFile&& o) noexcept;
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  ~LockFile() { release(); }

  bool held() const { return fd_ >= 0; }
  void release();

 private:
  FileSystem* fs_ = nullptr;
  int fd_ = -1;
  pid_t owner_ = 0;  // the process that opened the descriptor
};

template <VectorElement T>
class Database {
 public:
  using Store = RwLock<MemTable<T>>;
  using Log = Mutex<Wal>;

  // Opens (or creates) the store at `path`: dimension checks, the lock file, the data
  // files, log recovery and replay, the capacity reservation, the log for appending.
  static Result<std::unique_ptr<Database>> open_with_config(const std::string& path,
                                                            const OpenConfig& config,
                                                            FileSystem& fs);
  // The main file's path as an open names it: absolute, symbolic links followed.
  static Result<std::string> resolve_path(const std::string& path, FileSystem& fs);

  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  // Stops the compaction thread and makes the log's buffered bytes durable; the store
  // itself is not saved (the log brings it back at the next open).
  ~Database();

  // ---- lifecycle ---------------------------------------------------------------
  Result<OperationGuard> enter_operation() const { return ruzorira::enter_operation(op_state_); }
  // enter_operation + flush_inner.
  Result<void> flush();
  // Saves the store and then clears the log, both under the store's write lock.
  Result<void> flush_inner();
  // Writes out and fdatasyncs the log before a save (any sync mode).
  Result<void> sync_log_for_save();
  // file_format::save of the store (its write lock held), keeping the main file's stamp.
  Result<void> save_locked(MemTable<T>& store);
  Result<void> close();
  bool is_closed() const { return current_state(*op_state_) == DbState::Closed; }
  // After an insert: flushes when the estimate exceeds the limit. Never fails.
  void check_memory_pressure();
  Result<void> compact();
  Result<void> enable_auto_compaction(uint64_t interval_secs);
  void disable_auto_compaction();
  bool auto_compaction_running() const { return compaction_.has_value(); }

  // ---- node and edge writes ----------------------------------------------------
  Result<uint64_t> insert(std::span<const T> vector, Json payload);
  Result<void> insert_with_id(uint64_t id, std::span<const T> vector, Json payload);
  Result<void> remove(uint64_t id);
  Result<void> update_vector(uint64_t id, std::span<const T> vector);
  Result<void> update_payload(uint64_t id, Json payload);
  Result<void> link(uint64_t src, uint64_t dst, std::string_view label, float weight);
  Result<void> unlink(uint64_t src, uint64_t dst);
  Result<void> unlink_label(uint64_t src, uint64_t dst, std::string_view label);
  // Merges "$set" / "$inc" / "$unset" (or plain members) into the node's payload.
  Result<void> patch_payload(uint64_t id, Json patch);

  // ---- transactions -------------------------------------------------------------
  // Checks the whole list, logs it as one batch, applies it; returns the inserted ids
  // in operation order. Nothing is logged when any check fails.
  Result<std::vector<uint64_t>> commit_ops(std::vector<TxOp<T>> ops);

  // ---- searches (search.cc) -----------------------------------------------------
  // One pipeline search. Refractory-fatigue searches of one database run one at a
  // time (the search-state mutex); a hook inside one that starts another, or clears
  // the search state, on the same thread is refused with InvalidInput.
  Result<std::vector<SearchHit>> search_hybrid(std::optional<std::string_view> query_text,
                                               std::span<const T> query,
                                               const SearchConfig& config);
  // As search_hybrid, filling the caller's context.
  Result<std::vector<SearchHit>> search_with_context(std::optional<std::string_view> query_text,
                                                     std::span<const T> query,
                                                     const SearchConfig& config,
                                                     HookContext& context);
  // Empties the fatigue set; waits for a running refractory search. Works after close.
  // Fails only when called from a hook inside a refractory search on this thread.
  Result<void> clear_search_state();
  // Every stored vector scored against the query; top_k best first.
  Result<std::vector<SearchHit>> search_exact(std::span<const T> query, uint64_t top_k);
  // Only the given anchors ranked against the query.
  Result<std::vector<SearchHit>> search_graph_first(std::span<const T> query,
                                                    std::span<const uint64_t> anchor_ids,
                                                    uint64_t top_k, uint64_t max_anchor_nodes);
  // The shared handles a batch search works on, taken now (the hook included).
  SearchHandle<T> search_handle() const;
  // search_handle().search_batch(...).
  Result<std::vector<std::vector<SearchHit>>> search_batch(
      const std::vector<std::vector<T>>& queries, const SearchConfig& config, uint64_t parallelism);

  // ---- node reads (reads.cc): copies taken under the read lock; no operation guard,
  // so they answer from memory after close too ----------------------------------
  std::optional<NodeView<T>> get(uint64_t id) const;
  std::optional<Json> get_payload(uint64_t id) const;
  std::vector<Edge> get_edges(uint64_t id) const;
  std::vector<IncomingEdge> get_incoming_edges(uint64_t id,
                                               std::optional<std::string_view> label) const;
  std::vector<uint64_t> all_node_ids() const;
  // The number of live nodes.
  uint64_t node_count() const;
  // Whether a live node has this id.
  bool contains(uint64_t id) const;

  // ---- graph analytics (analytics.cc) --------------------------------------------
  // Ids within `depth` hops along outgoing edges, by hop count then id; never fails.
  std::vector<uint64_t> neighbors(uint64_t id, uint64_t depth,
                                  const std::optional<std::vector<std::string>>& labels) const;
  Result<std::vector<ReachabilityResult>> reachable(uint64_t id,
                                                    const ReachabilityConfig& config) const;
  Result<ClusterResult> leiden_cluster(uint64_t min_community_size, uint64_t max_iterations,
                                       bool compute_centroids) const;

  // ---- index maintenance (index_maintenance.cc) ----------------------------------
  void create_index(std::string_view field);
  void drop_index(std::string_view field);
  Result<void> index_text(uint64_t id, std::string_view text);
  Result<void> index_keyword(uint64_t id, std::string_view keyword);
  Result<void> build_text_index();

  // ---- OQL read queries (read_query.cc) ----------------------------------------------
  // Parses and runs one read query. The store's read lock is held only while the
  // executor runs; a thread that already holds it (a hook inside a search) takes it
  // again without waiting behind a queued writer (the lock prefers readers).
  Result<std::vector<ResultRow<T>>> oql(std::string_view text);
  // The same rows as records (id, payload, edge count): what the Python module shows,
  // without copying vectors and edge lists.
  Result<std::vector<RecordRow>> oql_records(std::string_view text);

  // ---- OQL write statements (mutating_query.cc) ------------------------------------
  // CREATE, or MATCH ... CREATE / SET / DELETE / DETACH DELETE, committed as one
  // transaction. A read query is not run: affected 0.
  Result<MutationResult> oql_mut(std::string_view text);

  // ---- capacity and settings ---------------------------------------------------
  void set_memory_limit(uint64_t bytes) { memory_limit_.store(bytes); }
  uint64_t memory_limit() const { return memory_limit_.load(); }
  uint64_t estimated_memory() const;
  Result<void> reserve_nodes(uint64_t additional);
  void set_sync_mode(SyncMode mode);
  SyncMode sync_mode() const;
  void set_auto_build_zevuza(bool enabled);
  // Copies every node (payload, zero vector of new_dim) and edge into a new database
  // at new_path; returns the migrated ids, ascending. The target is written as one
  // batch: a failure leaves it as it was, and a target this call created is removed.
  Result<std::vector<uint64_t>> migrate_to(const std::string& new_path, uint64_t new_dim);

  // ---- shared state ------------------------------------------------------------
  const std::string& path() const { return path_; }
  uint64_t dim() const { return dim_; }
  bool rom() const { return rom_; }
  const std::shared_ptr<Store>& store() const { return memtable_; }
  const std::shared_ptr<Log>& wal() const { return wal_; }
  const std::shared_ptr<OpStateCell>& op_state() const { return op_state_; }
  const std::shared_ptr<std::mutex>& search_state() const { return search_state_; }
  const std::shared_ptr<ZevuzaBuilds>& zevuza_builds() const { return zevuza_builds_; }
  std::shared_ptr<SearchHook> hook() const;
  void set_hook(std::shared_ptr<SearchHook> hook);
  FileSystem& fs() const { return *fs_; }

 private:
  Database(std::string path, FileSystem& fs, MemTable<T> store, Wal wal, LockFile lock,
           const OpenConfig& config);
  // migrate_to's steps: the copy into the opened target, and the removal of a target
  // it created.
  static Result<void> fill_migration_target(const MemTable<T>& source,
                                            const std::vector<uint64_t>& ids, uint64_t new_dim,
                                            Database& target);
  static void remove_store_files(Database& target);

  // Appends one record and applies it (apply.h) under the held store lock and the log
  // mutex. `payload`: the value an insert's or payload update's text was written from.
  Result<void> log_and_apply(WriteGuard<MemTable<T>>& store, WalEntry<T> record,
                             Json payload = Json());
  // commit_ops under the store's write lock.
  Result<std::vector<uint64_t>> commit_ops_locked(std::vector<TxOp<T>> ops);
  // insert (no id: the next one) and insert_with_id.
  Result<uint64_t> insert_node(std::optional<uint64_t> id, std::span<const T> vector, Json payload);

  std::string path_;
  FileSystem* fs_;
  uint64_t dim_;
  std::shared_ptr<Store> memtable_;
  std::shared_ptr<Log> wal_;
  std::optional<CompactionThread> compaction_;
  LockFile lock_file_;
  mutable Mutex<std::shared_ptr<SearchHook>> hook_;
  std::shared_ptr<std::mutex> search_state_;
  std::shared_ptr<ZevuzaBuilds> zevuza_builds_;
  std::shared_ptr<OpStateCell> op_state_;
  std::atomic<uint64_t> memory_limit_;
  bool rom_;
  // What the main file was last written or loaded from (file_format::save keeps it
  // when nothing changed since). Read and set with the store's write lock held.
  std::optional<file_format::MainFileStamp> on_disk_;
  // The process that opened the store. A child forked later asks this, not the log:
  // the log's mutex may have been held by a thread of the parent at the fork.
  pid_t owner_;
};

#define RZ_INSTANCE(T) extern template class Database<T>;
RZ_FOR_EACH_ELEMENT(RZ_INSTANCE)
#undef RZ_INSTANCE

// The document a patch makes of `doc` (an object; the patch is an object too).
Json merge_patch(Json doc, const Json& patch);

// The compact text of a payload, refused when longer than the limit.
Result<std::string> payload_text_checked(const Json& payload);

}  // namespace ruzorira
