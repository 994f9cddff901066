// A child process for crash tests: opens a store, writes forever and reports each
// acknowledged write on standard output, one line each, until it is killed.
//
//   engine_driver PATH MODE SEED [tx]
//     MODE: full | normal | off
//   Lines: "I <id>" after insert(id) returned, "L <src> <dst>" after link returned;
//   with "tx", "T <t>" after transaction t committed (kDriverTxSize inserts with the
//   payload {"tx": t, "i": i}, each linked to the previous one).
// Every 97th insert runs with a memory limit of 1 byte, so the insert ends in an
// automatic flush; the compaction thread saves every second as well.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/fs.h"
#include "engine/database.h"
#include "engine/engine_driver_data.h"

using namespace ruzorira;

namespace {

void ack(const std::string& line) {
  const std::string l = line + "\n";
  if (::write(1, l.data(), l.size()) != static_cast<ssize_t>(l.size())) std::_Exit(3);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) return 2;
  const bool transactions = argc == 5 && std::string(argv[4]) == "tx";
  const auto mode = parse_sync_mode(argv[2]);
  if (!mode) return 2;
  const uint64_t seed = std::strtoull(argv[3], nullptr, 10);
  OpenConfig cfg;
  cfg.dim = testing::kDriverDim;
  cfg.sync_mode = *mode;
  auto opened = Database<float>::open_with_config(argv[1], cfg, default_fs());
  if (!opened.ok()) {
    std::fprintf(stderr, "open: %s\n", opened.error().message().c_str());
    return 1;
  }
  auto& db = **opened;
  if (!db.enable_auto_compaction(1).ok()) return 1;
  uint64_t rng = seed * 0x9E3779B97F4A7C15ull + 1;
  for (uint64_t t = 1; transactions; ++t) {
    if (t % 13 == 0) {
      if (!db.flush().ok()) return 1;
    }
    TxBuilder<float> b;
    for (uint64_t i = 0; i < testing::kDriverTxSize; ++i) {
      b.insert(testing::driver_vector(t * 100 + i), Json{{"tx", t}, {"i", i}});
    }
    auto ids = db.commit_ops(b.take());
    if (!ids.ok()) return 1;
    TxBuilder<float> links;
    for (size_t i = 1; i < ids->size(); ++i)
      links.push(tx::Link{(*ids)[i], (*ids)[i - 1], "p", 1.0f});
    if (!db.commit_ops(links.take()).ok()) return 1;
    ack("T " + std::to_string(t));
  }
  for (uint64_t n = 1;; ++n) {
    if (n % 97 == 0) db.set_memory_limit(1);
    auto id = db.insert(testing::driver_vector(n), testing::driver_payload(n));
    if (!id.ok()) {
      std::fprintf(stderr, "insert: %s\n", id.error().message().c_str());
      return 1;
    }
    db.set_memory_limit(0);
    ack("I " + std::to_string(*id));
    rng ^= rng << 13;
    rng ^= rng >> 7;
    rng ^= rng << 17;
    if (*id > 1 && rng % 4 == 0) {
      const uint64_t dst = 1 + rng / 4 % (*id - 1);
      if (!db.link(*id, dst, "e", 1.0f).ok()) return 1;
      ack("L " + std::to_string(*id) + " " + std::to_string(dst));
    }
  }
}
