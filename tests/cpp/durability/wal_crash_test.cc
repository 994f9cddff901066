// Kills a child process that appends to a log at random points, then recovers the
// log the way opening a database does and checks what survived.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "durability/wal.h"
#include "durability/wal_crash_plan.h"
#include "testing/scale.h"
#include "testing/temp_dir.h"

namespace ruzorira {
namespace {
namespace wal_crash_test {

namespace plan = testing::wal_crash;

const int kKillsPerMode = testing::crash_rounds(200);

struct Child {
  pid_t pid = -1;
  int out = -1;  // read end of the child's standard output
};

Child spawn_driver(const std::string& db, SyncMode mode, uint64_t seed, uint64_t first) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  const std::string seed_s = std::to_string(seed), first_s = std::to_string(first);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::execl(RZ_WAL_CRASH_DRIVER, RZ_WAL_CRASH_DRIVER, db.c_str(), sync_mode_name(mode),
            seed_s.c_str(), first_s.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  return {pid, fds[0]};
}

// Reads one acknowledgement; false at the end of the stream.
bool read_ack(int fd, uint64_t* v) {
  char buf[sizeof(uint64_t)];
  size_t got = 0;
  while (got < sizeof buf) {
    ssize_t n = ::read(fd, buf + got, sizeof buf - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  std::memcpy(v, buf, sizeof buf);
  return true;
}

uint64_t file_size(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

class WalCrash : public ::testing::TestWithParam<SyncMode> {};

TEST_P(WalCrash, AcknowledgedChangesSurviveSigkill) {
  const SyncMode mode = GetParam();
  testing::TempDir dir;
  const std::string db = dir.file("db");
  const std::string log = Wal::path_for(db);
  const uint64_t seed = 0x5eed + static_cast<uint64_t>(mode);
  std::mt19937_64 rng(seed);
  uint64_t base = 0;     // first change the log holds (changes before it were "saved")
  uint64_t durable = 0;  // changes recovered so far
  int torn_tails = 0, in_flight_kept = 0, buffered_lost = 0;

  for (int kill_no = 0; kill_no < kKillsPerMode; ++kill_no) {
    Child c = spawn_driver(db, mode, seed, durable);
    ASSERT_GT(c.pid, 0);
    uint64_t acked = durable;
    const uint64_t wait_for = rng() % 12;
    for (uint64_t i = 0; i < wait_for; ++i) ASSERT_TRUE(read_ack(c.out, &acked)) << kill_no;
    // A few more microseconds of appending, so the kill can land anywhere in a write.
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(rng() % 400);
    while (std::chrono::steady_clock::now() < until) {
    }
    ASSERT_EQ(::kill(c.pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(c.pid, &status, 0), c.pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "driver exited on its own: " << status;
    for (uint64_t v; read_ack(c.out, &v);) acked = v;  // acknowledged before the kill
    ::close(c.out);

    // Recover as an open does: read, check, cut to the safe offset. (The kill may
    // come before the log exists.)
    auto rec = Wal::read_entries<float>(db, default_fs());
    ASSERT_TRUE(rec.ok()) << rec.error().message();
    const auto& entries = rec->entries;
    for (size_t i = 0; i < entries.size(); ++i) {
      ASSERT_EQ(entries[i], plan::change(seed, base + i)) << "kill " << kill_no << " entry " << i;
    }
    const uint64_t recovered = base + entries.size();
    ASSERT_GE(recovered, durable) << kill_no;
    // Whole units only.
    uint64_t s = durable;
    while (s < recovered) s += plan::unit_length(seed, s);
    ASSERT_EQ(s, recovered) << kill_no;
    // At most the unit being appended when the kill came beyond the acknowledged ones.
    ASSERT_LE(recovered, acked + plan::unit_length(seed, acked)) << kill_no;
    if (mode != SyncMode::Off) {
      ASSERT_GE(recovered, acked) << "acknowledged change lost at kill " << kill_no;
    }
    torn_tails += rec->safe_offset < file_size(log);
    in_flight_kept += recovered > acked;
    buffered_lost += recovered < acked;
    if (Wal::needs_recovery(db, default_fs())) {
      ASSERT_TRUE(Wal::truncate_to(db, rec->safe_offset, default_fs()).ok());
    }
    durable = recovered;

    // Now and then the data files are saved and the log emptied.
    if (file_size(log) > (512u << 10)) {
      auto w = Wal::open_with_sync(db, mode, default_fs());
      ASSERT_TRUE(w.ok());
      ASSERT_TRUE(w->clear().ok());
      base = durable;
    }
  }
  std::printf(
      "[ %s ] %d kills: %d torn tails cut, %d in-flight units kept, %d with buffered "
      "acknowledgements lost; %llu changes recovered\n",
      sync_mode_name(mode), kKillsPerMode, torn_tails, in_flight_kept, buffered_lost,
      static_cast<unsigned long long>(durable));
}

INSTANTIATE_TEST_SUITE_P(Modes, WalCrash,
                         ::testing::Values(SyncMode::Full, SyncMode::Normal, SyncMode::Off),
                         [](const auto& i) { return std::string(sync_mode_name(i.param)); });

}  // namespace wal_crash_test
}  // namespace
}  // namespace ruzorira
