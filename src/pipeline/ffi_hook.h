#pragma once
// A search hook served by a plug-in shared library (see include/ruzorira/hook_plugin.h):
// its optional `orvane_recall` replaces the built-in recall and its optional
// `orvane_rerank` re-scores the expanded hits. The other four hook slots do nothing.
//
// The library stays open as long as the hook lives; the database and every running
// batch search hold it by shared pointer, so replacing the hook never unloads code a
// search is still running.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "pipeline/hook.h"
#include "ruzorira/hook_plugin.h"

namespace ruzorira {

class FfiHook final : public SearchHook {
 public:
  using RecallFn = decltype(&orvane_recall);
  using RerankFn = decltype(&orvane_rerank);

  // Opens the library with immediate binding and local scope (an unresolved symbol
  // fails here, not in a search) and looks up both functions; a missing one is no
  // error. Failure: HookLoad "无法加载外置 Hook 动态库 (Failed to load FFI Hook library)
  // '<path>': <loader's description>". Logs the load at INFO (ruzorira::hook).
  static Result<std::shared_ptr<FfiHook>> load(std::string_view path);

  ~FfiHook() override;
  FfiHook(const FfiHook&) = delete;
  FfiHook& operator=(const FfiHook&) = delete;

  bool has_recall() const { return recall_ != nullptr; }
  bool has_rerank() const { return rerank_ != nullptr; }

  std::optional<std::vector<SearchHit>> on_custom_recall(std::span<const float> query,
                                                         const SearchConfig& config,
                                                         HookContext& ctx) override;
  std::optional<std::vector<SearchHit>> on_rerank(std::span<const SearchHit> hits,
                                                  HookContext& ctx) override;

 private:
  FfiHook(void* handle, RecallFn recall, RerankFn rerank)
      : handle_(handle), recall_(recall), rerank_(rerank) {}

  void* handle_;
  RecallFn recall_;
  RerankFn rerank_;
};

}  // namespace ruzorira
