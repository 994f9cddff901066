#pragma once
// Index upkeep before a search: makes the store's search structures current, so that
// the pipeline, which then runs under the store's read lock, only reads. Two steps,
// each taking the store's locks itself and never holding two locks at once:
//
// - The automatic ZeVUza build: the first search on a store of 10000 or more nodes
//   without an index builds one from a snapshot of the live vectors' 2-bit signatures
//   and unit-length copies, with no store lock held during the build, and installs it only if no
//   vector changed meanwhile. A build set keyed by the store's vector version makes the build
//   single-flight per store state: a searcher that finds its key taken goes on without
//   the index and never waits.
// - The refresh of stale slot signatures and, for searches that may scan, of a stale
//   merged vector cache. The write lock is taken only when a read-locked check finds
//   something stale, and the check is repeated under it so that concurrent searches
//   rebuild once.
//
// A thread that already holds the store's read lock (a hook running a search inside a
// search), holds a search state, or runs a batch query for such a thread, must not wait
// for the write lock: there both steps are skipped, the build's memory refusal excepted. The upkeep
// that follows each write (the index kept in step with inserts, deletes and vector updates) is part
// of applying the write and stays with the node table.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "base/result.h"
#include "base/sync.h"
#include "index/bq.h"
#include "index/zevuza.h"
#include "pipeline/search_config.h"
#include "storage/memtable.h"

namespace ruzorira {

// Stores with fewer nodes than this never build automatically.
inline constexpr uint64_t kAutoBuildMinNodes = 10000;

class ZevuzaBuildGuard;

// The database's set of builds in flight, shared by the database and its batch
// searches.
class ZevuzaBuilds {
 public:
  bool contains(uint64_t key);

  // Test-only: called on the building thread after the gate is won and before the
  // graph is built, with no store lock held.
  void TEST_set_before_build(std::function<void(uint64_t key)> f) { before_build_ = std::move(f); }
  const std::function<void(uint64_t)>& TEST_before_build() const { return before_build_; }

 private:
  friend class ZevuzaBuildGuard;
  friend std::optional<ZevuzaBuildGuard> try_start_zevuza_build(
      const std::shared_ptr<ZevuzaBuilds>& builds, uint64_t key);
  Mutex<absl::flat_hash_set<uint64_t>> keys_;
  std::function<void(uint64_t)> before_build_;
};

// Holds one key of the build set; dropping it removes the key.
class ZevuzaBuildGuard {
 public:
  ZevuzaBuildGuard(std::shared_ptr<ZevuzaBuilds> builds, uint64_t key)
      : builds_(std::move(builds)), key_(key) {}
  ZevuzaBuildGuard(ZevuzaBuildGuard&& o) noexcept = default;
  ZevuzaBuildGuard& operator=(ZevuzaBuildGuard&&) = delete;
  ZevuzaBuildGuard(const ZevuzaBuildGuard&) = delete;
  ~ZevuzaBuildGuard();
  uint64_t key() const { return key_; }

 private:
  std::shared_ptr<ZevuzaBuilds> builds_;
  uint64_t key_;
};

// Inserts `key`; nothing when it was already there. Never waits for a build.
std::optional<ZevuzaBuildGuard> try_start_zevuza_build(const std::shared_ptr<ZevuzaBuilds>& builds,
                                                       uint64_t key);

// What a build reads from the store, taken under the read lock.
struct ZevuzaBuildSnapshot {
  Bq2Store bq;
  // A signature build's nodes. An exact build reads them again once its rows are
  // chosen, and keeps only their number and a hash of the (id, slot) sequence.
  std::vector<uint64_t> ids;
  std::vector<uint64_t> slots;
  uint64_t count = 0;
  uint64_t nodes_hash = 0;
  // The vectors' unit rows (ZevuzaRows); empty for a signature-only build.
  ZevuzaRows unit_rows;
  uint64_t vector_version = 0;
  uint64_t dim = 0;
};

// Peak memory of a build over n nodes of `dim` components on top of the store's
// estimate, saturating at 2^64 - 1.
uint64_t auto_build_peak_bytes(uint64_t store_estimate, uint64_t n, uint64_t dim);
// The unit rows of n vectors of `dim` components (zevuza_row_bytes each) that let the
// build choose rows by exact distance, saturating at 2^64 - 1. Left out (rows then chosen by
// signature) when the peak estimate plus these would pass a non-zero memory limit.
uint64_t auto_build_rows_bytes(uint64_t n, uint64_t dim);

// Builds and installs the index when the store allows automatic builds, holds 10000
// or more nodes and has no index. Fails only with the memory refusal (InvalidInput
// "ZeVUza 自动构建预计峰值 {}MB 超过内存上限 {}MB") when memory_limit is non-zero and
// the peak estimate exceeds it.
template <class T>
Result<void> auto_build_zevuza(RwLock<MemTable<T>>& store,
                               const std::shared_ptr<ZevuzaBuilds>& builds, uint64_t memory_limit);

// Rebuilds stale signatures and, when `config` may scan (payload filter, forced scan,
// or no index), a stale merged vector cache.
template <class T>
void refresh_search_caches(RwLock<MemTable<T>>& store, const SearchConfig& config);

// Whether this thread holds a search-state mutex (a refractory search or a clear under
// way on it, or on the thread whose batch it runs a query for; engine/search.cc). Such
// a thread must not wait for a store's write lock either: a hook of a search holding
// the read lock may be waiting for that state.
bool holds_search_state();

// Whether the upkeep on this thread may wait for a store's write lock: not inside a
// hook, not holding a search state, and not running a batch query for a thread that
// may not either (WriteWaitsBarred).
bool may_wait_for_write_lock();

// While it lives, the upkeep on this thread waits for no write lock. A batch's queries
// run on pool threads for the thread that started the batch: when that thread holds a
// store's read lock further up its stack (the batch was started from a hook), a pool
// thread waiting for the write lock would wait for its own caller.
class WriteWaitsBarred {
 public:
  WriteWaitsBarred();
  ~WriteWaitsBarred();
  WriteWaitsBarred(const WriteWaitsBarred&) = delete;
  WriteWaitsBarred& operator=(const WriteWaitsBarred&) = delete;
};

// Both steps, in that order: what runs before every pipeline search. The error is the
// build's memory refusal; the caches are then left as they are.
template <class T>
Result<void> prepare_search_indexes(RwLock<MemTable<T>>& store,
                                    const std::shared_ptr<ZevuzaBuilds>& builds,
                                    uint64_t memory_limit, const SearchConfig& config);

}  // namespace ruzorira
