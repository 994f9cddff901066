/*
 * Gives a large enough store its ZeVUza index in three steps: signatures are copied under the read
 * lock, the graph is built from that copy with the store unlocked, and the result is installed
 * under the write lock if the vectors have not changed meanwhile. Concurrent callers share the
 * keys in ZevuzaBuilds, which admit one build per vector version; a guard holds its key until
 * destroyed.
 */
#include "pipeline/auto_build.h"

#include <fmt/format.h>

#include "base/saturating.h"
#include "index/zevuza.h"
#include "index/zevuza_table.h"
#include "pipeline/hook.h"

namespace ruzorira {

bool ZevuzaBuilds::contains(uint64_t key) {
  auto g = lock_or_recover(keys_);
  return g->contains(key);
}

ZevuzaBuildGuard::~ZevuzaBuildGuard() {
  if (!builds_) return;
  {
    auto g = lock_or_recover(builds_->keys_);
    g->erase(key_);
  }
  builds_->released_.notify_all();
}

std::optional<ZevuzaBuildGuard> try_start_zevuza_build(const std::shared_ptr<ZevuzaBuilds>& builds,
                                                       uint64_t key) {
  {
    auto g = lock_or_recover(builds->keys_);
    // A key already present belongs to a build still under way, so this caller gets no guard and
    // does not wait.
    if (!g->insert(key).second) return std::nullopt;
  }
  return ZevuzaBuildGuard(builds, key);
}

// For n = 1000 and dim = 100 the words round up to 2, so 32000 + 520000 + 45000 + 8000 = 605000
// bytes come on top of store_estimate. The arithmetic saturates, so an overflow cannot wrap to a
// small peak that passes the limit.
uint64_t auto_build_peak_bytes(uint64_t store_estimate, uint64_t n, uint64_t dim) {
  const uint64_t words = std::max<uint64_t>(dim / 64 + (dim % 64 != 0), 1);
  uint64_t peak = store_estimate;
  peak = sat_add(peak, sat_mul(sat_mul(n, words), 16));
  peak = sat_add(peak, sat_mul(n, 520));
  peak = sat_add(peak, sat_mul(n, 45));
  peak = sat_add(peak, sat_mul(n / 8 + (n % 8 != 0), 64));
  return peak;
}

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
    // A limit of 0 means no limit.
    if (memory_limit != 0 && peak > memory_limit) {
      return OrvaneError::invalid_input(fmt::format(
          "ZeVUza 自动构建预计峰值 {}MB 超过内存上限 {}MB", peak >> 20, memory_limit >> 20));
    }
    // Installing needs the write lock, which this thread cannot wait for while it
    // holds the read lock further up its stack.
    if (hook_read_depth() != 0) return {};
    if (table->vectors().slot_count() == 0) return {};

    // Only the signatures are copied: the build then runs without the lock, and its
    // peak stays that of the estimate above (build_zevuza_over needs the vectors and
    // the lock for the whole build).
    snap.emplace(ZevuzaBuildSnapshot{Bq2Store(d), {}, {}, table->vector_version(), d});
    snap->bq.reserve(n);
    snap->ids.reserve(n);
    snap->slots.reserve(n);
    for_each_zevuza_source<T>(*table, [&](uint64_t id, uint64_t s, std::span<const float> v) {
      snap->bq.push_from_vector(v);
      snap->ids.push_back(id);
      snap->slots.push_back(s);
    });
    if (snap->ids.empty()) return {};
  }

  // Of two threads that copied the same version, the second stops here while the first still
  // builds.
  std::optional<ZevuzaBuildGuard> guard = try_start_zevuza_build(builds, snap->vector_version);
  if (!guard) return {};
  if (builds->TEST_before_build()) builds->TEST_before_build()(guard->key());

  ZeVUza index(snap->dim, ZevuzaConfig{});
  if (!index.batch_build_from_store(snap->ids, snap->slots, std::move(snap->bq))) return {};
  snap.reset();
  {
    auto table = write_or_recover(store);
    // Writers could run during the build, so an index whose version no longer matches is dropped;
    // its slots may be stale.
    if (table->vector_version() == guard->key()) {
      table->discard_zevuza();
      if (table->install_zevuza(std::move(index)) && table->vectors().has_map())
        table->vectors().advise_random();
    }
  }
  return {};
}

#define RZ_INSTANCE(T)                                          \
  template Result<void> auto_build_zevuza(RwLock<MemTable<T>>&, \
                                          const std::shared_ptr<ZevuzaBuilds>&, uint64_t);
RZ_FOR_EACH_ELEMENT(RZ_INSTANCE)
#undef RZ_INSTANCE

}  // namespace ruzorira
