#include "engine/index_upkeep.h"

#include <algorithm>
#include <chrono>
#include <type_traits>

#include <fmt/format.h>

#include "base/heap.h"
#include "base/log.h"
#include "base/mix.h"
#include "base/saturating.h"
#include "index/zevuza.h"
#include "index/zevuza_table.h"
#include "pipeline/hook.h"
#include "pipeline/ranking.h"
#include "vector/vector.h"

namespace ruzorira {

namespace {
thread_local uint64_t t_write_waits_barred = 0;
}  // namespace

WriteWaitsBarred::WriteWaitsBarred() { ++t_write_waits_barred; }
WriteWaitsBarred::~WriteWaitsBarred() { --t_write_waits_barred; }

bool may_wait_for_write_lock() {
  return hook_read_depth() == 0 && !holds_search_state() && t_write_waits_barred == 0;
}

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

bool ZevuzaBuilds::contains(uint64_t key) {
  auto g = lock_or_recover(keys_);
  return g->contains(key);
}

ZevuzaBuildGuard::~ZevuzaBuildGuard() {
  if (!builds_) return;
  auto g = lock_or_recover(builds_->keys_);
  g->erase(key_);
}

std::optional<ZevuzaBuildGuard> try_start_zevuza_build(const std::shared_ptr<ZevuzaBuilds>& builds,
                                                       uint64_t key) {
  {
    auto g = lock_or_recover(builds->keys_);
    if (!g->insert(key).second) return std::nullopt;
  }
  return ZevuzaBuildGuard(builds, key);
}

uint64_t auto_build_peak_bytes(uint64_t store_estimate, uint64_t n, uint64_t dim) {
  const auto add = [](uint64_t a, uint64_t b) {
    uint64_t r;
    return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
  };
  const auto mul = [](uint64_t a, uint64_t b) {
    uint64_t r;
    return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
  };
  const uint64_t words = std::max<uint64_t>(dim / 64 + (dim % 64 != 0), 1);
  uint64_t peak = store_estimate;
  peak = add(peak, mul(mul(n, words), 16));
  peak = add(peak, mul(n, 520));
  peak = add(peak, mul(n, 45));
  peak = add(peak, mul(n / 8 + (n % 8 != 0), 64));
  return peak;
}

uint64_t auto_build_rows_bytes(uint64_t n, uint64_t dim) {
  uint64_t r;
  if (dim > UINT64_MAX - kUnitRowI8Header || __builtin_mul_overflow(n, zevuza_row_bytes(dim), &r))
    return UINT64_MAX;
  return r;
}

namespace {

// A running hash of a build's (id, slot) sequence.
uint64_t hash_build_node(uint64_t h, uint64_t id, uint64_t slot) {
  return mix64(h ^ mix64(id)) ^ mix64(slot + 0x9e3779b97f4a7c15ULL);
}

}  // namespace

template <class T>
Result<void> auto_build_zevuza(RwLock<MemTable<T>>& store,
                               const std::shared_ptr<ZevuzaBuilds>& builds, uint64_t memory_limit) {
  std::optional<ZevuzaBuildSnapshot> snap;
  {
    auto table = read_or_recover(store);
    const uint64_t n = table->node_count();
    if (!table->zevuza_auto() || n < kAutoBuildMinNodes || table->zevuza() != nullptr ||
        !table->zevuza_supported())
      return {};
    const uint64_t d = table->dim();
    const uint64_t peak = auto_build_peak_bytes(table->estimated_memory_bytes(), n, d);
    if (memory_limit != 0 && peak > memory_limit) {
      // A binary store's searches scan whether or not it holds an index, so a build
      // that does not fit is skipped instead of refusing a search that needs none.
      if constexpr (std::is_same_v<T, uint64_t>) return {};
      return OrvaneError::invalid_input(fmt::format(
          "ZeVUza 自动构建预计峰值 {}MB 超过内存上限 {}MB", peak >> 20, memory_limit >> 20));
    }
    // Installing needs the write lock, which this thread cannot wait for while it
    // holds the read lock further up its stack, or a search state.
    if (!may_wait_for_write_lock()) return {};
    if (table->vectors().slot_count() == 0) return {};

    // The signatures and, for coordinates, the vectors scaled to unit length are
    // copied: the build then runs without the lock (build_zevuza_over needs the lock
    // for the whole build), and a writer may meanwhile rewrite or move any slot. The
    // unit rows let the build choose rows by exact distance; they are left out (the
    // rows then chosen by signature) when they would take the build past the memory
    // limit that the estimate above keeps.
    const uint64_t rows_bytes = auto_build_rows_bytes(n, d);
    const bool exact =
        !std::is_same_v<T, uint64_t> &&
        (memory_limit == 0 || (rows_bytes <= memory_limit && peak <= memory_limit - rows_bytes));
    // The build's copies come on top of what the store holds: first hand back the
    // heap's free pages (a batch insert's freed staging among them).
    release_free_heap();
    snap.emplace(ZevuzaBuildSnapshot{Bq2Store(d), {}, {}, 0, 0, {}, table->vector_version(), d});
    // An exact build asks for its nodes and their signatures once its rows are freed
    // (below).
    if (!exact) {
      snap->bq.reserve(n);
      snap->ids.reserve(n);
      snap->slots.reserve(n);
    }
    const size_t row_bytes = zevuza_row_bytes(d);
    if (exact) snap->unit_rows.resize(static_cast<size_t>(n * row_bytes));
    size_t row = 0;
    for_each_zevuza_source<T>(*table, [&](uint64_t id, uint64_t s, std::span<const float> v) {
      snap->nodes_hash = hash_build_node(snap->nodes_hash, id, s);
      if (!exact) {
        snap->bq.push_from_vector(v);
        snap->ids.push_back(id);
        snap->slots.push_back(s);
      }
      if (exact) {
        // node_count() sized the rows; more sources than that would be the table's
        // fault, but must not write past them.
        if ((row + 1) * row_bytes > snap->unit_rows.size())
          snap->unit_rows.resize((row + 1) * row_bytes);
        unit_row_i8(v, snap->unit_rows.data() + row * row_bytes);
      }
      ++row;
    });
    snap->count = row;
    if (row == 0) return {};
    snap->unit_rows.resize(exact ? row * row_bytes : 0);
  }

  std::optional<ZevuzaBuildGuard> guard = try_start_zevuza_build(builds, snap->vector_version);
  if (!guard) return {};
  if (builds->TEST_before_build()) builds->TEST_before_build()(guard->key());

  // The search that builds the index waits seconds for it on a large store: say so.
  const auto started = std::chrono::steady_clock::now();
  const uint64_t nodes = snap->count;
  RZ_LOG_INFO(kPipelineLogTarget,
              "正在构建 ZeVUza 索引：{} 个节点，dim={} (Building the ZeVUza index: {} nodes, "
              "dim={})",
              nodes, snap->dim, nodes, snap->dim);
  ZeVUza index(snap->dim, ZevuzaConfig{});
  // The nodes of an exact build with their signatures, read again under the read lock:
  // none (the build given up) when the vectors changed meanwhile, as such an index would
  // not be installed anyway, or when the nodes are not those the rows came from.
  const uint64_t version = snap->vector_version;
  const uint64_t d = snap->dim;
  const uint64_t count = snap->count;
  const uint64_t nodes_hash = snap->nodes_hash;
  const auto read_nodes = [&]() -> std::optional<ZeVUza::BuildNodes> {
    auto table = read_or_recover(store);
    if (table->vector_version() != version) return std::nullopt;
    ZeVUza::BuildNodes got{{}, {}, Bq2Store(d)};
    got.ids.reserve(count);
    got.slots.reserve(count);
    got.signatures.reserve(count);
    uint64_t hash = 0;
    for_each_zevuza_source<T>(*table, [&](uint64_t id, uint64_t s, std::span<const float> v) {
      hash = hash_build_node(hash, id, s);
      if (got.ids.size() == count) return;
      got.ids.push_back(id);
      got.slots.push_back(s);
      got.signatures.push_from_vector(v);
    });
    if (got.ids.size() != count || hash != nodes_hash) return std::nullopt;
    return got;
  };
  const bool built = snap->unit_rows.empty()
                         ? index.batch_build_from_store(snap->ids, snap->slots, std::move(snap->bq))
                         : index.batch_build_exact(count, std::move(snap->unit_rows), read_nodes);
  if (!built) {
    const double secs = seconds_since(started);
    RZ_LOG_INFO(kPipelineLogTarget,
                "ZeVUza 索引构建未完成，用时 {:.3f} 秒 (ZeVUza index build gave up after {:.3f} s)",
                secs, secs);
    return {};
  }
  snap.reset();
  bool installed = false;
  {
    auto table = write_or_recover(store);
    if (table->vector_version() == guard->key()) {
      table->discard_zevuza();
      installed = table->install_zevuza(std::move(index));
      if (installed && table->vectors().has_map()) table->vectors().advise_random();
    }
  }
  const double secs = seconds_since(started);
  if (installed) {
    RZ_LOG_INFO(kPipelineLogTarget,
                "ZeVUza 索引构建完成：{} 个节点，用时 {:.3f} 秒 (ZeVUza index built: {} nodes in "
                "{:.3f} s)",
                nodes, secs, nodes, secs);
  } else {
    RZ_LOG_INFO(kPipelineLogTarget,
                "ZeVUza 索引已构建但未启用（向量已变化），用时 {:.3f} 秒 (ZeVUza index built in "
                "{:.3f} s but not installed: the vectors changed meanwhile)",
                secs, secs);
  }
  return {};
}

namespace {

struct Staleness {
  bool signatures = false;
  bool merged = false;
  uint64_t slots = 0;
};

template <class T>
Staleness staleness(const MemTable<T>& t, const SearchConfig& config) {
  Staleness s;
  const VecPool<T>& pool = t.vectors();
  s.slots = pool.slot_count();
  s.signatures = t.bq_signatures().size() != s.slots || t.bq_dirty();
  const bool may_scan =
      config.payload_filter.has_value() || config.force_brute_force || t.zevuza() == nullptr;
  s.merged = may_scan && pool.has_map() && pool.base_count() != 0 && !pool.merged_valid();
  return s;
}

}  // namespace

template <class T>
void refresh_search_caches(RwLock<MemTable<T>>& store, const SearchConfig& config) {
  {
    auto t = read_or_recover(store);
    const Staleness s = staleness(*t, config);
    if (!s.signatures && !s.merged) return;
  }
  // Inside a hook, or holding a search state, the scan reads the map and the delta
  // directly.
  if (!may_wait_for_write_lock()) return;
  auto t = write_or_recover(store);
  const Staleness s = staleness(*t, config);
  if (s.signatures) {
    t->refresh_bq_signatures();
  }
  if (s.merged) t->vectors_mut().rebuild_merged_cache();
}

template <class T>
Result<void> prepare_search_indexes(RwLock<MemTable<T>>& store,
                                    const std::shared_ptr<ZevuzaBuilds>& builds,
                                    uint64_t memory_limit, const SearchConfig& config) {
  RZ_TRY(auto_build_zevuza(store, builds, memory_limit));
  refresh_search_caches(store, config);
  return {};
}

#define RZ_INDEX_UPKEEP(T)                                                                 \
  template Result<void> auto_build_zevuza(RwLock<MemTable<T>>&,                            \
                                          const std::shared_ptr<ZevuzaBuilds>&, uint64_t); \
  template void refresh_search_caches(RwLock<MemTable<T>>&, const SearchConfig&);          \
  template Result<void> prepare_search_indexes(                                            \
      RwLock<MemTable<T>>&, const std::shared_ptr<ZevuzaBuilds>&, uint64_t, const SearchConfig&);
RZ_FOR_EACH_ELEMENT(RZ_INDEX_UPKEEP)
#undef RZ_INDEX_UPKEEP

}  // namespace ruzorira
