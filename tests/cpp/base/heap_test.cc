#include "base/heap.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace ruzorira {
namespace {
namespace heap_test {

// The first trims of a process started together, as the first searches of several
// threads do: under a sanitizer's allocator they once crashed in the C library.
TEST(ReleaseFreeHeap, ConcurrentFirstCallsAreSafe) {
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      ready.fetch_add(1);
      while (ready.load() < 8) {
      }
      for (int i = 0; i < 20; ++i) release_free_heap();
    });
  }
  for (auto& th : threads) th.join();
  SUCCEED();
}

}  // namespace heap_test
}  // namespace
}  // namespace ruzorira
