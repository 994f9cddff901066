// Payload patching: the merge rules as a table, then the engine's checks and logging.

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "engine/database.h"
#include "storage/memtable_test_util.h"
#include "testing/temp_dir.h"

namespace ruzorira {
namespace {
namespace patch_test {

using testing::js;

// All three fields are JSON text, parsed by the test before merging and comparing.
struct MergeCase {
  const char* doc;
  const char* patch;
  const char* expected;
};

// Without a known operator, the patch's own keys are merged at the top level, which is why $push
// ends up as an ordinary key. Once $set is present, plain keys beside it are ignored, even if its
// value is not an object. A key such as a.b is taken literally, not as a path, and setting null
// stores null instead of removing the key.
class MergePatch : public ::testing::TestWithParam<MergeCase> {};

TEST_P(MergePatch, Merges) {
  const auto& c = GetParam();
  const Json got = merge_patch(js(c.doc), js(c.patch));
  EXPECT_TRUE(json_equal(got, js(c.expected)))
      << c.patch << " gave " << *to_compact_json(got) << ", expected " << c.expected;
}

// Operators apply in the order $set, $inc, $unset: setting 10 and adding 1 gives 11, and an
// incremented key can still be removed, whatever value $unset gives it. For $inc, a missing or
// non-numeric operand counts as 0, so "abc" plus 3 is 3. Large integers lose precision:
// 9007199254740993 plus 0 gives 9007199254740992. The largest signed integer plus 1 stays where it
// is, and a sum beyond the double range becomes null.
INSTANTIATE_TEST_SUITE_P(
    Rules, MergePatch,
    ::testing::Values(
        MergeCase{R"({"a":1,"b":2})", R"({"$set":{"a":5,"c":{"x":1}}})",
                  R"({"a":5,"b":2,"c":{"x":1}})"},
        MergeCase{R"({"a":1,"name":"x"})", R"({"name":"Bob"})", R"({"a":1,"name":"Bob"})"},
        MergeCase{R"({})", R"({"$set":{"a":1},"b":2})", R"({"a":1})"},
        MergeCase{R"({"a":1})", R"({"$set":5})", R"({"a":1})"},
        MergeCase{R"({"a":1})", R"({})", R"({"a":1})"},
        MergeCase{R"({})", R"({"$inc":{"n":1}})", R"({"n":1})"},
        MergeCase{R"({"n":1})", R"({"$inc":{"n":1}})", R"({"n":2})"},
        MergeCase{R"({"n":1})", R"({"$inc":{"n":1.5}})", R"({"n":2.5})"},
        MergeCase{R"({"n":1.5})", R"({"$inc":{"n":0.5}})", R"({"n":2})"},
        MergeCase{R"({"n":"abc"})", R"({"$inc":{"n":3}})", R"({"n":3})"},
        MergeCase{R"({"n":7})", R"({"$inc":{"n":"x"}})", R"({"n":7})"},
        MergeCase{R"({"n":true})", R"({"$inc":{"n":null}})", R"({"n":0})"},
        MergeCase{R"({"n":1e308})", R"({"$inc":{"n":1e308}})", R"({"n":null})"},
        MergeCase{R"({"n":-3})", R"({"$inc":{"n":1}})", R"({"n":-2})"},
        MergeCase{R"({"n":9223372036854775807})", R"({"$inc":{"n":1}})",
                  R"({"n":9223372036854775807})"},
        MergeCase{R"({"n":9007199254740993})", R"({"$inc":{"n":0}})", R"({"n":9007199254740992})"},
        MergeCase{R"({})", R"({"$set":{"n":10},"$inc":{"n":1}})", R"({"n":11})"},
        MergeCase{R"({"n":1})", R"({"$inc":{"n":1},"$unset":{"n":false}})", R"({})"},
        MergeCase{R"({"a":{"b":0}})", R"({"$set":{"a.b":1}})", R"({"a":{"b":0},"a.b":1})"},
        MergeCase{R"({})", R"({"$push":{"x":1}})", R"({"$push":{"x":1}})"},
        MergeCase{R"({"a":1})", R"({"$set":{"a":null}})", R"({"a":null})"}));

TEST(PatchPayload, EngineChecksAndLogs) {
  testing::TempDir dir;
  OpenConfig cfg;
  cfg.dim = 1;
  const std::string p = dir.file("db");
  const std::vector<float> v{1.0f};
  {
    auto db = std::move(Database<float>::open_with_config(p, cfg, default_fs())).value();
    ASSERT_TRUE(db->insert_with_id(1, v, js(R"({"a":1})")).ok());
    ASSERT_TRUE(db->insert_with_id(2, v, js("[1]")).ok());
    EXPECT_EQ(db->patch_payload(9, js("{}")).error().message(), "节点不存在 (Node not found): 9");
    // A non-object payload is reported before a non-object patch.
    EXPECT_EQ(db->patch_payload(2, js("[]")).error().message(),
              "无效输入 (Invalid input): Payload 不是 JSON 对象");
    EXPECT_EQ(db->patch_payload(1, js("[]")).error().message(),
              "无效输入 (Invalid input): patch_payload 的 patch 参数必须是 JSON 对象");
    // The string alone is 8 MiB, so the merged payload is larger still.
    auto big = db->patch_payload(1, Json{{"$set", {{"s", std::string(8388608, 'x')}}}});
    EXPECT_EQ(big.error().kind(), ErrorKind::PayloadTooLarge);
    ASSERT_TRUE(db->patch_payload(1, js(R"({"$inc":{"a":2}})")).ok());
    {
      // Within a hook even an empty patch is refused.
      HookDepthScope in_hook;
      EXPECT_EQ(db->patch_payload(1, js("{}")).error().kind(), ErrorKind::InvalidInput);
    }
  }
  // The first database went out of scope, so this payload comes from disk. The value 3 is 1 plus
  // the one accepted increment of 2; the refused patches left no trace.
  auto db = std::move(Database<float>::open_with_config(p, cfg, default_fs())).value();
  EXPECT_TRUE(json_equal(*db->store()->read()->get_payload(1), js(R"({"a":3})")));
}

// Two threads incrementing one counter: a merge computed from a payload that another
// writer replaced in the meantime must not be stored.
TEST(PatchPayload, ConcurrentIncrementsAreNotLost) {
  // Four threads add 1 to the same counter 250 times each, so the end value must be 1000; one lost
  // update would leave 999. Each call must also succeed, so a clash between writers may not
  // surface as an error.
  testing::TempDir dir;
  OpenConfig cfg;
  cfg.dim = 1;
  auto db = std::move(Database<float>::open_with_config(dir.file("db"), cfg, default_fs())).value();
  ASSERT_TRUE(db->insert_with_id(1, std::vector<float>{1.0f}, js(R"({"n":0})")).ok());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 250; ++i)
        ASSERT_TRUE(db->patch_payload(1, js(R"({"$inc":{"n":1}})")).ok());
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_TRUE(json_equal(*db->store()->read()->get_payload(1), js(R"({"n":1000})")));
}

}  // namespace patch_test
}  // namespace
}  // namespace ruzorira
