// One script of writes, transactions, flushes and a compaction, run again and again
// with one file-system call failing: the Nth call of one kind (EIO, or a write cut
// short by ENOSPC), or every call from the Nth on (the process dies there). Then the
// database is dropped and opened again, also once with the same fault in the open.
// Whatever failed, the store must hold exactly the changes that were acknowledged (a
// crash may leave the change under way in or out), in memory as well as after the
// reopen, and the reopen must never fail on its own.

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/database.h"
#include "engine/engine_test_util.h"
#include "engine/transaction.h"
#include "storage/memtable_test_util.h"
#include "testing/fault_fs.h"
#include "testing/temp_dir.h"

namespace ruzorira::testing {
namespace {
namespace fault_sweep_test {

constexpr uint64_t kDim = 3;

enum class Kind { Insert, UpdateVector, UpdatePayload, Delete, Link, Unlink, Tx, Flush, Compact };

struct Step {
  Kind kind;
  uint64_t id = 0;
  uint64_t dst = 0;
};

// Nodes, edges, a save, slot reuse, a transaction, a compaction, then changes left to
// the log on top of the compacted files.
const std::vector<Step> kScript = {
    {Kind::Insert, 1},
    {Kind::Insert, 2},
    {Kind::Insert, 3},
    {Kind::Insert, 4},
    {Kind::Link, 1, 2},
    {Kind::Link, 2, 3},
    {Kind::Flush},
    {Kind::UpdateVector, 2},
    {Kind::UpdatePayload, 3},
    {Kind::Delete, 4},
    {Kind::Insert, 5},
    {Kind::Link, 5, 1},
    {Kind::Unlink, 1, 2},
    {Kind::Tx, 6},
    {Kind::Compact},
    {Kind::Insert, 7},
    {Kind::UpdateVector, 5},
    {Kind::Delete, 1},
    {Kind::UpdatePayload, 7},
};

std::vector<float> vector_for(uint64_t id, size_t step) {
  return {static_cast<float>(id), static_cast<float>(step), -1.5f};
}

Json payload_for(uint64_t id, size_t step) {
  return js(("{\"id\":" + std::to_string(id) + ",\"step\":" + std::to_string(step) + "}").c_str());
}

// The changes of step `s`, applied to the stand-in store; false for a save.
bool apply_to_model(MemTable<float>& m, size_t s) {
  const Step& st = kScript[s];
  const auto ok = [](const Result<void>& r) { EXPECT_TRUE(r.ok()) << msg(r); };
  switch (st.kind) {
    case Kind::Insert:
      ok(m.insert_with_id(st.id, vector_for(st.id, s), payload_for(st.id, s)));
      return true;
    case Kind::UpdateVector:
      ok(m.update_vector(st.id, vector_for(st.id, s)));
      return true;
    case Kind::UpdatePayload:
      ok(m.update_payload(st.id, payload_for(st.id, s)));
      return true;
    case Kind::Delete:
      ok(m.remove(st.id));
      return true;
    case Kind::Link:
      ok(m.link(st.id, st.dst, "l" + std::to_string(s), static_cast<float>(s)));
      return true;
    case Kind::Unlink:
      ok(m.unlink(st.id, st.dst));
      return true;
    case Kind::Tx:
      ok(m.insert_with_id(st.id, vector_for(st.id, s), payload_for(st.id, s)));
      ok(m.link(st.id, 5, "tx", 0.25f));
      ok(m.update_payload(2, payload_for(2, s)));
      ok(m.remove(3));
      return true;
    case Kind::Flush:
    case Kind::Compact:
      return false;
  }
  return false;
}

Result<void> run_step(Database<float>& db, size_t s) {
  const Step& st = kScript[s];
  switch (st.kind) {
    case Kind::Insert:
      return db.insert_with_id(st.id, vector_for(st.id, s), payload_for(st.id, s));
    case Kind::UpdateVector:
      return db.update_vector(st.id, vector_for(st.id, s));
    case Kind::UpdatePayload:
      return db.update_payload(st.id, payload_for(st.id, s));
    case Kind::Delete:
      return db.remove(st.id);
    case Kind::Link:
      return db.link(st.id, st.dst, "l" + std::to_string(s), static_cast<float>(s));
    case Kind::Unlink:
      return db.unlink(st.id, st.dst);
    case Kind::Tx: {
      std::vector<TxOp<float>> ops;
      ops.emplace_back(tx::InsertWithId<float>{vector_for(st.id, s), payload_for(st.id, s), st.id});
      ops.emplace_back(wal::Link{st.id, 5, "tx", 0.25f});
      ops.emplace_back(tx::UpdatePayload{2, payload_for(2, s)});
      ops.emplace_back(wal::Delete{3});
      auto r = db.commit_ops(std::move(ops));
      if (!r.ok()) return std::move(r).error();
      return {};
    }
    case Kind::Flush:
      return db.flush();
    case Kind::Compact:
      return db.compact();
  }
  return {};
}

// The first difference between two stores' content (nodes, payloads, vectors,
// edges, next id; slots may differ), or "" when there is none.
std::string difference(const MemTable<float>& want, const MemTable<float>& got) {
  if (want.node_count() != got.node_count()) {
    return "node count " + std::to_string(got.node_count()) + ", want " +
           std::to_string(want.node_count());
  }
  if (want.next_id() != got.next_id()) return "next id " + std::to_string(got.next_id());
  for (const uint64_t id : want.all_node_ids()) {
    const std::string node = "node " + std::to_string(id) + ": ";
    if (!got.contains(id)) return node + "missing";
    if (!json_equal(*want.get_payload(id), *got.get_payload(id))) return node + "payload";
    const auto a = want.get_vector(id);
    const auto b = got.get_vector(id);
    if (!a || !b || a->size() != b->size() ||
        std::memcmp(a->data(), b->data(), a->size_bytes()) != 0) {
      return node + "vector";
    }
    const auto ea = want.get_edges(id);
    const auto eb = got.get_edges(id);
    if (std::vector<Edge>(ea.begin(), ea.end()) != std::vector<Edge>(eb.begin(), eb.end())) {
      return node + "edges";
    }
  }
  return "";
}

// The acknowledged changes, and the store with the change under way at a crash too.
struct Models {
  MemTable<float> acked{kDim};
  MemTable<float> with_pending{kDim};
  bool pending = false;
};

struct Fault {
  enum class How { Fail, ShortWrite, Crash } how;
  FsOp op = FsOp::Write;
  int n = 0;

  void arm(FaultFs& fs) const {
    switch (how) {
      case How::Fail:
        fs.fail_nth(op, n, EIO);
        break;
      case How::ShortWrite:
        fs.fail_nth_write_after(n, 5, ENOSPC);
        break;
      case How::Crash:
        fs.crash_after(n);
        break;
    }
  }
  std::string name() const {
    const char* kOps[] = {"open", "close",  "read",   "write",  "fsync", "fdatasync", "truncate",
                          "stat", "rename", "remove", "exists", "mkdir", "lock",      "map"};
    switch (how) {
      case How::Fail:
        return std::string("fail ") + kOps[static_cast<int>(op)] + " #" + std::to_string(n);
      case How::ShortWrite:
        return "short write #" + std::to_string(n);
      case How::Crash:
        return "crash after " + std::to_string(n) + " calls";
    }
    return "";
  }
};

// Runs the script under `fault`; returns the models of what must survive.
void run_script(const std::string& path, SyncMode mode, const Fault& fault, Models& m,
                FaultFs& fs) {
  fs.skip_syncs(true);
  auto db = open_test_db(path, db_config(kDim, mode), fs);
  ASSERT_NE(db, nullptr);
  fault.arm(fs);
  bool crashed = false;
  for (size_t s = 0; s < kScript.size(); ++s) {
    const Result<void> r = run_step(*db, s);
    if (r.ok()) {
      ASSERT_FALSE(crashed) << "step " << s << " succeeded after the crash";
      apply_to_model(m.acked, s);
      apply_to_model(m.with_pending, s);
      continue;
    }
    // A crash takes the change under way with it or not; a failure of one call
    // reports the change failed and leaves nothing of it.
    if (fault.how == Fault::How::Crash && !crashed) {
      crashed = true;
      m.pending = apply_to_model(m.with_pending, s);
    }
  }
  // What the database shows: the acknowledged changes alone.
  const std::string live = difference(m.acked, *db->store()->read());
  EXPECT_EQ(live, "") << "in memory";
}

void check_reopen(const std::string& path, const Models& m, FileSystem& fs, const char* where) {
  auto db = Database<float>::open_with_config(path, db_config(kDim), fs);
  ASSERT_TRUE(db.ok()) << where << ": " << db.error().message();
  const std::string d = difference(m.acked, *(*db)->store()->read());
  if (d.empty()) return;
  ASSERT_TRUE(m.pending) << where << ": " << d;
  EXPECT_EQ(difference(m.with_pending, *(*db)->store()->read()), "")
      << where << ": neither without the change under way (" << d << ") nor with it";
}

struct SweepCase {
  const char* name;
  SyncMode mode;
  Fault::How how;
};

class FaultSweep : public ::testing::TestWithParam<SweepCase> {};

TEST_P(FaultSweep, AcknowledgedChangesAndNothingElseSurviveEveryFault) {
  const SweepCase& c = GetParam();
  // The calls of an undisturbed run, by kind, bound the sweep.
  std::map<FsOp, int> counts;
  int total = 0;
  {
    TempDir dir;
    FaultFs fs;
    Models m;
    run_script(dir.file("db"), c.mode, Fault{Fault::How::Fail, FsOp::Write, 1 << 30}, m, fs);
    for (const FsCall& call : fs.calls()) ++counts[call.op];
    total = fs.total_calls();
  }
  std::vector<Fault> faults;
  if (c.how == Fault::How::Crash) {
    for (int n = 0; n <= total; ++n) faults.push_back({Fault::How::Crash, FsOp::Write, n});
  } else if (c.how == Fault::How::ShortWrite) {
    for (int n = 1; n <= counts[FsOp::Write]; ++n) faults.push_back({c.how, FsOp::Write, n});
  } else {
    for (FsOp op :
         {FsOp::Open, FsOp::Write, FsOp::Fsync, FsOp::Fdatasync, FsOp::Truncate, FsOp::Rename,
          FsOp::Stat, FsOp::Read, FsOp::Map, FsOp::Close, FsOp::Exists, FsOp::Remove}) {
      for (int n = 1; n <= counts[op]; ++n) faults.push_back({c.how, op, n});
    }
  }
  ASSERT_GT(faults.size(), 5u);
  for (const Fault& fault : faults) {
    SCOPED_TRACE(fault.name());
    TempDir dir;
    const std::string p = dir.file("db");
    Models m;
    {
      FaultFs fs;
      run_script(p, c.mode, fault, m, fs);
    }
    if (::testing::Test::HasFatalFailure()) return;
    if (c.how != Fault::How::Crash) {
      // The same fault in the open: it fails or opens the store whole.
      FaultFs fs;
      fs.skip_syncs(true);
      fault.arm(fs);
      auto db = Database<float>::open_with_config(p, db_config(kDim), fs);
      if (db.ok()) {
        EXPECT_EQ(difference(m.acked, *(*db)->store()->read()), "") << "open under the fault";
      }
    }
    // (Its syncs are skipped: the crashes here stop calls, they lose no cache.)
    FaultFs quiet;
    quiet.skip_syncs(true);
    check_reopen(p, m, quiet, "reopen");
    if (::testing::Test::HasFatalFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FaultSweep,
    ::testing::Values(SweepCase{"fail_full", SyncMode::Full, Fault::How::Fail},
                      SweepCase{"fail_off", SyncMode::Off, Fault::How::Fail},
                      SweepCase{"short_write_normal", SyncMode::Normal, Fault::How::ShortWrite},
                      SweepCase{"short_write_off", SyncMode::Off, Fault::How::ShortWrite},
                      SweepCase{"crash_full", SyncMode::Full, Fault::How::Crash}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace fault_sweep_test
}  // namespace
}  // namespace ruzorira::testing
