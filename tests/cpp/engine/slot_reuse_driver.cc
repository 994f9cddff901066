// A child process for the slot-reuse crash test: a flushed store whose freed slot is
// taken by a new node, then flushed again while the test kills it.
//
//   slot_reuse_driver PATH MODE COUNT
//     MODE: full | normal | off (the sync mode of the delete and the insert)
//   Inserts ids 1..COUNT (slot_reuse_vector(id)), flushes, prints "F"; deletes id 1,
//   inserts kSlotReuseVector (it takes slot 0, the one id 1 left), prints "R <id>",
//   flushes again, prints "D".

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/fs.h"
#include "engine/database.h"
#include "engine/engine_driver_data.h"
#include "engine/transaction.h"

using namespace ruzorira;

namespace {

void say(const std::string& line) {
  const std::string l = line + "\n";
  if (::write(1, l.data(), l.size()) != static_cast<ssize_t>(l.size())) std::_Exit(3);
}

int fail(const char* what, const OrvaneError& e) {
  std::fprintf(stderr, "%s: %s\n", what, e.message().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const auto mode = parse_sync_mode(argv[2]);
  if (!mode) return 2;
  const uint64_t count = std::strtoull(argv[3], nullptr, 10);
  OpenConfig cfg;
  cfg.dim = testing::kSlotReuseDim;
  cfg.sync_mode = *mode;
  auto opened = Database<float>::open_with_config(argv[1], cfg, default_fs());
  if (!opened.ok()) return fail("open", opened.error());
  auto& db = **opened;
  for (uint64_t first = 1; first <= count; first += 1000) {
    TxBuilder<float> b;
    for (uint64_t id = first; id < first + 1000 && id <= count; ++id) {
      b.insert(testing::slot_reuse_vector(id), Json{{"n", id}});
    }
    if (auto r = db.commit_ops(b.take()); !r.ok()) return fail("insert", r.error());
  }
  if (auto r = db.flush(); !r.ok()) return fail("flush", r.error());
  say("F");
  if (auto r = db.remove(1); !r.ok()) return fail("delete", r.error());
  auto id = db.insert(testing::kSlotReuseVector, Json{{"n", "new"}});
  if (!id.ok()) return fail("insert", id.error());
  say("R " + std::to_string(*id));
  if (auto r = db.flush(); !r.ok()) return fail("flush", r.error());
  say("D");
  return 0;
}
