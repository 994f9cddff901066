#pragma once
// The process-wide pool of batch searches: a task arena of its own, so that batches
// neither take the threads of other parallel work nor wait behind it, with named
// worker threads. Built by the first batch of two or more queries; a failure to build
// it is kept and reported to every later batch, never retried.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <tbb/task_arena.h>
#include <tbb/task_scheduler_observer.h>

#include "base/result.h"

namespace ruzorira::batch {

inline constexpr uint64_t kMaxPoolThreads = 64;
inline constexpr const char* kPoolErrorPrefix = "创建批量查询线程池失败: ";
// Worker names: this prefix and the worker's index. Linux keeps 15 bytes of a thread
// name, so the prefix is short enough for index 63 ("ruzorira-q63").
inline constexpr const char* kThreadNamePrefix = "ruzorira-q";

// The processors this process may run on (its CPU affinity mask), 1 when unknown.
uint64_t available_processors();
// The pool's size: available_processors() capped at kMaxPoolThreads.
uint64_t pool_threads();
// kThreadNamePrefix followed by the index, at most 15 bytes.
std::string thread_name(uint64_t index);

class BatchPool {
 public:
  // Throws when the arena cannot be set up (the caller stores the error).
  explicit BatchPool(uint64_t threads);
  ~BatchPool();
  BatchPool(const BatchPool&) = delete;
  BatchPool& operator=(const BatchPool&) = delete;

  uint64_t threads() const { return threads_; }
  // Runs f inside the pool; the calling thread waits (and may take part).
  void run(const std::function<void()>& f);
  // Hands f to a worker and returns at once; f must not throw.
  void enqueue(std::function<void()> f);

 private:
  class Namer : public tbb::task_scheduler_observer {
   public:
    explicit Namer(tbb::task_arena& arena) : tbb::task_scheduler_observer(arena) {}
    void on_scheduler_entry(bool is_worker) override;

   private:
    std::atomic<uint64_t> next_{0};
  };

  uint64_t threads_;
  tbb::task_arena arena_;
  std::unique_ptr<Namer> namer_;
};

// A once-initialised cell holding the pool or the text of its build error. A pool's
// threads do not survive fork(): in a child process a cell filled by the parent
// refuses with an error instead of handing out a pool that would never run.
class PoolCell {
 public:
  using Factory = std::function<std::unique_ptr<BatchPool>()>;
  explicit PoolCell(Factory factory) : factory_(std::move(factory)) {}

  // The pool, or InvalidInput kPoolErrorPrefix + the reason.
  Result<BatchPool*> get();

 private:
  Factory factory_;
  std::once_flag once_;
  std::unique_ptr<BatchPool> pool_;
  std::string error_;
  pid_t creator_ = 0;
};

// The process's pool, built on first use.
Result<BatchPool*> batch_search_pool();

}  // namespace ruzorira::batch
