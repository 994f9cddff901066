// OQL write statements from Python callers run on a small store: each statement must be
// refused with a message and change nothing, or be committed leaving a consistent
// store; and the store must open again as it was, from the log alone or from a save.
//
// Input: one line per step (at most 16). "FLUSH" saves the store, "REOPEN" closes and
// opens it again, "INDEX f" creates the property index on f; any other line is run as
// a statement. Every input ends with a reopen. A watchdog aborts an input that uses
// more than five seconds of its thread's CPU time.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cpu_watchdog.h"
#include "store_fuzz.h"

using namespace ruzorira;
using namespace ruzorira::fuzzing;

namespace {

constexpr size_t kMaxSteps = 16;

Json js(const char* text) { return parse_json(text).value(); }

// 1..8 form a ring ("next"); 9 links to and from every ring node ("out", "in"); 3 and
// 9 carry self-loops; 2 -> 3 holds parallel edges; 5 has a null payload, 6 a number,
// 7 an array; 10 stands alone.
std::vector<TxOp<float>> fixture() {
  std::vector<TxOp<float>> ops;
  const char* payloads[] = {R"({"name":"ann","age":30,"city":"Oslo","tags":["x","y"]})",
                            R"({"name":"bob","age":25.5,"city":"Rome"})",
                            R"({"name":"cy","age":30,"nested":{"k":[1,{"z":null}]}})",
                            R"({"name":"dee","age":null})",
                            "null",
                            "42",
                            R"([1,"a",null])",
                            R"({"name":"","age":-3,"flag":true})",
                            R"({"name":"hub","kind":"hub"})",
                            R"({"name":"lone"})"};
  for (uint64_t id = 1; id <= 10; ++id) {
    const float x = static_cast<float>(id % 5) - 2.0f;
    ops.push_back(tx::InsertWithId<float>{{x, 1.0f}, js(payloads[id - 1]), id});
  }
  for (uint64_t id = 1; id <= 8; ++id) {
    ops.push_back(tx::Link{id, id % 8 + 1, "next", 1.0f});
    ops.push_back(tx::Link{9, id, "out", 0.5f});
    ops.push_back(tx::Link{id, 9, "in", 2.0f});
  }
  for (uint64_t id : {3, 9}) ops.push_back(tx::Link{id, id, "self", 1.0f});
  ops.push_back(tx::Link{2, 3, "a", 1.0f});
  ops.push_back(tx::Link{2, 3, "b", -1.0f});
  return ops;
}

using Db = Database<float>;

std::unique_ptr<Db> open(const std::string& path) {
  OpenConfig cfg;
  cfg.dim = 2;
  cfg.sync_mode = SyncMode::Off;
  auto db = Db::open_with_config(path, cfg, default_fs());
  require(db.ok(), "the store does not open");
  return std::move(*db);
}

void reopen(std::unique_ptr<Db>& db, const std::string& path) {
  const StoreImage before = image_of(*db);
  require(db->close().ok(), "close failed");
  db.reset();
  db = open(path);
  check_store(*db, true);
  require(image_of(*db) == before, "the reopened store differs from the closed one");
}

void statement(Db& db, std::string_view text) {
  const StoreImage before = image_of(db);
  auto r = db.oql_mut(text);
  check_store(db, true);
  if (!r.ok()) {
    require(!r.error().message().empty(), "a statement refused without a message");
    require(image_of(db) == before, "a refused statement changed the store");
    return;
  }
  require(r->affected >= r->created_ids.size(), "more nodes created than changes counted");
  for (const uint64_t id : r->created_ids)
    require(db.get(id).has_value(), "a created node is missing");
  std::vector<uint64_t> ids = r->created_ids;
  std::sort(ids.begin(), ids.end());
  require(std::adjacent_find(ids.begin(), ids.end()) == ids.end(), "an id created twice");
}

void run(std::string_view input) {
  const std::string dir = scratch_dir("rz_oql_write_fuzz");
  empty_dir(dir);
  const std::string path = dir + "/db";
  std::unique_ptr<Db> db = open(path);
  require(db->commit_ops(fixture()).ok(), "the fixture was refused");
  size_t steps = 0;
  while (!input.empty() && steps++ < kMaxSteps) {
    const size_t nl = input.find('\n');
    const std::string_view line = input.substr(0, nl);
    input = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);
    if (line == "FLUSH") {
      require(db->flush().ok(), "flush failed");
      check_store(*db, true);
    } else if (line == "REOPEN") {
      reopen(db, path);
    } else if (line.starts_with("INDEX ")) {
      db->create_index(line.substr(6));
      check_store(*db, true);
    } else {
      statement(*db, line);
    }
  }
  reopen(db, path);
  require(db->close().ok(), "close failed");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static CpuWatchdog watchdog("oql_write_fuzz", 5'000'000'000);
  watchdog.begin();
  run(std::string_view(reinterpret_cast<const char*>(data), size));
  watchdog.end();
  return 0;
}
