#include "pipeline/ffi_hook.h"

#include <dlfcn.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/log.h"
#include "index/brute_force.h"

namespace ruzorira {

static_assert(sizeof(FfiSearchHit) == 16 && alignof(FfiSearchHit) == 8);
static_assert(offsetof(FfiSearchHit, id) == 0 && offsetof(FfiSearchHit, score) == 8);
static_assert(sizeof(size_t) == 8);

namespace {

constexpr const char* kTarget = "ruzorira::hook";

struct FreeDeleter {
  void operator()(FfiSearchHit* p) const { std::free(p); }
};
using HitBuffer = std::unique_ptr<FfiSearchHit[], FreeDeleter>;

// A zeroed buffer of n records, or nullptr when n records do not fit in memory.
// calloc leaves untouched pages unmapped, so a large capacity costs only what the
// plug-in writes.
HitBuffer zeroed_hits(size_t n) {
  size_t bytes;
  if (__builtin_mul_overflow(n, sizeof(FfiSearchHit), &bytes) ||
      bytes > static_cast<size_t>(PTRDIFF_MAX))
    return nullptr;
  return HitBuffer(static_cast<FfiSearchHit*>(std::calloc(n == 0 ? 1 : n, sizeof(FfiSearchHit))));
}

}  // namespace

Result<std::shared_ptr<FfiHook>> FfiHook::load(std::string_view path) {
  auto fail = [&](std::string_view why) {
    return OrvaneError::hook_load("无法加载外置 Hook 动态库 (Failed to load FFI Hook library) '" +
                                  std::string(path) + "': " + std::string(why));
  };
  // dlopen takes an empty name for the running program itself, which is no plug-in.
  if (path.empty()) return fail("the path is empty");
  if (size_t nul = path.find('\0'); nul != std::string_view::npos)
    return fail("path contains a NUL byte at position " + std::to_string(nul));
  const std::string c_path(path);
  void* handle = dlopen(c_path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* err = dlerror();
    return fail(err != nullptr ? err : "unknown error");
  }
  auto recall = reinterpret_cast<RecallFn>(dlsym(handle, "orvane_recall"));
  auto rerank = reinterpret_cast<RerankFn>(dlsym(handle, "orvane_rerank"));
  (void)dlerror();  // a missing symbol is no error
  RZ_LOG_INFO(kTarget, "已加载外置 Hook 模块 (FFI Hook loaded): {} (recall={}, rerank={})", path,
              recall != nullptr, rerank != nullptr);
  return std::shared_ptr<FfiHook>(new FfiHook(handle, recall, rerank));
}

FfiHook::~FfiHook() {
  if (handle_ != nullptr) dlclose(handle_);
}

std::optional<std::vector<SearchHit>> FfiHook::on_custom_recall(std::span<const float> query,
                                                                const SearchConfig& config,
                                                                HookContext&) {
  if (recall_ == nullptr) return std::nullopt;
  const uint64_t top_k = config.top_k;
  // The plug-in is promised 2 * top_k records: a capacity that wraps or cannot be
  // allocated would hand it a shorter buffer than it was told, so the built-in recall
  // runs instead.
  uint64_t capacity;
  HitBuffer buf;
  if (!__builtin_mul_overflow(top_k, uint64_t{2}, &capacity)) buf = zeroed_hits(capacity);
  if (!buf) {
    RZ_LOG_WARN(kTarget,
                "CFFI recall 缓冲区无法分配，使用内置召回 (FFI recall buffer cannot be "
                "allocated, built-in recall used): top_k={}",
                top_k);
    return std::nullopt;
  }
  size_t count = 0;
  const int32_t rc = recall_(query.data(), query.size(), top_k, buf.get(), &count);
  if (rc != 0) {
    RZ_LOG_WARN(kTarget, "CFFI recall 函数返回错误码 (FFI recall returned error code): {}", rc);
    return std::nullopt;
  }
  const size_t m = count < capacity ? count : capacity;
  std::vector<SearchHit> out;
  for (size_t i = 0; i < m; ++i) {
    if (buf[i].id == 0) continue;
    out.push_back(SearchHit{buf[i].id, buf[i].score, Json()});
  }
  return out;
}

std::optional<std::vector<SearchHit>> FfiHook::on_rerank(std::span<const SearchHit> hits,
                                                         HookContext&) {
  if (rerank_ == nullptr) return std::nullopt;
  HitBuffer buf = zeroed_hits(hits.size());
  if (!buf) {
    RZ_LOG_WARN(kTarget,
                "CFFI rerank 缓冲区无法分配，保留原列表 (FFI rerank buffer cannot be "
                "allocated, list kept): n={}",
                hits.size());
    return std::nullopt;
  }
  for (size_t i = 0; i < hits.size(); ++i) {
    buf[i].id = hits[i].id;
    buf[i].score = hits[i].score;
  }
  const int32_t rc = rerank_(buf.get(), hits.size());
  if (rc != 0) {
    RZ_LOG_WARN(kTarget, "CFFI rerank 函数返回错误码 (FFI rerank returned error code): {}", rc);
    return std::nullopt;
  }
  std::vector<SearchHit> out;
  out.reserve(hits.size());
  for (size_t i = 0; i < hits.size(); ++i)
    out.push_back(SearchHit{hits[i].id, buf[i].score, hits[i].payload});
  // Stable, by score descending; NaN scores go after every number.
  return brute_force::sort_and_truncate(std::move(out), UINT64_MAX);
}

}  // namespace ruzorira
