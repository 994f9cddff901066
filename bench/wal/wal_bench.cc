// Write-ahead log appends per second, per sync mode, for insert records of 128, 768
// and 1536 f32 dimensions, single and in batches of 1000, beside the raw floor
// (a plain write per record; write + fdatasync per record) and SQLite in WAL mode
// (synchronous FULL / NORMAL / OFF; one row per transaction and 1000 per
// transaction) on records of the same size, in the same run, on the same disk.
#include <fcntl.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bench_util.h"
#include "durability/wal.h"
#include "durability/wal_codec.h"

namespace {

using Clock = std::chrono::steady_clock;
using ruzorira::SyncMode;
using ruzorira::Wal;
using E = ruzorira::WalEntry<float>;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Set once by main, right after mkdtemp and before any rate function runs, since those build their
// file paths from it.
std::string g_dir;

// Records for one dimension: distinct ids, one vector of noise, a short payload.
std::vector<E> make_records(size_t dim, size_t n) {
  // The seed mixes in dim, so each dimension gets its own repeatable stream and a rerun measures
  // the same records.
  ruzorira::bench::Rng rng{0x9e3779b97f4a7c15ull ^ dim};
  std::vector<float> v(dim);
  for (auto& x : v) x = rng.uniform();
  std::vector<E> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    // Only one component changes per record, which makes neighbouring vectors differ without
    // drawing dim new numbers. At dim 128, record 130 redraws component 2.
    v[i % dim] = rng.uniform();
    out.push_back(ruzorira::wal::Insert<float>{i + 1, v, "{\"i\":" + std::to_string(i) + "}"});
  }
  return out;
}

// Runs `round(k)` (which appends `per_round` records starting at record k) until
// `min_s` has passed; best records per second of `reps` runs, each on a fresh file.
double rate(const std::function<void()>& setup, const std::function<void(size_t)>& round,
            const std::function<void()>& teardown, size_t per_round, double min_s, int reps) {
  // Of several runs the fastest is kept, because outside load can only slow a run down.
  double best = 0;
  for (int r = 0; r < reps; ++r) {
    setup();
    size_t rounds = 0;
    auto t0 = Clock::now();
    do {
      // The argument is the index of the first record of the round: with per_round 1000 the calls
      // get 0, 1000, 2000 and so on.
      round(rounds * per_round);
      ++rounds;
    } while (seconds_since(t0) < min_s || rounds < 3);
    // Teardown runs before the clock is read below, so work deferred to closing the file counts
    // against the rate. Reading the time first would flatter the modes that buffer.
    teardown();
    best = std::max(best, static_cast<double>(rounds * per_round) / seconds_since(t0));
  }
  return best;
}

// Does not return, so callers may use a result straight after checking it.
void fail(const char* what) {
  std::fprintf(stderr, "bench failed: %s\n", what);
  std::exit(1);
}

// The log sits in an optional so that setup can open a new one for each run and teardown can
// destroy it at a chosen moment, inside the timed span.
struct Ours {
  std::string db;
  std::optional<Wal> wal;
};

// Measures this project's log through rate(). The three lambdas share `o` and `chunk` by
// reference, which is sound because rate() finishes before this function returns.
double ours_rate(const std::vector<E>& recs, SyncMode mode, size_t batch, double min_s, int reps) {
  Ours o{g_dir + "/ours", std::nullopt};
  std::vector<E> chunk;
  return rate(
      [&] {
        // Without the removal, a second run would open the log left by the previous one instead of
        // starting empty.
        std::filesystem::remove(Wal::path_for(o.db));
        auto w = Wal::open_with_sync(o.db, mode, ruzorira::default_fs());
        if (!w.ok()) fail("open");
        o.wal.emplace(std::move(w).value());
      },
      [&](size_t k) {
        // A batch of one goes through append rather than a one-element append_batch, so the single
        // figure measures the single-record call.
        if (batch == 1) {
          if (!o.wal->append<float>(recs[k % recs.size()]).ok()) fail("append");
        } else {
          chunk.clear();
          // Indexes wrap around the prepared records: with 4000 of them, k = 4000 starts again at
          // record 0. The copies into chunk are part of the timed round.
          for (size_t i = 0; i < batch; ++i) chunk.push_back(recs[(k + i) % recs.size()]);
          if (!o.wal->append_batch<float>(k, chunk).ok()) fail("append_batch");
        }
      },
      [&] { o.wal.reset(); },  // the drop writes out what mode Off still buffers
      batch, min_s, reps);
}

// The frames arrive already encoded, so the floor holds nothing but the system calls. One record
// is written per round.
double floor_rate(const std::vector<std::string>& frames, bool sync, double min_s, int reps) {
  const std::string path = g_dir + "/floor";
  int fd = -1;
  return rate(
      [&] {
        // The file is opened with O_APPEND, so a file left from the last run would simply keep
        // growing.
        std::filesystem::remove(path);
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd < 0) fail("open floor");
      },
      [&](size_t k) {
        const std::string& f = frames[k % frames.size()];
        // A short write counts as a failure too. The cast keeps the comparison signed, so that -1
        // from write is seen as an error.
        if (::write(fd, f.data(), f.size()) != static_cast<ssize_t>(f.size())) fail("write");
        if (sync && ::fdatasync(fd) != 0) fail("fdatasync");
      },
      [&] { ::close(fd); }, 1, min_s, reps);
}

// Accepts DONE and ROW besides OK because the same check serves sqlite3_step, whose successful
// results are those two.
void sq(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "sqlite %s: %s\n", what, sqlite3_errmsg(db));
    std::exit(1);
  }
}

double sqlite_rate(const std::vector<E>& recs, const char* sync, size_t batch, double min_s,
                   int reps) {
  const std::string path = g_dir + "/sqlite.db";
  sqlite3* db = nullptr;
  sqlite3_stmt* ins = nullptr;
  return rate(
      [&] {
        // The -wal and -shm files belong to the database file and have to go with it, or a new run
        // could meet the log of the old one.
        for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
        sq(sqlite3_open(path.c_str(), &db), db, "open");
        sq(sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr), db, "wal");
        // The synchronous level belongs to the connection and is not stored in the database, so it
        // is set again after every open.
        const std::string s = std::string("PRAGMA synchronous=") + sync;
        sq(sqlite3_exec(db, s.c_str(), nullptr, nullptr, nullptr), db, "synchronous");
        sq(sqlite3_exec(db, "CREATE TABLE t(id INTEGER PRIMARY KEY, vec BLOB, payload TEXT)",
                        nullptr, nullptr, nullptr),
           db, "create");
        sq(sqlite3_prepare_v2(db, "INSERT INTO t(id, vec, payload) VALUES(?1, ?2, ?3)", -1, &ins,
                              nullptr),
           db, "prepare");
      },
      [&](size_t k) {
        // Without an explicit BEGIN, SQLite commits each insert as its own transaction, which is
        // what the single figure needs.
        if (batch > 1) sq(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db, "begin");
        for (size_t i = 0; i < batch; ++i) {
          // std::get throws if the entry holds another alternative; make_records produces Insert
          // entries only.
          const auto& r = std::get<ruzorira::wal::Insert<float>>(recs[(k + i) % recs.size()]);
          // The id comes from the running position, not from the record, because records repeat
          // after 4000 and id is the primary key. At k = 4000 record 0 is used again, but under id
          // 4001.
          sqlite3_bind_int64(ins, 1, static_cast<sqlite3_int64>(k + i + 1));
          // SQLITE_STATIC lets SQLite read the vector in place, without a copy. That holds because
          // recs outlives the statement. The size is in bytes, four per f32.
          sqlite3_bind_blob(ins, 2, r.vector.data(), static_cast<int>(r.vector.size() * 4),
                            SQLITE_STATIC);
          sqlite3_bind_text(ins, 3, r.payload.data(), static_cast<int>(r.payload.size()),
                            SQLITE_STATIC);
          sq(sqlite3_step(ins), db, "insert");
          // A stepped statement must be reset before new values can be bound to it.
          sqlite3_reset(ins);
        }
        if (batch > 1) sq(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
      },
      [&] {
        // The statement goes first: sqlite3_close refuses to close a connection that still has
        // unfinalized statements. Closing the last connection also checkpoints the log, and that
        // time is counted.
        sqlite3_finalize(ins);
        sqlite3_close(db);
      },
      batch, min_s, reps);
}

}  // namespace

int main() {
  const bool quick = ruzorira::bench::quick();
  const double min_s = quick ? 0.2 : 0.5;
  const int reps = quick ? 1 : 5;
  // An empty TMPDIR is treated like an unset one and falls back to /tmp.
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/rz_wal_bench_XXXXXX";
  // mkdtemp replaces the six X characters in place, so tmpl holds the real directory name only
  // after this call.
  if (!::mkdtemp(tmpl.data())) fail("mkdtemp");
  g_dir = tmpl;
  std::printf(
      "files in %s; each figure the best of %d rounds (every configuration once per "
      "round) of at least %.1f s, on a fresh file\n\n",
      g_dir.c_str(), reps, min_s);

  struct Row {
    size_t dim;
    double v[3][2];     // ours: mode x {single, batch}
    double floor[2];    // write, write + fdatasync
    double lite[3][2];  // SQLite FULL / NORMAL / OFF x {1, 1000 per transaction}
  };
  std::vector<Row> rows;
  const SyncMode modes[3] = {SyncMode::Full, SyncMode::Normal, SyncMode::Off};
  const char* lite_modes[3] = {"FULL", "NORMAL", "OFF"};
  for (size_t dim : {size_t{128}, size_t{768}, size_t{1536}}) {
    const auto recs = make_records(dim, 4000);
    std::vector<std::string> frames;
    for (const auto& r : recs) frames.push_back(ruzorira::encode_wal_record<float>(r).value());
    // The figures start at zero, so the first measurement always replaces them in keep().
    Row row{dim, {}, {}, {}};
    // Every configuration once per round, rounds repeated: a burst of load on the
    // shared disk then spreads over all of them instead of striking one.
    auto keep = [](double& best, double x) { best = std::max(best, x); };
    // The repetition happens here, so the rate functions are called with reps = 1 and keep() takes
    // the best across rounds.
    for (int rep = 0; rep < reps; ++rep) {
      for (int m = 0; m < 3; ++m) {
        keep(row.v[m][0], ours_rate(recs, modes[m], 1, min_s, 1));
        keep(row.v[m][1], ours_rate(recs, modes[m], 1000, min_s, 1));
      }
      keep(row.floor[0], floor_rate(frames, false, min_s, 1));
      keep(row.floor[1], floor_rate(frames, true, min_s, 1));
      for (int m = 0; m < 3; ++m) {
        keep(row.lite[m][0], sqlite_rate(recs, lite_modes[m], 1, min_s, 1));
        keep(row.lite[m][1], sqlite_rate(recs, lite_modes[m], 1000, min_s, 1));
      }
    }
    // This is the encoded size of the first record. Payload text grows with the index, from
    // {"i":0} to {"i":3999}.
    std::printf("dim %zu: record %zu bytes\n", dim, frames[0].size());
    // Flushed so that progress shows during a long run even when the output goes to a pipe.
    std::fflush(stdout);
    rows.push_back(row);
  }

  std::printf("\nRecords appended per second (batches: records inside batches of 1000)\n\n");
  std::printf(
      "| writer | 128 single | 128 batch | 768 single | 768 batch | 1536 single | "
      "1536 batch |\n|---|---:|---:|---:|---:|---:|---:|\n");
  // Prints one table row, with the single and batch figures of each dimension in the order of
  // `rows`. A negative value from `get` means there is no such measurement and prints a dash.
  auto line = [&](const char* name, auto get) {
    std::printf("| %s |", name);
    for (const auto& r : rows) {
      for (int b = 0; b < 2; ++b) {
        double x = get(r, b);
        if (x < 0)
          std::printf(" — |");
        else
          std::printf(" %.0f |", x);
      }
    }
    std::printf("\n");
  };
  line("ruzorira full", [](const Row& r, int b) { return r.v[0][b]; });
  line("ruzorira normal", [](const Row& r, int b) { return r.v[1][b]; });
  line("ruzorira off", [](const Row& r, int b) { return r.v[2][b]; });
  // The floor is measured one record at a time, so its batch column returns -1.
  line("floor: write", [](const Row& r, int b) { return b == 0 ? r.floor[0] : -1.0; });
  line("floor: write + fdatasync", [](const Row& r, int b) { return b == 0 ? r.floor[1] : -1.0; });
  line("SQLite WAL, FULL", [](const Row& r, int b) { return r.lite[0][b]; });
  line("SQLite WAL, NORMAL", [](const Row& r, int b) { return r.lite[1][b]; });
  line("SQLite WAL, OFF", [](const Row& r, int b) { return r.lite[2][b]; });

  // With an error_code the removal does not throw, so a failed cleanup cannot cost the summary
  // below.
  std::error_code ec;
  std::filesystem::remove_all(g_dir, ec);
  const Row& r = rows[1];  // 768 dimensions, single appends
  std::printf("\nRESULT (768 dimensions, single appends)\n");
  // Each ratio is our rate over the reference, so above 1 means faster. For example, 900 full
  // appends against a floor of 1000 give 0.90.
  std::printf(
      "RESULT full_per_s=%.0f fdatasync_floor_per_s=%.0f normal_per_s=%.0f "
      "sqlite_normal_per_s=%.0f ratio_full=%.2f ratio_normal=%.2f\n",
      r.v[0][0], r.floor[1], r.v[1][0], r.lite[1][0], r.v[0][0] / r.floor[1],
      r.v[1][0] / r.lite[1][0]);
  return 0;
}
