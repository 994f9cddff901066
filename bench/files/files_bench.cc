// bench/run files: saving and opening a node store, ~200-byte payloads and labelled
// edges, at 100k x 768, 1M x 768 (5 edges a node: 5M edges) and 5M x 128 (one edge a
// node) (--quick: 10k and 100k x 768; RZ_FILES_SIZES="NxDIM,..." picks others).
//   1. full save (vector file rewritten, main file, marker);
//   2. append save after 1 % more nodes (their vectors appended, main file rewritten);
//   3. flush after 1 % of the vectors updated (vector file rewritten);
//   4. open with a valid marker (main file read, vectors mapped), then open after a
//      torn save (marker removed);
//   5. the log's write-out and fdatasync that every engine save runs first, for a log
//      holding the records of the last 1 % appended in sync mode "off" (the dearest case).
// Floors, measured in the same directory and run, alternating with ours: a plain
// sequential write + fsync of as many bytes as the save wrote (64 MiB pieces), and a
// plain sequential read of the main file and of the vector file. Opens and read floors
// start from a cold page cache for both files (evicted with POSIX_FADV_DONTNEED after
// an fsync), so both read from the disk. Each figure is the best of its rounds.
// Peak RSS during a save against the resident size just before it (VmHWM reset
// through /proc/self/clear_refs). A save lets go of the files it replaced on a
// background thread; each floor and each save waits until that is done.
// One RESULT line per size (the last is the largest):
//   RESULT n= dim= edges= open_s= main_read_s= ratio_open= vec_read_s= ratio_open_vec=
//          open_torn_s= save_mbps= write_floor_mbps= ratio_save= append_mbps=
//          ratio_append= flush_mbps= ratio_flush= rss_save_ratio=
// For paired runs of the open alone (old and new binaries taking turns on one store):
// RZ_FILES_KEEP=PATH builds the first size's store at PATH (one full save) and stops;
// RZ_FILES_OPEN=PATH opens the store at PATH RZ_FILES_ROUNDS times (default 3; warm
// cache, RZ_FILES_COLD=1 evicts both files first), one line of wall and CPU time each.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_util.h"
#include "disk_floor.h"
#include "durability/loader.h"
#include "durability/save.h"
#include "durability/wal.h"

using namespace ruzorira;
using Clock = std::chrono::steady_clock;

using bench::evict;
using bench::file_bytes;
using bench::read_floor;
using bench::write_floor;

namespace {

double secs(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

uint64_t status_kb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(key);
  while (std::getline(in, line)) {
    if (line.compare(0, n, key) == 0) return std::strtoull(line.c_str() + n + 1, nullptr, 10);
  }
  return 0;
}

void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Shape {
  uint64_t n, dim, edges_per_node;
};

Json payload_for(uint64_t id) {
  Json p = Json::object();
  p["title"] = "document number " + std::to_string(id);
  p["body"] = std::string(120, static_cast<char>('a' + id % 26));
  p["n"] = id;
  p["tags"] = Json::array({"alpha", "beta"});
  return p;
}

const char* const kLabels[] = {"cites", "near", "links_to", "part_of"};

void add_nodes(MemTable<float>& t, const Shape& s, uint64_t first, uint64_t n, bench::Rng& rng) {
  std::vector<float> v(s.dim);
  for (uint64_t id = first; id < first + n; ++id) {
    for (float& x : v) x = rng.uniform();
    if (!t.insert_with_id(id, v, payload_for(id)).ok()) std::abort();
  }
  const uint64_t last = first + n - 1;
  for (uint64_t id = first; id < first + n; ++id) {
    for (uint64_t k = 1; k <= s.edges_per_node; ++k) {
      const uint64_t dst = 1 + (id * 7919 + k * 104729) % last;
      if (!t.link(id, dst, kLabels[(id + k) % 4], 0.5f).ok()) std::abort();
    }
  }
}

struct SaveRun {
  double s = 0;
  uint64_t bytes = 0;
  double rss_ratio = 0;
};

SaveRun timed_save(MemTable<float>& t, const std::string& p, uint64_t vec_before) {
  FileSystem& fs = default_fs();
  // The files the last save replaced are freed in the background: not during this one.
  bench::settle(std::filesystem::path(p).parent_path().string());
  const uint64_t rss_before = status_kb("VmRSS:");
  reset_peak_rss();
  const auto a = Clock::now();
  if (!file_format::save(t, p, false, fs).ok()) std::abort();
  const auto b = Clock::now();
  SaveRun r;
  r.s = secs(a, b);
  const uint64_t vec_after = file_bytes(p + ".vec");
  // An append writes only the new tail of the vector file.
  r.bytes = file_bytes(p) + (vec_before == 0 ? vec_after : vec_after - vec_before);
  r.rss_ratio = static_cast<double>(status_kb("VmHWM:")) / static_cast<double>(rss_before);
  return r;
}

// Every engine save first writes out and fdatasyncs the log. Its dearest case: the
// records of the last 1 % appended, all still in the buffer of a log in mode "off".
void log_sync_before_save(const MemTable<float>& t, const Shape& s, const std::string& dir,
                          double append_s) {
  FileSystem& fs = default_fs();
  const std::string lp = dir + "/logdb";
  auto wal = Wal::open_with_sync(lp, SyncMode::Off, fs);
  if (!wal.ok()) std::abort();
  const uint64_t last = t.next_id() - 1;
  for (uint64_t id = last - s.n / 100 + 1; id <= last; ++id) {
    const auto v = t.get_vector(id);
    WalEntry<float> e{wal::Insert<float>{id, std::vector<float>(v->begin(), v->end()),
                                         std::string(t.payload_entry(id)->raw())}};
    if (!wal->append(e).ok()) std::abort();
  }
  const auto a = Clock::now();
  if (!wal->sync_for_save().ok()) std::abort();
  const auto b = Clock::now();
  std::printf(
      "n=%-8lu dim=%-4lu log sync before save %7.3f s  %8.1f MB of records (%.1f %% of "
      "the append save)\n",
      static_cast<unsigned long>(s.n), static_cast<unsigned long>(s.dim), secs(a, b),
      file_bytes(Wal::path_for(lp)) / 1e6, 100.0 * secs(a, b) / append_s);
}

struct Figures {
  double open_s = 1e30, main_read_s = 1e30, vec_read_s = 1e30, torn_s = 1e30;
  double save_s = 1e30, save_floor_s = 1e30, append_s = 1e30, append_floor_s = 1e30;
  double flush_s = 1e30, flush_floor_s = 1e30, rss_ratio = 0;
  uint64_t save_bytes = 0, append_bytes = 0, flush_bytes = 0, edges = 0;
};

void print(const char* what, const Shape& s, const SaveRun& r, double floor_t) {
  std::printf(
      "n=%-8lu dim=%-4lu %-13s %7.3f s %9.1f MB %8.1f MB/s | floor %7.3f s %8.1f MB/s | peak "
      "RSS %.3fx\n",
      static_cast<unsigned long>(s.n), static_cast<unsigned long>(s.dim), what, r.s, r.bytes / 1e6,
      r.bytes / 1e6 / r.s, floor_t, r.bytes / 1e6 / floor_t, r.rss_ratio);
  std::fflush(stdout);
}

Figures run(const Shape& s, const std::string& dir) {
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string p = dir + "/db";
  const std::string floor_path = dir + "/floor";
  FileSystem& fs = default_fs();
  bench::Rng rng{s.n * 31 + 7};
  Figures f{};
  {
    MemTable<float> t(s.dim);
    const auto b0 = Clock::now();
    add_nodes(t, s, 1, s.n, rng);
    f.edges = t.edge_count();
    std::printf("n=%-8lu dim=%-4lu built in %.1f s (%lu edges)\n", static_cast<unsigned long>(s.n),
                static_cast<unsigned long>(s.dim), secs(b0, Clock::now()),
                static_cast<unsigned long>(f.edges));
    // The first save also computes every slot signature and writes the in-memory
    // vectors; the rounds after it rewrite the vector file from the mapping.
    SaveRun first = timed_save(t, p, 0);
    print("first save", s, first, write_floor(floor_path, first.bytes));
    for (int round = 0; round < 3; ++round) {
      const double fl = write_floor(floor_path, first.bytes);
      t.vectors_mut().mark_base_dirty();
      const SaveRun r = timed_save(t, p, 0);
      print("full save", s, r, fl);
      f.save_s = std::min(f.save_s, r.s);
      f.save_floor_s = std::min(f.save_floor_s, fl);
      f.save_bytes = r.bytes;
      f.rss_ratio = std::max(f.rss_ratio, r.rss_ratio);
    }
    for (int round = 0; round < 2; ++round) {
      add_nodes(t, s, t.next_id(), s.n / 100, rng);
      const SaveRun r = timed_save(t, p, file_bytes(p + ".vec"));
      const double fl = write_floor(floor_path, r.bytes);
      print("append 1%", s, r, fl);
      f.append_s = std::min(f.append_s, r.s);
      f.append_floor_s = std::min(f.append_floor_s, fl);
      f.append_bytes = r.bytes;
      f.rss_ratio = std::max(f.rss_ratio, r.rss_ratio);
    }
    log_sync_before_save(t, s, dir, f.append_s);
    std::vector<float> v(s.dim);
    for (int round = 0; round < 2; ++round) {
      const uint64_t live = t.next_id() - 1;
      for (uint64_t k = 0; k < s.n / 100; ++k) {
        const uint64_t id = 1 + rng.next() % live;
        for (float& x : v) x = rng.uniform();
        if (!t.update_vector(id, v).ok()) std::abort();
      }
      const double fl = write_floor(floor_path, file_bytes(p) + file_bytes(p + ".vec"));
      const SaveRun r = timed_save(t, p, 0);
      print("flush 1% upd", s, r, fl);
      f.flush_s = std::min(f.flush_s, r.s);
      f.flush_floor_s = std::min(f.flush_floor_s, fl);
      f.flush_bytes = r.bytes;
      f.rss_ratio = std::max(f.rss_ratio, r.rss_ratio);
    }
  }
  for (int round = 0; round < 3; ++round) {
    const double main_read = read_floor(p);
    const double vec_read = read_floor(p + ".vec");
    evict(p);
    evict(p + ".vec");
    const auto a = Clock::now();
    auto r = file_format::load<float>(fs, p, {});
    const auto b = Clock::now();
    if (!r.ok() || !r->has_value()) std::abort();
    std::printf(
        "n=%-8lu dim=%-4lu open (marker) %7.3f s (%lu nodes) | main read %7.3f s (%.1f MB), "
        "vec read %7.3f s\n",
        static_cast<unsigned long>(s.n), static_cast<unsigned long>(s.dim), secs(a, b),
        static_cast<unsigned long>((*r)->node_count()), main_read, file_bytes(p) / 1e6, vec_read);
    std::fflush(stdout);
    f.open_s = std::min(f.open_s, secs(a, b));
    f.main_read_s = std::min(f.main_read_s, main_read);
    f.vec_read_s = std::min(f.vec_read_s, vec_read);
  }
  {
    std::filesystem::remove(p + ".flush_ok");
    evict(p);
    evict(p + ".vec");
    const auto a = Clock::now();
    auto r = file_format::load<float>(fs, p, {});
    const auto b = Clock::now();
    if (!r.ok() || !r->has_value()) std::abort();
    f.torn_s = secs(a, b);
    std::printf("n=%-8lu dim=%-4lu open (torn)   %7.3f s\n", static_cast<unsigned long>(s.n),
                static_cast<unsigned long>(s.dim), f.torn_s);
  }
  std::filesystem::remove_all(dir);
  return f;
}

std::vector<Shape> shapes() {
  const auto named = bench::shapes_from_env("RZ_FILES_SIZES");
  if (!named.empty()) {
    std::vector<Shape> out;
    for (const auto& [n, dim] : named) out.push_back({n, dim, n >= 5000000 ? 1u : 5u});
    return out;
  }
  if (bench::quick()) return {{10000, 768, 5}, {100000, 768, 5}};
  return {{100000, 768, 5}, {1000000, 768, 5}, {5000000, 128, 1}};
}

double cpu_s() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void keep_store(const Shape& s, const std::string& p) {
  std::filesystem::create_directories(std::filesystem::path(p).parent_path());
  bench::Rng rng{s.n * 31 + 7};
  MemTable<float> t(s.dim);
  add_nodes(t, s, 1, s.n, rng);
  if (!file_format::save(t, p, false, default_fs()).ok()) std::abort();
  wait_for_released_files();
  std::printf("kept n=%lu dim=%lu edges=%lu at %s\n", static_cast<unsigned long>(s.n),
              static_cast<unsigned long>(s.dim), static_cast<unsigned long>(t.edge_count()),
              p.c_str());
}

void open_store(const std::string& p) {
  const char* r = std::getenv("RZ_FILES_ROUNDS");
  const int rounds = r ? std::atoi(r) : 3;
  const char* c = std::getenv("RZ_FILES_COLD");
  const bool cold = c && std::strcmp(c, "1") == 0;
  for (int round = 0; round < rounds; ++round) {
    if (cold) {
      evict(p);
      evict(p + ".vec");
    }
    const double c0 = cpu_s();
    const auto a = Clock::now();
    auto t = file_format::load<float>(default_fs(), p, {});
    const auto b = Clock::now();
    const double c1 = cpu_s();
    if (!t.ok() || !t->has_value()) std::abort();
    std::printf("open %.3f s wall %.3f s cpu (%lu nodes, %lu edges)\n", secs(a, b), c1 - c0,
                static_cast<unsigned long>((*t)->node_count()),
                static_cast<unsigned long>((*t)->edge_count()));
    std::fflush(stdout);
  }
}

}  // namespace

int main() {
  if (const char* p = std::getenv("RZ_FILES_KEEP")) {
    keep_store(shapes().front(), p);
    return 0;
  }
  if (const char* p = std::getenv("RZ_FILES_OPEN")) {
    open_store(p);
    return 0;
  }
  const std::string dir = std::filesystem::current_path().string() + "/rz_files_bench";
  std::printf("load average at start: ");
  std::fflush(stdout);
  (void)std::system("cut -d' ' -f1-3 /proc/loadavg");
  for (const Shape& s : shapes()) {
    const Figures f = run(s, dir);
    std::printf(
        "RESULT n=%lu dim=%lu edges=%lu open_s=%.3f main_read_s=%.3f ratio_open=%.2f "
        "vec_read_s=%.3f ratio_open_vec=%.2f open_torn_s=%.3f save_mbps=%.1f "
        "write_floor_mbps=%.1f ratio_save=%.2f append_mbps=%.1f append_floor_mbps=%.1f "
        "ratio_append=%.2f flush_mbps=%.1f flush_floor_mbps=%.1f ratio_flush=%.2f "
        "rss_save_ratio=%.3f\n",
        static_cast<unsigned long>(s.n), static_cast<unsigned long>(s.dim),
        static_cast<unsigned long>(f.edges), f.open_s, f.main_read_s, f.open_s / f.main_read_s,
        f.vec_read_s, f.open_s / f.vec_read_s, f.torn_s, f.save_bytes / 1e6 / f.save_s,
        f.save_bytes / 1e6 / f.save_floor_s, f.save_floor_s / f.save_s,
        f.append_bytes / 1e6 / f.append_s, f.append_bytes / 1e6 / f.append_floor_s,
        f.append_floor_s / f.append_s, f.flush_bytes / 1e6 / f.flush_s,
        f.flush_bytes / 1e6 / f.flush_floor_s, f.flush_floor_s / f.flush_s, f.rss_ratio);
    std::fflush(stdout);
  }
  (void)std::system("echo load average at end: $(cut -d' ' -f1-3 /proc/loadavg)");
  return 0;
}
