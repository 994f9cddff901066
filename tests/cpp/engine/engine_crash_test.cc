// Crash tests: the engine driver is killed with SIGKILL at random points while it
// inserts, links, flushes under memory pressure and compacts in the background; the
// store reopened afterwards must hold every acknowledged write (full and normal
// sync), or a gap-free prefix of them (off: the log's buffer dies with the process).
// The slot-reuse driver is killed inside a save that rewrites the vector file: no
// node may come back with another node's vector, in any sync mode.

#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "engine/database.h"
#include "engine/engine_driver_data.h"
#include "testing/scale.h"
#include "testing/temp_dir.h"

namespace ruzorira {
namespace {
namespace engine_crash_test {

struct Acks {
  std::set<uint64_t> transactions;
  std::set<uint64_t> inserts;
  std::set<std::pair<uint64_t, uint64_t>> links;
};

// Runs the driver until `want` acknowledgements were read, then kills it.
Acks run_and_kill(const std::string& path, const char* mode, uint64_t seed, int want,
                  bool transactions = false) {
  int out[2];
  if (::pipe(out) != 0) std::abort();
  const std::string driver = std::string(RZ_DRIVER_DIR) + "/engine_driver";
  const std::string seed_text = std::to_string(seed);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    ::execl(driver.c_str(), driver.c_str(), path.c_str(), mode, seed_text.c_str(),
            transactions ? "tx" : static_cast<char*>(nullptr), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  Acks acks;
  std::string pending;
  char buf[4096];
  int seen = 0;
  while (seen < want) {
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::istringstream line(pending.substr(0, nl));
      pending.erase(0, nl + 1);
      char kind = 0;
      line >> kind;
      if (kind == 'T') {
        uint64_t t = 0;
        line >> t;
        acks.transactions.insert(t);
      } else if (kind == 'I') {
        uint64_t id = 0;
        line >> id;
        acks.inserts.insert(id);
      } else if (kind == 'L') {
        uint64_t a = 0, b = 0;
        line >> a >> b;
        acks.links.insert({a, b});
      }
      ++seen;
    }
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ::close(out[0]);
  return acks;
}

class EngineCrash : public ::testing::TestWithParam<const char*> {};

TEST_P(EngineCrash, AcknowledgedWritesSurviveSigkill) {
  const std::string mode = GetParam();
  const bool prefix_only = mode == "off";
  const int rounds = testing::crash_rounds(200);
  std::mt19937_64 rng(std::hash<std::string>{}(mode));
  uint64_t total_checked = 0;
  for (int round = 0; round < rounds; ++round) {
    testing::TempDir dir;
    const std::string path = dir.file("db");
    // Most kills come early (inside the first saves); some after a few hundred writes.
    // Full syncs every write, so its runs are kept shorter.
    const int span = mode == "full" ? (round % 4 == 0 ? 250 : 40) : (round % 4 == 0 ? 600 : 120);
    const int want = 1 + static_cast<int>(rng() % span);
    Acks acks = run_and_kill(path, mode.c_str(), rng(), want);
    OpenConfig cfg;
    cfg.dim = testing::kDriverDim;
    auto db = Database<float>::open_with_config(path, cfg, default_fs());
    ASSERT_TRUE(db.ok()) << db.error().message();
    auto store = (*db)->store()->read();
    store->check_invariants();
    if (prefix_only) {
      // Ids are handed out 1, 2, 3, ...: what survived is exactly 1..m.
      const uint64_t m = store->node_count();
      for (uint64_t id = 1; id <= m; ++id) ASSERT_TRUE(store->contains(id)) << "gap at " << id;
      acks.inserts.erase(acks.inserts.upper_bound(m), acks.inserts.end());
    }
    for (uint64_t id : acks.inserts) {
      ASSERT_TRUE(store->contains(id)) << mode << " round " << round << " lost insert " << id;
      const auto v = *store->get_vector(id);
      ASSERT_EQ(std::vector<float>(v.begin(), v.end()), testing::driver_vector(id));
      ASSERT_TRUE(json_equal(*store->get_payload(id), testing::driver_payload(id)));
      ++total_checked;
    }
    for (const auto& [src, dst] : acks.links) {
      if (prefix_only && !store->contains(src)) continue;
      bool found = false;
      for (const Edge& e : store->get_edges(src)) found |= e.target_id == dst;
      if (!prefix_only) {
        ASSERT_TRUE(found) << mode << " lost link " << src << "->" << dst;
      }
    }
  }
  EXPECT_GT(total_checked, 0u);
}

// Transactions killed at random points: each is wholly present or wholly absent.
TEST_P(EngineCrash, TransactionsAreAllOrNothing) {
  const std::string mode = GetParam();
  const int rounds = testing::crash_rounds(200) / 2;
  std::mt19937_64 rng(std::hash<std::string>{}(mode) + 1);
  for (int round = 0; round < rounds; ++round) {
    testing::TempDir dir;
    const std::string path = dir.file("db");
    const int want = 1 + static_cast<int>(rng() % (mode == "full" ? 20 : 60));
    Acks acks = run_and_kill(path, mode.c_str(), rng(), want, true);
    OpenConfig cfg;
    cfg.dim = testing::kDriverDim;
    auto db = Database<float>::open_with_config(path, cfg, default_fs());
    ASSERT_TRUE(db.ok()) << db.error().message();
    auto store = (*db)->store()->read();
    std::map<uint64_t, uint64_t> members;
    for (uint64_t id : store->all_node_ids())
      ++members[store->get_payload(id)->at("tx").get<uint64_t>()];
    for (const auto& [t, n] : members) {
      ASSERT_EQ(n, testing::kDriverTxSize) << mode << ": transaction " << t << " is torn";
    }
    if (mode != "off") {
      for (uint64_t t : acks.transactions)
        ASSERT_TRUE(members.count(t)) << mode << " lost tx " << t;
    }
  }
}

// ---- slot reuse inside a save -------------------------------------------------

struct ReuseRun {
  uint64_t new_id = 0;       // 0: the driver never got as far as the reuse
  bool vec_changed = false;  // killed after the save had started on the vector file
  bool done = false;         // the second flush returned before the kill
};

struct FileId {
  ino_t ino = 0;
  off_t size = -1;
  bool operator==(const FileId&) const = default;
};

FileId file_id(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {st.st_ino, st.st_size};
}

// Runs the slot-reuse driver; after its "R" line, kills it as soon as the vector file
// changes (`delay_us` < 0) or after `delay_us` microseconds.
ReuseRun run_reuse_and_kill(const std::string& path, const char* mode, uint64_t count,
                            int delay_us) {
  int out[2];
  if (::pipe(out) != 0) std::abort();
  const std::string driver = std::string(RZ_DRIVER_DIR) + "/slot_reuse_driver";
  const std::string count_text = std::to_string(count);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    ::execl(driver.c_str(), driver.c_str(), path.c_str(), mode, count_text.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  ReuseRun run;
  std::string text;
  char buf[256];
  FileId before;
  while (text.find("\nR ") == std::string::npos || text.back() != '\n') {
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text == "F\n") before = file_id(path + ".vec");
  }
  if (const size_t r = text.find("\nR "); r != std::string::npos) {
    run.new_id = std::strtoull(text.c_str() + r + 3, nullptr, 10);
    if (delay_us < 0) {
      // Kill as soon as the save touches the vector file (its temporary or the rename).
      // The store's folder is watched, so the test sleeps until a file in it changes
      // instead of taking a core from the driver; without inotify it polls.
      const std::string folder = path.substr(0, path.rfind('/'));
      const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
      if (watch >= 0 && ::inotify_add_watch(
                            watch, folder.c_str(),
                            IN_CREATE | IN_MODIFY | IN_MOVED_TO | IN_ATTRIB | IN_CLOSE_WRITE) < 0) {
        ::close(watch);
        std::abort();
      }
      bool exited = false;
      for (;;) {
        if (file_id(path + ".vec.tmp").size >= 0 || !(file_id(path + ".vec") == before)) {
          run.vec_changed = true;
          break;
        }
        if (exited || ::waitpid(pid, nullptr, WNOHANG) == pid) {
          if (exited) ::waitpid(pid, nullptr, 0);
          pid = -1;
          break;
        }
        if (watch < 0) continue;
        // Wakes on a change in the folder, or on output and end of file from the driver.
        pollfd fds[2] = {{watch, POLLIN, 0}, {out[0], POLLIN, 0}};
        if (::poll(fds, 2, 100) < 0 && errno != EINTR) std::abort();
        char events[4096];
        while (::read(watch, events, sizeof events) > 0) {
        }
        if (fds[1].revents != 0) {
          const ssize_t n = ::read(out[0], buf, sizeof buf);
          if (n > 0) text.append(buf, static_cast<size_t>(n));
          exited = n == 0;  // the driver closed its output: it has exited
        }
      }
      if (watch >= 0) ::close(watch);
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
    }
  }
  if (pid > 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
    text.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  run.done = text.find("\nD\n") != std::string::npos;
  return run;
}

class SlotReuseCrash : public ::testing::TestWithParam<const char*> {};

TEST_P(SlotReuseCrash, NoNodeTakesAnothersVector) {
  const std::string mode = GetParam();
  const int rounds = testing::crash_rounds(40);
  const uint64_t count = testing::scaled(20000, 2000);
  std::mt19937_64 rng(std::hash<std::string>{}(mode) + 7);
  int inside_save = 0, after_vec_change = 0;
  for (int round = 0; round < rounds; ++round) {
    testing::TempDir dir;
    const std::string path = dir.file("db");
    // Every other kill waits for the vector file to change; the rest land at random
    // points of the second flush.
    const int delay = round % 2 == 0 ? -1 : static_cast<int>(rng() % 3000);
    const ReuseRun run = run_reuse_and_kill(path, mode.c_str(), count, delay);
    ASSERT_NE(run.new_id, 0u) << "driver failed before the reuse";
    inside_save += !run.done;
    after_vec_change += run.vec_changed && !run.done;
    OpenConfig cfg;
    cfg.dim = testing::kSlotReuseDim;
    auto db = Database<float>::open_with_config(path, cfg, default_fs());
    ASSERT_TRUE(db.ok()) << db.error().message();
    auto store = (*db)->store()->read();
    store->check_invariants();
    // Off mode may lose the unsynced delete and insert together, but only before the
    // save began to replace files.
    const bool reused = store->contains(run.new_id);
    if (mode != "off" || run.vec_changed || run.done) {
      ASSERT_TRUE(reused) << mode << " round " << round << " lost the new node";
    }
    ASSERT_EQ(store->contains(1), !reused) << mode << " round " << round;
    if (reused) {
      const auto v = *store->get_vector(run.new_id);
      ASSERT_EQ(std::vector<float>(v.begin(), v.end()), testing::kSlotReuseVector)
          << mode << " round " << round;
    }
    for (uint64_t id = reused ? 2 : 1; id <= count; ++id) {
      ASSERT_TRUE(store->contains(id)) << mode << " round " << round << " lost " << id;
      const auto v = *store->get_vector(id);
      ASSERT_EQ(std::vector<float>(v.begin(), v.end()), testing::slot_reuse_vector(id))
          << mode << " round " << round << " id " << id;
    }
  }
  RecordProperty("kills_inside_save", inside_save);
  RecordProperty("kills_after_vector_file_changed", after_vec_change);
  std::printf(
      "[ slot reuse ] %s: %d kills, %d inside the save, %d after the vector file "
      "changed\n",
      mode.c_str(), rounds, inside_save, after_vec_change);
  EXPECT_GT(after_vec_change, 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, SlotReuseCrash, ::testing::Values("full", "normal", "off"));

INSTANTIATE_TEST_SUITE_P(Modes, EngineCrash, ::testing::Values("full", "normal", "off"));

}  // namespace engine_crash_test
}  // namespace
}  // namespace ruzorira
