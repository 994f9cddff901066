#pragma once
// The search road that single and batch searches share (execute_pipeline_with_limit),
// and the shared handles of a database that a batch search needs, cloned when the batch
// starts. The batch runs on them alone, so a caller may let go of the database object
// (the Python layer releases the interpreter lock) while it runs; the operation guard
// it takes keeps close() waiting for it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/sync.h"
#include "document/node.h"
#include "engine/index_upkeep.h"
#include "engine/op_state.h"
#include "pipeline/hook.h"
#include "pipeline/search_config.h"
#include "storage/memtable.h"
#include "vector/vector.h"

namespace ruzorira {

namespace batch {
inline constexpr const char* kRefractoryMessage = "批量并行查询不支持 enable_refractory_fatigue";
inline constexpr const char* kTopKMessage = "批量查询 top_k 必须大于 0";
inline constexpr const char* kParallelismMessage = "批量查询 parallelism 不得超过 64";
inline constexpr uint64_t kMaxParallelism = 64;

// The workers a batch of n >= 2 queries uses: the parallelism, or the processors when
// it is 0, at most n - 1 and at least 1.
uint64_t choose_workers(uint64_t parallelism, uint64_t n, uint64_t processors);
// How long a woken worker waits for its batch's work before going back to the pool.
inline constexpr std::chrono::microseconds kWakeSpin{2000};
// Spins until flag is set or budget has passed.
void spin_until(const std::atomic<bool>& flag, std::chrono::nanoseconds budget);
}  // namespace batch

// The search-state mutexes (refractory searches under way) the calling thread holds.
std::vector<const std::mutex*> held_search_states();

// Counts `states` as held by this thread too while it lives. A batch's queries run on
// pool threads for the thread that started the batch: a hook there that starts a
// refractory search (or a clear) of a database whose state that thread holds is
// refused as on the thread itself, instead of waiting for it while it waits for them.
class SearchStatesOnLoan {
 public:
  explicit SearchStatesOnLoan(const std::vector<const std::mutex*>& states);
  ~SearchStatesOnLoan();
  SearchStatesOnLoan(const SearchStatesOnLoan&) = delete;
  SearchStatesOnLoan& operator=(const SearchStatesOnLoan&) = delete;

 private:
  const std::vector<const std::mutex*>& states_;
};

// A pipeline search started from inside hooks nested this deep on its thread is
// refused: each level keeps a search's frames on the thread's stack, and pool threads
// have smaller stacks than a hook recursing without end would need before the
// interpreter's own recursion limit stops it.
inline constexpr uint64_t kMaxHookNesting = 64;
inline constexpr const char* kHookNestingMessage =
    "Hook 内嵌套检索超过 64 层 (searches nested inside hooks exceed 64 levels)";

// One search on the store: the index upkeep (index_upkeep.h), then the pipeline over
// the store under its read lock, held to the end (hooks included). The errors are the
// index build's memory refusal and the pipeline's own; an exception from a hook
// propagates after the lock is released.
template <VectorElement T>
Result<std::vector<SearchHit>> execute_pipeline_with_limit(
    RwLock<MemTable<T>>& store, const std::shared_ptr<ZevuzaBuilds>& builds, uint64_t memory_limit,
    std::shared_ptr<SearchHook> hook, std::optional<std::string_view> query_text,
    std::span<const T> query, const SearchConfig& config, HookContext& ctx);

template <VectorElement T>
struct SearchHandle {
  std::shared_ptr<RwLock<MemTable<T>>> memtable;
  // The hook installed when the batch started; a later set_hook does not reach it.
  std::shared_ptr<SearchHook> hook;
  std::shared_ptr<ZevuzaBuilds> zevuza_builds;
  std::shared_ptr<OpStateCell> op_state;
  uint64_t memory_limit = 0;

  Result<OperationGuard> enter_operation() const { return ruzorira::enter_operation(op_state); }

  // Takes one query's hits (its index in the batch), on the thread that called
  // search_batch.
  using BatchSink = std::function<void(uint64_t index, std::vector<SearchHit>& hits)>;

  // One hit list per query in query order, or the first error recorded; never a
  // partial result. Query 0 runs on the calling thread, the rest on w workers of the
  // process's batch pool, each taking the next query as it finishes one.
  // With a sink, each query's hits go to the sink instead, exactly once, in no set
  // order, and the list returned is empty: the calling thread hands over the queries
  // finished so far between its own searches, and the rest once all are done, so the
  // caller's work on them (a binding's conversion) runs while the pool searches. After
  // an error the sink may have had some queries. An exception from the sink ends the
  // batch (queries under way finish) and propagates.
  Result<std::vector<std::vector<SearchHit>>> search_batch(
      const std::vector<std::vector<T>>& queries, const SearchConfig& config, uint64_t parallelism,
      const BatchSink* sink = nullptr) const;
};

#define RZ_INSTANCE(T) extern template struct SearchHandle<T>;
RZ_FOR_EACH_ELEMENT(RZ_INSTANCE)
#undef RZ_INSTANCE

}  // namespace ruzorira
