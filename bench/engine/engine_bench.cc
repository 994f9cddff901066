// bench/run engine: the database object's durability costs on a store of ~200-byte
// payloads and 5 labelled edges a node, at 100k and 1M x 768 (--quick: 10k and 100k;
// RZ_ENGINE_SIZES="NxDIM,..." picks others).
//   1. open of a flushed store (valid marker: the main file is read, the vector file
//      mapped) from a cold page cache, against one sequential read of the main file
//      (ratio_open) and of the vector file (ratio_open_vec), both cold too; the first
//      exact search after the open is timed apart;
//   2. flush: a full rewrite, an append flush after 1 % more nodes and a flush after
//      1 % of the vectors updated, each against a plain sequential write + fsync of as
//      many bytes in the same directory, measured right before it; two rounds of each,
//      the ratio the best flush over the best floor;
//   3. log replay rate: a store written by single inserts (normal sync) and dropped
//      without a flush, then reopened;
//   4. the cost per insert of the memory-pressure check with a limit set.
// RESULT lines: one per size (n= dim= open_s= main_read_s= ratio_open= vec_read_s=
// ratio_open_vec= first_search_s= flush_mbps= write_floor_mbps= ratio_flush_full=
// append_mbps= ratio_append= upd_flush_mbps= ratio_flush=), then the last line
// RESULT open_s_1m=... ratio_open=... replay_per_s=... flush_mbps=... write_floor_mbps=...
// ratio_flush=... for the largest size (ratio_flush: the flush after 1 % updates).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_util.h"
#include "disk_floor.h"
#include "engine/database.h"

using namespace ruzorira;
using Clock = std::chrono::steady_clock;

using bench::evict;
using bench::file_bytes;

namespace {

double secs(Clock::time_point a, Clock::time_point b) { return bench::seconds_between(a, b); }

Json payload_for(uint64_t id) {
  return Json{{"id", id},
              {"kind", id % 3 == 0 ? "doc" : "note"},
              {"title", "document number " + std::to_string(id)},
              {"body", std::string(120, static_cast<char>('a' + id % 26))}};
}

const char* const kLabels[] = {"cites", "near", "links_to", "part_of"};

OpenConfig config(uint64_t dim) {
  OpenConfig c;
  c.dim = dim;
  return c;
}

std::unique_ptr<Database<float>> open_db(const std::string& p, uint64_t dim) {
  auto db = Database<float>::open_with_config(p, config(dim), default_fs());
  if (!db.ok()) {
    std::fprintf(stderr, "open: %s\n", db.error().message().c_str());
    std::exit(1);
  }
  return std::move(db).value();
}

// Fills ids [from, to) through transactions of 1000 (one log sync each), then links
// each new node to 5 others in the same way.
void fill(Database<float>& db, uint64_t dim, uint64_t from, uint64_t to) {
  for (uint64_t i = from; i < to;) {
    TxBuilder<float> b;
    for (uint64_t k = 0; k < 1000 && i < to; ++k, ++i)
      b.insert_with_id(i + 1, bench::seeded_vector(i + 1, dim), payload_for(i + 1));
    if (!db.commit_ops(b.take()).ok()) std::exit(1);
  }
  for (uint64_t i = from; i < to;) {
    TxBuilder<float> b;
    for (uint64_t k = 0; k < 200 && i < to; ++k, ++i) {
      const uint64_t id = i + 1;
      for (uint64_t e = 1; e <= 5; ++e) {
        const uint64_t dst = 1 + (id * 7919 + e * 104729) % to;
        b.push(tx::Link{id, dst, kLabels[(id + e) % 4], 0.5f});
      }
    }
    if (!db.commit_ops(b.take()).ok()) std::exit(1);
  }
}

struct Shape {
  uint64_t n, dim;
};

std::vector<Shape> shapes() {
  const auto named = bench::shapes_from_env("RZ_ENGINE_SIZES");
  if (!named.empty()) {
    std::vector<Shape> out;
    for (const auto& [n, dim] : named) out.push_back({n, dim});
    return out;
  }
  if (bench::quick()) return {{10000, 768}, {100000, 768}};
  return {{100000, 768}, {1000000, 768}};
}

struct Flushed {
  double s = 0, floor_s = 0;
  uint64_t bytes = 0;
};

// The best of a flush's rounds, in MB/s, and of the floors measured beside them: on a
// shared disk one write can take twice another of the same bytes.
struct Best {
  double mbps = 0, floor_mbps = 0;
  void add(const char* what, const Flushed& f) {
    const double r = f.bytes / 1e6 / f.s, fl = f.bytes / 1e6 / f.floor_s;
    std::printf("  %-14s %.3f s %8.1f MB %7.1f MB/s | floor %.3f s %7.1f MB/s\n", what, f.s,
                f.bytes / 1e6, r, f.floor_s, fl);
    std::fflush(stdout);
    mbps = std::max(mbps, r);
    floor_mbps = std::max(floor_mbps, fl);
  }
  double ratio() const { return mbps / floor_mbps; }
};
constexpr int kFlushRounds = 2;

// One timed flush, its bytes (`vec_before`: the vector file's size before an append,
// 0 when it is rewritten) and the write floor of as many bytes, measured right before.
Flushed timed_flush(Database<float>& db, const std::string& p, const std::string& floor_path,
                    uint64_t expect_bytes, uint64_t vec_before) {
  Flushed f;
  f.floor_s = bench::write_floor(floor_path, expect_bytes);
  bench::settle(std::filesystem::path(p).parent_path().string());
  const auto t0 = Clock::now();
  if (!db.flush().ok()) std::exit(1);
  f.s = secs(t0, Clock::now());
  const uint64_t vec = file_bytes(p + ".vec");
  f.bytes = file_bytes(p) + (vec_before == 0 ? vec : vec - vec_before);
  return f;
}

}  // namespace

int main() {
  const std::string root = std::filesystem::current_path().string() + "/rz_bench_engine";
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root);
  std::printf("load average at start: ");
  std::fflush(stdout);
  (void)std::system("cut -d' ' -f1-3 /proc/loadavg");
  double open_big = 0, read_big = 0, flush_mbps = 0, floor_mbps = 0, ratio_flush = 0;
  for (const Shape& sh : shapes()) {
    const uint64_t n = sh.n;
    const std::string p = root + "/db" + std::to_string(n);
    const std::string floor_path = root + "/floor";
    Best full, append, upd;
    {
      auto db = open_db(p, sh.dim);
      fill(*db, sh.dim, 0, n);
      if (!db->flush().ok()) return 1;  // the first flush also computes the signatures
      // A full rewrite: every mapped vector written again.
      for (int round = 0; round < kFlushRounds; ++round) {
        TxBuilder<float> b;
        b.push(tx::UpdateVector<float>{1, bench::seeded_vector(7 + round, sh.dim)});
        if (!db->commit_ops(b.take()).ok()) return 1;
        full.add("full flush",
                 timed_flush(*db, p, floor_path, file_bytes(p) + file_bytes(p + ".vec"), 0));
      }
      uint64_t top = n;
      for (int round = 0; round < kFlushRounds; ++round) {
        fill(*db, sh.dim, top, top + n / 100);
        top += n / 100;
        const uint64_t vec_before = file_bytes(p + ".vec");
        append.add("append 1%", timed_flush(*db, p, floor_path,
                                            file_bytes(p) + n / 100 * sh.dim * 4, vec_before));
      }
      bench::Rng rng{n};
      for (int round = 0; round < kFlushRounds; ++round) {
        for (uint64_t i = 0; i < n / 100;) {
          TxBuilder<float> b;
          for (uint64_t k = 0; k < 1000 && i < n / 100; ++k, ++i) {
            const uint64_t id = 1 + rng.next() % n;
            b.push(tx::UpdateVector<float>{id, bench::seeded_vector(id + 99, sh.dim)});
          }
          if (!db->commit_ops(b.take()).ok()) return 1;
        }
        upd.add("flush 1% upd",
                timed_flush(*db, p, floor_path, file_bytes(p) + file_bytes(p + ".vec"), 0));
      }
      if (!db->close().ok()) return 1;
    }
    double open_s = 1e30, main_s = 1e30, vec_s = 1e30, search_s = 1e30;
    for (int round = 0; round < 3; ++round) {
      main_s = std::min(main_s, bench::read_floor(p));
      vec_s = std::min(vec_s, bench::read_floor(p + ".vec"));
      evict(p);
      evict(p + ".vec");
      const auto t0 = Clock::now();
      auto db = open_db(p, sh.dim);
      const double o = secs(t0, Clock::now());
      const auto t1 = Clock::now();
      auto hits = db->search_exact(bench::seeded_vector(12345, sh.dim), 10);
      const double q = secs(t1, Clock::now());
      if (!hits.ok() || hits->empty()) return 1;
      std::printf("n=%-8llu open %.3f s, first exact search %.3f s\n",
                  static_cast<unsigned long long>(n), o, q);
      std::fflush(stdout);
      open_s = std::min(open_s, o);
      search_s = std::min(search_s, q);
    }
    std::printf(
        "RESULT n=%llu dim=%llu open_s=%.3f main_read_s=%.3f ratio_open=%.2f vec_read_s=%.3f "
        "ratio_open_vec=%.2f first_search_s=%.3f flush_mbps=%.0f write_floor_mbps=%.0f "
        "ratio_flush_full=%.2f append_mbps=%.0f append_floor_mbps=%.0f ratio_append=%.2f "
        "upd_flush_mbps=%.0f upd_floor_mbps=%.0f ratio_flush=%.2f\n",
        static_cast<unsigned long long>(n), static_cast<unsigned long long>(sh.dim), open_s, main_s,
        open_s / main_s, vec_s, open_s / vec_s, search_s, full.mbps, full.floor_mbps, full.ratio(),
        append.mbps, append.floor_mbps, append.ratio(), upd.mbps, upd.floor_mbps, upd.ratio());
    std::fflush(stdout);
    open_big = open_s;
    read_big = main_s;
    flush_mbps = upd.mbps;
    floor_mbps = upd.floor_mbps;
    ratio_flush = upd.ratio();
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
  }

  // Replay: single inserts, dropped without a flush.
  const uint64_t replay_n = bench::quick() ? 20000 : 100000;
  const std::string rp = root + "/replay";
  {
    auto db = open_db(rp, 768);
    for (uint64_t i = 1; i <= replay_n; ++i) {
      if (!db->insert_with_id(i, bench::seeded_vector(i, 768), payload_for(i)).ok()) return 1;
    }
  }
  const auto r0 = Clock::now();
  auto reopened = open_db(rp, 768);
  const double replay_s = secs(r0, Clock::now());
  const double replay_rate = replay_n / replay_s;
  reopened.reset();
  std::printf("replay: %llu records in %.3f s (%.0f/s)\n",
              static_cast<unsigned long long>(replay_n), replay_s, replay_rate);

  // Memory-pressure check per insert (a limit that is never reached).
  const uint64_t m = bench::quick() ? 5000 : 20000;
  double per_insert[2];
  for (int with_limit = 0; with_limit < 2; ++with_limit) {
    const std::string mp = root + "/mp" + std::to_string(with_limit);
    auto db = open_db(mp, 768);
    db->set_sync_mode(SyncMode::Off);
    db->set_memory_limit(with_limit ? (uint64_t{1} << 60) : 0);
    const auto t0 = Clock::now();
    for (uint64_t i = 1; i <= m; ++i) {
      if (!db->insert_with_id(i, bench::seeded_vector(i, 768), payload_for(i)).ok()) return 1;
    }
    per_insert[with_limit] = secs(t0, Clock::now()) / m * 1e6;
  }
  std::printf("insert_us without limit %.2f, with limit %.2f (check costs %.2f us)\n",
              per_insert[0], per_insert[1], per_insert[1] - per_insert[0]);
  std::filesystem::remove_all(root);
  (void)std::system("echo load average at end: $(cut -d' ' -f1-3 /proc/loadavg)");
  std::printf(
      "RESULT open_s_1m=%.3f main_read_s_1m=%.3f ratio_open=%.3f replay_per_s=%.0f "
      "flush_mbps=%.0f write_floor_mbps=%.0f ratio_flush=%.2f\n",
      open_big, read_big, open_big / read_big, replay_rate, flush_mbps, floor_mbps, ratio_flush);
  return 0;
}
