#pragma once
// Helpers shared by the data-file tests: a small store with every kind of content, a
// stand-in for the write-ahead log (changes recorded and replayed idempotently, as the
// engine's recovery does) and a comparison of two stores by content.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "durability/loader.h"
#include "durability/save.h"
#include "storage/memtable.h"
#include "storage/memtable_test_util.h"

namespace ruzorira::testing {

inline std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_bytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::span<const uint8_t> span_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

inline uint64_t size_of(const std::string& path) {
  std::error_code ec;
  const auto n = std::filesystem::file_size(path, ec);
  return ec ? 0 : n;
}

// Same bytes (f16 has no ==).
template <class T>
bool same_vector(std::span<const T> a, std::span<const T> b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size_bytes()) == 0;
}

inline bool exists(const std::string& path) { return std::filesystem::exists(path); }

// One logged change.
template <class T>
struct Op {
  enum class Kind { Insert, UpdateVector, UpdatePayload, Delete, Link };
  explicit Op(Kind k) : kind(k) {}
  Kind kind;
  uint64_t id = 0;
  std::vector<T> v;
  std::string json;
  uint64_t dst = 0;
  std::string label;
  float weight = 0.0f;
};

// Applies a change; a change the store already holds is applied again without error,
// so replaying a log over a store saved after it gives the same store.
template <class T>
void apply(MemTable<T>& t, const Op<T>& op) {
  using K = typename Op<T>::Kind;
  switch (op.kind) {
    case K::Insert:
      if (t.contains(op.id)) {
        ASSERT_TRUE(t.update_vector(op.id, op.v).ok());
        ASSERT_TRUE(t.update_payload(op.id, js(op.json.c_str())).ok());
      } else {
        ASSERT_TRUE(t.insert_with_id(op.id, op.v, js(op.json.c_str())).ok());
      }
      break;
    case K::UpdateVector:
      ASSERT_TRUE(t.update_vector(op.id, op.v).ok());
      break;
    case K::UpdatePayload:
      ASSERT_TRUE(t.update_payload(op.id, js(op.json.c_str())).ok());
      break;
    case K::Delete:
      if (t.contains(op.id)) {
        ASSERT_TRUE(t.remove(op.id).ok());
      }
      break;
    case K::Link:
      ASSERT_TRUE(t.link(op.id, op.dst, op.label, op.weight).ok());
      break;
  }
}

// The write-ahead log stand-in: changes are recorded, then applied.
template <class T>
struct Log {
  std::vector<Op<T>> ops;
  void run(MemTable<T>& t, Op<T> op) {
    apply(t, op);
    ops.push_back(std::move(op));
  }
  void replay(MemTable<T>& t) const {
    for (const auto& op : ops) apply(t, op);
  }
  // Compaction makes the log durable before a save and clears it after.
  Result<void> sync_for_save() { return {}; }
  Result<void> clear() {
    ops.clear();
    return {};
  }
};

template <class T>
Op<T> insert_op(uint64_t id, uint64_t dim) {
  Op<T> op(Op<T>::Kind::Insert);
  op.id = id;
  op.v = seeded_vec<T>(dim, id);
  op.json = "{\"n\":" + std::to_string(id) + ",\"tag\":\"t" + std::to_string(id % 3) + "\"}";
  return op;
}

// Nodes 1..n with seeded vectors and payloads, and a chain of labelled edges.
template <class T>
void fill(MemTable<T>& t, Log<T>& log, uint64_t first, uint64_t n) {
  for (uint64_t id = first; id < first + n; ++id) log.run(t, insert_op<T>(id, t.dim()));
  for (uint64_t id = first; id + 1 < first + n; ++id) {
    Op<T> l(Op<T>::Kind::Link);
    l.id = id;
    l.dst = id + 1;
    l.label = id % 2 ? "next" : "下一个";
    l.weight = 0.5f + static_cast<float>(id);
    log.run(t, l);
  }
}

// The stores hold the same nodes with the same payload text, vectors and edges, and
// the same next id. Slots may differ.
template <class T>
void expect_same_content(const MemTable<T>& want, const MemTable<T>& got,
                         const std::string& where) {
  SCOPED_TRACE(where);
  ASSERT_EQ(want.node_count(), got.node_count());
  EXPECT_EQ(want.next_id(), got.next_id());
  for (const uint64_t id : want.all_node_ids()) {
    ASSERT_TRUE(got.contains(id)) << id;
    EXPECT_TRUE(json_equal(*want.get_payload(id), *got.get_payload(id))) << id;
    const auto a = want.get_vector(id);
    const auto b = got.get_vector(id);
    ASSERT_TRUE(a && b) << id;
    ASSERT_EQ(a->size(), b->size());
    EXPECT_EQ(0, std::memcmp(a->data(), b->data(), a->size_bytes())) << "vector of " << id;
    const auto ea = want.get_edges(id);
    const auto eb = got.get_edges(id);
    EXPECT_EQ(std::vector<Edge>(ea.begin(), ea.end()), std::vector<Edge>(eb.begin(), eb.end()))
        << id;
  }
}

template <class T>
MemTable<T> load_ok(FileSystem& fs, const std::string& path, file_format::LoadOptions opts = {}) {
  auto r = file_format::load<T>(fs, path, opts);
  if (!r.ok()) ADD_FAILURE() << r.error().message();
  if (!r.ok() || !r->has_value()) {
    ADD_FAILURE() << "no store loaded";
    return MemTable<T>(1);
  }
  return std::move(**r);
}

}  // namespace ruzorira::testing
