// The compaction thread: waiting and stopping, failures and exceptions kept inside the
// thread, poisoned locks, and a real store saved while writers insert.

#include "durability/compaction.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "durability/data_test_util.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace ruzorira::testing {
namespace {
namespace compaction_test {

namespace ff = file_format;
using namespace std::chrono_literals;

// Waits for a condition another thread brings about (never a timing assertion: the
// bound only keeps a broken build from hanging).
template <class F>
bool eventually(F f) {
  // The predicate is tested before the clock, so a condition that already holds returns at once
  // without sleeping. A steady clock keeps changes of the system time out of the bound.
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (!f()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// A target that records what the cycles do.
class FakeTarget final : public CompactionTarget {
 public:
  enum class Mode { Ok, Fail, Throw, Block };
  explicit FakeTarget(Mode m) : mode(m) {}

  const std::string& path() const override { return path_; }
  std::unique_ptr<CompactionHold> hold_store() override { return std::make_unique<Hold>(*this); }

  // Read afresh by each save, so a test can change it while the thread runs. It is atomic because
  // the two sides are different threads.
  std::atomic<Mode> mode;
  // `saves` rises on entry and `saves_done` only on a normal return, so the gap between them
  // counts saves that failed, threw or are still blocked.
  std::atomic<int> refreshes{0}, saves{0}, saves_done{0}, clears{0};
  std::atomic<bool> in_save{false};
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by `mu`. Nothing sets it back to false, so once released, later saves in Block mode
  // pass straight through.
  bool released = false;

 private:
  class Hold final : public CompactionHold {
   public:
    explicit Hold(FakeTarget& t) : t_(t) {}
    bool store_poisoned() const override { return false; }
    void refresh_signatures() override { ++t_.refreshes; }
    Result<void> save() override {
      ++t_.saves;
      switch (t_.mode.load()) {
        case Mode::Fail:
          return OrvaneError(IoError::from_errno(EROFS, "open"));
        case Mode::Throw:
          throw InvariantViolation("broken on purpose");
        case Mode::Block: {
          // Set before `mu` is taken, so a test may see it before the wait begins. The predicate
          // covers that gap: if `released` is already true, the wait returns without needing a
          // notification.
          t_.in_save = true;
          std::unique_lock lk(t_.mu);
          t_.cv.wait(lk, [&] { return t_.released; });
          break;
        }
        case Mode::Ok:
          break;
      }
      // Reached in Ok and Block modes only; Fail and Throw leave the function above.
      ++t_.saves_done;
      return {};
    }
    bool clear_log() override {
      ++t_.clears;
      return false;
    }

   private:
    FakeTarget& t_;
  };
  std::string path_ = "/data/db";
};

TEST(CompactionTest, StopWhileWaitingMakesNoAttempt) {
  auto target = std::make_shared<FakeTarget>(FakeTarget::Mode::Ok);
  // With a two-hour interval no cycle falls due during the test, so a save could only come from
  // stop() itself.
  auto t = CompactionThread::spawn(target, std::chrono::seconds(7200));
  ASSERT_TRUE(t.ok());
  t->stop();
  EXPECT_FALSE(t->joinable());
  EXPECT_EQ(target->saves.load(), 0);
  EXPECT_EQ(t->attempts(), 0u);
  t->stop();  // idempotent
}

TEST(CompactionTest, FailedSaveIsLoggedKeepsTheLogAndRetries) {
  LogCapture cap("ruzorira::storage::compaction=debug");
  auto target = std::make_shared<FakeTarget>(FakeTarget::Mode::Fail);
  auto t = CompactionThread::TEST_spawn(target, 1, 1ms);
  ASSERT_TRUE(t.ok());
  // The third save can begin only if the two failures before it did not end the thread.
  ASSERT_TRUE(eventually([&] { return target->saves >= 3; }));
  t->stop();
  // A failed save must leave the log alone, since the log may be the only durable copy of those
  // writes.
  EXPECT_EQ(target->clears.load(), 0);
  EXPECT_GE(target->refreshes.load(), 3);
  const std::string text = cap.text();
  EXPECT_NE(
      text.find("自动压实失败 (Auto-compaction failed): /data/db: I/O 错误 (I/O error): open: "
                "Read-only file system (os error 30)"),
      std::string::npos);
  EXPECT_NE(text.find("Compaction I/O 开始，前台查询将被阻塞 (Compaction I/O started, foreground "
                      "blocked): /data/db"),
            std::string::npos);
  // The completion message starts with this text, so its absence shows that no failed cycle was
  // reported as done.
  EXPECT_EQ(text.find("自动压实完成"), std::string::npos);
}

TEST(CompactionTest, AnExceptionNeverLeavesTheThread) {
  LogCapture cap("ruzorira::storage::compaction=error");
  auto target = std::make_shared<FakeTarget>(FakeTarget::Mode::Throw);
  auto t = CompactionThread::TEST_spawn(target, 1, 1ms);
  ASSERT_TRUE(t.ok());
  // An exception that escapes a thread's function terminates the process, so reaching a second
  // save means the first throw was caught inside.
  ASSERT_TRUE(eventually([&] { return target->saves >= 2; }));
  // Still running: a later cycle succeeds.
  target->mode = FakeTarget::Mode::Ok;
  ASSERT_TRUE(eventually([&] { return target->clears >= 1; }));
  t->stop();
  // The capture is filtered at error level, so the exception's text has to be logged as an error
  // to be found here.
  EXPECT_NE(cap.text().find("broken on purpose"), std::string::npos);
}

TEST(CompactionTest, StopDuringASaveWaitsForSaveAndClear) {
  auto target = std::make_shared<FakeTarget>(FakeTarget::Mode::Block);
  auto t = CompactionThread::TEST_spawn(target, 1, 1ms);
  ASSERT_TRUE(t.ok());
  ASSERT_TRUE(eventually([&] { return target->in_save.load(); }));
  std::atomic<bool> stopped{false};
  int clears_when_stopped = -1, saves_when_stopped = -1;
  // stop() blocks until the save ends, and the save ends only after the release below. Calling it
  // on the test's own thread would deadlock, hence the helper thread.
  std::thread stopper([&] {
    t->stop();
    clears_when_stopped = target->clears;
    saves_when_stopped = target->saves;
    stopped = true;
  });
  // The save cannot end before it is released, so neither can the stop.
  EXPECT_FALSE(stopped.load());
  {
    // Changing the flag under `mu` keeps the waiting save from missing it between testing the
    // predicate and going to sleep.
    std::lock_guard lk(target->mu);
    target->released = true;
  }
  target->cv.notify_all();
  stopper.join();
  // Every save begun (the blocked one included) had finished with its clear.
  EXPECT_GE(saves_when_stopped, 1);
  EXPECT_EQ(target->saves_done.load(), saves_when_stopped);
  EXPECT_EQ(clears_when_stopped, saves_when_stopped);
  // The count has not moved since stop() returned, so no further save began after it.
  EXPECT_EQ(target->saves.load(), saves_when_stopped);
}

TEST(CompactionTest, EnablingTwiceLeavesOneThread) {
  auto first = std::make_shared<FakeTarget>(FakeTarget::Mode::Ok);
  auto second = std::make_shared<FakeTarget>(FakeTarget::Mode::Ok);
  auto t = CompactionThread::TEST_spawn(first, 1, 1ms);
  ASSERT_TRUE(t.ok());
  ASSERT_TRUE(eventually([&] { return first->clears >= 1; }));
  auto next = CompactionThread::TEST_spawn(second, 1, 1ms);
  ASSERT_TRUE(next.ok());
  *t = std::move(*next);  // stops and joins the first
  // Taken after the move. If the first thread were still running, this count would keep growing
  // while the second target is awaited.
  const int first_saves = first->saves;
  ASSERT_TRUE(eventually([&] { return second->clears >= 1; }));
  EXPECT_EQ(first->saves.load(), first_saves);
  t->stop();
}

using Store = RwLock<MemTable<float>>;
using LogLock = Mutex<Log<float>>;

TEST(CompactionTest, PoisonedLocksAreTakenOverWithWarnings) {
  TempDir dir;
  auto store = std::make_shared<Store>(4);
  auto log = std::make_shared<LogLock>();
  for (int i = 0; i < 2; ++i) {
    try {
      // Each pass throws while a guard is alive, so unwinding releases the lock during an
      // exception and poisons it: the store first, then the log.
      if (i == 0) {
        auto g = store->write();
        throw InvariantViolation("poison the store");
      } else {
        auto g = log->lock();
        throw InvariantViolation("poison the log");
      }
    } catch (const InvariantViolation&) {
    }
  }
  ASSERT_TRUE(store->is_poisoned() && log->is_poisoned());
  LogCapture cap("ruzorira::storage::compaction=debug");
  auto target = std::make_shared<StoreCompactionTarget<float, Log<float>>>(
      dir.file("db"), store, log, false, default_fs());
  auto t = CompactionThread::TEST_spawn(target, 1, 1ms);
  ASSERT_TRUE(t.ok());
  // The real target has no counters to poll, so the completion message serves as the signal that a
  // cycle got past both poisoned locks.
  ASSERT_TRUE(eventually([&] { return cap.text().find("自动压实完成") != std::string::npos; }));
  t->stop();
  const std::string text = cap.text();
  EXPECT_NE(text.find("Compaction 线程: MemTable 互斥锁中毒，正在恢复 (MemTable Mutex poisoned, "
                      "recovering)"),
            std::string::npos);
  EXPECT_NE(text.find("Compaction thread: MemTable Mutex poisoned, recovering..."),
            std::string::npos);
  EXPECT_NE(text.find("Compaction 线程: WAL 互斥锁中毒，正在恢复 (WAL Mutex poisoned, recovering)"),
            std::string::npos);
  EXPECT_NE(text.find("自动压实完成 (Auto-compaction completed): " + dir.file("db")),
            std::string::npos);
}

// Writers insert (store lock, then log) while the thread saves at a 1 s interval;
// reopening and replaying what the log holds gives every acknowledged write.
TEST(CompactionTest, EveryAcknowledgedWriteSurvivesAReopen) {
  TempDir dir;
  const std::string p = dir.file("db");
  constexpr uint64_t kDim = 8;
  auto store = std::make_shared<Store>(kDim);
  auto log = std::make_shared<LogLock>();
  auto target = std::make_shared<StoreCompactionTarget<float, Log<float>>>(p, store, log, false,
                                                                           default_fs());
  auto t = CompactionThread::spawn(target, std::chrono::seconds(1));
  ASSERT_TRUE(t.ok());
  std::atomic<bool> done{false};
  std::atomic<uint64_t> next{1};
  std::vector<std::thread> writers;
  // One list per writer, so neither needs a lock to append; they are read only after the join.
  std::vector<std::vector<uint64_t>> acked(2);
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&, w] {
      while (!done) {
        const uint64_t id = next++;
        {
          // Both guards are held across the operations, so a cycle cannot see a write in the store
          // that the log lacks. Both writers take them in the same order, which keeps them from
          // deadlocking.
          auto g = store->write();
          auto l = log->lock();
          l->run(*g, insert_op<float>(id, kDim));
          // Id 7 deletes 6, id 14 deletes 13, and so on. The other writer may have drawn the
          // previous id without having inserted it yet; then there is nothing to delete and that
          // node stays.
          if (id % 7 == 0 && g->contains(id - 1)) {
            Op<float> d(Op<float>::Kind::Delete);
            d.id = id - 1;
            l->run(*g, d);
          }
        }
        acked[w].push_back(id);
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  ASSERT_TRUE(eventually([&] { return t->attempts() >= 2; }));
  done = true;
  for (auto& w : writers) w.join();
  t->stop();
  // Stop during the writes' aftermath: whatever the last cycle left, the log holds the rest.
  MemTable<float> back = load_ok<float>(default_fs(), p);
  // Replayed over the loaded file, because writes made after the last save exist only in the log.
  log->lock()->replay(back);
  auto want = store->read();
  expect_same_content(*want, back, "reopen and replay");
  uint64_t total = 0;
  for (const auto& a : acked) total += a.size();
  EXPECT_GT(total, 0u);
  // Compared with the live store rather than with true, since some acknowledged ids were deleted
  // later.
  for (const auto& a : acked)
    for (uint64_t id : a) EXPECT_EQ(back.contains(id), want->contains(id)) << id;
  // Each acknowledged id logged at least its insert, so an uncleared log would hold `total`
  // operations or more.
  EXPECT_LT(log->lock()->ops.size(), total);  // a compaction cleared the log
}

}  // namespace compaction_test
}  // namespace
}  // namespace ruzorira::testing
