// Readers against writers: nested reads while a writer waits, and a time-bounded
// stress run of searches, exact searches, reads, batch searches and a reading hook
// against a writer thread and the compaction thread.

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "engine/database.h"
#include "engine/engine_test_util.h"
#include "storage/memtable_test_util.h"
#include "testing/temp_dir.h"

namespace ruzorira {
namespace {
namespace concurrency_test {

using testing::js;
using testing::msg;
using testing::TempDir;

// Runs f on its own thread; a deadlock cannot be undone, so the watchdog ends the
// test binary after a generous deadline instead of hanging the suite.
void run_with_watchdog(const std::function<void()>& f) {
  auto done = std::async(std::launch::async, f);
  if (done.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
    ADD_FAILURE() << "deadlock: watchdog expired";
    std::abort();
  }
  done.get();
}

// A hook that, once the writer is queued for the store's write lock, reads the same
// database from inside the search (the search holds the read lock).
class NestedReadHook : public SearchHook {
 public:
  NestedReadHook(Database<float>& db, std::promise<void>& in_hook, std::shared_future<void> queued)
      : db_(db), in_hook_(in_hook), queued_(std::move(queued)) {}
  void on_pre_search(std::vector<float>&, SearchConfig&, HookContext&) override {
    in_hook_.set_value();
    queued_.wait();
    // Give the writer time to block on the write lock (the lock must admit this
    // thread's second read all the same; if it did not, the watchdog fires).
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    got = db_.get(1).has_value();
    exact = db_.search_exact(std::vector<float>{1, 0}, 1).ok();
    auto rows = db_.oql("MATCH (n) RETURN n");
    oql_rows = rows.ok() ? rows->size() : 0;
  }
  bool got = false, exact = false;
  size_t oql_rows = 0;

 private:
  Database<float>& db_;
  std::promise<void>& in_hook_;
  std::shared_future<void> queued_;
};

TEST(EngineConcurrency, NestedReadWhileWriterWaits) {
  run_with_watchdog([] {
    TempDir dir;
    auto db = testing::open_test_db(dir.file("db"), testing::db_config(2));
    ASSERT_TRUE(db->insert(std::vector<float>{1, 0}, js("{}")).ok());
    std::promise<void> in_hook, queued;
    auto hook = std::make_shared<NestedReadHook>(*db, in_hook, queued.get_future().share());
    db->set_hook(hook);
    auto search = std::async(std::launch::async, [&] {
      return db->search_hybrid(std::nullopt, std::vector<float>{1, 0}, SearchConfig::simple(1));
    });
    in_hook.get_future().wait();
    auto writer = std::async(std::launch::async, [&] {
      queued.set_value();
      return db->flush();  // needs the write lock
    });
    EXPECT_TRUE(search.get().ok());
    EXPECT_TRUE(writer.get().ok());
    EXPECT_TRUE(hook->got);
    EXPECT_TRUE(hook->exact);
    EXPECT_EQ(hook->oql_rows, 1u);
  });
}

// ---- stress ------------------------------------------------------------------------

constexpr uint64_t kDim = 8;

std::vector<float> random_vec(std::mt19937_64& rng) {
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> v(kDim);
  for (float& x : v) x = d(rng);
  return v;
}

struct Shared {
  std::mutex mu;
  std::set<uint64_t> deleted;  // ids whose delete has returned
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> violations{0};
  std::atomic<uint64_t> reads{0};

  std::set<uint64_t> deleted_now() {
    std::lock_guard<std::mutex> lock(mu);
    return deleted;
  }
  void note(const char* what, uint64_t id) {
    violations.fetch_add(1);
    ADD_FAILURE() << what << " " << id;
  }
};

// Every transaction inserts two nodes with the same "pair" number: inside the
// search (read lock held) either both or neither may be visible.
class PairCheckHook : public SearchHook {
 public:
  PairCheckHook(Database<float>& db, Shared& s) : db_(db), s_(s) {}
  void on_post_search(std::vector<SearchHit>&, HookContext&) override {
    std::map<int64_t, int> seen;
    for (uint64_t id : db_.all_node_ids()) {
      auto p = db_.get_payload(id);
      if (p && p->is_object() && p->contains("pair")) ++seen[(*p)["pair"].get<int64_t>()];
    }
    for (const auto& [pair, n] : seen) {
      if (n != 2) s_.note("torn transaction", static_cast<uint64_t>(pair));
    }
  }

 private:
  Database<float>& db_;
  Shared& s_;
};

void check_hits(Shared& s, const std::set<uint64_t>& deleted, const std::vector<SearchHit>& hits,
                const char* what) {
  for (const SearchHit& h : hits) {
    if (deleted.contains(h.id)) s.note(what, h.id);
  }
}

TEST(EngineConcurrency, StressReadersWriterCompaction) {
  TempDir dir;
  auto db = testing::open_test_db(dir.file("db"), testing::db_config(kDim));
  ASSERT_NE(db, nullptr);
  std::mt19937_64 seed_rng(7);
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(db->insert(random_vec(seed_rng), js("{}")).ok());
  Shared s;
  db->set_hook(std::make_shared<PairCheckHook>(*db, s));
  ASSERT_TRUE(db->enable_auto_compaction(1).ok());

  std::thread writer([&] {
    std::mt19937_64 rng(11);
    std::deque<std::vector<uint64_t>> live;
    int64_t pair = 0;
    while (!s.stop.load()) {
      std::vector<TxOp<float>> ops;
      for (int k = 0; k < 2; ++k) {
        ops.push_back(tx::Insert<float>{random_vec(rng), Json{{"pair", pair}}});
      }
      ++pair;
      auto ids = db->commit_ops(std::move(ops));
      ASSERT_TRUE(ids.ok()) << msg(ids);
      live.push_back(*ids);
      auto single = db->insert(random_vec(rng), js("{}"));
      ASSERT_TRUE(single.ok());
      ASSERT_TRUE(db->remove(*single).ok());
      {
        std::lock_guard<std::mutex> lock(s.mu);
        s.deleted.insert(*single);
      }
      if (live.size() > 40) {
        std::vector<TxOp<float>> dels;
        for (uint64_t id : live.front()) dels.push_back(tx::Delete{id});
        ASSERT_TRUE(db->commit_ops(std::move(dels)).ok());
        std::lock_guard<std::mutex> lock(s.mu);
        for (uint64_t id : live.front()) s.deleted.insert(id);
        live.pop_front();
      }
    }
  });

  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&, r] {
      std::mt19937_64 rng(100 + r);
      while (!s.stop.load()) {
        const std::set<uint64_t> deleted = s.deleted_now();
        const std::vector<float> q = random_vec(rng);
        auto hybrid = db->search_hybrid(std::nullopt, q, SearchConfig::simple(10));
        ASSERT_TRUE(hybrid.ok()) << msg(hybrid);
        check_hits(s, deleted, *hybrid, "search returned a deleted node");
        auto exact = db->search_exact(q, 20);
        ASSERT_TRUE(exact.ok()) << msg(exact);
        check_hits(s, deleted, *exact, "exact search returned a deleted node");
        auto batch =
            db->search_batch({q, random_vec(rng), random_vec(rng)}, SearchConfig::simple(5), 2);
        ASSERT_TRUE(batch.ok()) << msg(batch);
        for (const auto& hits : *batch)
          check_hits(s, deleted, hits, "batch returned a deleted node");
        if (!deleted.empty()) {
          const uint64_t id = *deleted.rbegin();
          if (db->get(id) || db->get_payload(id)) s.note("read returned a deleted node", id);
        }
        s.reads.fetch_add(1);
      }
    });
  }

  const char* env = std::getenv("RZ_STRESS_SECONDS");
  const int seconds = env ? std::max(1, std::atoi(env)) : 3;
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  s.stop.store(true);
  writer.join();
  for (auto& t : readers) t.join();
  db->disable_auto_compaction();
  EXPECT_EQ(s.violations.load(), 0u);
  EXPECT_GT(s.reads.load(), 0u);
  ASSERT_TRUE(db->close().ok());
}

}  // namespace concurrency_test
}  // namespace
}  // namespace ruzorira
