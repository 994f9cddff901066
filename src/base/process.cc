#include "base/process.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>

namespace ruzorira {

namespace {
std::atomic<pid_t> g_pid{0};
void refresh_pid() { g_pid.store(::getpid(), std::memory_order_relaxed); }
}  // namespace

pid_t this_process_id() {
  // The child handler runs in every child of fork(), before fork() returns there.
  static const bool registered = [] {
    refresh_pid();
    (void)::pthread_atfork(nullptr, nullptr, refresh_pid);
    return true;
  }();
  (void)registered;
  return g_pid.load(std::memory_order_relaxed);
}

}  // namespace ruzorira
