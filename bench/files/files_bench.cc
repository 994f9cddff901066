// bench/run files: saving and opening a store at dimension 768 (~200-byte payloads,
// 5 edges per node), 100k and 1M nodes (--quick: 10k and 100k).
//   1. full save (vector file rewritten, main file, marker) in MB/s of bytes written;
//   2. append save after 10 % more nodes (the new vectors appended, main file rewritten);
//   3. open with a valid marker (vectors mapped, not read);
//   4. open after a torn save (marker removed);
//   5. the log's write-out and fdatasync that every engine save now runs first, for a
//      log holding the records of the 10 % added in step 2 (sync mode "off", so all of
//      them still in its buffer: the dearest case), beside the append save's time;
// against a plain sequential read and write (+ fsync) of the same bytes (the files the
// save wrote) in the same directory and run.
// Last line: RESULT save_mbps=... write_floor_mbps=... open_s=... ratio_save=...
// (largest size; ratio_save = save / write floor).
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
#include "durability/loader.h"
#include "durability/save.h"
#include "durability/wal.h"

using namespace ruzorira;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint64_t kDim = 768;

double secs(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

uint64_t file_bytes(const std::string& p) {
  std::error_code ec;
  const auto n = std::filesystem::file_size(p, ec);
  return ec ? 0 : n;
}

void add_nodes(MemTable<float>& t, uint64_t first, uint64_t n, bench::Rng& rng) {
  std::vector<float> v(kDim);
  for (uint64_t id = first; id < first + n; ++id) {
    for (float& x : v) x = rng.uniform();
    Json p = Json::object();
    p["title"] = "document number " + std::to_string(id);
    p["body"] = std::string(120, static_cast<char>('a' + id % 26));
    p["n"] = id;
    p["tags"] = Json::array({"alpha", "beta"});
    if (!t.insert_with_id(id, v, std::move(p)).ok()) std::abort();
  }
  for (uint64_t id = first; id < first + n; ++id) {
    for (uint64_t k = 1; k <= 5; ++k) {
      const uint64_t dst = 1 + (id * 7919 + k * 104729) % (first + n - 1);
      if (!t.link(id, dst, k % 2 ? "cites" : "near", 0.5f).ok()) std::abort();
    }
  }
}

// The same bytes as the save wrote: the files are read sequentially into memory (the
// read floor), then written sequentially to a new file in 64 MiB pieces and fsynced
// (the write floor).
std::pair<double, double> floors(const std::string& path, const std::vector<std::string>& files) {
  uint64_t total = 0;
  for (const auto& f : files) total += file_bytes(f);
  std::vector<char> data(total);
  const auto a = Clock::now();
  uint64_t at = 0;
  for (const auto& f : files) {
    const int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
    ssize_t k = 0;
    while ((k = ::read(fd, data.data() + at, std::min<uint64_t>(total - at, 64 << 20))) > 0)
      at += k;
    ::close(fd);
  }
  const auto b = Clock::now();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  for (uint64_t off = 0; off < total;) {
    const size_t k = static_cast<size_t>(std::min<uint64_t>(total - off, 64 << 20));
    if (::write(fd, data.data() + off, k) != static_cast<ssize_t>(k)) std::abort();
    off += k;
  }
  ::fsync(fd);
  ::close(fd);
  const auto c = Clock::now();
  std::filesystem::remove(path);
  return {secs(b, c), secs(a, b)};
}

struct Figures {
  double save_mbps, floor_mbps, open_s;
};

Figures run(uint64_t n, const std::string& dir) {
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string p = dir + "/db";
  FileSystem& fs = default_fs();
  bench::Rng rng{n * 31 + 7};
  Figures f{};
  uint64_t full_bytes = 0;
  {
    MemTable<float> t(kDim);
    add_nodes(t, 1, n, rng);
    // The first save also computes every slot signature; the repeats rewrite the
    // vector file from the mapping. Floor and save alternate; the best of each counts.
    double best_save = 1e30, best_floor = 1e30, best_read = 1e30;
    for (int round = 0; round < 3; ++round) {
      if (round > 0) t.vectors_mut().mark_base_dirty();
      const auto a = Clock::now();
      if (!file_format::save(t, p, false, fs).ok()) std::abort();
      const auto b = Clock::now();
      full_bytes = file_bytes(p) + file_bytes(p + ".vec");
      std::printf("n=%-8lu full save   %7.2f s  %8.1f MB  %7.1f MB/s%s\n",
                  static_cast<unsigned long>(n), secs(a, b), full_bytes / 1e6,
                  full_bytes / 1e6 / secs(a, b), round == 0 ? " (first, with signatures)" : "");
      best_save = std::min(best_save, secs(a, b));
      const auto [w, r] = floors(dir + "/floor", {p, p + ".vec"});
      best_floor = std::min(best_floor, w);
      best_read = std::min(best_read, r);
    }
    f.save_mbps = full_bytes / 1e6 / best_save;
    f.floor_mbps = full_bytes / 1e6 / best_floor;
    std::printf("n=%-8lu best full save %7.1f MB/s | floor write %7.1f MB/s read %7.1f MB/s\n",
                static_cast<unsigned long>(n), f.save_mbps, f.floor_mbps,
                full_bytes / 1e6 / best_read);

    add_nodes(t, n + 1, n / 10, rng);
    const uint64_t before = file_bytes(p + ".vec");
    const auto a = Clock::now();
    if (!file_format::save(t, p, false, fs).ok()) std::abort();
    const auto b = Clock::now();
    const uint64_t appended = file_bytes(p + ".vec") - before + file_bytes(p);
    std::printf("n=%-8lu append save %7.2f s  %8.1f MB  %7.1f MB/s\n",
                static_cast<unsigned long>(n), secs(a, b), appended / 1e6,
                appended / 1e6 / secs(a, b));

    // Step 5: the same 10 % as log records, appended in mode "off", then the sync.
    const std::string lp = dir + "/logdb";
    auto wal = Wal::open_with_sync(lp, SyncMode::Off, fs);
    if (!wal.ok()) std::abort();
    for (uint64_t id = n + 1; id <= n + n / 10; ++id) {
      const auto v = t.get_vector(id);
      WalEntry<float> e{wal::Insert<float>{id, std::vector<float>(v->begin(), v->end()),
                                           t.payload_entry(id)->raw()}};
      if (!wal->append(e).ok()) std::abort();
    }
    const auto c = Clock::now();
    if (!wal->sync_for_save().ok()) std::abort();
    const auto d = Clock::now();
    std::printf(
        "n=%-8lu log sync before save %7.3f s  %8.1f MB of records  (%.1f %% of the "
        "append save)\n",
        static_cast<unsigned long>(n), secs(c, d), file_bytes(Wal::path_for(lp)) / 1e6,
        100.0 * secs(c, d) / secs(a, b));
  }
  {
    const auto a = Clock::now();
    auto r = file_format::load<float>(fs, p, {});
    const auto b = Clock::now();
    if (!r.ok() || !r->has_value()) std::abort();
    f.open_s = secs(a, b);
    std::printf("n=%-8lu open (marker)   %7.3f s  (%lu nodes, vectors mapped)\n",
                static_cast<unsigned long>(n), f.open_s,
                static_cast<unsigned long>((*r)->node_count()));
  }
  {
    std::filesystem::remove(p + ".flush_ok");
    const auto a = Clock::now();
    auto r = file_format::load<float>(fs, p, {});
    const auto b = Clock::now();
    if (!r.ok() || !r->has_value()) std::abort();
    std::printf("n=%-8lu open (torn)     %7.3f s\n", static_cast<unsigned long>(n), secs(a, b));
  }
  std::filesystem::remove_all(dir);
  return f;
}

}  // namespace

int main() {
  const std::string dir = std::filesystem::current_path().string() + "/rz_files_bench";
  const std::vector<uint64_t> sizes = bench::quick() ? std::vector<uint64_t>{10000, 100000}
                                                     : std::vector<uint64_t>{100000, 1000000};
  Figures last{};
  for (uint64_t n : sizes) last = run(n, dir);
  std::printf("RESULT save_mbps=%.1f write_floor_mbps=%.1f open_s=%.3f ratio_save=%.2f\n",
              last.save_mbps, last.floor_mbps, last.open_s, last.save_mbps / last.floor_mbps);
  return 0;
}
