// The database object end to end on real files: open and recovery, the lock file,
// single writes with their validation orders, flush, close, memory pressure,
// compaction and the settings.

#include "engine/database.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/engine_test_util.h"
#include "index/zevuza_table.h"
#include "storage/memtable_test_util.h"
#include "testing/fault_fs.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace ruzorira {
namespace {
namespace database_test {

using testing::js;
using testing::TempDir;

// Runs Database against real files in a temporary directory and judges each step by what a later
// open, a file's size or identity, or an exact error message shows. Most tests follow one path:
// open through open_test_db with a configuration from cfg, write, then either close or let the
// object go out of scope, and open the same path again. Leaving out close is deliberate, as it
// makes the next open rebuild the state from the log. FaultFs makes a chosen file operation fail,
// LogCapture collects messages, and forked children stand for other processes. Guards from store()
// hold a lock, so they sit in their own scope wherever a write follows.
OpenConfig cfg(uint64_t dim, SyncMode mode = SyncMode::Normal) {
  return testing::db_config(dim, mode);
}

// Success becomes "ok", so a table can list expected successes and expected errors in one string
// column. This overload takes Result<void>, and the template below takes results that carry a
// value.
std::string msg(const Result<void>& r) { return r.ok() ? "ok" : r.error().message(); }
template <class V>
std::string msg(const Result<V>& r) {
  return r.ok() ? "ok" : r.error().message();
}

// Finite and of length 3, so it passes vector validation in any store opened with cfg(3).
const std::vector<float> kV3{1.0f, 2.0f, 3.0f};

// The MB figures agree with four bytes per element, rounded down: 65537 floats are 262148 bytes,
// giving 0MB, and 300000 floats are 1200000 bytes, giving 1MB. The path holding a NUL is built
// with an explicit length, because the constructor from a plain literal would stop at the NUL and
// produce the valid path "x".
TEST(DatabaseOpen, DimensionAndPathChecks) {
  TempDir dir;
  struct Case {
    std::string path;
    uint64_t dim;
    std::string error;
  } cases[] = {
      {dir.file("a"), 0, "无效输入 (Invalid input): Vector dimension must be at least 1"},
      {dir.file("a"), 65537,
       "无效输入 (Invalid input): Vector dimension 65537 exceeds maximum allowed 65536 (would "
       "require 0MB per vector pool page)"},
      {dir.file("a"), 300000,
       "无效输入 (Invalid input): Vector dimension 300000 exceeds maximum allowed 65536 (would "
       "require 1MB per vector pool page)"},
      {"", 4,
       "无效输入 (Invalid input): 数据库路径不能为空或包含 NUL 字节 (Database path must be "
       "non-empty and free of NUL bytes)"},
      {std::string("x\0y", 3), 4,
       "无效输入 (Invalid input): 数据库路径不能为空或包含 NUL 字节 (Database path must be "
       "non-empty and free of NUL bytes)"},
  };
  for (const auto& c : cases) {
    auto db = Database<float>::open_with_config(c.path, cfg(c.dim), default_fs());
    ASSERT_FALSE(db.ok());
    EXPECT_EQ(db.error().message(), c.error);
  }
  // A refused dimension must leave nothing behind, so the check has to come before the lock file
  // is created.
  EXPECT_FALSE(std::filesystem::exists(dir.file("a.lock")));
}

TEST(DatabaseOpen, NewStoreFlushReopen) {
  TempDir dir;
  const std::string p = dir.file("sub/dir/db");  // missing parents are created
  {
    auto db = testing::open_test_db(p, cfg(3));
    ASSERT_TRUE(db);
    EXPECT_EQ(*db->insert(kV3, js(R"({"a":1})")), 1u);
    EXPECT_EQ(*db->insert(kV3, js(R"({"a":2})")), 2u);
    ASSERT_TRUE(db->link(1, 2, "x", 0.5f).ok());
    ASSERT_TRUE(db->flush().ok());
    ASSERT_TRUE(db->close().ok());
  }
  EXPECT_TRUE(std::filesystem::exists(p + ".lock"));
  // Asks for dimension 7 on a store saved with 3. For an existing store the configured dimension
  // is only a request, and the open succeeds with the stored one.
  auto db = testing::open_test_db(p, cfg(7));  // the stored dimension wins
  ASSERT_TRUE(db);
  EXPECT_EQ(db->dim(), 3u);
  auto store = db->store()->read();
  EXPECT_EQ(store->node_count(), 2u);
  EXPECT_EQ(*store->get_payload(2), js(R"({"a":2})"));
  ASSERT_EQ(store->get_edges(1).size(), 1u);
  // Ids 1 and 2 were handed out before the close; the counter must carry on from there, or the
  // next insert would collide with a stored node.
  EXPECT_EQ(store->next_id(), 3u);
}

TEST(DatabaseOpen, DroppedWithoutCloseReplaysTheLog) {
  TempDir dir;
  const std::string p = dir.file("db");
  {
    // Four writes make the four records the message below counts. The block ends without flush or
    // close, so the log is the only place they exist.
    auto db = testing::open_test_db(p, cfg(3));
    ASSERT_TRUE(db->insert_with_id(7, kV3, js(R"({"k":"v"})")).ok());
    ASSERT_TRUE(db->insert_with_id(9, kV3, Json()).ok());
    ASSERT_TRUE(db->link(7, 9, "e", 1.0f).ok());
    ASSERT_TRUE(db->remove(9).ok());
  }
  // Installed before the open, since the recovery message is written while the database is being
  // opened.
  testing::LogCapture cap("ruzorira=info");
  auto db = testing::open_test_db(p, cfg(3));
  auto store = db->store()->read();
  EXPECT_TRUE(store->contains(7));
  EXPECT_FALSE(store->contains(9));
  EXPECT_TRUE(store->get_edges(7).empty());
  // Replay has to move the counter past 9 even though node 9 was removed again, so that a deleted
  // id is not given to a new node.
  EXPECT_EQ(store->next_id(), 10u);
  EXPECT_NE(cap.text().find("正在从 WAL 恢复 4 条记录"), std::string::npos) << cap.text();
}

// A store that lives in its log alone is refused under another element type (its
// log would be read up to the first record and cut back there); failing to record the
// type is no reason to refuse an open.
TEST(DatabaseOpen, UnsavedStoreRecordsItsElementType) {
  TempDir dir;
  const std::string p = dir.file("db");
  {
    auto db = testing::open_test_db(p, cfg(3));
    ASSERT_TRUE(db->insert_with_id(7, kV3, js(R"({"k":"v"})")).ok());
  }
  // The three-element configuration is valid for f16 too, so the element type is the only thing
  // that can cause the refusal.
  auto other = Database<f16>::open_with_config(p, cfg(3), default_fs());
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(
      other.error().message(),
      "文件损坏 (Corrupted file): 元素类型不匹配 (Element type mismatch): 数据库为 f32，打开时为 "
      "f16");
  // Opening as f32 again shows two things about the refused open: it released the lock, and it
  // left the log record of node 7 in place.
  EXPECT_TRUE(testing::open_test_db(p, cfg(3))->store()->read()->contains(7));
  // With nothing in its log there is nothing to keep: another type opens it anew.
  const std::string e = dir.file("empty");
  { auto made = testing::open_test_db(e, cfg(3)); }
  EXPECT_TRUE(Database<f16>::open_with_config(e, cfg(3), default_fs()).ok());

  const std::string q = dir.file("db2");
  testing::FaultFs fs;
  // Makes the first open of the temporary type file fail with EACCES. The path is exact, so the
  // log and the data files of db2 are not affected.
  fs.fail_nth_on(testing::FsOp::Open, q + ".dtype.tmp", 1, EACCES);
  testing::LogCapture cap("ruzorira=warn");
  auto db = testing::open_test_db(q, cfg(3), fs);
  ASSERT_NE(db, nullptr);
  EXPECT_TRUE(db->insert_with_id(1, kV3, Json()).ok());
  EXPECT_NE(cap.text().find("无法记录元素类型 (Could not record the element type)"),
            std::string::npos)
      << cap.text();
}

TEST(DatabaseOpen, ReplayIsIdempotentOverSavedFiles) {
  // A crash between the save and the log clear: the log replays over files that
  // already hold its changes.
  TempDir dir;
  const std::string p = dir.file("db");
  {
    auto db = testing::open_test_db(p, cfg(3));
    ASSERT_TRUE(db->insert_with_id(1, kV3, js("1")).ok());
    ASSERT_TRUE(db->insert_with_id(2, kV3, js("2")).ok());
    ASSERT_TRUE(db->link(1, 2, "a", 1.0f).ok());
    auto store = db->store()->write();
    // Calls the save directly instead of flush, which would also clear the log. The files and the
    // log then both hold the two inserts and the link, as after a crash between those steps.
    ASSERT_TRUE(file_format::save(*store, p, false, default_fs()).ok());
  }
  auto db = testing::open_test_db(p, cfg(3));
  auto store = db->store()->read();
  EXPECT_EQ(store->node_count(), 2u);
  // One edge, not two: replaying the link over the saved edge must find it there rather than
  // append another.
  EXPECT_EQ(store->get_edges(1).size(), 1u);
  store->check_invariants();
}

// A ZeVUza index loaded from its side file must also hold the nodes the log replays
// on top of it (or be gone), or approximate searches would miss recovered nodes.
TEST(DatabaseOpen, ReplayedInsertsReachTheLoadedIndex) {
  TempDir dir;
  const std::string p = dir.file("db");
  const uint64_t dim = 16;
  auto vec = [&](uint64_t id) { return testing::seeded_vec<float>(dim, id); };
  {
    auto db = testing::open_test_db(p, cfg(dim));
    for (uint64_t id = 1; id <= 300; ++id)
      ASSERT_TRUE(db->insert_with_id(id, vec(id), Json()).ok());
    {
      // The write guard lives in its own block because flush needs the same lock; it must be
      // released before the call further down.
      auto store = db->store()->write();
      // Builds the index explicitly, so the test does not depend on when the engine would decide
      // to build one for 300 nodes.
      auto idx = build_zevuza_over<float>(*store);
      ASSERT_TRUE(idx && store->install_zevuza(std::move(*idx)));
    }
    ASSERT_TRUE(db->flush().ok());
    // These ten inserts come after the flush, so they are in the log but not in the saved index
    // file. Ids 301 to 310 are the ones the loop at the end really tests.
    for (uint64_t id = 301; id <= 310; ++id)
      ASSERT_TRUE(db->insert_with_id(id, vec(id), Json()).ok());
  }
  auto db = testing::open_test_db(p, cfg(dim));
  auto store = db->store()->read();
  ASSERT_EQ(store->node_count(), 310u);
  // 10 changes on 300 nodes stay under the discard rule: the index came back.
  const ZeVUza* z = store->zevuza();
  // Fatal if the index was dropped on loading, because the membership checks would then have
  // nothing to look at.
  ASSERT_NE(z, nullptr);
  for (uint64_t id = 1; id <= 310; ++id) EXPECT_TRUE(z->id_to_node().contains(id)) << id;
  store->check_invariants();
}

TEST(DatabaseOpen, SecondOpenIsLockedUntilClose) {
  TempDir dir;
  const std::string p = dir.file("db");
  auto a = testing::open_test_db(p, cfg(3));
  // The lock also holds within one process: a second object on the same path is refused while the
  // first is open.
  auto b = Database<float>::open_with_config(p, cfg(3), default_fs());
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().message(), "数据库已锁定 (Database locked): Database '" + p +
                                     "' is already opened by another process. If this is "
                                     "unexpected, delete '" +
                                     p + ".lock'");
  // Another process is refused as well.
  pid_t pid = ::fork();
  // The child turns its result into an exit status, 0 only for a DatabaseLocked error, and leaves
  // with _exit so that the inherited database object is not destroyed in the child.
  if (pid == 0) {
    auto c = Database<float>::open_with_config(p, cfg(3), default_fs());
    ::_exit(!c.ok() && c.error().kind() == ErrorKind::DatabaseLocked ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Here a still exists after closing; the lock has to go with close, not with the destructor.
  ASSERT_TRUE(a->close().ok());
  // Closed but alive: the files are free.
  EXPECT_TRUE(Database<float>::open_with_config(p, cfg(3), default_fs()).ok());
}

// SIGKILL gives the holder no chance to clean up, so the lock must be of a kind the system drops
// when the process ends. A mere check for the lock file's existence would leave the database
// locked for good.
TEST(DatabaseOpen, KilledHolderReleasesTheLock) {
  TempDir dir;
  const std::string p = dir.file("db");
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    auto db = Database<float>::open_with_config(p, cfg(3), default_fs());
    char c = db.ok() ? 'y' : 'n';
    (void)!::write(pipefd[1], &c, 1);
    ::pause();
    ::_exit(0);
  }
  char c = 0;
  // Blocks until the child has finished its open. Killing it earlier could hit a process that
  // never held the lock, and the test would then prove nothing.
  ASSERT_EQ(::read(pipefd[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ::close(pipefd[0]);
  ::close(pipefd[1]);
  EXPECT_TRUE(Database<float>::open_with_config(p, cfg(3), default_fs()).ok());
}

TEST(DatabaseOpen, HeaderErrorsAndRetryAfterFailure) {
  TempDir dir;
  // The 57 bytes of text are shorter than a header, so the open fails on the file's size before it
  // can judge any content.
  const std::string p = dir.file("db");
  { std::ofstream(p) << std::string(57, 'x'); }
  auto db = Database<float>::open_with_config(p, cfg(3), default_fs());
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.error().message(),
            "文件损坏 (Corrupted file): 文件头过小 (File too small for header)");
  // The failure released the lock file: the next attempt meets the same error, not a lock.
  auto again = Database<float>::open_with_config(p, cfg(3), default_fs());
  ASSERT_FALSE(again.ok());
  // Checks the kind on the second attempt: a lock left over from the failed open would show up as
  // DatabaseLocked instead.
  EXPECT_EQ(again.error().kind(), ErrorKind::CorruptedFile);
}

TEST(DatabaseOpen, ExpectedNodesReservation) {
  TempDir dir;
  const std::string p = dir.file("db");
  {
    auto db = testing::open_test_db(p, cfg(3));
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(db->insert(kV3, Json()).ok());
  }
  OpenConfig c = cfg(3);
  // Five nodes are stored and three expected, so nothing needs to be reserved and even a limit of
  // one byte cannot refuse the open. Raising the figure to a million under the same limit is
  // refused, while a limit of 0 means no limit.
  c.expected_nodes = 3;  // below the stored count: nothing to reserve, never refused
  c.memory_limit = 1;
  EXPECT_TRUE(Database<float>::open_with_config(p, c, default_fs()).ok());
  c.expected_nodes = 1000000;
  auto db = Database<float>::open_with_config(p, c, default_fs());
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.error().kind(), ErrorKind::CapacityRejected);
  c.memory_limit = 0;
  EXPECT_TRUE(Database<float>::open_with_config(p, c, default_fs()).ok());
}

TEST(DatabaseWrites, InsertIdsAndValidationOrder) {
  TempDir dir;
  auto db = testing::open_test_db(dir.file("db"), cfg(3));
  EXPECT_EQ(*db->insert(kV3, Json()), 1u);
  EXPECT_EQ(*db->insert(kV3, Json()), 2u);
  // An explicit id above the counter moves it, so the next automatic id is 1001. The later
  // explicit id 5 lies below the counter and leaves it alone, which is why 1002 follows.
  ASSERT_TRUE(db->insert_with_id(1000, kV3, Json()).ok());
  EXPECT_EQ(*db->insert(kV3, Json()), 1001u);
  ASSERT_TRUE(db->insert_with_id(5, kV3, Json()).ok());
  EXPECT_EQ(*db->insert(kV3, Json()), 1002u);

  const float nan = std::nanf("");
  // The results are stored, not the calls: every operation in the table runs while the array is
  // initialised, in the order written, and the loop at the end only compares messages.
  struct Case {
    Result<void> r;
    std::string error;
  };
  const std::vector<float> nan_short{nan, 1.0f};
  const std::vector<float> nan3{nan, 1.0f, 2.0f};
  // Many rows break two rules at once, and the message shows which is checked first. A short
  // vector with a NaN reports its length, even for the missing node 777, and link looks at the
  // source, then the target, and only then the weight. An unlink towards a missing target
  // succeeds, as there is simply no edge to remove.
  Case cases[] = {
      {db->insert_with_id(0, kV3, Json()), "无效输入 (Invalid input): 节点 ID 0 为内部保留值"},
      {db->insert_with_id(5, kV3, Json()), "节点已存在 (Node already exists): 5"},
      {db->insert_with_id(6, nan_short, Json()),
       "向量维度不匹配 (Vector dimension mismatch): 期望 3，实际 2"},
      {db->insert_with_id(6, nan3, Json()),
       "非法向量 (Invalid vector): 向量包含 NaN 或 Infinity，已拒绝插入以防止搜索污染 (Vector "
       "contains NaN or Infinity; insert rejected)"},
      {db->update_vector(777, nan_short),
       "向量维度不匹配 (Vector dimension mismatch): 期望 3，实际 2"},
      {db->update_vector(777, kV3), "节点不存在 (Node not found): 777"},
      {db->remove(777), "节点不存在 (Node not found): 777"},
      {db->update_payload(777, Json()), "节点不存在 (Node not found): 777"},
      {db->link(777, 1, "x", nan), "节点不存在 (Node not found): 777"},
      {db->link(1, 777, "x", nan), "节点不存在 (Node not found): 777"},
      {db->link(1, 2, "x", nan),
       "无效输入 (Invalid input): 边权重必须是有限浮点数 (Edge weight must be finite)"},
      {db->unlink(777, 1), "节点不存在 (Node not found): 777"},
      {db->unlink(1, 777), "ok"},
  };
  for (auto& c : cases) EXPECT_EQ(msg(c.r), c.error);
}

// The limit is inclusive and counts serialised bytes: 8388606 letters plus two quotes make exactly
// 8388608 and pass, while one more letter makes 8388609 and fails.
TEST(DatabaseWrites, PayloadSizeLimit) {
  TempDir dir;
  auto db = testing::open_test_db(dir.file("db"), cfg(1));
  const std::vector<float> v{1.0f};
  // A JSON string's text is its bytes plus two quotes.
  EXPECT_TRUE(db->insert(v, Json(std::string(8388606, 'a'))).ok());
  auto big = db->insert(v, Json(std::string(8388607, 'a')));
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().message(),
            "Payload 过大 (Payload too large): 8388609 字节，上限 8388608 字节");
}

TEST(DatabaseWrites, LinkReweightsAndUnlinkLabel) {
  TempDir dir;
  auto db = testing::open_test_db(dir.file("db"), cfg(3));
  for (uint64_t id : {1, 2}) ASSERT_TRUE(db->insert_with_id(id, kV3, Json()).ok());
  ASSERT_TRUE(db->link(1, 2, "x", 1.0f).ok());
  // Source, target and label together identify an edge, so this second call changes the weight of
  // "x" instead of adding an edge. With "y" and the self-loop the count is 3, not 4.
  ASSERT_TRUE(db->link(1, 2, "x", 2.5f).ok());
  ASSERT_TRUE(db->link(1, 2, "y", 1.0f).ok());
  ASSERT_TRUE(db->link(1, 1, "self", 1.0f).ok());
  {
    // The guard ends with this block; holding the read lock on this thread while unlink_label asks
    // for the write lock would block the test.
    auto s = db->store()->read();
    ASSERT_EQ(s->get_edges(1).size(), 3u);
    EXPECT_EQ(s->get_edges(1)[0].weight, 2.5f);
  }
  ASSERT_TRUE(db->unlink_label(1, 2, "x").ok());
  EXPECT_EQ(db->store()->read()->get_edges(1).size(), 2u);
  // Without a label, unlink removes every edge left from 1 to 2. Only "y" remains of those, so the
  // self-loop is the one edge still there.
  ASSERT_TRUE(db->unlink(1, 2).ok());
  EXPECT_EQ(db->store()->read()->get_edges(1).size(), 1u);
  auto long_label = db->link(1, 2, std::string(65536, 'l'), 1.0f);
  EXPECT_EQ(long_label.error().kind(), ErrorKind::InvalidInput);
}

TEST(DatabaseWrites, WritesInsideAHookAreRefused) {
  TempDir dir;
  auto db = testing::open_test_db(dir.file("db"), cfg(3));
  ASSERT_TRUE(db->insert_with_id(1, kV3, Json()).ok());
  const std::string refusal =
      "无效输入 (Invalid input): Hook 在检索读锁内禁止重入同一线程的数据库写操作";
  // Marks this thread as being inside a hook until the end of the test, without running a search.
  // Node 1 is inserted beforehand because no write gets through after this line.
  HookDepthScope in_hook;
  EXPECT_EQ(msg(db->insert(kV3, Json())), refusal);
  EXPECT_EQ(msg(db->remove(999)), refusal);  // before the existence check
  EXPECT_EQ(msg(db->link(1, 1, "x", 1.0f)), refusal);
  EXPECT_EQ(msg(db->unlink(1, 1)), refusal);
  EXPECT_EQ(msg(db->update_payload(1, Json())), refusal);
  // Saving and closing count as writes as well: inside a real hook the search holds the read lock,
  // and waiting for the write lock on the same thread would never end.
  EXPECT_EQ(msg(db->flush()), refusal);
  EXPECT_EQ(msg(db->compact()), refusal);
  EXPECT_EQ(msg(db->close()), refusal);
  EXPECT_EQ(msg(db->reserve_nodes(1)), refusal);
}

TEST(DatabaseClose, OperationsAfterClose) {
  TempDir dir;
  auto db = testing::open_test_db(dir.file("db"), cfg(3));
  ASSERT_TRUE(db->insert_with_id(1, kV3, js(R"({"a":1})")).ok());
  ASSERT_TRUE(db->close().ok());
  const std::string closed = "数据库已关闭 (Database closed)";
  // A second close is an error, not a silent success.
  EXPECT_EQ(msg(db->close()), closed);
  EXPECT_EQ(msg(db->insert(kV3, Json())), closed);
  EXPECT_EQ(msg(db->insert_with_id(2, kV3, Json())), closed);
  EXPECT_EQ(msg(db->remove(1)), closed);
  EXPECT_EQ(msg(db->link(1, 1, "x", 1.0f)), closed);
  EXPECT_EQ(msg(db->flush()), closed);
  // These reach the log or the files without a guard; the files may be another's now.
  EXPECT_EQ(msg(db->unlink(1, 1)), closed);
  EXPECT_EQ(msg(db->update_payload(1, Json())), closed);
  EXPECT_EQ(msg(db->compact()), closed);
  EXPECT_EQ(msg(db->enable_auto_compaction(10)), closed);
  // Memory-only operations keep working.
  EXPECT_EQ(db->store()->read()->node_count(), 1u);
  // The store object stays in memory after close, so calls that touch neither the log nor the
  // files still answer.
  EXPECT_TRUE(db->reserve_nodes(10).ok());
  db->set_memory_limit(5);
  EXPECT_EQ(db->memory_limit(), 5u);
}

// unlink, payload updates and compact are operations: close waits for one in flight,
// and once close has returned none of them reaches the files.
TEST(DatabaseClose, ConcurrentWritersNeverTouchFilesAfterClose) {
  for (int round = 0; round < 8; ++round) {
    TempDir dir;
    testing::FaultFs fs;
    // The database works through fs, whose call counter is the evidence for this test.
    auto db = testing::open_test_db(dir.file("db"), cfg(3), fs);
    ASSERT_TRUE(db->insert_with_id(1, kV3, js(R"({"a":1})")).ok());
    std::atomic<bool> go{false};
    std::vector<std::thread> writers;
    for (int w = 0; w < 3; ++w) {
      writers.emplace_back([&, w] {
        while (!go.load()) std::this_thread::yield();
        for (;;) {
          // One thread per operation. Each call can be repeated without error, unlink included
          // although node 1 has no self-loop, so the first failure a thread sees must be the
          // closed error.
          Result<void> r = w == 0   ? db->unlink(1, 1)
                           : w == 1 ? db->update_payload(1, js(R"({"a":2})"))
                                    : db->compact();
          if (!r.ok()) {
            EXPECT_EQ(r.error().message(), "数据库已关闭 (Database closed)");
            return;
          }
        }
      });
    }
    go.store(true);
    // Waits 2 to 6 ms depending on the round, so that close meets the writers at different points
    // of their work.
    std::this_thread::sleep_for(std::chrono::milliseconds(2 + round % 5));
    ASSERT_TRUE(db->close().ok());
    // Taken as soon as close returns, while the writers may still be trying. If one of them
    // reached a file after this point, the total would differ once the threads are joined.
    const int calls_at_close = fs.total_calls();
    for (auto& t : writers) t.join();
    EXPECT_EQ(fs.total_calls(), calls_at_close) << "round " << round;
  }
}

TEST(DatabaseClose, FailedFlushKeepsTheDatabaseOpen) {
  TempDir dir;
  testing::FaultFs fs;
  auto db = testing::open_test_db(dir.file("db"), cfg(3), fs);
  ASSERT_TRUE(db->insert_with_id(1, kV3, Json()).ok());
  // The next rename fails, so the save that close performs cannot put its file in place.
  fs.fail_nth(testing::FsOp::Rename, 1, EIO);
  ASSERT_FALSE(db->close().ok());
  EXPECT_FALSE(db->is_closed());
  // Closing is all or nothing: after the failed save the database must take writes again and still
  // hold its lock, or the data not yet saved would be stuck in a half-closed object.
  EXPECT_TRUE(db->insert_with_id(2, kV3, Json()).ok());
  // Still locked.
  EXPECT_FALSE(Database<float>::open_with_config(dir.file("db"), cfg(3), default_fs()).ok());
  fs.clear_faults();
  ASSERT_TRUE(db->close().ok());
  auto again = testing::open_test_db(dir.file("db"), cfg(3));
  EXPECT_EQ(again->store()->read()->node_count(), 2u);
}

// The bytes of a file and what says it was not rewritten: its inode and change times.
struct FileState {
  std::string bytes;
  // A file written under a temporary name and renamed into place gets another inode, so a rewrite
  // shows even when the bytes are the same.
  ino_t ino = 0;
  int64_t mtime_ns = 0, ctime_ns = 0;
  // Compares all four fields, so equality means that the content is the same and the file was not
  // touched either.
  bool operator==(const FileState&) const = default;
};

FileState file_state(const std::string& path) {
  FileState f;
  std::ifstream in(path, std::ios::binary);
  f.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  struct stat st;
  // For a missing file both the read and stat fail, which leaves empty bytes and zeros; two
  // missing files therefore compare equal.
  if (::stat(path.c_str(), &st) == 0) {
    f.ino = st.st_ino;
    f.mtime_ns = st.st_mtim.tv_sec * int64_t{1000000000} + st.st_mtim.tv_nsec;
    f.ctime_ns = st.st_ctim.tv_sec * int64_t{1000000000} + st.st_ctim.tv_nsec;
  }
  return f;
}

uint64_t marker_generation(const std::string& p) {
  const std::string m = file_state(p + ".flush_ok").bytes;
  EXPECT_EQ(m.size(), 29u);
  uint64_t g = 0;
  // The generation is the eight bytes at offset 5 of the 29-byte marker. The size check above is
  // not fatal, so it is repeated here to keep the copy within the string; a marker of another size
  // yields 0.
  if (m.size() == 29) std::memcpy(&g, m.data() + 5, 8);
  return g;
}

// Three nodes, two edges, flushed and closed.
void make_small_store(const std::string& p) {
  auto db = testing::open_test_db(p, cfg(3));
  ASSERT_TRUE(db->insert_with_id(1, kV3, js(R"({"a":1})")).ok());
  ASSERT_TRUE(db->insert_with_id(2, std::vector<float>{3, 2, 1}, js(R"({"a":2})")).ok());
  ASSERT_TRUE(db->insert_with_id(3, std::vector<float>{0, 1, 0}, js(R"({"b":[1,2]})")).ok());
  ASSERT_TRUE(db->link(1, 2, "x", 0.5f).ok());
  ASSERT_TRUE(db->link(2, 3, "y", 1.5f).ok());
  ASSERT_TRUE(db->close().ok());
}

// A session that only reads (or flushes with nothing changed) leaves the main file,
// the vector file and the log as they were, bytes, inode and times; only the flush
// marker is written again, one generation on.
TEST(DatabaseClose, SessionThatChangesNothingKeepsTheDataFiles) {
  for (const bool flush_first : {false, true}) {
    SCOPED_TRACE(flush_first ? "flushed, then closed" : "closed");
    TempDir dir;
    const std::string p = dir.file("db");
    make_small_store(p);
    const std::vector<std::string> kept{p, p + ".vec", Wal::path_for(p)};
    std::vector<FileState> before;
    for (const auto& f : kept) before.push_back(file_state(f));
    // Read before the session starts, because the open and close under test write the marker
    // again.
    const uint64_t generation = marker_generation(p);
    {
      auto db = testing::open_test_db(p, cfg(3));
      ASSERT_TRUE(db);
      auto hits = db->search_exact(kV3, 2);
      ASSERT_TRUE(hits.ok());
      EXPECT_EQ(hits->size(), 2u);
      EXPECT_EQ(db->store()->read()->get_edges(1).size(), 1u);
      if (flush_first) {
        ASSERT_TRUE(db->flush().ok());
        // The second flush finds nothing new since the first, yet it must still advance the
        // marker.
        ASSERT_TRUE(db->flush().ok());
      }
      ASSERT_TRUE(db->close().ok());
    }
    for (size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(file_state(kept[i]), before[i]) << kept[i];
    // Every flush adds one and so does the close: two flushes and a close give 3, and a close
    // alone gives 1.
    EXPECT_EQ(marker_generation(p), generation + (flush_first ? 3 : 1));
    // The files kept still open as the store they were.
    auto db = testing::open_test_db(p, cfg(3));
    auto store = db->store()->read();
    EXPECT_EQ(store->node_count(), 3u);
    EXPECT_EQ(*store->get_payload(3), js(R"({"b":[1,2]})"));
    store->check_invariants();
  }
}

// Every kind of change after an open makes the close rewrite the main file (a payload
// of the same length, an edge's weight alone, a vector alone included), and the
// change is there at the next open; so does a main file replaced behind the store.
TEST(DatabaseClose, AnyChangeSinceTheOpenRewritesTheMainFile) {
  using Db = Database<float>;
  using Store = MemTable<float>;
  // Here change runs on an open database just before it is closed, and check looks at the store
  // after the next open. The path is passed along for the one case that works on the file itself.
  struct Case {
    const char* name;
    std::function<void(Db&, const std::string&)> change;
    std::function<void(const Store&)> check;
  };
  const std::vector<Case> cases{
      {"insert", [](Db& db, auto&) { ASSERT_TRUE(db.insert_with_id(4, kV3, js("4")).ok()); },
       [](const Store& s) { EXPECT_TRUE(s.contains(4)); }},
      {"remove", [](Db& db, auto&) { ASSERT_TRUE(db.remove(3).ok()); },
       [](const Store& s) { EXPECT_FALSE(s.contains(3)); }},
      {"payload of the same length",
       [](Db& db, auto&) { ASSERT_TRUE(db.update_payload(1, js(R"({"a":7})")).ok()); },
       [](const Store& s) { EXPECT_EQ(*s.get_payload(1), js(R"({"a":7})")); }},
      {"payload patch",
       [](Db& db, auto&) { ASSERT_TRUE(db.patch_payload(2, js(R"({"a":9})")).ok()); },
       [](const Store& s) { EXPECT_EQ(*s.get_payload(2), js(R"({"a":9})")); }},
      {"vector", [](Db& db, auto&) { ASSERT_TRUE(db.update_vector(3, kV3).ok()); },
       [](const Store& s) { EXPECT_EQ((*s.get_vector(3))[2], 3.0f); }},
      {"edge weight", [](Db& db, auto&) { ASSERT_TRUE(db.link(1, 2, "x", 2.5f).ok()); },
       [](const Store& s) { EXPECT_EQ(s.get_edges(1)[0].weight, 2.5f); }},
      {"unlink", [](Db& db, auto&) { ASSERT_TRUE(db.unlink(2, 3).ok()); },
       [](const Store& s) { EXPECT_TRUE(s.get_edges(2).empty()); }},
      {"main file replaced",
       [](Db&, const std::string& p) {
         // Another file of the same bytes: the stamp no longer names it.
         std::filesystem::copy_file(p, p + ".copy");
         // The copy replaces the original with the same bytes under a new inode, so only a check
         // of the file's identity, not of its content, can notice it.
         std::filesystem::rename(p + ".copy", p);
       },
       [](const Store& s) { EXPECT_EQ(s.node_count(), 3u); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string p = dir.file("db");
    make_small_store(p);
    FileState before;
    {
      auto db = testing::open_test_db(p, cfg(3));
      ASSERT_TRUE(db);
      c.change(*db, p);
      // Taken after the change so that the replaced file becomes the baseline in the last case.
      // For the other cases the main file is still the one make_small_store left.
      before = file_state(p);
      ASSERT_TRUE(db->close().ok());
    }
    // A different inode proves that close wrote a new main file. Comparing bytes would not do,
    // since the replacement case saves the same three nodes again.
    EXPECT_NE(file_state(p).ino, before.ino);
    auto db = testing::open_test_db(p, cfg(3));
    auto store = db->store()->read();
    c.check(*store);
    store->check_invariants();
  }
}

TEST(DatabaseClose, CloseWaitsForAGuardOnAnotherThread) {
  TempDir dir;
  auto db = testing::open_test_db(dir.file("db"), cfg(3));
  std::atomic<bool> entered{false}, released{false};
  std::thread t([&] {
    // The guard stays alive until the lambda returns, which is after released is set. Once close
    // has returned, released must therefore be true; a close that did not wait would find it
    // false.
    auto g = db->enter_operation();
    entered = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    released = true;
  });
  while (!entered) std::this_thread::yield();
  // Called only after entered is seen, as a close that started first would have no guard to wait
  // for.
  ASSERT_TRUE(db->close().ok());
  EXPECT_TRUE(released.load());
  t.join();
}

TEST(DatabaseFlush, RacingWritersLoseNothing) {
  TempDir dir;
  const std::string p = dir.file("db");
  {
    auto db = testing::open_test_db(p, cfg(3));
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w) {
      writers.emplace_back([&, w] {
        for (int i = 0; i < 200; ++i) {
          // Writer w uses ids from 1 + 1000w to 200 + 1000w, so the four threads never collide and
          // a failed insert can only come from the race with flush.
          ASSERT_TRUE(db->insert_with_id(1 + w * 1000 + i, kV3, Json(i)).ok());
        }
      });
    }
    std::thread flusher([&] {
      for (int i = 0; i < 20; ++i) ASSERT_TRUE(db->flush().ok());
    });
    for (auto& t : writers) t.join();
    flusher.join();
  }
  // The first database was dropped without close, so the 800 nodes come partly from the last saved
  // files and partly from the log. A record cleared from the log before it was saved would be
  // missing here.
  auto db = testing::open_test_db(p, cfg(3));
  EXPECT_EQ(db->store()->read()->node_count(), 800u);
}

TEST(DatabaseMemory, PressureFlushesOnlyAboveTheLimit) {
  TempDir dir;
  const std::string p = dir.file("db");
  auto db = testing::open_test_db(p, cfg(3));
  ASSERT_TRUE(db->insert(kV3, Json()).ok());
  const uint64_t est = db->estimated_memory();
  const uint64_t wal_size_before = std::filesystem::file_size(p + ".wal");
  // A log without records is 6 bytes long, which is why several tests use that size to recognise a
  // cleared log.
  EXPECT_GT(wal_size_before, 6u);
  // Leaves a million bytes above the current estimate, so the next insert stays under the limit
  // and its record must remain in the log.
  db->set_memory_limit(est + 1000000);
  ASSERT_TRUE(db->insert(kV3, Json()).ok());
  EXPECT_GT(std::filesystem::file_size(p + ".wal"), wal_size_before);
  // Any store exceeds one byte, so the following insert has to trigger a flush by itself.
  db->set_memory_limit(1);
  testing::LogCapture cap("ruzorira=info");
  ASSERT_TRUE(db->insert(kV3, Json()).ok());
  EXPECT_EQ(std::filesystem::file_size(p + ".wal"), 6u);  // flushed: header only
  EXPECT_NE(cap.text().find("自动落盘中 (Memory pressure:"), std::string::npos);
}

TEST(DatabaseMemory, ReserveNodes) {
  TempDir dir;
  auto db = testing::open_test_db(dir.file("db"), cfg(3));
  EXPECT_EQ(msg(db->reserve_nodes(0)),
            "无效输入 (Invalid input): reserve_nodes 的 additional 必须大于 0");
  EXPECT_TRUE(db->reserve_nodes(100).ok());
  const uint64_t current = db->estimated_memory();
  const uint64_t bytes = *db->store()->read()->estimate_reserve_bytes(1000);
  // Sets the limit to the current estimate plus exactly what 1000 more nodes need, which places
  // the request on the boundary.
  db->set_memory_limit(current + bytes);
  EXPECT_TRUE(db->reserve_nodes(1000).ok());  // exactly the limit is accepted
  // Measured again, because the reservation that just succeeded may have changed the estimate. One
  // byte less than the new sum must then be refused.
  const uint64_t current2 = db->estimated_memory();
  const uint64_t bytes2 = *db->store()->read()->estimate_reserve_bytes(5000);
  db->set_memory_limit(current2 + bytes2 - 1);
  auto r = db->reserve_nodes(5000);
  EXPECT_EQ(r.error().kind(), ErrorKind::CapacityRejected);
}

TEST(DatabaseCompaction, ManualAndAutomatic) {
  TempDir dir;
  const std::string p = dir.file("db");
  {
    auto db = testing::open_test_db(p, cfg(3));
    ASSERT_TRUE(db->insert(kV3, Json()).ok());
    ASSERT_TRUE(db->compact().ok());
    EXPECT_EQ(std::filesystem::file_size(p + ".wal"), 6u);
    EXPECT_EQ(msg(db->enable_auto_compaction(0)),
              "无效输入 (Invalid input): 自动压缩间隔必须大于 0 秒");
    ASSERT_TRUE(db->enable_auto_compaction(1).ok());
    // Enabling twice is allowed and must not leave a second thread behind that the disable calls
    // below would miss.
    ASSERT_TRUE(db->enable_auto_compaction(1).ok());
    EXPECT_TRUE(db->auto_compaction_running());
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(db->insert(kV3, Json(i)).ok());
    // The thread saves within its interval.
    for (int i = 0; i < 40 && std::filesystem::file_size(p + ".wal") != 6u; ++i) {
      // Polls for up to 40 * 100 ms = 4 s, several times the one-second interval, and the loop
      // ends early once the log is back to its header.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(std::filesystem::file_size(p + ".wal"), 6u);
    db->disable_auto_compaction();
    // Disabling when nothing runs is harmless.
    db->disable_auto_compaction();
    EXPECT_FALSE(db->auto_compaction_running());
  }
  auto db = testing::open_test_db(p, cfg(3));
  // One node from before the manual compaction and 50 from before the automatic one, so neither
  // may drop what it has saved.
  EXPECT_EQ(db->store()->read()->node_count(), 51u);
}

TEST(DatabaseSettings, SyncModeOffBuffersUntilFull) {
  TempDir dir;
  const std::string p = dir.file("db");
  auto db = testing::open_test_db(p, cfg(3));
  db->set_sync_mode(SyncMode::Off);
  ASSERT_TRUE(db->insert(kV3, Json()).ok());
  // The insert has reported success, but its record is not in the file yet: with Off, a process
  // that dies here can lose it.
  EXPECT_EQ(std::filesystem::file_size(p + ".wal"), 6u);
  db->set_sync_mode(SyncMode::Full);
  ASSERT_TRUE(db->insert(kV3, Json()).ok());
  EXPECT_GT(std::filesystem::file_size(p + ".wal"), 6u);
}

TEST(DatabaseMigrate, NodesAndEdgesInIdOrder) {
  TempDir dir;
  auto db = testing::open_test_db(dir.file("src"), cfg(3));
  // Inserted out of order so that the sorted result below cannot come from insertion order.
  for (uint64_t id : {5, 2, 9}) ASSERT_TRUE(db->insert_with_id(id, kV3, Json(id)).ok());
  ASSERT_TRUE(db->link(9, 2, "a", 1.0f).ok());
  ASSERT_TRUE(db->link(2, 5, "b", 2.0f).ok());
  // The target has another dimension than the source, so the vectors cannot be carried over. Ids,
  // payloads and edges are copied, and each vector becomes four zeros, as checked for node 5.
  auto ids = db->migrate_to(dir.file("dst"), 4);
  ASSERT_TRUE(ids.ok()) << ids.error().message();
  EXPECT_EQ(*ids, (std::vector<uint64_t>{2, 5, 9}));
  // The configured 99 is ignored in favour of the 4 stored by the migration.
  auto dst = testing::open_test_db(dir.file("dst"), cfg(99));
  ASSERT_EQ(dst->dim(), 4u);
  {
    auto s = dst->store()->read();
    EXPECT_EQ(s->node_count(), 3u);
    const auto v5 = *s->get_vector(5);
    EXPECT_EQ(std::vector<float>(v5.begin(), v5.end()), std::vector<float>(4, 0.0f));
    EXPECT_EQ(s->get_edges(9)[0].target_id, 2u);
    EXPECT_EQ(s->get_edges(2)[0].weight, 2.0f);
  }
  // The highest migrated id is 9, so the target's own counter must continue at 10.
  EXPECT_EQ(*dst->insert(std::vector<float>(4, 1.0f), Json()), 10u);
  // Into the source's own path: locked.
  EXPECT_EQ(db->migrate_to(dir.file("src"), 4).error().kind(), ErrorKind::DatabaseLocked);
}

TEST(DatabaseMigrate, ConflictLeavesTheTargetAsItWas) {
  TempDir dir;
  auto db = testing::open_test_db(dir.file("src"), cfg(3));
  for (uint64_t id : {1, 2, 3}) ASSERT_TRUE(db->insert_with_id(id, kV3, Json()).ok());
  {
    auto dst = testing::open_test_db(dir.file("dst"), cfg(2));
    ASSERT_TRUE(dst->insert_with_id(3, std::vector<float>{1, 1}, js(R"("mine")")).ok());
    // Closed so that migrate_to can take the target's lock; otherwise the error would be about the
    // lock and not about node 3.
    ASSERT_TRUE(dst->close().ok());
  }
  auto r = db->migrate_to(dir.file("dst"), 2);
  EXPECT_EQ(msg(r), "节点已存在 (Node already exists): 3");
  auto dst = testing::open_test_db(dir.file("dst"), cfg(2));
  auto s = dst->store()->read();
  // Nodes 1 and 2 would have fitted, but the copy is all or nothing, so only the target's own node
  // remains.
  EXPECT_EQ(s->node_count(), 1u);
  EXPECT_EQ(*s->get_payload(3), js(R"("mine")"));
}

// The files named after `p` in its directory, the lock file aside.
std::vector<std::string> store_files(const std::string& p) {
  std::vector<std::string> out;
  const std::filesystem::path path(p);
  for (const auto& e : std::filesystem::directory_iterator(path.parent_path())) {
    const std::string name = e.path().filename().string();
    // Matches by prefix, so a neighbour such as "dst2" would be listed too; callers need a
    // directory without one.
    if (name.starts_with(path.filename().string()) && !name.ends_with(".lock")) {
      out.push_back(name);
    }
  }
  // The order of a directory iteration is unspecified, so the names are sorted before they are
  // compared.
  std::sort(out.begin(), out.end());
  return out;
}

// A migration that fails while writing its target: a target it created is gone again
// (a retry finds the path free), one that existed keeps its own nodes and, where the
// copy reached its log, all of the copied ones.
TEST(DatabaseMigrate, FailedCopyLeavesNoTargetItCreated) {
  struct Case {
    testing::FsOp op;
    const char* suffix;
    // Write counts differ because a new log first gets its header: the copied batch is then write
    // 2 and the clear write 3, while an existing log has them as writes 1 and 2.
    int nth;           // into a new target
    int nth_existing;  // into an existing one, whose log has its header already
  } cases[] = {
      {testing::FsOp::Write, ".wal", 2, 1},      // the copied batch
      {testing::FsOp::Write, ".vec.tmp", 1, 1},  // the save's vector file
      {testing::FsOp::Rename, "", 1, 1},         // the save's main file
      {testing::FsOp::Write, ".wal", 3, 2},      // the log's clear after the save
  };
  for (const Case& c : cases) {
    for (const bool existing : {false, true}) {
      SCOPED_TRACE(std::string(c.suffix) + " #" + std::to_string(c.nth) +
                   (existing ? " existing" : " new"));
      TempDir dir;
      const std::string dst = dir.file("dst");
      if (existing) {
        auto made = testing::open_test_db(dst, cfg(4));
        // This target is dropped without close, so node 100 is in its log alone and must survive a
        // migration that fails while using that same log.
        ASSERT_TRUE(made->insert_with_id(100, std::vector<float>(4, 1.0f), js("1")).ok());
      }
      testing::FaultFs fs;
      auto db = testing::open_test_db(dir.file("src"), cfg(3), fs);
      for (uint64_t id : {1, 2, 3}) ASSERT_TRUE(db->insert_with_id(id, kV3, Json(id)).ok());
      ASSERT_TRUE(db->link(1, 2, "a", 1.0f).ok());
      // Set only after the source is filled and bound to the target's file names, so the source's
      // own writes do not use up the count.
      fs.fail_nth_on(c.op, dst + c.suffix, existing ? c.nth_existing : c.nth, ENOSPC);
      auto r = db->migrate_to(dst, 4);
      EXPECT_FALSE(r.ok());
      if (!existing) {
        EXPECT_EQ(store_files(dst), std::vector<std::string>{});
        fs.clear_faults();
        // Repeats the same migration with the fault removed; leftovers of the first attempt would
        // show up as a lock or as existing nodes.
        auto again = db->migrate_to(dst, 4);
        ASSERT_TRUE(again.ok()) << again.error().message();
      }
      auto t = testing::open_test_db(dst, cfg(4));
      auto s = t->store()->read();
      if (existing) {
        EXPECT_EQ(*s->get_payload(100), js("1"));
        // Either none or all of the three copied nodes may be there next to node 100, giving 1 or
        // 4. A count of 2 or 3 would mean a torn batch.
        EXPECT_TRUE(s->node_count() == 1u || s->node_count() == 4u) << s->node_count();
      } else {
        EXPECT_EQ(s->node_count(), 3u);
        EXPECT_EQ(s->get_edges(1)[0].target_id, 2u);
      }
    }
  }
}

// A target whose files would carry the names of the source's (or the reverse) is
// refused before anything is written: the source's files stay as they were.
TEST(DatabaseMigrate, TargetNamedAfterASourceFileIsRefused) {
  // Names clash when one path plus a suffix used by the store equals a file of the other: the main
  // file of a source called "data.vec" is the vector file of a target called "data". A common
  // prefix is not enough, so "data2" is accepted, and so is "data.x", whose ending the store does
  // not use.
  struct Case {
    const char* source;
    const char* target;
    bool refused;
  } cases[] = {
      {"data.vec", "data", true}, {"data.wal", "data", true},   {"data.tmp", "data", true},
      {"data", "data.vec", true}, {"data", "data.dtype", true}, {"data", "data.vec.tmp", true},
      {"data", "data2", false},   {"data.x", "data", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.source) + " -> " + c.target);
    TempDir dir;
    const std::string src = dir.file(c.source);
    auto db = testing::open_test_db(src, cfg(3));
    for (uint64_t id : {1, 2}) ASSERT_TRUE(db->insert_with_id(id, kV3, Json(id)).ok());
    // Writes the main file out, so there is content to compare after the refused migration.
    ASSERT_TRUE(db->flush().ok());
    std::ifstream in(src, std::ios::binary);
    const std::string before{std::istreambuf_iterator<char>(in), {}};
    auto r = db->migrate_to(dir.file(c.target), 4);
    if (!c.refused) {
      EXPECT_TRUE(r.ok()) << r.error().message();
      continue;
    }
    EXPECT_EQ(msg(r),
              "无效输入 (Invalid input): 迁移目标与源数据库的文件重名 (Migration target would "
              "share files with the source database): " +
                  dir.file(c.target));
    std::ifstream again(src, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(again), {}), before);
    // Not even a lock file appears for the target, so the names are compared before the target is
    // opened.
    EXPECT_FALSE(std::filesystem::exists(dir.file(c.target) + ".lock"));
  }
}

}  // namespace database_test
}  // namespace
}  // namespace ruzorira
