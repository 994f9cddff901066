/*
 * Logs the warnings for a lock found poisoned and throws for a lock copied by fork() while a
 * writer held it; no lock is changed here.
 */
#include "base/sync.h"

#include <string>

#include "base/error.h"
#include "base/log.h"

namespace ruzorira::lock_detail {

namespace {
constexpr const char* kTarget = "ruzorira::database";
}

void warn_mutex_poisoned() {
  RZ_LOG_WARN(kTarget, "互斥锁中毒，正在恢复 (Mutex was poisoned, recovering...)");
}
void warn_read_poisoned() {
  RZ_LOG_WARN(kTarget, "读写锁中毒，正在恢复只读访问 (RwLock was poisoned, recovering read...)");
}
void warn_write_poisoned() {
  RZ_LOG_WARN(kTarget, "读写锁中毒，正在恢复写访问 (RwLock was poisoned, recovering write...)");
}

// Runs in a guard's constructor before it locks, so the guard's destructor does not run and
// nothing is unlocked.
void throw_held_across_fork(pid_t writer) {
  throw InvariantViolation(
      "数据库在 fork 时正被父进程 " + std::to_string(writer) +
      " 的线程独占（如自动压实），子进程中不可用 (the store was held by a thread of the parent "
      "process at fork, for instance by auto-compaction: unusable in this child)");
}

}  // namespace ruzorira::lock_detail
