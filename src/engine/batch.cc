// Batch search: every query through the pipeline without query text, the first on the
// calling thread and the rest on the batch pool, each worker taking the next query in
// turn; one hit list per query in query order, or the first error recorded.

#include <immintrin.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

#include "engine/batch_pool.h"
#include "engine/search_handle.h"
#include "pipeline/pipeline.h"

namespace ruzorira {

namespace batch {

void spin_until(const std::atomic<bool>& flag, std::chrono::nanoseconds budget) {
  const auto end = std::chrono::steady_clock::now() + budget;
  for (uint32_t i = 1; !flag.load(std::memory_order_acquire); ++i) {
    _mm_pause();
    if (i % 64 == 0 && std::chrono::steady_clock::now() >= end) return;
  }
}

uint64_t choose_workers(uint64_t parallelism, uint64_t n, uint64_t processors) {
  uint64_t w = parallelism != 0 ? parallelism : std::max<uint64_t>(processors, 1);
  w = std::min(w, n - 1);
  return std::max<uint64_t>(w, 1);
}

}  // namespace batch

template <VectorElement T>
Result<std::vector<std::vector<SearchHit>>> SearchHandle<T>::search_batch(
    const std::vector<std::vector<T>>& queries, const SearchConfig& config, uint64_t parallelism,
    const BatchSink* sink) const {
  RZ_ASSIGN_OR_RETURN(OperationGuard guard, enter_operation());
  if (config.enable_refractory_fatigue)
    return OrvaneError::invalid_input(batch::kRefractoryMessage);
  if (config.top_k == 0) return OrvaneError::invalid_input(batch::kTopKMessage);
  if (parallelism > batch::kMaxParallelism) {
    return OrvaneError::invalid_input(batch::kParallelismMessage);
  }
  std::vector<std::vector<SearchHit>> results;
  const uint64_t n = queries.size();
  if (n == 0) return results;

  uint64_t dim = 0;
  {
    auto store = read_or_recover(*memtable);
    dim = store->dim();
  }
  // Every query is checked before any search runs, so a bad one costs no search work.
  for (const std::vector<T>& q : queries) RZ_TRY(check_query<T>(std::span<const T>(q), dim));

  // The refractory searches under way on the calling thread, which waits for the pool.
  const std::vector<const std::mutex*> held = held_search_states();
  // Nor may the pool threads wait for a write lock when this thread may not.
  const bool bar_write_waits = !may_wait_for_write_lock();
  auto run_one = [&](const std::vector<T>& q) {
    const SearchStatesOnLoan loan(held);
    std::optional<WriteWaitsBarred> barred;
    if (bar_write_waits) barred.emplace();
    HookContext ctx;
    return execute_pipeline_with_limit<T>(*memtable, zevuza_builds, memory_limit, hook,
                                          std::nullopt, std::span<const T>(q), config, ctx);
  };

  // A parked worker takes long to wake (on a virtual machine a good part of a query),
  // so the workers the batch will use are woken while query 0 runs here: each spins
  // until the pool's work starts (or briefly, when query 0 takes long or fails) and
  // then finds that work at once. They run no query before query 0 has succeeded, and
  // a pool that cannot be built is reported only after query 0, as before.
  const uint64_t w = batch::choose_workers(parallelism, n, batch::available_processors());
  std::optional<Result<batch::BatchPool*>> pooled;
  std::shared_ptr<std::atomic<bool>> started;
  if (n > 1) {
    pooled.emplace(batch::batch_search_pool());
    if (pooled->ok()) {
      started = std::make_shared<std::atomic<bool>>(false);
      for (uint64_t k = 1; k < std::min<uint64_t>(w, (**pooled)->threads()); ++k) {
        (**pooled)->enqueue([started] { batch::spin_until(*started, batch::kWakeSpin); });
      }
    }
  }
  struct Release {
    std::atomic<bool>* flag;
    ~Release() {
      if (flag != nullptr) flag->store(true, std::memory_order_release);
    }
  } release{started.get()};

  RZ_ASSIGN_OR_RETURN(std::vector<SearchHit> first, run_one(queries[0]));
  if (sink != nullptr) {
    (*sink)(0, first);
  } else {
    results.reserve(n);
    results.push_back(std::move(first));
  }
  if (n == 1) return results;
  RZ_ASSIGN_OR_RETURN(batch::BatchPool * pool, std::move(*pooled));

  // Each worker takes the next query as it finishes one, so a worker that the system
  // deschedules holds up one query, not a run of them.
  results.resize(n);
  std::atomic<uint64_t> next{1};
  std::atomic<bool> failed{false};
  std::mutex error_mu;
  std::optional<OrvaneError> error;
  // With a sink: finished[k] is 1 + the index of the k-th query finished by the pool
  // (0 until then), written once each; the calling thread hands them over in that order.
  std::vector<std::atomic<uint64_t>> finished(sink != nullptr ? n - 1 : 0);
  std::atomic<uint64_t> finished_count{0};
  uint64_t handed = 0;
  std::exception_ptr sink_error;
  const std::thread::id caller = std::this_thread::get_id();
  auto hand_over = [&] {
    for (; handed < finished.size(); ++handed) {
      const uint64_t tag = finished[handed].load(std::memory_order_acquire);
      if (tag == 0) return;
      (*sink)(tag - 1, results[tag - 1]);
      results[tag - 1] = {};
    }
  };
  auto work = [&] {
    const bool on_caller = sink != nullptr && std::this_thread::get_id() == caller;
    for (;;) {
      // No query starts once an error is recorded; those under way finish.
      if (failed.load(std::memory_order_acquire)) return;
      const uint64_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= n) return;
      Result<std::vector<SearchHit>> hits = run_one(queries[i]);
      if (!hits.ok()) {
        std::lock_guard<std::mutex> lock(error_mu);
        if (!error) error.emplace(std::move(hits).error());
        failed.store(true, std::memory_order_release);
        return;
      }
      results[i] = std::move(hits).value();
      if (sink == nullptr) continue;
      finished[finished_count.fetch_add(1, std::memory_order_relaxed)].store(
          i + 1, std::memory_order_release);
      if (!on_caller) continue;
      try {
        hand_over();
      } catch (...) {
        sink_error = std::current_exception();
        failed.store(true, std::memory_order_release);
        return;
      }
    }
  };

  pool->run([&] {
    tbb::parallel_for(
        tbb::blocked_range<uint64_t>(0, w, 1),
        [&](const tbb::blocked_range<uint64_t>& r) {
          // The other chunks are spawned by now, ready for the woken workers to take
          // (let go earlier, a worker found nothing and went back to sleep).
          if (started) started->store(true, std::memory_order_release);
          for (uint64_t k = r.begin(); k != r.end(); ++k) work();
        },
        tbb::simple_partitioner());
  });

  if (sink_error) std::rethrow_exception(sink_error);
  if (error) return std::move(*error);
  if (sink != nullptr) {
    hand_over();
    results.clear();
  }
  return results;
}

#define RZ_INSTANCE(T) template struct SearchHandle<T>;
RZ_FOR_EACH_ELEMENT(RZ_INSTANCE)
#undef RZ_INSTANCE

}  // namespace ruzorira
