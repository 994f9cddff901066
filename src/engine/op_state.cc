#include "engine/op_state.h"

#include <limits>
#include <mutex>

namespace ruzorira {

OperationGuard::~OperationGuard() {
  if (!cell_) return;
  auto g = lock_or_recover(cell_->mutex());
  const uint64_t old = g->active;
  g->active = old == 0 ? 0 : old - 1;
  // Notified under the mutex: close() may be waiting for the count to reach 0.
  if (old <= 1) cell_->cv().notify_all();
}

Result<OperationGuard> enter_operation(const std::shared_ptr<OpStateCell>& cell) {
  {
    auto g = lock_or_recover(cell->mutex());
    if (g->state != DbState::Open) return OrvaneError::database_closed();
    if (g->active == std::numeric_limits<uint64_t>::max()) {
      return OrvaneError::invalid_input(kActiveOverflowMessage);
    }
    ++g->active;
  }
  return OperationGuard(cell);
}

Result<void> begin_close(OpStateCell& cell) {
  auto g = lock_or_recover(cell.mutex());
  if (g->state != DbState::Open) return OrvaneError::database_closed();
  g->state = DbState::Closing;
  return {};
}

void wait_idle(OpStateCell& cell) {
  auto g = lock_or_recover(cell.mutex());
  // The guard keeps ownership; the unique_lock only lends the mutex to the wait.
  std::unique_lock<std::mutex> lk(g.native(), std::adopt_lock);
  cell.cv().wait(lk, [&] { return g->active == 0; });
  lk.release();
}

void finish_close(OpStateCell& cell, bool closed) {
  auto g = lock_or_recover(cell.mutex());
  g->state = closed ? DbState::Closed : DbState::Open;
  cell.cv().notify_all();
}

DbState current_state(OpStateCell& cell) { return lock_or_recover(cell.mutex())->state; }

}  // namespace ruzorira
