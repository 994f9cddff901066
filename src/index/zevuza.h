#pragma once
// ZeVUza: the approximate-nearest-neighbour index. A layered proximity graph over
// the 2-bit signatures of index/bq.h; it holds no float vectors. Upper layers are
// crossed greedily from one entry point, layer 0 is a flat array of fixed-stride
// rows searched with a beam, and neighbour lists are chosen by a pruning rule
// followed by a fill-up pass (vamana_select).
// Deletion only sets a tombstone: deleted nodes keep routing searches.
//
// The index has no lock of its own: insert/soft_delete/builds need exclusive
// access, searches only read (each thread brings its own visited set).

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "base/fs.h"
#include "base/huge_pages.h"
#include "base/prefetch.h"
#include "base/result.h"
#include "index/bq.h"
#include "vector/vector.h"

namespace ruzorira {

// The layer-0 cell that holds no neighbour.
inline constexpr uint32_t kZevuzaEmpty = 0xFFFFFFFFu;
// Node indices are u32 and kZevuzaEmpty marks an empty cell, so an index never
// holds more nodes than this.
inline constexpr uint64_t kZevuzaMaxNodes = 0xFFFFFFFEull;
// A neighbour list's length is stored in 16 bits, so m stays below 65536.
inline constexpr size_t kZevuzaMaxM = 65535;
// The beam width while linking: at least 1 (a beam of 0 links nothing), at most this
// (the beam's heaps are reserved up front for every insertion).
inline constexpr size_t kZevuzaMaxEfConstruction = 65535;
// The index holds signatures of at most kQueryPlaneWords words per plane, that is
// dimensions up to kMaxQuerySignatureDim (index/bq.h); wider stores search exactly.

// What every caller passes: m 16 (m0 32, rows of 32 cells, 65 in the file), ef_construction 128.
struct ZevuzaConfig {
  size_t m = 16;
  size_t ef_construction = 128;
  // Kept and stored in the index file; the neighbour rule does not use it.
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

// Layer-0 rows: read at random by every search, so held where huge pages can back them.
using ZevuzaCells = std::vector<uint32_t, HugePageAllocator<uint32_t>>;
// The nodes' directions as 8-bit unit rows (unit_row_i8 in vector/vector.h), one row of
// zevuza_row_bytes(dim) bytes per node in node order: what a bulk build that picks rows by
// exact distance reads at random. A quarter of the bytes of f32 to hold and to fetch, and
// enough to rank neighbours.
using ZevuzaRows = std::vector<uint8_t, HugePageAllocator<uint8_t>>;
inline constexpr size_t zevuza_row_bytes(size_t dim) { return unit_row_i8_bytes(dim); }

// A visited set over node indices: one bit a node, so that a search's marks stay in
// the nearest caches (a mark per node in a wider cell spreads the same tests over
// many more lines). Clearing zeroes only the words a search touched, which it logs;
// the observable behaviour is the plain bitset's: clear, test, set.
class VisitedSet {
 public:
  // Grows to at least `nbits` entries; never shrinks.
  void ensure(size_t nbits);
  size_t nbits() const { return nbits_; }
  void clear();
  // Marks i; returns whether it was already marked.
  bool test_and_set(uint32_t i) {
    uint32_t fresh = 0;
    return mark_new(&i, 1, &fresh) == 0;
  }
  bool test(uint32_t i) const { return (words_[i >> 6] >> (i & 63)) & 1; }
  // Marks nodes[0..count) in turn and writes those not marked before to `fresh`, in
  // order; returns how many. No branch per node: whether a neighbour is new is a
  // coin toss.
  size_t mark_new(const uint32_t* nodes, size_t count, uint32_t* fresh) {
    size_t n = 0;
    size_t logged = touched_count_;
    uint32_t* log = touched_.data();
    for (size_t i = 0; i < count; ++i) {
      const uint32_t x = nodes[i];
      uint64_t& w = words_[x >> 6];
      const uint64_t old = w;
      const uint64_t bit = uint64_t{1} << (x & 63);
      w = old | bit;
      fresh[n] = x;
      n += (old & bit) == 0;
      // Written always, kept only for a word that was zero (the log has a spare cell).
      log[logged] = x >> 6;
      logged += old == 0;
    }
    touched_count_ = logged;
    return n;
  }
  // Writes the nodes of nodes[0..count) that are not marked now to `out`, in order (a
  // node listed twice is written twice); sets no mark. mark_new of that list sets the
  // same marks and gives the same `fresh` as mark_new of the whole list.
  size_t unmarked(const uint32_t* nodes, size_t count, uint32_t* out) const {
    size_t k = 0;
    for (size_t i = 0; i < count; ++i) {
      out[k] = nodes[i];
      k += !test(nodes[i]);
    }
    return k;
  }
  // unmarked, testing 16 nodes at a time. Needs AVX-512F (avx512f_usable() in
  // vector/vector.h).
  size_t unmarked_wide(const uint32_t* nodes, size_t count, uint32_t* out) const;
  // mark_new with the tests of a row's nodes against the marks made before the call
  // done 16 at a time (unmarked_wide); only the nodes unmarked then go through
  // mark_new. Same marks, same `fresh`. Needs AVX-512F.
  size_t mark_new_wide(const uint32_t* nodes, size_t count, uint32_t* fresh);

 private:
  std::vector<uint64_t> words_;
  // The words made non-zero since the last clear, in the first touched_count_ cells:
  // a word is logged only while zero, so one cell a word (and a spare) suffices.
  std::vector<uint32_t> touched_;
  size_t touched_count_ = 0;
  size_t nbits_ = 0;
};

namespace testing {
struct ZevuzaAccess;  // tests that damage an index on purpose
}

// How a walk reads layer-0 rows, in either of the layouts ZeVUza holds them in:
// counted rows (the file's: the count, then the neighbours, then kZevuzaEmpty, 2·m0 + 1
// cells) or compact rows (the neighbours, then kZevuzaEmpty, m0 cells: at m0 32 two
// cache lines instead of three).
class ZevuzaL0View {
 public:
  ZevuzaL0View(const uint32_t* cells, size_t stride, bool counted)
      : cells_(cells), stride_(stride), first_(counted ? 1 : 0) {}
  const uint32_t* row(uint32_t node) const { return cells_ + size_t{node} * stride_; }
  const uint32_t* neighbors(const uint32_t* row) const { return row + first_; }
  uint32_t degree(const uint32_t* row) const {
    if (first_ != 0) return row[0];
    // Nearly every compact row is full; the others end at their first empty cell.
    if (row[stride_ - 1] != kZevuzaEmpty) return static_cast<uint32_t>(stride_);
    size_t lo = 0, hi = stride_ - 1;
    while (lo < hi) {
      const size_t mid = (lo + hi) / 2;
      if (row[mid] == kZevuzaEmpty) {
        hi = mid;
      } else {
        lo = mid + 1;
      }
    }
    return static_cast<uint32_t>(lo);
  }
  std::span<const uint32_t> neighbors_of(uint32_t node) const {
    const uint32_t* r = row(node);
    return {r + first_, degree(r)};
  }
  size_t stride() const { return stride_; }
  bool counted() const { return first_ != 0; }

 private:
  const uint32_t* cells_;
  size_t stride_;
  size_t first_;
};

class ZeVUza {
 public:
  // An empty index. m must be in 2..kZevuzaMaxM and ef_construction in
  // 1..kZevuzaMaxEfConstruction (InvariantViolation otherwise).
  ZeVUza(size_t dim, ZevuzaConfig config);

  // Adds a node and links it. `vector` must have exactly `dim` values. `rng` is the
  // caller's generator state, advanced in place. Returns false (changing nothing)
  // when the index already holds kZevuzaMaxNodes nodes. Either completes or, when
  // it throws (allocation failure), leaves the index and `rng` exactly as they were.
  bool insert(std::span<const float> vector, uint64_t id, uint64_t slot, uint64_t& rng);
  // Tombstones the node the id maps to; unknown ids and repeated deletes are no-ops.
  // A tombstone counts as one change.
  void soft_delete(uint64_t id);
  // Changes the node store counts itself (a new node's insert), on top of tombstones.
  void add_dirty(size_t count = 1) { dirty_count_ += count; }
  // The 25 % rule: more than a quarter of the nodes changed since the last full
  // build (N != 0 and 4·D > N, with N = num_nodes, D = dirty_count). The node store
  // then discards the index; 4·D = N keeps it.
  bool too_dirty() const {
    return num_nodes_ != 0 && 4 * static_cast<unsigned __int128>(dirty_count_) > num_nodes_;
  }
  // Counts and the memory figure. memory_bytes is 8·(pos words + strong words) +
  // 4·(layer-0 cells) + the sum over every upper-layer list of (4·length + 24),
  // counted by walking every list.
  ZevuzaStats stats() const;
  // The same memory figure in O(layers), from running totals.
  size_t memory_bytes() const;

  // Nearest nodes to `query` (exactly `dim` values) with their raw signature
  // distances, ascending, at most `ef` entries; may contain tombstoned nodes.
  std::vector<ZevuzaHit> search(std::span<const float> query, size_t ef) const;
  // The nodes search() returns, in no particular order: for a caller that ranks them
  // by another measure, it saves the raw re-rank and the sort.
  std::vector<uint32_t> search_nodes(std::span<const float> query, size_t ef) const;

  // Layer searches. Each clears `visited` first; `visited` must cover num_nodes.
  std::vector<ZevuzaHit> beam_search_upper(const QuerySignature& q, size_t layer, uint32_t entry,
                                           size_t ef, VisitedSet& visited) const;
  std::vector<ZevuzaHit> beam_search_l0(const QuerySignature& q, uint32_t entry, size_t ef,
                                        VisitedSet& visited) const;
  // Neighbour choice over `candidates` (ascending distance to `node`): pass 1 keeps a
  // candidate unless an already chosen neighbour is strictly closer to it (raw
  // distance) than the node is; pass 2 fills the remaining places with the rejected
  // candidates in order. The stored alpha takes no part in it.
  std::vector<uint32_t> vamana_select(uint32_t node, std::span<const ZevuzaHit> candidates,
                                      size_t max_degree) const;

  // Flat bulk builds (zevuza_build.cc). Both return false, leaving the index as it
  // was, when there are more nodes than an index can hold. To build over a node
  // table, see index/zevuza_table.h. The built nodes are numbered by neighbourhood,
  // not in the order given (neighbourhood_order); id_to_node finds an input's node.
  // Layer-0 rows are chosen by raw signature distance, or, given unit rows (one row
  // of zevuza_row_bytes(dim) bytes per id; see ZevuzaRows), by the rows' cosine
  // distance: signatures cannot rank the members of a tight cluster,
  // and rows chosen by them leave a search's walks little to follow there. The
  // signatures are stored either way; searches walk them as before.
  bool batch_build_from_store(std::span<const uint64_t> ids, std::span<const uint64_t> slots,
                              Bq2Store signatures, std::span<const uint8_t> unit_rows = {});
  // The build by exact distance over the unit rows of `count` nodes, which it takes
  // and frees once the rows are chosen; the nodes' ids and slots (in the rows' order)
  // and their signatures are needed only by the last passes, so they are asked for
  // after that, and are never held beside the rows. The steps are
  // batch_build_from_store's over the same input (on one thread, where a build is
  // reproducible, the same index). No nodes (nullopt) gives the build up: false, the
  // index as it was.
  struct BuildNodes {
    std::vector<uint64_t> ids;
    std::vector<uint64_t> slots;
    Bq2Store signatures;
  };
  using NodeSource = std::function<std::optional<BuildNodes>()>;
  bool batch_build_exact(size_t count, ZevuzaRows unit_rows, const NodeSource& nodes);
  // Signatures from `vectors`; with exact_rows, rows by exact distance over them.
  bool batch_build_experimental_v2(std::span<const float> vectors, std::span<const uint64_t> ids,
                                   std::span<const uint64_t> slots, bool exact_rows = true);

  // The index file (zevuza_file.cc).
  IoResult<void> save_to_file(const std::string& path, FileSystem& fs) const;
  static IoResult<ZeVUza> load_from_file(const std::string& path, FileSystem& fs);
  // The loader's checks and decoding over the file's bytes (no log line).
  static IoResult<ZeVUza> from_file_bytes(std::span<const uint8_t> bytes);

  // Node helpers.
  uint32_t raw_between(uint32_t a, uint32_t b) const;
  uint32_t raw_to_query(const QuerySignature& q, uint32_t node) const;
  uint32_t cheap_to_query(const QuerySignature& q, uint32_t node) const;
  // The node's own signature in query form.
  QuerySignature node_signature(uint32_t node) const;
  // Layer-0 neighbours of a node.
  std::span<const uint32_t> l0_neighbors(uint32_t node) const {
    return l0_rows().neighbors_of(node);
  }
  // The layer-0 rows as a walk reads them.
  ZevuzaL0View l0_rows() const { return {l0_.data(), l0_stride_, !l0_compact_}; }
  // Draws a level from the generator state (advancing it) with factor ml.
  static uint64_t draw_level(uint64_t& rng, double ml);
  // Which nodes a layer-0 walk from the entry point reaches (tombstoned nodes route
  // too); all false for an empty index.
  std::vector<bool> reachable_nodes() const;

  // ---- reads ---------------------------------------------------------------------
  size_t dim() const { return dim_; }
  size_t num_nodes() const { return num_nodes_; }
  size_t m() const { return m_; }
  // The layer-0 neighbour limit, always 2·m.
  size_t m0() const { return m0_; }
  size_t ef_construction() const { return ef_construction_; }
  float alpha() const { return alpha_; }
  ZevuzaConfig config() const { return {m_, ef_construction_, alpha_}; }
  // 1 / ln(m), the level factor.
  double ml() const { return ml_; }
  size_t max_level() const { return max_level_; }
  size_t dirty_count() const { return dirty_count_; }
  uint32_t entry_point() const { return entry_point_; }
  const Bq2Store& bq() const { return bq_; }
  // Layer 0: num_nodes rows of l0_stride cells (see ZevuzaL0View). Compact rows (m0
  // cells) whenever every row fits in m0: after a bulk build, after a load, and from
  // an empty index on, since no insert writes a row longer than m0; counted rows
  // (2·m0 + 1 cells, the file's layout) when a loaded file holds a longer row.
  // The file always holds counted rows.
  const ZevuzaCells& l0() const { return l0_; }
  size_t l0_stride() const { return l0_stride_; }
  bool l0_compact() const { return l0_compact_; }
  // Layer L (L >= 1) at L - 1: one neighbour list per node.
  const std::vector<std::vector<std::vector<uint32_t>>>& upper() const { return upper_; }
  // Per node, by node index: the level drawn (low 8 bits), the caller's id and slot,
  // whether it is tombstoned.
  const std::vector<uint8_t>& levels() const { return levels_; }
  uint64_t node_id(uint32_t node) const { return nodes_[node].id; }
  // Without a load for the nodes of a store filled in order: a search then asks for
  // the slot's entries and vector without waiting for the node's own line.
  uint64_t node_slot(uint32_t node) const {
    return node < slot_is_node_below_ ? node : nodes_[node].slot;
  }
  // Asks for the line holding the node's id and slot.
  void prefetch_node(uint32_t node) const { prefetch_read(nodes_.data() + node); }
  // Every node below this count sits at the slot of its own index, the one at it (if
  // any) does not.
  uint32_t slot_is_node_below() const { return slot_is_node_below_; }
  const std::vector<bool>& tombstones() const { return tombstones_; }
  // An id inserted again maps to its newest node.
  const absl::flat_hash_map<uint64_t, uint32_t>& id_to_node() const { return id_to_node_; }

 private:
  // The layer-0 beam of beam_search_l0 without the re-rank; ef must be at least 1.
  void beam_l0(const QuerySignature& q, uint32_t entry, size_t ef, VisitedSet& visited) const;
  // The last beam_l0's results on this thread, re-scored with the raw distance, ascending.
  std::vector<ZevuzaHit> rerank_l0(const QuerySignature& q) const;
  // The upper layers' descent, then beam_l0 (ef at least 1); gives the query's signature.
  QuerySignature descend_and_beam(std::span<const float> query, size_t ef) const;

  friend struct testing::ZevuzaAccess;
  // What insert changed, so a throwing insert can put the index back (zevuza.cc).
  struct InsertUndo;

  // The flat build the bulk entry points share: start_flat (node tables), connect_flat
  // (layer-0 rows; the signatures must be in place unless unit rows are given), then
  // finish_flat (the last passes, over the signatures).
  void build_flat(std::span<const uint64_t> ids_in, std::span<const uint64_t> slots_in,
                  Bq2Store signatures, std::span<const uint8_t> unit_rows);
  // The node tables of n nodes, their ids and slots left to set_flat_nodes.
  void start_flat(size_t n);
  void set_flat_nodes(std::span<const uint64_t> ids_in, std::span<const uint64_t> slots_in);
  // Sets slot_is_node_below_ from nodes_.
  void set_slot_is_node_below();
  void connect_flat(std::span<const uint8_t> unit_rows);
  void finish_flat();
  void link_new_node(std::span<const float> vector, uint64_t id, uint64_t slot, uint64_t& rng,
                     InsertUndo& undo);
  uint32_t greedy_descent(const QuerySignature& q, uint32_t ep, size_t layer) const;
  void relink_upper(uint32_t s, uint32_t node, size_t layer, InsertUndo& undo);
  void relink_l0(uint32_t s, uint32_t node, InsertUndo& undo);
  void save_l0_row(uint32_t s, InsertUndo& undo);
  // Writes node's row: `count` neighbours (at most the row's room) then empty cells.
  void write_l0_row(uint32_t node, const uint32_t* nbs, size_t count);
  // Room for neighbours in a row of the current layout.
  size_t l0_room() const { return l0_compact_ ? l0_stride_ : l0_stride_ - 1; }
  // Switches between the layouts, keeping every row's neighbours; compacting needs
  // every row to fit in m0 (returns false, changing nothing, otherwise).
  bool compact_l0();
  void widen_l0();
  // Whether a layer-0 row other than `except`'s points to x (see zevuza.cc).
  bool l0_held_elsewhere(uint32_t x, uint32_t except) const;
  void adopt_l0(uint32_t x, InsertUndo& undo);
  // The bulk build's last passes (zevuza_build.cc).
  void adopt_l0_orphans();
  void link_unreached();
  // A numbering that keeps neighbourhoods together (zevuza_build.cc): order[k] is the
  // node that becomes node k; the entry point comes first.
  std::vector<uint32_t> neighbourhood_order() const;
  // Renumbers the nodes: node k becomes what node order[k] was, with every table and
  // neighbour list following (the same graph). `order` must be a permutation of the
  // nodes. Throws only on allocation failure, and may then leave the index partly
  // renumbered: the bulk build calls it on an index it has not yet installed.
  void renumber(std::span<const uint32_t> order);

  Bq2Store bq_;
  ZevuzaCells l0_;
  size_t l0_stride_ = 0;
  bool l0_compact_ = true;
  std::vector<std::vector<std::vector<uint32_t>>> upper_;
  // Total length of all upper-layer lists (for memory_bytes).
  size_t upper_cells_ = 0;
  std::vector<uint8_t> levels_;
  // Read at random for every node a search scores: a node's id and slot share a line.
  struct alignas(16) Node {
    uint64_t id;
    uint64_t slot;
  };
  HugePageVector<Node> nodes_;
  uint32_t slot_is_node_below_ = 0;
  std::vector<bool> tombstones_;
  absl::flat_hash_map<uint64_t, uint32_t> id_to_node_;
  size_t dim_ = 0;
  size_t num_nodes_ = 0;
  size_t m_ = 0;
  size_t m0_ = 0;
  size_t ef_construction_ = 0;
  double ml_ = 0.0;
  size_t max_level_ = 0;
  size_t dirty_count_ = 0;
  float alpha_ = 0.0f;
  uint32_t entry_point_ = 0;
};

}  // namespace ruzorira
