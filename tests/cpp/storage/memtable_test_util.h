#pragma once
// Small helpers shared by the node table tests.

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "index/zevuza_table.h"
#include "storage/memtable.h"
#include "vector/vector.h"

namespace ruzorira::testing {

template <class T>
T elem(double x) {
  if constexpr (std::is_same_v<T, f16>) {
    return f32_to_f16(static_cast<float>(x));
  } else if constexpr (std::is_same_v<T, uint64_t>) {
    return static_cast<uint64_t>(x < 0 ? -x : x);
  } else {
    return static_cast<T>(x);
  }
}

template <class T>
std::vector<T> vec(std::initializer_list<double> xs) {
  std::vector<T> v;
  for (double x : xs) v.push_back(elem<T>(x));
  return v;
}

// A vector of `dim` elements derived from a seed (never all zero).
template <class T>
std::vector<T> seeded_vec(uint64_t dim, uint64_t seed) {
  std::vector<T> v(dim);
  uint64_t s = seed * 0x9E3779B97F4A7C15ull + 1;
  for (uint64_t i = 0; i < dim; ++i) {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    v[i] = elem<T>(static_cast<double>(static_cast<int64_t>(s % 2001) - 1000) / 100.0 + 0.5);
  }
  return v;
}

inline Json js(const char* text) { return parse_json(text).value(); }

// An index over the table's live nodes, as the node table's own rebuild makes it,
// with `dirty` changes already counted.
template <class T>
ZeVUza build_index(const MemTable<T>& t, size_t dirty = 0) {
  std::optional<ZeVUza> z = build_zevuza_over<T>(t);
  EXPECT_TRUE(z.has_value());
  if (!z) return ZeVUza(t.dim(), ZevuzaConfig{});
  z->add_dirty(dirty);
  return std::move(*z);
}

// A transaction's vector changes for MemTable::zevuza_sync_changes, keeping the
// vectors they point at.
template <class T>
class VectorChanges {
 public:
  using Kind = typename VectorChange<T>::Kind;
  void inserted(uint64_t id, std::span<const T> v) { add(Kind::Inserted, id, v); }
  void deleted(uint64_t id) { add(Kind::Deleted, id, {}); }
  void updated(uint64_t id, std::span<const T> v) { add(Kind::Updated, id, v); }
  void clear() {
    list_.clear();
    kept_.clear();
  }
  std::span<const VectorChange<T>> list() const { return list_; }

 private:
  void add(Kind kind, uint64_t id, std::span<const T> v) {
    kept_.emplace_back(v.begin(), v.end());
    list_.push_back(VectorChange<T>{kind, id, kept_.back()});
  }
  std::deque<std::vector<T>> kept_;
  std::vector<VectorChange<T>> list_;
};

}  // namespace ruzorira::testing
