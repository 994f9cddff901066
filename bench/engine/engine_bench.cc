// bench/run engine: the database object's durability costs at dimension 768.
//   1. open time of a flushed store (valid marker: the vector file is mapped, not read)
//      against one sequential read of the vector file, at 100k and 1M nodes;
//   2. log replay rate: a store written by single inserts (normal sync) and dropped
//      without a flush, then reopened;
//   3. flush time (full rewrite, then an append flush after 1 % more nodes) in MB/s
//      against a plain sequential write + fsync of the same number of bytes;
//   4. the cost per insert of the memory-pressure check with a limit set.
// Last line: RESULT open_s_1m=... vec_read_s_1m=... ratio_open=... replay_per_s=...
//            flush_mbps=... write_floor_mbps=... ratio_flush=...
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_util.h"
#include "engine/database.h"

using namespace ruzorira;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint64_t kDim = 768;

double secs(Clock::time_point a, Clock::time_point b) { return bench::seconds_between(a, b); }

std::vector<float> vec_for(uint64_t id) { return bench::seeded_vector(id, kDim); }

Json payload_for(uint64_t id) { return Json{{"id", id}, {"kind", id % 3 == 0 ? "doc" : "note"}}; }

OpenConfig config() {
  OpenConfig c;
  c.dim = kDim;
  return c;
}

std::unique_ptr<Database<float>> open_db(const std::string& p) {
  auto db = Database<float>::open_with_config(p, config(), default_fs());
  if (!db.ok()) {
    std::fprintf(stderr, "open: %s\n", db.error().message().c_str());
    std::exit(1);
  }
  return std::move(db).value();
}

// Fills through transactions of 1000 (one log sync each).
void fill(Database<float>& db, uint64_t from, uint64_t to) {
  for (uint64_t i = from; i < to;) {
    TxBuilder<float> b;
    for (uint64_t k = 0; k < 1000 && i < to; ++k, ++i)
      b.insert_with_id(i + 1, vec_for(i + 1), payload_for(i + 1));
    if (!db.commit_ops(b.take()).ok()) std::exit(1);
  }
}

uint64_t dir_bytes(const std::string& p) {
  uint64_t n = 0;
  for (const char* s : {"", ".vec"}) {
    std::error_code ec;
    n += std::filesystem::file_size(p + s, ec);
  }
  return n;
}

// A plain sequential write of `bytes` bytes then fsync, in MB/s.
double write_floor(const std::string& path, uint64_t bytes) {
  std::vector<char> buf(1 << 20, 'x');
  const auto t0 = Clock::now();
  int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
  for (uint64_t done = 0; done < bytes; done += buf.size()) {
    if (::write(fd, buf.data(), buf.size()) < 0) std::exit(1);
  }
  ::fsync(fd);
  ::close(fd);
  const double s = secs(t0, Clock::now());
  std::filesystem::remove(path);
  return bytes / 1e6 / s;
}

double read_once(const std::string& path) {
  std::vector<char> buf(1 << 20);
  const auto t0 = Clock::now();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  volatile char sink = 0;
  ssize_t n;
  while ((n = ::read(fd, buf.data(), buf.size())) > 0) sink = sink + buf[0];
  ::close(fd);
  return secs(t0, Clock::now());
}

}  // namespace

int main() {
  const bool quick = bench::quick();
  const std::string root = std::filesystem::temp_directory_path() / "rz_bench_engine";
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root);
  const std::vector<uint64_t> sizes =
      quick ? std::vector<uint64_t>{10000, 100000} : std::vector<uint64_t>{100000, 1000000};
  double open_big = 0, read_big = 0, flush_mbps = 0, floor_mbps = 0;
  std::printf("%-10s %10s %10s %10s %12s %12s %12s\n", "nodes", "open_s", "vecread_s", "ratio",
              "flush_MB/s", "append_MB/s", "floor_MB/s");
  for (uint64_t n : sizes) {
    const std::string p = root + "/db" + std::to_string(n);
    double fl = 0, ap = 0, floor = 0;
    {
      auto db = open_db(p);
      fill(*db, 0, n);
      const auto t0 = Clock::now();
      if (!db->flush().ok()) return 1;
      const double s = secs(t0, Clock::now());
      const uint64_t bytes = dir_bytes(p);
      fl = bytes / 1e6 / s;
      floor = write_floor(root + "/floor", bytes);
      fill(*db, n, n + n / 100);
      const auto t1 = Clock::now();
      if (!db->flush().ok()) return 1;
      const double s2 = secs(t1, Clock::now());
      ap = (n / 100) * (kDim * 4 + 40) / 1e6 / s2;
      if (!db->close().ok()) return 1;
    }
    const auto t0 = Clock::now();
    auto db = open_db(p);
    const double open_s = secs(t0, Clock::now());
    db.reset();
    const double read_s = read_once(p + ".vec");
    std::printf("%-10llu %10.3f %10.3f %10.3f %12.0f %12.0f %12.0f\n",
                static_cast<unsigned long long>(n), open_s, read_s, open_s / read_s, fl, ap, floor);
    open_big = open_s;
    read_big = read_s;
    flush_mbps = fl;
    floor_mbps = floor;
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
  }

  // Replay: single inserts, dropped without a flush.
  const uint64_t replay_n = quick ? 20000 : 100000;
  const std::string rp = root + "/replay";
  {
    auto db = open_db(rp);
    for (uint64_t i = 1; i <= replay_n; ++i) {
      if (!db->insert_with_id(i, vec_for(i), payload_for(i)).ok()) return 1;
    }
  }
  const auto r0 = Clock::now();
  auto reopened = open_db(rp);
  const double replay_s = secs(r0, Clock::now());
  const double replay_rate = replay_n / replay_s;
  std::printf("replay: %llu records in %.3f s (%.0f/s)\n",
              static_cast<unsigned long long>(replay_n), replay_s, replay_rate);

  // Memory-pressure check per insert (a limit that is never reached).
  const uint64_t m = quick ? 5000 : 20000;
  double per_insert[2];
  for (int with_limit = 0; with_limit < 2; ++with_limit) {
    const std::string mp = root + "/mp" + std::to_string(with_limit);
    auto db = open_db(mp);
    db->set_sync_mode(SyncMode::Off);
    db->set_memory_limit(with_limit ? (uint64_t{1} << 60) : 0);
    const auto t0 = Clock::now();
    for (uint64_t i = 1; i <= m; ++i) {
      if (!db->insert_with_id(i, vec_for(i), payload_for(i)).ok()) return 1;
    }
    per_insert[with_limit] = secs(t0, Clock::now()) / m * 1e6;
  }
  std::printf("insert_us without limit %.2f, with limit %.2f (check costs %.2f us)\n",
              per_insert[0], per_insert[1], per_insert[1] - per_insert[0]);
  std::filesystem::remove_all(root);
  std::printf(
      "RESULT open_s_1m=%.3f vec_read_s_1m=%.3f ratio_open=%.3f replay_per_s=%.0f flush_mbps=%.0f "
      "write_floor_mbps=%.0f ratio_flush=%.2f\n",
      open_big, read_big, open_big / read_big, replay_rate, flush_mbps, floor_mbps,
      flush_mbps / floor_mbps);
  return 0;
}
