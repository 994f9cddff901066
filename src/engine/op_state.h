#pragma once
// The operation state of one open database: how many operations are in flight and
// whether the database is open, closing or closed. Operations that must not outlive
// close() hold an OperationGuard; close() refuses new ones and waits for the rest.

#include <condition_variable>
#include <cstdint>
#include <memory>

#include "base/result.h"
#include "base/sync.h"

namespace ruzorira {

enum class DbState : uint8_t { Open = 0, Closing = 1, Closed = 2 };

struct OpState {
  uint64_t active = 0;
  DbState state = DbState::Open;
};

// Shared between the database and the handles batch searches keep, so a guard can
// outlive neither the count it belongs to nor be lost when the database moves.
class OpStateCell {
 public:
  Mutex<OpState>& mutex() { return mu_; }
  std::condition_variable& cv() { return cv_; }

 private:
  Mutex<OpState> mu_;
  std::condition_variable cv_;
};

class [[nodiscard]] OperationGuard {
 public:
  explicit OperationGuard(std::shared_ptr<OpStateCell> cell) : cell_(std::move(cell)) {}
  OperationGuard(OperationGuard&&) noexcept = default;
  OperationGuard& operator=(OperationGuard&&) = delete;
  OperationGuard(const OperationGuard&) = delete;
  OperationGuard& operator=(const OperationGuard&) = delete;
  ~OperationGuard();

 private:
  std::shared_ptr<OpStateCell> cell_;
};

inline constexpr const char* kActiveOverflowMessage = "数据库活动操作计数溢出";

// Admits one operation: DatabaseClosed while closing or closed, InvalidInput when the
// count is at its maximum.
Result<OperationGuard> enter_operation(const std::shared_ptr<OpStateCell>& cell);

// For close(): moves Open -> Closing (DatabaseClosed otherwise).
Result<void> begin_close(OpStateCell& cell);
// Waits until no operation is in flight. The caller holds no other lock.
void wait_idle(OpStateCell& cell);
// Ends a close: Closed on success, back to Open when the flush failed.
void finish_close(OpStateCell& cell, bool closed);
DbState current_state(OpStateCell& cell);

}  // namespace ruzorira
