// Pipeline, exact and graph-first searches, and the search state that refractory
// searches share.

#include <algorithm>
#include <chrono>
#include <iterator>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "engine/database.h"
#include "graph/constrained.h"
#include "index/exact.h"
#include "pipeline/pipeline.h"

namespace ruzorira {
namespace {

inline constexpr const char* kSearchStateReentryMessage =
    "检索状态已被当前线程持有，禁止在 Hook 内重入 refractory 检索或 clear_search_state (Search "
    "state already held by this thread)";

inline constexpr const char* kSearchStateCycleMessage =
    "Hook 内的 refractory 检索或 clear_search_state 与其他线程互相等待检索状态，已拒绝 "
    "(Searches nested in hooks wait for each other's search state)";

// The search-state mutexes this thread holds. The mutex is not re-entrant: a hook
// inside a refractory search that started another one (or a clear) on the same
// database would relock it and hang, so such a call is refused instead.
thread_local std::vector<const std::mutex*> t_held_search_states;

// Who holds each search-state mutex, and which mutex each thread that already holds
// one (or works for a batch whose caller does) is waiting for. Only such nested waits
// can close a cycle: a hook of a refractory search on database A that searches B
// while a hook of one on B searches A would otherwise wait for ever. A nested wait
// polls and gives up once the waits form a cycle.
class StateWaits {
 public:
  static StateWaits& get() {
    static StateWaits* w = new StateWaits;  // never destroyed: used until exit
    return *w;
  }
  void own(const std::mutex* mu) {
    std::lock_guard<std::mutex> g(mu_);
    owners_.emplace_back(mu, std::this_thread::get_id());
  }
  void disown(const std::mutex* mu) {
    std::lock_guard<std::mutex> g(mu_);
    auto it =
        std::find_if(owners_.begin(), owners_.end(), [&](const auto& o) { return o.first == mu; });
    if (it != owners_.end()) owners_.erase(it);
  }
  // The threads this one acts for: itself and the holders of the states it has on
  // loan (the callers of the batches it runs queries for).
  std::vector<std::thread::id> identities(const std::vector<const std::mutex*>& held) {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<std::thread::id> ids{std::this_thread::get_id()};
    for (const std::mutex* m : held) {
      if (auto o = owner(m); o && std::find(ids.begin(), ids.end(), *o) == ids.end()) {
        ids.push_back(*o);
      }
    }
    return ids;
  }
  void wait_for(const std::vector<std::thread::id>& ids, const std::mutex* mu) {
    std::lock_guard<std::mutex> g(mu_);
    for (const auto& id : ids) waits_.emplace_back(id, mu);
  }
  void stop_waiting(const std::vector<std::thread::id>& ids, const std::mutex* mu) {
    std::lock_guard<std::mutex> g(mu_);
    for (const auto& id : ids) {
      auto it = std::find(waits_.begin(), waits_.end(), std::make_pair(id, mu));
      if (it != waits_.end()) waits_.erase(it);
    }
  }
  // Whether waiting for mu leads, through holders and what they wait for, back to
  // one of ids.
  bool closes_cycle(const std::vector<std::thread::id>& ids, const std::mutex* mu) {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<const std::mutex*> todo{mu}, seen;
    while (!todo.empty()) {
      const std::mutex* m = todo.back();
      todo.pop_back();
      if (std::find(seen.begin(), seen.end(), m) != seen.end()) continue;
      seen.push_back(m);
      const std::optional<std::thread::id> o = owner(m);
      if (!o) continue;
      if (std::find(ids.begin(), ids.end(), *o) != ids.end()) return true;
      for (const auto& w : waits_) {
        if (w.first == *o) todo.push_back(w.second);
      }
    }
    return false;
  }

 private:
  std::optional<std::thread::id> owner(const std::mutex* mu) const {
    for (const auto& o : owners_) {
      if (o.first == mu) return o.second;
    }
    return std::nullopt;
  }
  std::mutex mu_;
  std::vector<std::pair<const std::mutex*, std::thread::id>> owners_;
  std::vector<std::pair<std::thread::id, const std::mutex*>> waits_;
};

class SearchStateLock {
 public:
  static Result<SearchStateLock> acquire(std::mutex& mu) {
    if (std::find(t_held_search_states.begin(), t_held_search_states.end(), &mu) !=
        t_held_search_states.end()) {
      return OrvaneError::invalid_input(kSearchStateReentryMessage);
    }
    if (t_held_search_states.empty()) {
      mu.lock();
    } else if (!mu.try_lock()) {
      StateWaits& waits = StateWaits::get();
      const std::vector<std::thread::id> ids = waits.identities(t_held_search_states);
      waits.wait_for(ids, &mu);
      for (;;) {
        if (mu.try_lock()) break;
        if (waits.closes_cycle(ids, &mu)) {
          waits.stop_waiting(ids, &mu);
          return OrvaneError::invalid_input(kSearchStateCycleMessage);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      waits.stop_waiting(ids, &mu);
    }
    StateWaits::get().own(&mu);
    return SearchStateLock(mu);
  }
  SearchStateLock(SearchStateLock&& o) noexcept : mu_(std::exchange(o.mu_, nullptr)) {}
  SearchStateLock(const SearchStateLock&) = delete;
  SearchStateLock& operator=(const SearchStateLock&) = delete;
  SearchStateLock& operator=(SearchStateLock&&) = delete;
  ~SearchStateLock() {
    if (mu_ == nullptr) return;
    auto it = std::find(t_held_search_states.begin(), t_held_search_states.end(), mu_);
    if (it != t_held_search_states.end()) t_held_search_states.erase(it);
    StateWaits::get().disown(mu_);
    mu_->unlock();
  }

 private:
  // mu is locked by the caller.
  explicit SearchStateLock(std::mutex& mu) : mu_(&mu) { t_held_search_states.push_back(mu_); }
  std::mutex* mu_;
};

}  // namespace

std::vector<const std::mutex*> held_search_states() { return t_held_search_states; }

bool holds_search_state() { return !t_held_search_states.empty(); }

SearchStatesOnLoan::SearchStatesOnLoan(const std::vector<const std::mutex*>& states)
    : states_(states) {
  t_held_search_states.insert(t_held_search_states.end(), states_.begin(), states_.end());
}

SearchStatesOnLoan::~SearchStatesOnLoan() {
  // The latest entries of each: a lock taken meanwhile is released by then, and the
  // thread's own holds come first.
  for (auto it = states_.rbegin(); it != states_.rend(); ++it) {
    auto held = std::find(t_held_search_states.rbegin(), t_held_search_states.rend(), *it);
    if (held != t_held_search_states.rend()) t_held_search_states.erase(std::next(held).base());
  }
}

template <VectorElement T>
Result<std::vector<SearchHit>> execute_pipeline_with_limit(
    RwLock<MemTable<T>>& store, const std::shared_ptr<ZevuzaBuilds>& builds, uint64_t memory_limit,
    std::shared_ptr<SearchHook> hook, std::optional<std::string_view> query_text,
    std::span<const T> query, const SearchConfig& config, HookContext& ctx) {
  if (hook_read_depth() >= kMaxHookNesting) return OrvaneError::invalid_input(kHookNestingMessage);
  RZ_TRY(prepare_search_indexes(store, builds, memory_limit, config));
  auto table = read_or_recover(store);
  return execute_pipeline<T>(*table, std::move(hook), query_text, query, config, ctx);
}

template <VectorElement T>
Result<std::vector<SearchHit>> Database<T>::search_with_context(
    std::optional<std::string_view> query_text, std::span<const T> query,
    const SearchConfig& config, HookContext& context) {
  RZ_ASSIGN_OR_RETURN(OperationGuard guard, enter_operation());
  std::optional<SearchStateLock> state;
  if (config.enable_refractory_fatigue) {
    // The upkeep that may wait for the write lock runs before the state is taken (the
    // pipeline's own then skips it): a hook of another search, holding the read lock,
    // may be waiting for this state.
    if (may_wait_for_write_lock()) {
      RZ_TRY(prepare_search_indexes(*memtable_, zevuza_builds_, memory_limit_.load(), config));
    }
    RZ_ASSIGN_OR_RETURN(SearchStateLock held, SearchStateLock::acquire(*search_state_));
    state.emplace(std::move(held));
  }
  return execute_pipeline_with_limit<T>(*memtable_, zevuza_builds_, memory_limit_.load(), hook(),
                                        query_text, query, config, context);
}

template <VectorElement T>
Result<std::vector<SearchHit>> Database<T>::search_hybrid(
    std::optional<std::string_view> query_text, std::span<const T> query,
    const SearchConfig& config) {
  HookContext context;
  return search_with_context(query_text, query, config, context);
}

template <VectorElement T>
Result<void> Database<T>::clear_search_state() {
  RZ_ASSIGN_OR_RETURN(SearchStateLock state, SearchStateLock::acquire(*search_state_));
  auto store = read_or_recover(*memtable_);
  RwLock<MemTableBase::SearchState>& fatigue = store->search_state();
  // A poisoned fatigue set is left as it is.
  auto set = fatigue.write();
  if (!fatigue.is_poisoned()) set->clear();
  return {};
}

template <VectorElement T>
Result<std::vector<SearchHit>> Database<T>::search_exact(std::span<const T> query, uint64_t top_k) {
  RZ_ASSIGN_OR_RETURN(OperationGuard guard, enter_operation());
  auto store = read_or_recover(*memtable_);
  return exact::search<T>(*store, query, top_k);
}

template <VectorElement T>
Result<std::vector<SearchHit>> Database<T>::search_graph_first(std::span<const T> query,
                                                               std::span<const uint64_t> anchor_ids,
                                                               uint64_t top_k,
                                                               uint64_t max_anchor_nodes) {
  RZ_ASSIGN_OR_RETURN(OperationGuard guard, enter_operation());
  auto store = read_or_recover(*memtable_);
  return constrained::rank_within<T>(*store, query, anchor_ids, top_k, max_anchor_nodes);
}

template <VectorElement T>
SearchHandle<T> Database<T>::search_handle() const {
  return SearchHandle<T>{memtable_, hook(), zevuza_builds_, op_state_, memory_limit_.load()};
}

template <VectorElement T>
Result<std::vector<std::vector<SearchHit>>> Database<T>::search_batch(
    const std::vector<std::vector<T>>& queries, const SearchConfig& config, uint64_t parallelism) {
  return search_handle().search_batch(queries, config, parallelism);
}

#define RZ_DATABASE_SEARCHES(T)                                                                    \
  template Result<std::vector<SearchHit>> execute_pipeline_with_limit<T>(                          \
      RwLock<MemTable<T>>&, const std::shared_ptr<ZevuzaBuilds>&, uint64_t,                        \
      std::shared_ptr<SearchHook>, std::optional<std::string_view>, std::span<const T>,            \
      const SearchConfig&, HookContext&);                                                          \
  template Result<std::vector<SearchHit>> Database<T>::search_with_context(                        \
      std::optional<std::string_view>, std::span<const T>, const SearchConfig&, HookContext&);     \
  template Result<std::vector<SearchHit>> Database<T>::search_hybrid(                              \
      std::optional<std::string_view>, std::span<const T>, const SearchConfig&);                   \
  template Result<void> Database<T>::clear_search_state();                                         \
  template Result<std::vector<SearchHit>> Database<T>::search_exact(std::span<const T>, uint64_t); \
  template Result<std::vector<SearchHit>> Database<T>::search_graph_first(                         \
      std::span<const T>, std::span<const uint64_t>, uint64_t, uint64_t);                          \
  template SearchHandle<T> Database<T>::search_handle() const;                                     \
  template Result<std::vector<std::vector<SearchHit>>> Database<T>::search_batch(                  \
      const std::vector<std::vector<T>>&, const SearchConfig&, uint64_t);
RZ_FOR_EACH_ELEMENT(RZ_DATABASE_SEARCHES)
#undef RZ_DATABASE_SEARCHES

}  // namespace ruzorira
