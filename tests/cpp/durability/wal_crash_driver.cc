// Child process of the crash tests: appends the planned changes to a log and writes
// the end of each acknowledged unit (a u64, the first change not yet acknowledged)
// to standard output, until it is killed.
//
//   wal_crash_driver DB_PATH MODE SEED FIRST
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "durability/wal.h"
#include "durability/wal_crash_plan.h"

int main(int argc, char** argv) {
  using namespace ruzorira;
  namespace plan = testing::wal_crash;
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s DB_PATH MODE SEED FIRST\n", argv[0]);
    return 2;
  }
  const auto mode = parse_sync_mode(argv[2]);
  if (!mode) return 2;
  const uint64_t seed = std::strtoull(argv[3], nullptr, 10);
  uint64_t next = std::strtoull(argv[4], nullptr, 10);
  auto opened = Wal::open_with_sync(argv[1], *mode, default_fs());
  if (!opened.ok()) {
    std::fprintf(stderr, "%s\n", opened.error().message().c_str());
    return 1;
  }
  Wal wal = std::move(opened).value();
  // Bounded, in case nobody kills it.
  for (int units = 0; units < 100000; ++units) {
    const uint64_t len = plan::unit_length(seed, next);
    Result<void> r;
    if (plan::unit_is_batch(seed, next)) {
      std::vector<WalEntry<float>> batch;
      for (uint64_t i = 0; i < len; ++i) batch.push_back(plan::change(seed, next + i));
      r = wal.append_batch<float>(next, batch);
    } else {
      r = wal.append<float>(plan::change(seed, next));
    }
    if (!r.ok()) {
      std::fprintf(stderr, "%s\n", r.error().message().c_str());
      return 1;
    }
    next += len;
    if (::write(1, &next, sizeof next) != sizeof next) return 1;
  }
  return 0;
}
