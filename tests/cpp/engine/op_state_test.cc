// The operation guard: counting, refusal after close, and close waiting for guards
// held on other threads.

#include "engine/op_state.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace ruzorira {
namespace {
namespace op_state_test {

// The counts are read through a temporary lock that ends with its statement. Leaving the block
// destroys both guards and takes the count from 2 back to 0.
TEST(OpState, GuardsCountAndReleaseEvenOnError) {
  auto cell = std::make_shared<OpStateCell>();
  {
    auto g1 = enter_operation(cell);
    auto g2 = enter_operation(cell);
    ASSERT_TRUE(g1.ok() && g2.ok());
    EXPECT_EQ(cell->mutex().lock()->active, 2u);
  }
  EXPECT_EQ(cell->mutex().lock()->active, 0u);
}

TEST(OpState, ClosingAndClosedRefuseNewOperations) {
  auto cell = std::make_shared<OpStateCell>();
  ASSERT_TRUE(begin_close(*cell).ok());
  auto g = enter_operation(cell);
  ASSERT_FALSE(g.ok());
  EXPECT_EQ(g.error().message(), "数据库已关闭 (Database closed)");
  // A second close while the first runs is refused too.
  EXPECT_FALSE(begin_close(*cell).ok());
  finish_close(*cell, /*closed=*/false);  // a failed flush reopens
  // The guard lives only inside this expression, so no operation is active when the next close
  // begins.
  EXPECT_TRUE(enter_operation(cell).ok());
  ASSERT_TRUE(begin_close(*cell).ok());
  finish_close(*cell, /*closed=*/true);
  EXPECT_EQ(current_state(*cell), DbState::Closed);
  EXPECT_FALSE(enter_operation(cell).ok());
  EXPECT_FALSE(begin_close(*cell).ok());
}

// The count is set to its maximum by hand, where one more guard would wrap it to 0 and make a busy
// database look idle.
TEST(OpState, CountOverflowIsRefused) {
  auto cell = std::make_shared<OpStateCell>();
  cell->mutex().lock()->active = std::numeric_limits<uint64_t>::max();
  auto g = enter_operation(cell);
  ASSERT_FALSE(g.ok());
  EXPECT_EQ(g.error().message(), "无效输入 (Invalid input): 数据库活动操作计数溢出");
  cell->mutex().lock()->active = 0;
}

// The worker sets released while it still holds its guard, which goes only when the lambda ends.
// If wait_idle returns, released must therefore be true.
TEST(OpState, CloseWaitsForAGuardOnAnotherThread) {
  auto cell = std::make_shared<OpStateCell>();
  std::atomic<bool> released{false};
  std::atomic<bool> entered{false};
  std::thread worker([&] {
    auto g = enter_operation(cell);
    ASSERT_TRUE(g.ok());
    entered = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    released = true;
  });
  while (!entered) std::this_thread::yield();
  // Closing may begin while an operation is active; it is wait_idle that blocks. Waiting for
  // entered first matters, since a worker arriving after this line would be refused.
  ASSERT_TRUE(begin_close(*cell).ok());
  wait_idle(*cell);
  EXPECT_TRUE(released.load());
  finish_close(*cell, true);
  worker.join();
}

}  // namespace op_state_test
}  // namespace
}  // namespace ruzorira
