// Node table: field columns, the per-slot copies of one payload member that full
// scans read instead of looking every node's payload up.

#include "storage/memtable.h"

namespace ruzorira {

FieldColumn::Cell FieldColumn::cell_of(const Json* member) {
  Cell c;
  if (member == nullptr) return c;
  c.type = member->type();
  switch (c.type) {
    case Json::value_t::boolean:
      c.b = member->get<bool>();
      break;
    case Json::value_t::number_integer:
      c.i = member->get<int64_t>();
      break;
    case Json::value_t::number_unsigned:
      c.u = member->get<uint64_t>();
      break;
    case Json::value_t::number_float:
      c.f = member->get<double>();
      break;
    case Json::value_t::string:
      c.s = &member->get_ref<const std::string&>();
      break;
    default:
      break;
  }
  return c;
}

std::shared_ptr<const FieldColumn> MemTableBase::field_column(std::string_view field) const {
  ColumnCache& cache = *column_cache_;
  std::lock_guard<std::mutex> lock(cache.mu);
  if (cache.version != payload_version_) {
    cache.columns.clear();
    cache.version = payload_version_;
  }
  if (const auto it = cache.columns.find(key_view(field)); it != cache.columns.end())
    return it->second;
  auto column = std::make_shared<FieldColumn>();
  column->cells.resize(slot_to_id_.size());
  for (size_t s = 0; s < slot_to_id_.size(); ++s) {
    const uint64_t id = slot_to_id_[s];
    if (id == 0) continue;
    const auto p = payloads_.find(id);
    if (p == payloads_.end()) continue;
    const Json& payload = p->second.get();
    if (!payload.is_object()) continue;
    const auto m = payload.find(field);
    if (m != payload.end()) column->cells[s] = FieldColumn::cell_of(&*m);
  }
  if (cache.columns.size() >= kMaxFieldColumns) cache.columns.clear();
  cache.columns.emplace(std::string(field), column);
  return column;
}

}  // namespace ruzorira
