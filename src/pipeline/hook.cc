/*
 * Supplies the do-nothing defaults of the hook interface and the depth count that keeps writes out
 * of running hooks. HookDepthScope raises and lowers the count around a hook call, and
 * check_hook_write_depth turns a non-zero count into an error. The count is thread-local, so a
 * hook on one thread does not make the check fail on another.
 */
#include "pipeline/hook.h"

namespace ruzorira {

namespace {
// Constant-initialised: a new thread starts at 0 with no lazy set-up.
thread_local uint64_t t_hook_read_depth = 0;
}  // namespace

void SearchHook::on_pre_search(std::vector<float>&, SearchConfig&, HookContext&) {}

std::optional<std::vector<SearchHit>> SearchHook::on_custom_recall(std::span<const float>,
                                                                   const SearchConfig&,
                                                                   HookContext&) {
  // nullopt makes the driver run the built-in recall; an empty list would replace it with no
  // candidates.
  return std::nullopt;
}

void SearchHook::on_post_recall(std::vector<SearchHit>&, HookContext&) {}

void SearchHook::on_pre_graph_expand(std::vector<SearchHit>&, HookContext&) {}

std::optional<std::vector<SearchHit>> SearchHook::on_rerank(std::span<const SearchHit>,
                                                            HookContext&) {
  return std::nullopt;
}

void SearchHook::on_post_search(std::vector<SearchHit>&, HookContext&) {}

uint64_t hook_read_depth() { return t_hook_read_depth; }

HookDepthScope::HookDepthScope() { ++t_hook_read_depth; }

HookDepthScope::~HookDepthScope() {
  if (t_hook_read_depth > 0) --t_hook_read_depth;
}

Result<void> check_hook_write_depth() {
  // A search nested in a hook raises the depth to 2, and its end only brings it back to 1, so
  // writes stay refused until the outer hook call returns.
  if (t_hook_read_depth != 0) return OrvaneError::invalid_input(kHookWriteReentryMessage);
  return {};
}

void record_elapsed(HookContext& ctx, std::string_view label,
                    std::chrono::steady_clock::time_point start) {
  const auto end = std::chrono::steady_clock::now();
  const auto d = end > start ? std::chrono::duration_cast<std::chrono::nanoseconds>(end - start)
                             : std::chrono::nanoseconds{0};
  ctx.record_timing(label, d);
}

}  // namespace ruzorira
