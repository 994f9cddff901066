#pragma once
// Automatic compaction: one background thread per database that saves the whole store
// at a fixed interval and then empties the write-ahead log, so the log stays short.
//
// The thread reaches the database only through a CompactionTarget (held by a shared
// handle, so it never outlives what it uses). StoreCompactionTarget adapts the node
// store's reader-writer lock and the log's mutex; the engine plugs its own log type in.
//
// Locks: each cycle takes the node-store write lock twice, briefly to refresh stale
// slot signatures, then across the save and the log clear with the log mutex inside
// it (store first, then log). Stopping takes neither: whoever stops the thread must
// not hold them either, or the join could wait for a cycle that waits for them. A
// Python caller releases the interpreter lock around stop(): a cycle may wait for a
// search that runs a Python hook.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "base/fs.h"
#include "base/result.h"
#include "base/sync.h"
#include "durability/data_file.h"
#include "durability/save.h"
#include "storage/memtable.h"

namespace ruzorira {

namespace compaction {
inline constexpr const char* kLogTarget = "ruzorira::storage::compaction";
inline constexpr std::chrono::milliseconds kStep{200};
}  // namespace compaction

// One hold of the node-store write lock during a cycle.
class CompactionHold {
 public:
  virtual ~CompactionHold() = default;
  // Whether the lock was poisoned when it was taken.
  virtual bool store_poisoned() const = 0;
  // Rebuilds the slot signatures when their count is off or they are marked dirty.
  virtual void refresh_signatures() = 0;
  virtual Result<void> save() = 0;
  // Takes the log mutex (inside the held store lock), clears the log and releases the
  // mutex. Returns whether the mutex was poisoned; a failed clear is dropped silently
  // (the log then refuses writes until a later clear succeeds).
  virtual bool clear_log() = 0;
};

class CompactionTarget {
 public:
  virtual ~CompactionTarget() = default;
  virtual const std::string& path() const = 0;
  // Takes the node-store write lock; it is held until the hold is destroyed.
  virtual std::unique_ptr<CompactionHold> hold_store() = 0;
};

// The target over shared handles to the node store and the log. `Log` offers
// `clear()` returning a result with ok() and `sync_for_save()` returning a Result.
template <VectorElement T, class Log>
class StoreCompactionTarget final : public CompactionTarget {
 public:
  StoreCompactionTarget(std::string path, std::shared_ptr<RwLock<MemTable<T>>> store,
                        std::shared_ptr<Mutex<Log>> log, bool rom, FileSystem& fs)
      : path_(std::move(path)),
        store_(std::move(store)),
        log_(std::move(log)),
        rom_(rom),
        fs_(fs) {}

  const std::string& path() const override { return path_; }
  std::unique_ptr<CompactionHold> hold_store() override { return std::make_unique<Hold>(*this); }

 private:
  class Hold final : public CompactionHold {
   public:
    explicit Hold(StoreCompactionTarget& t)
        : t_(t), guard_(t.store_->write()), poisoned_(t.store_->is_poisoned()) {}
    bool store_poisoned() const override { return poisoned_; }
    void refresh_signatures() override { file_format::refresh_signatures(*guard_); }
    Result<void> save() override {
      // The log first holds every change the new files may contain, in any sync mode.
      {
        auto log = t_.log_->lock();
        RZ_TRY(log->sync_for_save());
      }
      return file_format::save(*guard_, t_.path_, t_.rom_, t_.fs_);
    }
    bool clear_log() override {
      auto log = t_.log_->lock();
      const bool poisoned = t_.log_->is_poisoned();
      (void)log->clear();
      return poisoned;
    }

   private:
    StoreCompactionTarget& t_;
    WriteGuard<MemTable<T>> guard_;
    bool poisoned_;
  };

  std::string path_;
  std::shared_ptr<RwLock<MemTable<T>>> store_;
  std::shared_ptr<Mutex<Log>> log_;
  bool rom_;
  FileSystem& fs_;
};

class CompactionThread {
 public:
  // Starts the thread; its first attempt comes one interval later, after 5 waiting
  // steps of 200 ms per second (time spent elsewhere is not counted), and every later
  // one an interval after the previous attempt ended. The caller guarantees an
  // interval of 1 s or more. Fails with Io when no thread can be started.
  static Result<CompactionThread> spawn(std::shared_ptr<CompactionTarget> target,
                                        std::chrono::seconds interval);
  // The same with `steps` waiting steps of `step` each (tests).
  static Result<CompactionThread> TEST_spawn(std::shared_ptr<CompactionTarget> target,
                                             uint64_t steps, std::chrono::milliseconds step);

  CompactionThread(CompactionThread&&) noexcept = default;
  CompactionThread& operator=(CompactionThread&& o) noexcept {
    if (this != &o) {
      stop();
      shared_ = std::move(o.shared_);
      handle_ = std::move(o.handle_);
      owner_ = o.owner_;
    }
    return *this;
  }
  CompactionThread(const CompactionThread&) = delete;
  CompactionThread& operator=(const CompactionThread&) = delete;
  // Stops the thread.
  ~CompactionThread() { stop(); }

  // Sets the stop flag and joins: returns at once from a wait, or after a cycle under
  // way (save and clear) has finished. Idempotent. In a child forked after the start
  // it only lets the handle go: the thread is the parent's.
  void stop();
  bool joinable() const { return handle_.joinable(); }
  // Cycles that reached the save (tests).
  uint64_t attempts() const;

  struct Shared;

 private:
  CompactionThread() = default;
  std::shared_ptr<Shared> shared_;
  std::thread handle_;
  pid_t owner_ = 0;  // the process that started the thread
};

}  // namespace ruzorira
