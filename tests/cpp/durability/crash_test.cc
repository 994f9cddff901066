// A crash at every step of a save: the process dies after the Nth file-system call
// (every later call fails and reaches nothing). Reopening and replaying the log must
// give exactly the store as it was before the save, vectors included, and so must a
// later save and reopen without any log.

#include <gtest/gtest.h>

#include "durability/data_test_util.h"
#include "testing/fault_fs.h"
#include "testing/temp_dir.h"

namespace ruzorira::testing {
namespace {
namespace crash_test {

namespace ff = file_format;
constexpr uint64_t kDim = 8;

const char* op_name(FsOp op) {
  static const char* kNames[] = {"open",      "close",    "read", "write",  "fsync",
                                 "fdatasync", "truncate", "stat", "rename", "remove",
                                 "exists",    "mkdir",    "lock", "map"};
  return kNames[static_cast<int>(op)];
}

struct Scenario {
  const char* name;
  bool saved_before;  // a complete save precedes the changes
  void (*changes)(MemTable<float>&, Log<float>&);
};

void appends(MemTable<float>& t, Log<float>& log) {
  fill(t, log, 20, 4);
  Op<float> p(Op<float>::Kind::UpdatePayload);
  p.id = 3;
  p.json = "{\"changed\":true}";
  log.run(t, p);
}

void rewrites(MemTable<float>& t, Log<float>& log) {
  Op<float> u(Op<float>::Kind::UpdateVector);
  u.id = 2;
  u.v = seeded_vec<float>(kDim, 777);
  log.run(t, u);
  Op<float> d(Op<float>::Kind::Delete);
  d.id = 5;
  log.run(t, d);
  // Reuses the freed slot.
  log.run(t, insert_op<float>(30, kDim));
  Op<float> l(Op<float>::Kind::Link);
  l.id = 30;
  l.dst = 1;
  l.label = "back";
  l.weight = 2.0f;
  log.run(t, l);
}

void nothing(MemTable<float>&, Log<float>&) {}

class CrashTest : public ::testing::TestWithParam<Scenario> {
 protected:
  CrashTest() { quiet.skip_syncs(true); }
  // Saves that are not under test skip the disk flushes (the crash is simulated by
  // stopping calls, so they add nothing but time).
  FaultFs quiet{default_fs()};

  // Builds the store up to the save under test; `log` then holds what the save must
  // make durable (everything since the last complete save).
  void build(const std::string& p, MemTable<float>& t, Log<float>& log) {
    fill(t, log, 1, 12);
    t.add_text(1, "hello durable world");
    t.add_text(4, "another document");
    ASSERT_TRUE(t.install_zevuza(build_index(t)));
    if (GetParam().saved_before) {
      ASSERT_TRUE(ff::save(t, p, false, quiet).ok());
      log.ops.clear();
    }
    GetParam().changes(t, log);
  }
};

TEST_P(CrashTest, EveryCrashPointRecoversThePreSaveStore) {
  // The calls of an undisturbed save name the crash points.
  std::vector<FsCall> calls;
  {
    TempDir dir;
    // Declared first: the store's new mapping is made through it.
    FaultFs faults(default_fs());
    MemTable<float> t(kDim);
    Log<float> log;
    build(dir.file("db"), t, log);
    ASSERT_TRUE(ff::save(t, dir.file("db"), false, faults).ok());
    calls = faults.calls();
  }
  ASSERT_GT(calls.size(), 20u);
  for (size_t k = 0; k <= calls.size(); ++k) {
    const std::string point = k < calls.size()
                                  ? std::string("before ") + op_name(calls[k].op) + " " +
                                        calls[k].path.substr(calls[k].path.rfind('/') + 1)
                                  : std::string("after the save");
    SCOPED_TRACE("crash " + std::to_string(k) + ": " + point);
    TempDir dir;
    const std::string p = dir.file("db");
    FaultFs faults(default_fs());
    faults.skip_syncs(true);
    MemTable<float> t(kDim);
    Log<float> log;
    build(p, t, log);
    faults.crash_after(static_cast<int>(k));
    (void)ff::save(t, p, false, faults);
    auto opened = ff::load<float>(default_fs(), p, ff::LoadOptions{true});
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    if (!opened->has_value()) {
      // Nothing of the first save reached the disk: the log alone rebuilds the store.
      ASSERT_FALSE(GetParam().saved_before);
      opened->emplace(kDim);
    }
    MemTable<float>& back = **opened;
    log.replay(back);
    expect_same_content(t, back, "reopen and replay");
    ASSERT_TRUE(ff::save(back, p, false, quiet).ok());
    MemTable<float> again = load_ok<float>(default_fs(), p);
    expect_same_content(t, again, "next save, reopen without log");
    again.check_invariants();
  }
}

INSTANTIATE_TEST_SUITE_P(Saves, CrashTest,
                         ::testing::Values(Scenario{"append", true, appends},
                                           Scenario{"rewrite", true, rewrites},
                                           Scenario{"unchanged", true, nothing},
                                           Scenario{"first", false, nothing}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace crash_test
}  // namespace
}  // namespace ruzorira::testing
