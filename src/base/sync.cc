#include "base/sync.h"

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

}  // namespace ruzorira::lock_detail
