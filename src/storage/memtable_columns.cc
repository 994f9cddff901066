// Node table: field columns, the per-slot copies of one payload member that full
// scans read instead of looking every node's payload up.

#include "storage/memtable.h"

namespace ruzorira {

// Turns payload members into typed cells and caches them as one column per field, with a cell for
// each slot. field_column() builds or reuses a column under the cache's mutex, while a separate
// byte counter feeds the memory estimate. A null member gives the default cell, and arrays and
// objects record only their type. A string cell borrows the address of the payload's own string,
// so it must not be read after that payload changes or goes away.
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

namespace {

// Cells are 16 bytes on 64-bit hosts; counted by length, so the figure is the same on
// every library.
uint64_t column_bytes(std::string_view field, const FieldColumn& column) {
  return field.size() + DocumentPart::kFieldCellBytes * column.cells.size();
}

}  // namespace

// The cache goes by field and payload_version_, not by slot_ids: a hit returns cells laid out for
// the call that built them. Building under the mutex makes concurrent callers wait instead of
// building the same column twice.
std::shared_ptr<const FieldColumn> DocumentPart::field_column(
    std::string_view field, std::span<const uint64_t> slot_ids) const {
  ColumnCache& cache = *column_cache_;
  std::lock_guard<std::mutex> lock(cache.mu);
  if (cache.version != payload_version_) {
    cache.clear();
    cache.version = payload_version_;
  }
  if (const auto it = cache.columns.find(key_view(field)); it != cache.columns.end())
    return it->second;
  auto column = std::make_shared<FieldColumn>();
  column->cells.resize(slot_ids.size());
  for (size_t s = 0; s < slot_ids.size(); ++s) {
    const uint64_t id = slot_ids[s];
    // Slot ids {7, 0, 9} give three cells; the middle one stays default, so cell and slot numbers
    // remain equal.
    if (id == 0) continue;
    const auto p = payloads_.find(id);
    if (p == payloads_.end()) continue;
    const Json& payload = p->second.get();
    if (!payload.is_object()) continue;
    const auto m = payload.find(field);
    if (m != payload.end()) column->cells[s] = FieldColumn::cell_of(&*m);
  }
  // At the limit all columns go at once; callers holding a shared_ptr keep theirs.
  if (cache.columns.size() >= kMaxFieldColumns) cache.clear();
  cache.columns.emplace(std::string(field), column);
  cache.bytes.fetch_add(column_bytes(field, *column), std::memory_order_relaxed);
  return column;
}

uint64_t DocumentPart::field_column_bytes() const {
  return column_cache_->bytes.load(std::memory_order_relaxed);
}

uint64_t DocumentPart::field_column_bytes_full() const {
  ColumnCache& cache = *column_cache_;
  std::lock_guard<std::mutex> lock(cache.mu);
  uint64_t b = 0;
  for (const auto& [field, column] : cache.columns) b += column_bytes(field, *column);
  return b;
}

void DocumentPart::drop_field_columns() {
  ColumnCache& cache = *column_cache_;
  // A zero counter spares the mutex when there is nothing to drop.
  if (cache.bytes.load(std::memory_order_relaxed) == 0) return;
  std::lock_guard<std::mutex> lock(cache.mu);
  cache.clear();
}

}  // namespace ruzorira
