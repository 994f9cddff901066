#include "base/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "testing/fault_fs.h"
#include "testing/temp_dir.h"

namespace ruzorira {
namespace {
namespace fs_test {

using testing::FaultFs;
using testing::FsOp;

void write_text(const std::string& path, const std::string& text) {
  ASSERT_TRUE(replace_file(path, path + ".tmp", text, default_fs()).ok());
}

TEST(ParentDirTest, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"a/b/c.db", "a/b"}, {"/x/y", "/x"}, {"/y", "/"}, {"c.db", "."}, {"./c.db", "."},
      {"a//b", "a"},       {"a/b/", "a"},  {"/", ""},   {"", ""},      {"a/..", "a"},
      {"../x", ".."},
  };
  for (auto [in, out] : cases) EXPECT_EQ(parent_dir_for_sync(in), out) << in;
}

TEST(RobustRenameTest, ReplacesTargetAndSyncsItsDirectoryNotTheSources) {
  testing::TempDir d;
  ASSERT_EQ(::mkdir(d.file("src").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(d.file("dst").c_str(), 0755), 0);
  write_text(d.file("src/new"), "new");
  write_text(d.file("dst/target"), "old");
  FaultFs fs;
  ASSERT_TRUE(robust_rename_and_sync(d.file("src/new"), d.file("dst/target"), fs).ok());
  EXPECT_EQ(*read_whole_file(d.file("dst/target"), default_fs()), "new");
  EXPECT_EQ(fs.paths_of(FsOp::Open), std::vector<std::string>{d.file("dst")});
  EXPECT_EQ(fs.paths_of(FsOp::Fsync), std::vector<std::string>{d.file("dst")});
  EXPECT_EQ(fs.paths_of(FsOp::Close), std::vector<std::string>{d.file("dst")});
}

TEST(RobustRenameTest, BareFileNameSyncsCurrentDirectory) {
  testing::TempDir d;
  char old_cwd[4096];
  ASSERT_NE(::getcwd(old_cwd, sizeof old_cwd), nullptr);
  ASSERT_EQ(::chdir(d.path().c_str()), 0);
  write_text("a.tmp", "x");
  FaultFs fs;
  auto r = robust_rename_and_sync("a.tmp", "a.db", fs);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(fs.paths_of(FsOp::Fsync), std::vector<std::string>{"."});
  ASSERT_EQ(::chdir(old_cwd), 0);
  EXPECT_EQ(*read_whole_file(d.file("a.db"), default_fs()), "x");
}

TEST(RobustRenameTest, ReportsFirstFailingCall) {
  testing::TempDir d;
  struct Case {
    FsOp op;
    int err;
    bool renamed;
  };
  const Case cases[] = {
      {FsOp::Rename, EXDEV, false},
      {FsOp::Open, EACCES, true},
      {FsOp::Fsync, EIO, true},
  };
  for (const auto& c : cases) {
    write_text(d.file("from"), "payload");
    (void)default_fs().remove(d.file("to"));
    FaultFs fs;
    fs.fail_nth(c.op, 1, c.err);
    auto r = robust_rename_and_sync(d.file("from"), d.file("to"), fs);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, c.err);
    EXPECT_EQ(*default_fs().exists(d.file("to")), c.renamed);
    EXPECT_EQ(*default_fs().exists(d.file("from")), !c.renamed);
    EXPECT_EQ(fs.paths_of(FsOp::Rename).size(), 1u);  // never retried
    if (c.op == FsOp::Fsync) {
      EXPECT_EQ(fs.paths_of(FsOp::Close).size(), 1u);  // descriptor closed on failure
    }
  }
}

TEST(RobustRenameTest, MissingParentDirectoryFailsAfterRenameFails) {
  testing::TempDir d;
  write_text(d.file("f"), "x");
  auto r = robust_rename_and_sync(d.file("f"), d.file("no/such/dir/f"), default_fs());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, ENOENT);
}

TEST(PosixFsTest, ShortReadsAndEofAndCloexec) {
  testing::TempDir d;
  auto& fs = default_fs();
  auto fd = fs.open(d.file("f"), O_RDWR | O_CREAT);
  ASSERT_TRUE(fd.ok());
  FdCloser c(fs, *fd);
  EXPECT_TRUE(fcntl(*fd, F_GETFD) & FD_CLOEXEC);
  ASSERT_TRUE(fs.pwrite(*fd, "hello", 5, 0).ok());
  char buf[16];
  EXPECT_EQ(*fs.pread(*fd, buf, sizeof buf, 2), 3u);
  EXPECT_EQ(*fs.file_size(*fd), 5u);
  ASSERT_TRUE(fs.ftruncate(*fd, 2).ok());
  EXPECT_EQ(*fs.file_size(*fd), 2u);
  EXPECT_FALSE(fs.map_private(*fd, 0).ok());  // never map an empty range
  auto missing = fs.open(d.file("missing"), O_RDONLY);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code, ENOENT);
}

// Descriptors open in this process, from /proc/self/fd.
size_t open_fds() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST(PosixFsTest, RenameReleasingLaterReplacesAndClosesTheOldFileLater) {
  struct Case {
    const char* name;
    bool source, target;
    int err;  // 0: succeeds
  };
  const Case cases[] = {
      {"over an old file", true, true, 0},
      {"no old file", true, false, 0},
      {"no source", false, true, ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir d;
    if (c.source) write_text(d.file("new"), "new");
    if (c.target) write_text(d.file("db"), "old");
    // The old file, still open through a descriptor made before, reads as it was.
    const int reader = ::open(d.file("db").c_str(), O_RDONLY | O_CLOEXEC);
    const size_t before = open_fds();
    auto r = robust_replace_and_sync(d.file("new"), d.file("db"), default_fs());
    wait_for_released_files();
    EXPECT_EQ(open_fds(), before);
    if (c.err == 0) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(*read_whole_file(d.file("db"), default_fs()), "new");
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().code, c.err);
    }
    if (reader >= 0) {
      char buf[8] = {};
      EXPECT_EQ(::pread(reader, buf, sizeof buf, 0), 3);
      EXPECT_STREQ(buf, "old");
      ::close(reader);
    }
  }
}

// While a hold is alive, a file replaced through rename_releasing_later stays open
// (the new one is in place already); it is let go when the last of nested holds ends.
TEST(PosixFsTest, ReleaseHoldKeepsReplacedFilesOpenUntilTheLastHoldEnds) {
  testing::TempDir d;
  write_text(d.file("db"), "old");
  write_text(d.file("new"), "new");
  wait_for_released_files();
  const size_t before = open_fds();
  {
    const ReleaseHold outer;
    {
      const ReleaseHold inner;
      ASSERT_TRUE(robust_replace_and_sync(d.file("new"), d.file("db"), default_fs()).ok());
      EXPECT_EQ(*read_whole_file(d.file("db"), default_fs()), "new");
    }
    // Time enough for the closer to have run, were it free to.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(open_fds(), before + 1);
  }
  wait_for_released_files();
  EXPECT_EQ(open_fds(), before);
}

// Saves back to back, each replacing the file under its own hold: the files let go by
// one are released before the next begins, so descriptors do not pile up.
TEST(PosixFsTest, BackToBackHoldsDoNotPileUpReplacedFiles) {
  testing::TempDir d;
  write_text(d.file("db"), "old");
  wait_for_released_files();
  const size_t before = open_fds();
  size_t most = 0;
  for (int i = 0; i < 300; ++i) {
    const ReleaseHold hold;
    write_text(d.file("new"), "new");
    ASSERT_TRUE(robust_replace_and_sync(d.file("new"), d.file("db"), default_fs()).ok());
    most = std::max(most, open_fds());
  }
  EXPECT_LE(most, before + 1);
  wait_for_released_files();
  EXPECT_EQ(open_fds(), before);
}

// Not under the sanitizers: ThreadSanitizer refuses threads in a child of fork(), and
// AddressSanitizer's allocator can be forked with its lock held by the parent's other
// thread, so the child hangs in malloc before our code runs.
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
// A child forked while another thread replaces files (and so may hold the closer's lock)
// can still replace files itself: it must not inherit a lock nobody will release.
TEST(PosixFsTest, ChildOfForkReplacesFilesWhileTheParentDoes) {
  testing::TempDir d;
  write_text(d.file("p"), "p");
  std::atomic<bool> stop{false};
  std::thread busy([&] {
    while (!stop.load()) {
      write_text(d.file("p.new"), "p");
      (void)robust_replace_and_sync(d.file("p.new"), d.file("p"), default_fs());
    }
  });
  int hung = 0, failed = 0;
  for (int i = 0; i < 60; ++i) {
    const std::string mine = d.file("c" + std::to_string(i));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::alarm(5);  // a hang ends the child by SIGALRM
      std::ofstream(mine) << "old";
      std::ofstream(mine + ".new") << "new";
      const bool ok = robust_replace_and_sync(mine + ".new", mine, default_fs()).ok();
      wait_for_released_files();
      _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    if (WIFSIGNALED(status))
      ++hung;
    else if (WEXITSTATUS(status) != 0)
      ++failed;
  }
  stop = true;
  busy.join();
  wait_for_released_files();
  EXPECT_EQ(hung, 0);
  EXPECT_EQ(failed, 0);
}
#endif

TEST(FaultFsTest, FailsOnlyTheNthCallOfItsKind) {
  testing::TempDir d;
  FaultFs fs;
  fs.fail_nth(FsOp::Write, 2, ENOSPC);
  auto fd = fs.open(d.file("f"), O_WRONLY | O_CREAT);
  ASSERT_TRUE(fd.ok());
  EXPECT_TRUE(fs.write(*fd, "a", 1).ok());
  auto second = fs.write(*fd, "b", 1);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().code, ENOSPC);
  EXPECT_TRUE(fs.write(*fd, "c", 1).ok());
  ASSERT_TRUE(fs.close(*fd).ok());
  EXPECT_EQ(*read_whole_file(d.file("f"), default_fs()), "ac");
}

}  // namespace fs_test
}  // namespace
}  // namespace ruzorira
