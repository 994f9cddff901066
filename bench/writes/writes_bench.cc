// bench/run writes: engine-level write rates at dimension 768 with ~200-byte payloads.
//   inserts per second per sync mode, one per call and in transactions of 1000, with
//   and without a ZeVUza index kept up to date; links per second; side by side with
//   SQLite in WAL mode (synchronous FULL / NORMAL, one row per transaction and 1000
//   per transaction, each row the same vector bytes and payload text).
// Last line: RESULT normal_per_s=... sqlite_normal_per_s=... ratio_normal=...
//            tx_full_per_s=... sqlite_tx_full_per_s=... ratio_tx_full=...
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_util.h"
#include "engine/database.h"
#include "index/zevuza_table.h"

using namespace ruzorira;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint64_t kDim = 768;

double secs(Clock::time_point a, Clock::time_point b) { return bench::seconds_between(a, b); }

// The vector is chosen by id alone, so the engine and SQLite runs store the same vectors for the
// same ids.
std::vector<float> vec_for(uint64_t id) { return bench::seeded_vector(id, kDim); }

// About 200 bytes of compact JSON.
Json payload_for(uint64_t id) {
  // Everything here follows from the id, so both sides get identical payloads. Every third id is a
  // "document", and the score cycles with id % 1000: id 700 gives 100.0.
  return Json{{"id", id},
              {"kind", id % 3 == 0 ? "document" : "note"},
              {"title", "a title of moderate length for record " + std::to_string(id)},
              {"tags", {"alpha", "beta", "gamma"}},
              {"score", static_cast<double>(id % 1000) / 7.0},
              {"body", std::string(60, 'x')}};
}

// The path is the same in every run, which is why fresh() and sqlite_rate() delete leftovers
// before opening.
std::string root_dir() { return std::filesystem::temp_directory_path() / "rz_bench_writes"; }

// Opens an empty database under root_dir(), or ends the program. The caller owns the result.
std::unique_ptr<Database<float>> fresh(const std::string& name, SyncMode mode) {
  const std::string p = root_dir() + "/" + name;
  std::filesystem::remove_all(root_dir() + "/" + name);
  // These files lie beside the database path, not under it, so the remove_all above does not reach
  // them. Removing a file that does not exist is not an error.
  for (const char* s : {".wal", ".lock", ".vec", ".flush_ok", ".dtype"})
    std::filesystem::remove(p + s);
  OpenConfig c;
  c.dim = kDim;
  c.sync_mode = mode;
  auto db = Database<float>::open_with_config(p, c, default_fs());
  if (!db.ok()) {
    std::fprintf(stderr, "open: %s\n", db.error().message().c_str());
    std::exit(1);
  }
  return std::move(db).value();
}

// Loads n rows and installs an index over them, before the caller starts its clock. Their explicit
// ids start at 1000000001.
void with_index(Database<float>& db, uint64_t n) {
  TxBuilder<float> b;
  for (uint64_t i = 1; i <= n; ++i) b.insert_with_id(1000000000 + i, vec_for(i), payload_for(i));
  if (!db.commit_ops(b.take()).ok()) std::exit(1);
  // The index is built and installed through the same write handle, which is kept until the
  // function returns.
  auto store = db.store()->write();
  auto idx = build_zevuza_over<float>(*store);
  // A failed build or a refused install ends the program, so a figure labelled "+ index" never
  // starts without one.
  if (!idx || !store->install_zevuza(std::move(*idx))) std::exit(1);
}

// Inserts per second: `n` single inserts, or n / 1000 transactions of 1000.
double engine_rate(SyncMode mode, bool tx, uint64_t n, bool index) {
  // The name encodes mode, transaction use and index, so different configurations do not share
  // files. A transactional run with an index ends in "ti".
  auto db =
      fresh(std::string("e") + sync_mode_name(mode) + (tx ? "t" : "s") + (index ? "i" : ""), mode);
  if (index) with_index(*db, 5000);
  // Vectors and payloads are made before the clock starts, so generating them is not counted. Slot
  // k holds the data of id k + 1.
  std::vector<std::vector<float>> vecs;
  std::vector<Json> payloads;
  for (uint64_t i = 1; i <= n; ++i) {
    vecs.push_back(vec_for(i));
    payloads.push_back(payload_for(i));
  }
  const auto t0 = Clock::now();
  if (tx) {
    // The last transaction may be shorter: n = 2500 gives 1000, 1000 and 500. Filling the builder
    // is part of the timed work.
    for (uint64_t i = 0; i < n; i += 1000) {
      TxBuilder<float> b;
      for (uint64_t k = i; k < i + 1000 && k < n; ++k) b.insert(vecs[k], payloads[k]);
      if (!db->commit_ops(b.take()).ok()) std::exit(1);
    }
  } else {
    for (uint64_t i = 0; i < n; ++i) {
      if (!db->insert(vecs[i], payloads[i]).ok()) std::exit(1);
    }
  }
  // The clock stops before db is destroyed at return, so closing the database is not counted.
  const double s = secs(t0, Clock::now());
  // Only a warning: the rate is still returned, but part of the run then went without an index.
  if (index && !db->store()->read()->zevuza()) std::fprintf(stderr, "index discarded during run\n");
  return n / s;
}

double link_rate(uint64_t n) {
  auto db = fresh("links", SyncMode::Normal);
  TxBuilder<float> b;
  // Explicit ids 1 to 1000 guarantee that the endpoints drawn below exist.
  for (uint64_t i = 1; i <= 1000; ++i) b.insert_with_id(i, vec_for(i), Json());
  if (!db->commit_ops(b.take()).ok()) std::exit(1);
  // The fixed seed keeps the link sequence repeatable.
  bench::Rng r{7};
  const auto t0 = Clock::now();
  for (uint64_t i = 0; i < n; ++i) {
    // next() % 1000 lies in 0 to 999, so adding 1 gives exactly the ids inserted above.
    if (!db->link(1 + r.next() % 1000, 1 + r.next() % 1000, "rel", 1.0f).ok()) std::exit(1);
  }
  return n / secs(t0, Clock::now());
}

double sqlite_rate(const char* sync, bool tx, uint64_t n) {
  const std::string p = root_dir() + "/sqlite_" + sync + (tx ? "_tx" : "");
  for (const char* s : {"", "-wal", "-shm"}) std::filesystem::remove(p + s);
  sqlite3* db = nullptr;
  sqlite3_open(p.c_str(), &db);
  sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
  sqlite3_exec(db, (std::string("PRAGMA synchronous=") + sync).c_str(), nullptr, nullptr, nullptr);
  sqlite3_exec(db, "CREATE TABLE nodes(id INTEGER PRIMARY KEY, vec BLOB, payload TEXT)", nullptr,
               nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  // The id is left out, so SQLite assigns it as the rowid.
  sqlite3_prepare_v2(db, "INSERT INTO nodes(vec, payload) VALUES(?, ?)", -1, &st, nullptr);
  std::vector<std::vector<float>> vecs;
  std::vector<std::string> texts;
  for (uint64_t i = 1; i <= n; ++i) {
    vecs.push_back(vec_for(i));
    // The JSON text is produced ahead of time, so SQLite is not charged for serialising it.
    texts.push_back(*to_compact_json(payload_for(i)));
  }
  const auto t0 = Clock::now();
  for (uint64_t i = 0; i < n; ++i) {
    // In transaction mode BEGIN comes at rows 0, 1000, 2000 and so on. Otherwise each insert
    // commits by itself.
    if (tx && i % 1000 == 0) sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    // SQLITE_STATIC means no copy is made. vecs and texts are complete before the loop, so their
    // buffers stay put until the statement is finalized.
    sqlite3_bind_blob(st, 1, vecs[i].data(), static_cast<int>(kDim * 4), SQLITE_STATIC);
    sqlite3_bind_text(st, 2, texts[i].data(), static_cast<int>(texts[i].size()), SQLITE_STATIC);
    if (sqlite3_step(st) != SQLITE_DONE) std::exit(1);
    sqlite3_reset(st);
    // The second condition closes a final partial transaction: with n = 2500 the commits follow
    // rows 999, 1999 and 2499.
    if (tx && (i % 1000 == 999 || i + 1 == n))
      sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  // Taken before the close, as in engine_rate, so the checkpoint SQLite makes when closing is left
  // out on this side too.
  const double s = secs(t0, Clock::now());
  sqlite3_finalize(st);
  sqlite3_close(db);
  return n / s;
}

}  // namespace

int main() {
  const bool quick = bench::quick();
  // SQLite creates a missing database file but not a missing directory, so this must come first.
  std::filesystem::create_directories(root_dir());
  const uint64_t n_sync = quick ? 100 : 400;     // fdatasync per write
  const uint64_t n_fast = quick ? 5000 : 30000;  // buffered writes
  const uint64_t n_tx = quick ? 10000 : 50000;   // transactions of 1000

  // RZ_WRITES_ONLY=tx: just the transaction path, for profiling.
  if (const char* only = std::getenv("RZ_WRITES_ONLY"); only && std::string(only) == "tx") {
    // 200000 inserts make 200 transactions, and no other configuration runs.
    std::printf("tx1000 normal %.0f\n", engine_rate(SyncMode::Normal, true, 200000, false));
    return 0;
  }
  std::printf("%-28s %14s\n", "engine (inserts/s)", "rate");
  const double full = engine_rate(SyncMode::Full, false, n_sync, false);
  const double normal = engine_rate(SyncMode::Normal, false, n_fast, false);
  const double off = engine_rate(SyncMode::Off, false, n_fast, false);
  const double tx_full = engine_rate(SyncMode::Full, true, n_tx, false);
  const double tx_normal = engine_rate(SyncMode::Normal, true, n_tx, false);
  // The indexed runs use smaller counts, on top of the 5000 rows that with_index loads first.
  const double normal_idx = engine_rate(SyncMode::Normal, false, quick ? 1000 : 3000, true);
  const double tx_normal_idx = engine_rate(SyncMode::Normal, true, quick ? 2000 : 5000, true);
  std::printf("%-28s %14.0f\n%-28s %14.0f\n%-28s %14.0f\n%-28s %14.0f\n%-28s %14.0f\n",
              "single full", full, "single normal", normal, "single off", off, "tx1000 full",
              tx_full, "tx1000 normal", tx_normal);
  std::printf("%-28s %14.0f\n%-28s %14.0f\n", "single normal + index", normal_idx,
              "tx1000 normal + index", tx_normal_idx);
  std::printf("%-28s %14.0f\n", "links/s (normal)", link_rate(n_fast));

  // The row counts match those of the corresponding engine runs, so the ratios at the end compare
  // equal work.
  const double sq_full = sqlite_rate("FULL", false, n_sync);
  const double sq_normal = sqlite_rate("NORMAL", false, n_fast);
  const double sq_tx_full = sqlite_rate("FULL", true, n_tx);
  const double sq_tx_normal = sqlite_rate("NORMAL", true, n_tx);
  std::printf("%-28s %14.0f\n%-28s %14.0f\n%-28s %14.0f\n%-28s %14.0f\n", "sqlite single FULL",
              sq_full, "sqlite single NORMAL", sq_normal, "sqlite tx1000 FULL", sq_tx_full,
              "sqlite tx1000 NORMAL", sq_tx_normal);
  std::filesystem::remove_all(root_dir());
  std::printf(
      "RESULT normal_per_s=%.0f sqlite_normal_per_s=%.0f ratio_normal=%.2f tx_full_per_s=%.0f "
      "sqlite_tx_full_per_s=%.0f ratio_tx_full=%.2f\n",
      normal, sq_normal, normal / sq_normal, tx_full, sq_tx_full, tx_full / sq_tx_full);
}
