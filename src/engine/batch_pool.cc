#include "engine/batch_pool.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <exception>

#include <fmt/format.h>

#include "base/process.h"

namespace ruzorira::batch {

uint64_t available_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
  const int n = CPU_COUNT(&set);
  return n > 0 ? static_cast<uint64_t>(n) : 1;
}

uint64_t pool_threads() { return std::min(available_processors(), kMaxPoolThreads); }

std::string thread_name(uint64_t index) {
  std::string name = fmt::format("{}{}", kThreadNamePrefix, index);
  if (name.size() > 15) name.resize(15);
  return name;
}

void BatchPool::Namer::on_scheduler_entry(bool is_worker) {
  // Callers that wait inside the arena keep their own names.
  if (!is_worker) return;
  thread_local const BatchPool::Namer* named_for = nullptr;
  if (named_for == this) return;
  named_for = this;
  (void)pthread_setname_np(pthread_self(), thread_name(next_.fetch_add(1)).c_str());
}

// One of the slots is kept for the caller that waits in run() and takes part in the
// work meanwhile, so a batch keeps at most `threads` threads busy.
BatchPool::BatchPool(uint64_t threads)
    : threads_(std::max<uint64_t>(threads, 1)), arena_(static_cast<int>(threads_), 1) {
  arena_.initialize();
  namer_ = std::make_unique<Namer>(arena_);
  namer_->observe(true);
}

BatchPool::~BatchPool() {
  if (namer_) namer_->observe(false);
}

void BatchPool::run(const std::function<void()>& f) { arena_.execute(f); }

void BatchPool::enqueue(std::function<void()> f) { arena_.enqueue(std::move(f)); }

Result<BatchPool*> PoolCell::get() {
  std::call_once(once_, [this] {
    creator_ = this_process_id();
    try {
      pool_ = factory_();
      if (!pool_) error_ = "pool factory returned nothing";
    } catch (const std::exception& e) {
      error_ = e.what();
    } catch (...) {
      error_ = "unknown error";
    }
  });
  if (this_process_id() != creator_) {
    return OrvaneError::invalid_input(fmt::format(
        "{}线程池由 fork 之前的进程 {} 创建，子进程中不可用 (pool was created before fork)",
        kPoolErrorPrefix, creator_));
  }
  if (!pool_) return OrvaneError::invalid_input(kPoolErrorPrefix + error_);
  return pool_.get();
}

Result<BatchPool*> batch_search_pool() {
  // Never destroyed: worker threads may still be parked in the arena at exit.
  static PoolCell* cell = new PoolCell([] { return std::make_unique<BatchPool>(pool_threads()); });
  return cell->get();
}

}  // namespace ruzorira::batch
