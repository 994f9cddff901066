#pragma once
// ZeVUza: the approximate-nearest-neighbour index. A layered proximity graph over
// the 2-bit signatures of index/bq.h; it holds no float vectors. Upper layers are
// crossed greedily from one entry point, layer 0 is a flat array of fixed-stride
// rows searched with a beam, and neighbour lists are chosen by the Vamana rule.
// Deletion only sets a tombstone: deleted nodes keep routing searches.
//
// The index has no lock of its own: insert/soft_delete/builds need exclusive
// access, searches only read (each thread brings its own visited set).

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "index/bq.h"
#include "result.h"
#include "storage/fs.h"

namespace ruzorira {

// The layer-0 cell that holds no neighbour.
inline constexpr uint32_t kZevuzaEmpty = 0xFFFFFFFFu;
// Node indices are u32 and kZevuzaEmpty marks an empty cell, so an index never
// holds more nodes than this.
inline constexpr uint64_t kZevuzaMaxNodes = 0xFFFFFFFEull;
// A query signature holds 48 words per plane.
inline constexpr size_t kZevuzaMaxWords = 48;

struct ZevuzaConfig {
  size_t m = 16;
  size_t ef_construction = 128;
  float alpha = 1.2f;
};

struct ZevuzaStats {
  size_t num_nodes = 0;
  size_t max_level = 0;
  size_t memory_bytes = 0;
  size_t tombstone_count = 0;
  size_t dirty_count = 0;
  double avg_l0_degree = 0.0;
};

// (distance, node index). Distances are signature distances: small integers, exact
// in f32 and never NaN, so the pair order is a total order.
using ZevuzaHit = std::pair<float, uint32_t>;

// A visited set over node indices that remembers which words it touched, so that
// clearing costs what the last search touched rather than the index size. The
// observable behaviour is the plain bitset's: clear, test, set.
class VisitedSet {
 public:
  // Grows to at least `nbits` bits; never shrinks.
  void ensure(size_t nbits);
  size_t nbits() const { return nbits_; }
  void clear();
  // Sets bit i; returns whether it was already set.
  bool test_and_set(uint32_t i) {
    uint64_t& w = words_[i >> 6];
    const uint64_t bit = uint64_t{1} << (i & 63);
    if (w == 0) touched_.push_back(i >> 6);
    const bool was = (w & bit) != 0;
    w |= bit;
    return was;
  }
  bool test(uint32_t i) const { return (words_[i >> 6] >> (i & 63)) & 1; }

 private:
  std::vector<uint64_t> words_;
  std::vector<uint32_t> touched_;
  size_t nbits_ = 0;
};

class ZeVUza {
 public:
  ZeVUza(size_t dim, ZevuzaConfig config);

  // Adds a node and links it. `vector` must have exactly `dim` values. `rng` is the
  // caller's generator state, advanced in place. Returns false (changing nothing)
  // when the index already holds kZevuzaMaxNodes nodes.
  bool insert(std::span<const float> vector, uint64_t id, uint64_t slot, uint64_t& rng);
  // Tombstones the node the id maps to; unknown ids and repeated deletes are no-ops.
  void soft_delete(uint64_t id);
  ZevuzaStats stats() const;

  // Nearest nodes to `query` (exactly `dim` values) with their raw signature
  // distances, ascending, at most `ef` entries; may contain tombstoned nodes.
  std::vector<ZevuzaHit> search(std::span<const float> query, size_t ef) const;

  // Layer searches. Each clears `visited` first; `visited` must cover num_nodes.
  std::vector<ZevuzaHit> beam_search_upper(const QuerySignature& q, size_t layer, uint32_t entry,
                                           size_t ef, VisitedSet& visited) const;
  std::vector<ZevuzaHit> beam_search_l0(const QuerySignature& q, uint32_t entry, size_t ef,
                                        VisitedSet& visited) const;
  // Vamana neighbour choice over `candidates` (ascending distance to `node`).
  std::vector<uint32_t> vamana_select(uint32_t node, std::span<const ZevuzaHit> candidates,
                                      size_t max_degree, float alpha) const;

  // Flat bulk builds (zevuza_build.cc). Both return false, leaving the index as it
  // was, when there are more nodes than an index can hold.
  bool batch_build_from_store(std::span<const uint64_t> ids, std::span<const uint64_t> slots,
                              Bq2Store signatures);
  bool batch_build_experimental_v2(std::span<const float> vectors,
                                   std::span<const uint64_t> ids,
                                   std::span<const uint64_t> slots);

  // The index file (zevuza_file.cc).
  IoResult<void> save_to_file(const std::string& path, FileSystem& fs = default_fs()) const;
  static IoResult<ZeVUza> load_from_file(const std::string& path, FileSystem& fs = default_fs());
  // The loader's checks and decoding over the file's bytes (no log line).
  static IoResult<ZeVUza> from_file_bytes(std::span<const uint8_t> bytes);

  // Node helpers.
  uint32_t raw_between(uint32_t a, uint32_t b) const;
  uint32_t raw_to_query(const QuerySignature& q, uint32_t node) const;
  uint32_t cheap_to_query(const QuerySignature& q, uint32_t node) const;
  // The node's own signature in query form.
  QuerySignature node_signature(uint32_t node) const;
  // Layer-0 neighbours of a node (the first count cells of its row).
  std::span<const uint32_t> l0_neighbors(uint32_t node) const {
    const uint32_t* row = l0.data() + size_t{node} * l0_stride;
    return {row + 1, row + 1 + row[0]};
  }
  // Draws a level from the generator state (advancing it) with factor ml.
  static uint64_t draw_level(uint64_t& rng, double ml);

  // Fields, read by the node store, the pipeline, the builds and the file.
  Bq2Store bq;
  std::vector<uint32_t> l0;
  size_t l0_stride = 0;
  std::vector<std::vector<std::vector<uint32_t>>> upper;  // layer L at L - 1
  std::vector<uint8_t> levels;
  std::vector<uint64_t> ids;
  std::vector<uint64_t> slots;
  std::vector<bool> tombstones;
  absl::flat_hash_map<uint64_t, uint32_t> id_to_node;
  size_t dim = 0;
  size_t num_nodes = 0;
  size_t m = 0;
  size_t m0 = 0;
  size_t ef_construction = 0;
  double ml = 0.0;
  size_t max_level = 0;
  size_t dirty_count = 0;
  float alpha = 0.0f;
  uint32_t entry_point = 0;

 private:
  // The flat build both bulk entry points share.
  void build_flat(std::span<const uint64_t> ids_in, std::span<const uint64_t> slots_in,
                  Bq2Store signatures);
  uint32_t greedy_descent(const QuerySignature& q, uint32_t ep, size_t layer) const;
  void relink_upper(uint32_t s, uint32_t node, size_t layer);
  void relink_l0(uint32_t s, uint32_t node);
};

}  // namespace ruzorira
