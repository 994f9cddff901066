#pragma once
// A watchdog for targets whose work can grow exponentially with the input: an input
// that uses more than `limit_ns` of its thread's CPU time aborts the process, so it is
// reported as a crash by libFuzzer and by the replay harness alike. CPU time rather
// than wall time, so a busy machine does not trip it. Unoptimised builds (the Debug
// sanitizer replay) run such inputs 30-60 times slower than optimised ones, so there the
// limit is five times longer: still seconds, where exponential work takes minutes.
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace ruzorira::fuzzing {

class CpuWatchdog {
 public:
  // Starts the watchdog thread on first use; the calling thread is the one watched.
  CpuWatchdog(const char* target, int64_t limit_ns)
      : target_(target), limit_ns_(limit_ns * kUnoptimisedFactor) {
    clockid_t c;
    if (pthread_getcpuclockid(pthread_self(), &c) != 0) std::abort();
    clock_.store(c);
    std::thread([this] {
      for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const int64_t s = started_.load();
        if (s >= 0 && now() - s > limit_ns_) {
          std::fprintf(stderr, "%s: input ran longer than %lld ms of CPU time\n", target_,
                       static_cast<long long>(limit_ns_ / 1'000'000));
          std::abort();
        }
      }
    }).detach();
  }
  void begin() { started_.store(now()); }
#ifdef __OPTIMIZE__
  static constexpr int64_t kUnoptimisedFactor = 1;
#else
  static constexpr int64_t kUnoptimisedFactor = 5;
#endif
  void end() { started_.store(-1); }

 private:
  int64_t now() const {
    timespec ts{};
    clock_gettime(clock_.load(), &ts);
    return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
  }
  const char* target_;
  int64_t limit_ns_;
  std::atomic<clockid_t> clock_{0};
  std::atomic<int64_t> started_{-1};
};

}  // namespace ruzorira::fuzzing
