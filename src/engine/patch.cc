// patch_payload: "$set", "$inc", "$unset" or a plain merge of top-level members; the
// whole merged document is logged and stored.

#include <cmath>
#include <limits>

#include "engine/database.h"

namespace ruzorira {
namespace {

// "$inc" arithmetic: every number is read as an f64.
Json incremented(const Json* current, const Json& delta) {
  const double d = delta.is_number() ? json_number_as_f64(delta) : 0.0;
  const double c = current && current->is_number() ? json_number_as_f64(*current) : 0.0;
  const double sum = c + d;
  if (std::isfinite(sum) && sum - std::trunc(sum) == 0.0 &&
      std::fabs(sum) <= 9223372036854775808.0) {
    // 2^63 itself saturates to the largest i64.
    if (sum >= 9223372036854775808.0) return Json(std::numeric_limits<int64_t>::max());
    const auto i = static_cast<int64_t>(sum);
    return i >= 0 ? Json(static_cast<uint64_t>(i)) : Json(i);
  }
  if (std::isfinite(sum)) return Json(sum);
  return Json();
}

}  // namespace

Json merge_patch(Json doc, const Json& patch) {
  const auto set = patch.find("$set");
  const auto inc = patch.find("$inc");
  const auto unset = patch.find("$unset");
  const bool has_ops = set != patch.end() || inc != patch.end() || unset != patch.end();
  if (set != patch.end() && set->is_object()) {
    for (const auto& [k, v] : set->items()) doc[k] = v;
  }
  if (inc != patch.end() && inc->is_object()) {
    for (const auto& [k, v] : inc->items()) {
      const auto cur = doc.find(k);
      doc[k] = incremented(cur != doc.end() ? &*cur : nullptr, v);
    }
  }
  if (unset != patch.end() && unset->is_object()) {
    for (const auto& [k, v] : unset->items()) doc.erase(k);
  }
  if (!has_ops) {
    for (const auto& [k, v] : patch.items()) doc[k] = v;
  }
  return doc;
}

template <VectorElement T>
Result<void> Database<T>::patch_payload(uint64_t id, Json patch) {
  RZ_ASSIGN_OR_RETURN(OperationGuard guard, enter_operation());
  RZ_TRY(check_hook_write_depth());
  // The merge runs under the read lock; the write lock then checks that the payload is
  // still the one merged from, and merges again if a writer changed it in between.
  for (;;) {
    Json merged;
    std::string base_text;
    {
      auto store = read_or_recover(*memtable_);
      const PayloadEntry* entry = store->payload_entry(id);
      if (!entry) return OrvaneError::node_not_found(id);
      const Json& current = entry->get();
      if (!current.is_object()) return OrvaneError::invalid_input("Payload 不是 JSON 对象");
      if (!patch.is_object()) {
        return OrvaneError::invalid_input("patch_payload 的 patch 参数必须是 JSON 对象");
      }
      base_text = entry->raw();
      merged = merge_patch(current, patch);
    }
    RZ_ASSIGN_OR_RETURN(std::string text, payload_text_checked(merged));
    auto store = write_or_recover(*memtable_);
    const PayloadEntry* entry = store->payload_entry(id);
    if (!entry) return OrvaneError::node_not_found(id);
    if (entry->raw() != base_text) continue;
    return log_and_apply(store, wal::UpdatePayload{id, std::move(text)}, std::move(merged));
  }
}

#define RZ_DATABASE_PATCH(T) template Result<void> Database<T>::patch_payload(uint64_t, Json);
RZ_FOR_EACH_ELEMENT(RZ_DATABASE_PATCH)
#undef RZ_DATABASE_PATCH

}  // namespace ruzorira
