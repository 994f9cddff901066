// Crash tests: the engine driver is killed with SIGKILL at random points while it
// inserts, links, flushes under memory pressure and compacts in the background; the
// store reopened afterwards must hold every acknowledged write (full and normal
// sync), or a gap-free prefix of them (off: the log's buffer dies with the process).

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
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

INSTANTIATE_TEST_SUITE_P(Modes, EngineCrash, ::testing::Values("full", "normal", "off"));

}  // namespace engine_crash_test
}  // namespace
}  // namespace ruzorira
