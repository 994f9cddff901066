#pragma once
// What the targets that open whole stores share: a scratch directory, the store's
// consistency check and an image of its contents to compare across a reopen.
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/sync.h"
#include "engine/database.h"

namespace ruzorira::fuzzing {

inline void require(bool ok, const char* what) {
  if (!ok) throw InvariantViolation(what);
}

// A directory of this process's own, made once and removed at exit (a crash leaves it
// for a look). Set TMPDIR to a memory file system for speed: every input writes and
// syncs files.
inline const std::string& scratch_dir(const char* name) {
  static const std::string dir = [name] {
    const char* base = ::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/" + name + "_XXXXXX";
    if (!::mkdtemp(tmpl.data())) ::abort();
    return tmpl;
  }();
  static const bool cleanup = [] {
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    });
    return true;
  }();
  (void)cleanup;
  return dir;
}

inline void empty_dir(const std::string& dir) {
  for (const auto& e : std::filesystem::directory_iterator(dir))
    std::filesystem::remove_all(e.path());
}

inline void write_file(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) ::abort();
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Everything a save must carry to the next open: per node its payload text, vector
// bytes and out-edges (label and weight bits), in id order; the id counter.
struct StoreImage {
  struct Node {
    uint64_t id = 0;
    std::string payload;
    std::string vector;
    std::vector<std::tuple<uint64_t, std::string, uint32_t>> edges;
    bool operator==(const Node&) const = default;
  };
  uint64_t dim = 0;
  uint64_t next_id = 0;
  std::vector<Node> nodes;
  bool operator==(const StoreImage&) const = default;
};

template <VectorElement T>
StoreImage image_of(const MemTable<T>& t) {
  StoreImage img;
  img.dim = t.dim();
  img.next_id = t.next_id();
  std::vector<uint64_t> ids = t.all_node_ids();
  std::sort(ids.begin(), ids.end());
  for (const uint64_t id : ids) {
    StoreImage::Node n;
    n.id = id;
    const PayloadEntry* p = t.payload_entry(id);
    require(p != nullptr, "a listed id has no payload");
    n.payload = p->raw();
    const auto slot = t.slot_of(id);
    require(slot.has_value(), "a listed id has no slot");
    const auto v = t.vectors().get(*slot);
    require(v.has_value() && v->size() == t.dim(), "a live slot without its vector");
    n.vector.assign(reinterpret_cast<const char*>(v->data()), v->size_bytes());
    for (const Edge& e : t.get_edges(id)) {
      uint32_t w = 0;
      std::memcpy(&w, &e.weight, sizeof w);
      n.edges.emplace_back(e.target_id, e.label, w);
    }
    img.nodes.push_back(std::move(n));
  }
  return img;
}

template <VectorElement T>
StoreImage image_of(const Database<T>& db) {
  auto store = read_or_recover(*db.store());
  return image_of(*store);
}

// The node table's full check. Stored signatures come from the main file unchecked
// (nothing covers them with a checksum; they only steer the index), so a caller whose
// store may have read damaged ones leaves them out.
template <VectorElement T>
void check_store(const Database<T>& db, bool stored_signatures_trusted) {
  auto store = write_or_recover(*db.store());
  if (stored_signatures_trusted) {
    store->check_invariants();
    return;
  }
  const bool dirty = store->bq_dirty();
  store->set_bq_dirty(true);
  store->check_invariants();
  store->set_bq_dirty(dirty);
}

}  // namespace ruzorira::fuzzing
