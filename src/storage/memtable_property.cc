// Node table: the optional inverted index over top-level payload fields, and the
// payload memory estimate.

#include <cmath>
#include <vector>

#include "storage/memtable.h"

namespace ruzorira {

namespace memtable {

namespace {

// Whether a -0.0 stands anywhere in v (which equals the same value with 0.0 there).
bool has_negative_zero(const Json& root) {
  std::vector<const Json*> stack{&root};
  while (!stack.empty()) {
    const Json* v = stack.back();
    stack.pop_back();
    if (v->is_number_float() && v->get<double>() == 0.0 && std::signbit(v->get<double>()))
      return true;
    if (v->is_structured())
      for (const auto& child : *v) stack.push_back(&child);
  }
  return false;
}

Json without_negative_zero(Json root) {
  std::vector<Json*> stack{&root};
  while (!stack.empty()) {
    Json* v = stack.back();
    stack.pop_back();
    if (v->is_number_float() && v->get<double>() == 0.0) {
      *v = 0.0;
    } else if (v->is_structured()) {
      for (auto& child : *v) stack.push_back(&child);
    }
  }
  return root;
}

}  // namespace

std::string value_to_index_key(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return value.get<bool>() ? "b:true" : "b:false";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "n:" + format_json_number(value);
    case Json::value_t::number_float:
      // A non-finite number is stored as null, so it is indexed as null.
      if (!std::isfinite(value.get<double>())) return "null";
      // -0.0 equals 0.0: one key for both.
      if (value.get<double>() == 0.0) return "n:0.0";
      return "n:" + format_json_number(value);
    case Json::value_t::string:
      return "s:" + value.get_ref<const std::string&>();
    default: {
      std::string key = "j:";
      // Text that is not UTF-8 cannot be in a stored payload: a key that no stored
      // value produces.
      const bool ok = has_negative_zero(value)
                          ? append_compact_json(key, without_negative_zero(value))
                          : append_compact_json(key, value);
      if (!ok) return "\xff";
      return key;
    }
  }
}

uint64_t estimate_json_memory(const Json& value) {
  // Iterative: a caller's value may be nested deeper than the stack allows.
  uint64_t total = 0;
  std::vector<const Json*> stack{&value};
  while (!stack.empty()) {
    const Json* v = stack.back();
    stack.pop_back();
    switch (v->type()) {
      case Json::value_t::string:
        total += v->get_ref<const std::string&>().size() + 32;
        break;
      case Json::value_t::array:
        total += 32 * static_cast<uint64_t>(v->size()) + 32;
        for (const Json& e : *v) stack.push_back(&e);
        break;
      case Json::value_t::object:
        total += 32;
        for (auto it = v->begin(); it != v->end(); ++it) {
          total += it.key().size();
          stack.push_back(&it.value());
        }
        break;
      default:
        total += 32;
        break;
    }
  }
  return total;
}

}  // namespace memtable

void DocumentPart::index_add(uint64_t id, const Json& payload) {
  if (!payload.is_object() || indexed_fields_.empty()) return;
  for (const std::string& field : indexed_fields_) {
    const auto m = payload.find(field);
    if (m == payload.end()) continue;
    property_index_[field][memtable::value_to_index_key(*m)].push_back(id);
  }
}

void DocumentPart::index_remove(uint64_t id, const Json& payload) {
  if (!payload.is_object() || indexed_fields_.empty()) return;
  for (const std::string& field : indexed_fields_) {
    const auto m = payload.find(field);
    if (m == payload.end()) continue;
    const auto f = property_index_.find(key_view(field));
    if (f == property_index_.end()) continue;
    const auto k = f->second.find(memtable::value_to_index_key(*m));
    // The emptied list and its key stay: an indexed value no node holds any more.
    if (k != f->second.end()) k->second.erase(id);
  }
}

std::optional<std::vector<uint64_t>> DocumentPart::find_by_property_index(std::string_view field,
                                                                          const Json& value) const {
  if (!indexed_fields_.contains(key_view(field))) return std::nullopt;
  const auto f = property_index_.find(key_view(field));
  if (f == property_index_.end()) return std::nullopt;
  const auto k = f->second.find(memtable::value_to_index_key(value));
  if (k == f->second.end()) return std::nullopt;
  return k->second.to_vector();
}

void DocumentPart::create_index(std::string_view field) {
  if (indexed_fields_.contains(key_view(field))) return;
  const std::string name(field);
  absl::flat_hash_map<std::string, OrderedList<uint64_t>> inner;
  for (const auto& [id, entry] : payloads_) {
    const Json& p = entry.get();  // a first parse reports to the memory total
    if (!p.is_object()) continue;
    const auto m = p.find(name);
    if (m == p.end()) continue;
    inner[memtable::value_to_index_key(*m)].push_back(id);
  }
  indexed_fields_.insert(name);
  property_index_[name] = std::move(inner);
}

void DocumentPart::drop_index(std::string_view field) {
  const auto it = indexed_fields_.find(key_view(field));
  if (it == indexed_fields_.end()) return;
  indexed_fields_.erase(it);
  if (const auto p = property_index_.find(key_view(field)); p != property_index_.end())
    property_index_.erase(p);
}

std::vector<std::string> DocumentPart::indexed_fields() const {
  return {indexed_fields_.begin(), indexed_fields_.end()};
}

}  // namespace ruzorira
