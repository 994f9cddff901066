/*
 * Checks how the lock wrappers behave when a holder fails, contends or forks. A guard dropped by
 * an exception marks its lock as poisoned, and the recovering helpers then hand out the value
 * anyway and log one warning for each acquisition. The last two tests order their threads by a
 * sleep or by promises, so the steps between them must keep their sequence.
 */
#include "base/sync.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/log.h"
#include "testing/log_capture.h"

namespace ruzorira {
namespace {
namespace sync_test {

TEST(LockTest, WriteGuardReleasedWhileUnwindingPoisonsReadGuardDoesNot) {
  RwLock<int> l(5);
  try {
    auto g = l.read();
    throw InvariantViolation("x");
  } catch (const InvariantViolation&) {
  }
  EXPECT_FALSE(l.is_poisoned());
  try {
    // The assignment comes before the throw, so the 6 read later shows that poisoning does not
    // roll the value back.
    auto g = l.write();
    *g = 6;
    throw InvariantViolation("x");
  } catch (const InvariantViolation&) {
  }
  EXPECT_TRUE(l.is_poisoned());
  // Capture starts after the poisoning, so the counts below cover the recoveries alone: one read
  // and two writes, three warnings.
  testing::LogCapture cap("warn");
  {
    auto g = read_or_recover(l);
    EXPECT_EQ(*g, 6);
  }
  {
    auto g = write_or_recover(l);
    *g = 7;
  }
  {
    auto g = write_or_recover(l);
    EXPECT_EQ(*g, 7);
  }
  std::string t = cap.text();
  EXPECT_EQ(testing::LogCapture::count(
                t, "读写锁中毒，正在恢复只读访问 (RwLock was poisoned, recovering read...)"),
            1);
  EXPECT_EQ(testing::LogCapture::count(
                t, "读写锁中毒，正在恢复写访问 (RwLock was poisoned, recovering write...)"),
            2);
  EXPECT_EQ(testing::LogCapture::count(t, " WARN ruzorira::database: "), 3);
  EXPECT_TRUE(l.is_poisoned());  // never cleared
}

TEST(LockTest, MutexPoisonWarnsOncePerAcquisition) {
  Mutex<std::string> m("a");
  {
    auto g = lock_or_recover(m);  // clean: no warning, no poison
  }
  EXPECT_FALSE(m.is_poisoned());
  std::thread t([&] {
    // The exception has to be caught inside the thread function; leaving it would end the process
    // through std::terminate.
    try {
      auto g = m.lock();
      throw InvariantViolation("boom");
    } catch (...) {
    }
  });
  t.join();
  ASSERT_TRUE(m.is_poisoned());
  testing::LogCapture cap("warn");
  for (int i = 0; i < 2; ++i) {
    auto g = lock_or_recover(m);
    g->append("b");
  }
  // A plain lock() still yields the value of a poisoned mutex and adds no recovery message: the
  // count below stays at two.
  EXPECT_EQ(*m.lock(), "abb");
  EXPECT_EQ(testing::LogCapture::count(cap.text(),
                                       "互斥锁中毒，正在恢复 (Mutex was poisoned, recovering...)"),
            2);
}

TEST(LockTest, WarningIsNotLoggedBelowWarnLevel) {
  Mutex<int> m(0);
  try {
    auto g = m.lock();
    throw InvariantViolation("boom");
  } catch (...) {
  }
  testing::LogCapture cap("error");
  { auto g = lock_or_recover(m); }
  EXPECT_EQ(cap.text(), "");
}

TEST(LockTest, ConcurrentReadLockReentersWhileWriterWaits) {
  RwLock<int> l(0);
  auto r1 = l.read();
  std::thread writer([&] {
    auto w = l.write();
    *w = 1;
  });
  // Gives the writer time to block on the lock that r1 holds. If it starts late the test still
  // passes, but proves less.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  {
    auto r2 = l.read();  // must not deadlock behind the waiting writer
    EXPECT_EQ(*r2, 0);
  }
  { ReadGuard<int> drop = std::move(r1); }
  // The writer can finish just because r1 was moved into a guard whose block has ended; joining
  // earlier would hang.
  writer.join();
  EXPECT_EQ(*l.read(), 1);
}

// A child forked while another thread held the write lock has a copy of the lock that
// nobody will release: taking it there fails at once instead of waiting for ever; the
// parent's lock works on as before.
TEST(LockTest, LockHeldByAThreadAtForkIsRefusedInTheChild) {
  RwLock<int> l(7);
  std::promise<void> held, release;
  std::thread holder([&] {
    auto w = l.write();
    held.set_value();
    release.get_future().wait();
  });
  held.get_future().wait();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Failures are gathered as bits and handed over as the exit status: 1 if read() succeeded, 2
    // if write() did, 4 if the message does not mention fork. Zero means both calls were refused
    // as expected.
    int code = 0;
    try {
      (void)l.read();
      code |= 1;
    } catch (const InvariantViolation& e) {
      if (std::string(e.what()).find("fork") == std::string::npos) code |= 4;
    }
    try {
      (void)l.write();
      code |= 2;
    } catch (const InvariantViolation&) {
    }
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Released after the child is reaped, so the holder kept the lock through the fork.
  release.set_value();
  holder.join();
  *l.write() = 8;
  EXPECT_EQ(*l.read(), 8);
}

}  // namespace sync_test
}  // namespace
}  // namespace ruzorira
