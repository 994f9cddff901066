// The compaction thread's loop.

#include "durability/compaction.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <system_error>

#include "base/log.h"
#include "base/process.h"

namespace ruzorira {

namespace {
constexpr const char* kTarget = compaction::kLogTarget;
}  // namespace

struct CompactionThread::Shared {
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> attempts{0};
  // Wakes a waiting thread when stop is set; guards nothing the cycle uses.
  std::mutex mu;
  std::condition_variable cv;
};

namespace {

// Sleeps one step unless stop is set first (a spurious wake-up sleeps the rest).
// Returns false when the thread must end.
bool wait_step(CompactionThread::Shared& s, std::chrono::milliseconds step) {
  std::unique_lock lk(s.mu);
  return !s.cv.wait_for(lk, step, [&] { return s.stop.load(); });
}

void run_cycle(CompactionTarget& target) {
  const std::string& path = target.path();
  {
    auto hold = target.hold_store();
    if (hold->store_poisoned()) {
      RZ_LOG_WARN(kTarget,
                  "Compaction 线程: MemTable 互斥锁中毒，正在恢复 (MemTable Mutex poisoned, "
                  "recovering)");
    }
    hold->refresh_signatures();
  }
  auto hold = target.hold_store();
  if (hold->store_poisoned()) {
    RZ_LOG_WARN(kTarget, "Compaction thread: MemTable Mutex poisoned, recovering...");
  }
  RZ_LOG_INFO(
      kTarget,
      "Compaction I/O 开始，前台查询将被阻塞 (Compaction I/O started, foreground blocked): {}",
      path);
  auto saved = hold->save();
  if (!saved.ok()) {
    RZ_LOG_ERROR(kTarget, "自动压实失败 (Auto-compaction failed): {}: {}", path,
                 saved.error().message());
    return;
  }
  if (hold->clear_log()) {
    RZ_LOG_WARN(kTarget,
                "Compaction 线程: WAL 互斥锁中毒，正在恢复 (WAL Mutex poisoned, recovering)");
  }
  hold.reset();
  RZ_LOG_DEBUG(kTarget, "自动压实完成 (Auto-compaction completed): {}", path);
}

void run(std::shared_ptr<CompactionThread::Shared> shared, std::shared_ptr<CompactionTarget> target,
         uint64_t steps, std::chrono::milliseconds step) {
  for (;;) {
    for (uint64_t i = 0; i < steps; ++i) {
      if (!wait_step(*shared, step)) return;
    }
    if (shared->stop.load()) return;
    shared->attempts.fetch_add(1);
    // Nothing may escape the thread: an exception would end the process. A cycle
    // that throws is reported like a failed save and tried again an interval later.
    try {
      run_cycle(*target);
    } catch (const std::exception& e) {
      RZ_LOG_ERROR(kTarget, "自动压实失败 (Auto-compaction failed): {}: {}", target->path(),
                   e.what());
    } catch (...) {
      RZ_LOG_ERROR(kTarget, "自动压实失败 (Auto-compaction failed): {}: {}", target->path(),
                   "unknown exception");
    }
  }
}

}  // namespace

Result<CompactionThread> CompactionThread::spawn(std::shared_ptr<CompactionTarget> target,
                                                 std::chrono::seconds interval) {
  const uint64_t secs = static_cast<uint64_t>(std::max<int64_t>(1, interval.count()));
  const uint64_t per_second = 1000 / compaction::kStep.count();
  const uint64_t steps = secs > UINT64_MAX / per_second ? UINT64_MAX : secs * per_second;
  return TEST_spawn(std::move(target), steps, compaction::kStep);
}

Result<CompactionThread> CompactionThread::TEST_spawn(std::shared_ptr<CompactionTarget> target,
                                                      uint64_t steps,
                                                      std::chrono::milliseconds step) {
  RZ_CHECK(target != nullptr, "compaction thread without a target");
  RZ_CHECK(step.count() > 0, "compaction step must be positive");
  steps = std::max<uint64_t>(steps, 1);
  CompactionThread t;
  t.shared_ = std::make_shared<Shared>();
  t.owner_ = this_process_id();
  try {
    t.handle_ = std::thread(run, t.shared_, std::move(target), steps, step);
  } catch (const std::system_error& e) {
    return OrvaneError(IoError::from_errno(e.code().value(), "spawn compaction thread"));
  }
  return t;
}

void CompactionThread::stop() {
  if (!shared_) return;
  if (owner_ != this_process_id()) {
    // A forked child holds a copy of the handle, not the thread, and maybe the stop
    // mutex as the thread held it at the fork. Joining (or detaching) a thread that
    // does not exist here hands its stack record back to the C library, which may
    // unmap stacks that other libraries' exit handlers still read (the data-parallel
    // pool's, for its workers): the child died at exit. The copy is let go unjoined.
    if (handle_.joinable()) (void)new std::thread(std::move(handle_));
    (void)new std::shared_ptr<Shared>(std::move(shared_));
    return;
  }
  {
    std::lock_guard lk(shared_->mu);
    shared_->stop.store(true);
  }
  shared_->cv.notify_all();
  if (handle_.joinable()) handle_.join();
}

uint64_t CompactionThread::attempts() const { return shared_ ? shared_->attempts.load() : 0; }

}  // namespace ruzorira
