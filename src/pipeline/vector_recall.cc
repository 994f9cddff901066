#include "pipeline/vector_recall.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "base/log.h"
#include "base/prefetch.h"
#include "base/score_order.h"
#include "pipeline/brute_force_recall.h"

namespace ruzorira {

uint64_t must_have_mask(const SearchConfig& config) {
  return config.payload_filter ? config.payload_filter->extract_must_have_mask() : 0;
}

std::optional<uint64_t> eligible_node_id(const MemTableBase& table, const Filter* filter,
                                         uint64_t mask, uint64_t slot) {
  const uint64_t id = table.slot_id(slot);
  if (id == 0) return std::nullopt;
  const std::vector<uint64_t>& fast = table.fast_labels();
  if (mask != 0 && slot < fast.size() && (fast[slot] & mask) != mask) return std::nullopt;
  // A live slot's id always has its payload (the table keeps the two in step), so
  // the lookup is only needed for the filter.
  if (filter == nullptr) return id;
  const PayloadEntry* entry = table.payload_entry(id);
  if (entry == nullptr || !filter->matches(entry->get())) return std::nullopt;
  return id;
}

bool matches_payload_filter(const MemTableBase& table, const Filter* filter, uint64_t id) {
  if (id == 0) return false;
  const PayloadEntry* entry = table.payload_entry(id);
  if (entry == nullptr) return false;
  return filter == nullptr || filter->matches(entry->get());
}

namespace {

thread_local uint64_t t_exact_scores = 0;

// A hint that eligible_node_id(table, filter, mask, slot) comes soon for the node at
// `slot`: the entries it reads, the fast labels only when a mask is tested and the
// payload only when a filter is (only then is the node's id read here: its line may
// still be on its way).
inline void prefetch_eligibility(const MemTableBase& table, const ZeVUza& index, uint32_t node,
                                 uint64_t slot, const Filter* filter, uint64_t mask) {
  if (filter == nullptr && mask == 0) return;  // eligible_live reads neither
  const HugePageVector<uint64_t>& slot_to_id = table.slot_to_id();
  if (slot < slot_to_id.size()) prefetch_read(slot_to_id.data() + slot);
  if (mask != 0) {
    const std::vector<uint64_t>& fast = table.fast_labels();
    if (slot < fast.size()) prefetch_read(fast.data() + slot);
  }
  if (filter != nullptr) table.prefetch_payload(index.node_id(node));
}

// Whether eligible_node_id(table, filter, mask, slot) is node_id; without a mask or a
// filter that is one comparison, made here rather than in a call.
inline bool eligible_as(const MemTableBase& table, const Filter* filter, uint64_t mask,
                        uint64_t slot, uint64_t node_id) {
  if (filter == nullptr && mask == 0) return node_id != 0 && table.slot_id(slot) == node_id;
  const std::optional<uint64_t> id = eligible_node_id(table, filter, mask, slot);
  return id && *id == node_id;
}

// eligible_as for a node the index holds live (not tombstoned). The table keeps every
// live index node at a slot holding its id (outside a transaction's apply, when no
// search runs), so without a filter or a mask the slot's entry, a random read, need
// not be checked again.
inline bool eligible_live(const MemTableBase& table, const Filter* filter, uint64_t mask,
                          uint64_t slot, uint64_t node_id) {
  if (filter == nullptr && mask == 0) return node_id != 0;
  return eligible_as(table, filter, mask, slot, node_id);
}

// The live candidates among the index's nodes, as (slot, id). Each candidate's entries
// are random reads, requested a few candidates ahead.
std::vector<SlotCandidate> live_candidates(const ZeVUza& index, std::span<const uint32_t> found) {
  std::vector<SlotCandidate> live;
  live.reserve(found.size());
  constexpr size_t kAhead = 8;
  for (size_t i = 0; i < found.size(); ++i) {
    if (i + kAhead < found.size()) index.prefetch_node(found[i + kAhead]);
    const uint32_t node = found[i];
    if (index.tombstones()[node]) continue;
    live.push_back(SlotCandidate{index.node_slot(node), index.node_id(node)});
  }
  return live;
}

// k and ef as the index search takes them: sizes derived from caller values may be
// huge, nothing is gained past the node count, and the beam reserves room for ef
// entries.
void clamp_search_sizes(const ZeVUza& index, uint64_t& k, uint64_t& ef) {
  const uint64_t n = index.num_nodes();
  k = std::min(k, n);
  ef = std::max<uint64_t>(std::min(ef, n), 1);
}

}  // namespace

RankedList zevuza_rescored_search_batch(const ZeVUza& index, std::span<const float> query,
                                        uint64_t k, uint64_t ef, const BatchSlotScorer& scorer) {
  if (index.num_nodes() == 0 || k == 0) return {};
  clamp_search_sizes(index, k, ef);
  // The candidates are ranked by their scores below in a total order, so the order
  // the index hands them over in does not matter.
  const std::vector<uint32_t> found = index.search_nodes(query, static_cast<size_t>(ef));
  const std::vector<SlotCandidate> live = live_candidates(index, found);
  RankedList scored;
  scored.reserve(live.size());
  scorer(live, scored);
  ranking::keep_best(scored, k);
  return scored;
}

RankedList zevuza_rescored_search(const ZeVUza& index, std::span<const float> query, uint64_t k,
                                  uint64_t ef, const SlotScorer& scorer) {
  return zevuza_rescored_search_batch(index, query, k, ef,
                                      [&](std::span<const SlotCandidate> cs, RankedList& out) {
                                        for (const SlotCandidate& c : cs) {
                                          const std::optional<float> score = scorer(c.slot, c.id);
                                          if (score) out.push_back(ScoredId{c.id, *score});
                                        }
                                      });
}

namespace {

template <VectorElement T>
RankedList scan_ranked(const MemTable<T>& table, const SearchConfig& config,
                       std::span<const T> query) {
  const std::vector<SearchHit> hits =
      brute_force_pipeline(table, config, query, scan_vectors(table));
  RankedList out;
  out.reserve(hits.size());
  for (const SearchHit& h : hits) out.push_back(ScoredId{h.id, h.score});
  return out;
}

// (exact score, node index) as one integer whose ascending order ranks the nodes: by
// score, higher first (the two zeros together, NaN after every number), then by lower
// node index. The exact walk's heaps and selections compare these keys, one integer
// comparison instead of a branch per NaN test.
using NodeKey = uint64_t;
inline NodeKey node_key(float score, uint32_t node) {
  return score_order::nan_last_pair_key(score, node);
}
inline uint32_t key_node(NodeKey k) { return static_cast<uint32_t>(k); }
// Whether the key's score is a NaN (nan_last_key gives no number its key).
inline bool key_is_nan(NodeKey k) { return (k >> 32) == 0xFFFFFFFFu; }
// A score that compares as the key's does: its bits, but +0 for either zero and one
// NaN for every NaN (nan_last_key undone).
inline float key_score(NodeKey k) {
  const uint32_t ascending = ~static_cast<uint32_t>(k >> 32);
  return std::bit_cast<float>((ascending & 0x80000000u) != 0 ? ascending & 0x7FFFFFFFu
                                                             : ~ascending);
}

// The index's candidates scored exactly, in one pass: each candidate's entries, then
// its slot's lookups, then its vector are requested ahead of use at staggered
// distances, and vectors are scored in batches while later candidates' lookups are in
// flight. Appends (id, score) for each live, eligible candidate with a vector of the
// query's length.
// Also appends each scored candidate's node_key to `nodes_out`.
template <VectorElement T>
void rescore_nodes(const MemTable<T>& table, const ZeVUza& index, std::span<const uint32_t> nodes,
                   QueryScorer<T>& scorer, const Filter* filter, uint64_t mask, size_t len,
                   RankedList& out, std::vector<NodeKey>& nodes_out) {
  constexpr size_t kEntriesAhead = 16;
  constexpr size_t kLookupsAhead = 8;
  const std::vector<bool>& tombstones = index.tombstones();
  BatchScan<T, uint32_t> scan(scorer);
  // Counted here and added to the thread's total once: in the module each use of a
  // thread-local is a call.
  uint64_t scored = 0;
  auto done = [&](const uint32_t* tags, const float* scores, size_t m) {
    scored += m;
    for (size_t j = 0; j < m; ++j) {
      out.push_back(ScoredId{index.node_id(tags[j]), scores[j]});
      nodes_out.push_back(node_key(scores[j], tags[j]));
    }
  };
  const size_t n = nodes.size();
  for (size_t i = 0; i < std::min(n, kEntriesAhead); ++i) index.prefetch_node(nodes[i]);
  for (size_t i = 0; i < std::min(n, kLookupsAhead); ++i) {
    prefetch_eligibility(table, index, nodes[i], index.node_slot(nodes[i]), filter, mask);
  }
  for (size_t i = 0; i < n; ++i) {
    if (i + kEntriesAhead < n) index.prefetch_node(nodes[i + kEntriesAhead]);
    if (i + kLookupsAhead < n) {
      const uint32_t ahead = nodes[i + kLookupsAhead];
      prefetch_eligibility(table, index, ahead, index.node_slot(ahead), filter, mask);
    }
    const uint32_t node = nodes[i];
    if (tombstones[node]) continue;
    const uint64_t slot = index.node_slot(node);
    // A slot now holding another node would lend it this node's score.
    if (!eligible_live(table, filter, mask, slot, index.node_id(node))) continue;
    const std::optional<std::span<const T>> stored = table.vectors().get(slot);
    if (!stored || stored->size() != len) continue;
    scan.add(stored->data(), len, node, done);
  }
  scan.finish(done);
  t_exact_scores += scored;
}

std::atomic<uint64_t> g_test_cap_multiple{0};
std::atomic<bool> g_test_no_floor{false};
std::atomic<bool> g_test_no_walk{false};

}  // namespace

// The exact walk's lists run to some hundreds of keys: a sample's quantile, a little
// past k, splits off the keys at or below it in one pass without branches, and only
// those are ranked. Should the sample fall short, the whole list is.
void select_smallest_keys(std::vector<uint64_t>& v, size_t k) {
  const size_t n = v.size();
  constexpr size_t kSample = 64;
  if (k == 0 || k >= n || n < 4 * kSample) {
    if (k != 0 && k <= n) {
      std::nth_element(v.begin(), v.begin() + static_cast<ptrdiff_t>(k - 1), v.end());
    }
    return;
  }
  uint64_t sample[kSample];
  const size_t stride = n / kSample;
  for (size_t i = 0; i < kSample; ++i) sample[i] = v[i * stride];
  // An eighth of the sample past the expected rank: seldom short, few keys over.
  const size_t rank = std::min(kSample - 1, k * kSample / n + kSample / 8);
  std::nth_element(sample, sample + rank, sample + kSample);
  const uint64_t bound = sample[rank];
  uint64_t* d = v.data();
  size_t below = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint64_t x = d[i];
    d[i] = d[below];
    d[below] = x;
    below += x <= bound;
  }
  const auto first = v.begin();
  std::nth_element(first, first + static_cast<ptrdiff_t>(k - 1),
                   below >= k ? first + static_cast<ptrdiff_t>(below) : v.end());
}

uint64_t exact_walk_cap_multiple(uint64_t nodes) {
  const uint64_t forced = g_test_cap_multiple.load(std::memory_order_relaxed);
  if (forced != 0) return forced;
  // kBase·r up to kGrowFrom nodes, then twice that for each threefold growth: the
  // beam a walk needs to reach the query's neighbours grows with the index where the
  // data's intrinsic dimension is high (random subspaces at 768: rank 192 finds 0.999
  // of the true top 10 at 32·r and 100k rows; at 1M 0.922 at 64·r, 0.980 at 128·r).
  constexpr uint64_t kBase = 32;
  constexpr uint64_t kGrowFrom = uint64_t{1} << 17;
  uint64_t multiple = kBase;
  for (uint64_t grown = kGrowFrom; grown < nodes && grown <= UINT64_MAX / 3; grown *= 3) {
    multiple *= 2;
  }
  return multiple;
}

uint64_t exact_walk_cap(uint64_t nodes, uint64_t r, uint64_t ef) {
  // At least the signature walk's ef; no wider than a 32nd of the index (a beam scores
  // some five to ten times its width, and past a quarter of the index a scan would
  // cost less). Only queries whose walk keeps finding better nodes go that far.
  return std::max(ef, std::min(sat_mul(exact_walk_cap_multiple(nodes), r), nodes / 32));
}

void TEST_set_exact_walk_cap_multiple(uint64_t multiple) {
  g_test_cap_multiple.store(multiple, std::memory_order_relaxed);
}

void TEST_set_exact_walk_floor(bool on) { g_test_no_floor.store(!on, std::memory_order_relaxed); }

void TEST_set_exact_walk(bool on) { g_test_no_walk.store(!on, std::memory_order_relaxed); }

namespace {

// The exact walk's working sets, kept by each thread so that a search allocates none.
struct RefineScratch {
  VisitedSet visited;
  std::vector<NodeKey> results;
  std::vector<NodeKey> frontier;
  std::vector<uint32_t> fresh;
  std::vector<uint32_t> guess;
  std::vector<NodeKey> pool;
  std::vector<NodeKey> ranked;
};

struct RefineLease {
  RefineScratch scratch;
  bool busy = false;
};
thread_local RefineLease t_refine;

// The thread's lease, its address taken once a call: in the Python module each use of
// a thread-local is a call into the dynamic linker, and the compiler would repeat it
// at every use rather than keep the address.
__attribute__((noinline)) RefineLease& refine_lease() { return t_refine; }

// Where tight clusters leave many nodes with near-equal signatures, the signature walk
// stops short of the query's true neighbours, though it has reached their region. This
// walk goes on from the walk's candidates over the same layer-0 rows, ranked by the
// exact score: a beam of `width` seeded with the best scored candidates, expanding the
// best unexpanded node until none can enter the beam. Nodes the signature walk handed
// over are not scored again. Tombstoned and ineligible nodes route but are not
// appended; each live, eligible node it scores is appended to `out` as rescore_nodes
// would, so the caller's selection only gains candidates.
// Where neither distance ranks well (tight clusters, data of high intrinsic
// dimension), a beam of `keep` settles while much better nodes lie a few steps on;
// such a walk is still changing the best `keep` when it stops. So while a round finds
// any node that ranks among the best `keep`, the beam doubles (up to `cap`) and goes
// on: every node scored so far stands for the wider beam, and the ones newly inside it
// are expanded. On data of high intrinsic dimension each round changes only a few of
// the best `keep`, but many rounds in a row do; a walk that has reached the query's
// neighbours changes none, and stops after its first round.
// The first round is the walk of a beam of `keep`; a wider one only adds nodes, so the
// caller's selection never loses a candidate that round would have given it.
// With `floored`, a node scoring below `floor` is not appended: the keep-th best seed's
// score, set here once the seeds are ranked (-inf with fewer seeds), so that the
// caller, which keeps the best `keep`, needs only the seeds at or above it too (a NaN
// floor appends every node). Without, `floor` is -inf and every node is appended.
template <VectorElement T>
void refine_exact(const MemTable<T>& table, const ZeVUza& index, std::span<const uint32_t> walked,
                  std::vector<NodeKey>& seeds, size_t width, size_t keep, size_t cap,
                  QueryScorer<T>& scorer, const Filter* filter, uint64_t mask, size_t len,
                  bool floored, float& floor, RankedList& out) {
  floor = -std::numeric_limits<float>::infinity();
  if (seeds.empty() || width == 0) return;
  // The thread's scratch, or a private one should a search re-enter on this thread.
  std::unique_ptr<RefineScratch> own;
  RefineLease& lease = refine_lease();
  RefineScratch* sc = &lease.scratch;
  const bool borrowed = !lease.busy;
  if (borrowed) {
    lease.busy = true;
  } else {
    own = std::make_unique<RefineScratch>();
    sc = own.get();
  }
  struct Release {
    RefineLease& lease;
    bool borrowed;
    ~Release() {
      if (borrowed) lease.busy = false;
    }
  } release{lease, borrowed};
  VisitedSet* visited = &sc->visited;
  visited->ensure(index.num_nodes());
  visited->clear();
  for (const uint32_t node : walked) visited->test_and_set(node);

  const ZevuzaL0View rows = index.l0_rows();
  const size_t row_cells = rows.stride();
  const std::vector<bool>& tombstones = index.tombstones();
  const HugePageVector<uint64_t>& slot_to_id = table.slot_to_id();
  const VecPool<T>& vectors = table.vectors();
  // results: the worst (largest key) on top; frontier: the best (smallest) on top.
  const std::less<NodeKey> worse_on_top;
  const std::greater<NodeKey> best_on_top;
  // The order is total over distinct nodes, so the seeds taken, and every pop of the
  // heaps below, do not depend on how the seeds were arranged.
  const size_t take = std::min(width, seeds.size());
  select_smallest_keys(seeds, take);
  // The same selection gives the floor: the keep-th best of the seeds.
  if (floored && keep == take) floor = key_score(seeds[take - 1]);
  std::vector<NodeKey>& results = sc->results;
  std::vector<NodeKey>& frontier = sc->frontier;
  results.assign(seeds.begin(), seeds.begin() + static_cast<ptrdiff_t>(take));
  frontier.assign(results.begin(), results.end());
  std::make_heap(results.begin(), results.end(), worse_on_top);
  std::make_heap(frontier.begin(), frontier.end(), best_on_top);
  // Every node scored, seeds first; those from round_start on were scored this round.
  std::vector<NodeKey>& pool = sc->pool;
  pool.clear();
  for (const NodeKey s : seeds) {
    if (!key_is_nan(s)) pool.push_back(s);
  }
  size_t round_start = pool.size();
  bool first_round = true;
  size_t expanded = 0;  // nodes expanded this round

  if (sc->fresh.size() < row_cells) sc->fresh.resize(row_cells);
  if (sc->guess.size() < row_cells) sc->guess.resize(row_cells);
  uint32_t* fresh = sc->fresh.data();
  uint32_t* guess = sc->guess.data();
  BatchScan<T, uint64_t> scan(scorer);
  uint64_t scored = 0;  // added to the thread's total once, as in rescore_nodes
  auto done = [&](const uint64_t* tags, const float* scores, size_t m) {
    scored += m;
    for (size_t j = 0; j < m; ++j) {
      const uint32_t node = static_cast<uint32_t>(tags[j]);
      const float score = scores[j];
      if ((tags[j] >> 32) != 0 && !(score < floor)) {
        out.push_back(ScoredId{index.node_id(node), score});
      }
      if (score != score) continue;
      const NodeKey c = node_key(score, node);
      pool.push_back(c);
      if (results.size() < width || c < results.front()) {
        frontier.push_back(c);
        std::push_heap(frontier.begin(), frontier.end(), best_on_top);
        results.push_back(c);
        std::push_heap(results.begin(), results.end(), worse_on_top);
        if (results.size() > width) {
          std::pop_heap(results.begin(), results.end(), worse_on_top);
          results.pop_back();
        }
      }
    }
  };
  // Each step waits on a chain of loads: the row, its new nodes' entries, their slots'
  // entries, their vectors. The node most likely expanded next is the frontier's best
  // as it stands before this step's scores are in; its row is requested a step ahead,
  // and its new nodes are found (without marking) and their entries requested while
  // this step scores. Once the scores confirm it, its slots' entries and the starts of
  // its vectors are requested too, and its list stands in for a second test of its
  // row. Hints only: the walk is the same.
  auto row_of = [&](uint32_t node) { return rows.row(node); };
  auto prefetch_row = [&](uint32_t node) {
    prefetch_lines<2>(row_of(node), row_cells * sizeof(uint32_t));
  };
  // With the entries, the slot's id where the slot needs no load: the check that the
  // slot still holds the node waits on it first.
  const uint32_t slot_is_node_below = index.slot_is_node_below();
  // Only a filter, a mask or a tombstone (each counts as a change) reads the slot's entry.
  const bool slot_lookups = filter != nullptr || mask != 0 || index.dirty_count() != 0;
  auto prefetch_entries = [&](const uint32_t* nodes, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      index.prefetch_node(nodes[i]);
      if (slot_lookups && nodes[i] < slot_is_node_below && nodes[i] < slot_to_id.size()) {
        prefetch_read(slot_to_id.data() + nodes[i]);
      }
    }
  };
  auto prefetch_lookups = [&](const uint32_t* nodes, size_t n, bool with_vectors) {
    for (size_t i = 0; i < n; ++i) {
      const uint64_t slot = index.node_slot(nodes[i]);
      prefetch_eligibility(table, index, nodes[i], slot, filter, mask);
      if (!with_vectors) continue;
      // The first line only: requests for whole vectors fill the core's queue of
      // misses and stall this step's own loads; the kernel's reads stream the rest.
      if (const std::optional<std::span<const T>> v = vectors.get(slot)) {
        prefetch_read<2>(v->data());
      }
    }
  };
  constexpr uint32_t kNoGuess = UINT32_MAX;
  uint32_t guessed = kNoGuess;
  size_t guessed_n = 0;
  // The best of a heap is at 0, the next best at 1 or 2.
  auto prefetch_next_rows = [&](bool front) {
    for (size_t i = front ? 0 : 1; i < std::min<size_t>(3, frontier.size()); ++i) {
      prefetch_row(key_node(frontier[i]));
    }
  };
  prefetch_next_rows(true);
  for (;;) {
    while (!frontier.empty()) {
      std::pop_heap(frontier.begin(), frontier.end(), best_on_top);
      const NodeKey c = frontier.back();
      frontier.pop_back();
      if (results.size() >= width && results.front() < c) break;
      ++expanded;
      size_t n = 0;
      if (key_node(c) == guessed) {
        n = visited->mark_new(guess, guessed_n, fresh);
      } else {
        const uint32_t* row = row_of(key_node(c));
        n = visited->mark_new(rows.neighbors(row), rows.degree(row), fresh);
        prefetch_lookups(fresh, n, false);
      }
      guessed = kNoGuess;
      if (!frontier.empty()) {
        guessed = key_node(frontier.front());
        const uint32_t* row = row_of(guessed);
        guessed_n = visited->unmarked(rows.neighbors(row), rows.degree(row), guess);
        prefetch_entries(guess, guessed_n);
      }
      for (size_t i = 0; i < n; ++i) {
        const uint32_t node = fresh[i];
        const uint64_t slot = index.node_slot(node);
        // A slot now holding another node (or none) has no vector of this node; only a
        // tombstoned node's slot can (see eligible_live).
        const uint64_t node_id = index.node_id(node);
        const bool dead = tombstones[node];
        if (dead && (slot >= slot_to_id.size() || slot_to_id[slot] != node_id)) continue;
        const std::optional<std::span<const T>> stored = vectors.get(slot);
        if (!stored || stored->size() != len) continue;
        const bool eligible = !dead && eligible_live(table, filter, mask, slot, node_id);
        scan.add(stored->data(), len, uint64_t{node} | (uint64_t{eligible} << 32), done);
      }
      // The guess's first vectors are fetched while the last batch is scored.
      const T* then[kScoreBatch];
      size_t then_m = 0;
      if (guessed != kNoGuess) {
        for (size_t i = 0; i < guessed_n && then_m < kScoreBatch; ++i) {
          const std::optional<std::span<const T>> v = vectors.get(index.node_slot(guess[i]));
          if (v && v->size() == len) then[then_m++] = v->data();
        }
      }
      scan.finish(done, then, then_m);
      if (frontier.empty()) break;
      const bool confirmed = key_node(frontier.front()) == guessed;
      if (confirmed) {
        prefetch_lookups(guess, guessed_n, true);
      } else {
        guessed = kNoGuess;
      }
      prefetch_next_rows(!confirmed);
    }
    if (width >= cap) break;
    // A settled beam holds the best `width` nodes scored, all expanded. The round's
    // changes to the best `keep`: its nodes that rank at or above the keep-th.
    std::vector<NodeKey>& ranked = sc->ranked;
    const size_t kth = std::min(keep, results.size());
    if (kth == 0) break;
    // The keep-th best: the beam's worst, on top, while the beam is no wider than
    // `keep` (the first round's).
    NodeKey cut = results.front();
    if (kth < results.size()) {
      ranked.assign(results.begin(), results.end());
      select_smallest_keys(ranked, kth);
      cut = ranked[kth - 1];
    }
    size_t changes = 0;
    for (size_t i = round_start; i < pool.size(); ++i) changes += pool[i] <= cut;
    // A first round that changed none of the best `keep` settles the walk where its
    // rows led mostly to nodes already scored: the beam has covered the query's
    // region. Where they led mostly to nodes no walk had reached (two thirds of m0 or
    // more new nodes a beam slot: data of high intrinsic dimension, whose signatures
    // hand over a region the query's neighbours lie beyond), the quiet round says
    // little, and the walk takes one wider round before that rule applies. It only
    // lengthens a walk, so no query loses a candidate.
    // A later quiet round is judged the same way, by the new nodes its expansions
    // reached: in a large index of high intrinsic dimension the walk's rounds go quiet
    // while each expansion still reaches mostly unscored nodes, and the query's
    // neighbours lie further on (a random subspace of rank 96 at 1M × 768: 0.92 of
    // the true top 10 when such rounds stopped the walk, 0.98 when they go on).
    const size_t fresh_scored = pool.size() - round_start;
    const size_t open_floor = 2 * index.m0() / 3;
    const bool open_region = first_round ? fresh_scored >= width * open_floor
                                         : expanded != 0 && fresh_scored >= expanded * open_floor;
    expanded = 0;
    if (changes == 0 && !open_region) break;
    first_round = false;
    // The wider beam: the best `width` of every node scored.
    const NodeKey old_worst = results.front();
    width = std::min(cap, width * 2);
    ranked.assign(pool.begin(), pool.end());
    const size_t wide = std::min(width, ranked.size());
    select_smallest_keys(ranked, wide);
    results.assign(ranked.begin(), ranked.begin() + static_cast<ptrdiff_t>(wide));
    std::make_heap(results.begin(), results.end(), worse_on_top);
    // To expand: the nodes of the wider beam below the old beam's worst (the old beam
    // was the best `width` of the same nodes, all expanded).
    frontier.clear();
    for (const NodeKey x : results) {
      if (old_worst < x) frontier.push_back(x);
    }
    std::make_heap(frontier.begin(), frontier.end(), best_on_top);
    round_start = pool.size();
    guessed = kNoGuess;
    prefetch_next_rows(true);
  }
  t_exact_scores += scored;
}

template <VectorElement T>
bool index_usable(const MemTable<T>& table, std::span<const T> query) {
  const ZeVUza* index = table.zevuza();
  return index != nullptr && table.dim() >= 1 && table.dim() <= kMaxQuerySignatureDim &&
         index->dim() == table.dim() && query.size() == table.dim();
}

}  // namespace

template <VectorElement T>
RankedList zevuza_pipeline(const MemTable<T>& table, const SearchConfig& config,
                           std::span<const T> query) {
  if (!index_usable(table, query)) return scan_ranked(table, config, query);
  const ZeVUza& index = *table.zevuza();
  std::vector<float> query_f32(query.size());
  widen_to_f32(query, query_f32.data());
  const uint64_t r = config.effective_recall_k();
  const Filter* filter = config.payload_filter ? &*config.payload_filter : nullptr;
  const uint64_t mask = must_have_mask(config);

  // Candidates are re-scored with the element type's own similarity, as the exact
  // path scores them (for u64 the equal-bit count: a cosine of word values would
  // overflow), in batches through the interleaved kernels (the same bits as one at a
  // time).
  QueryScorer<T> query_scorer(query);
  RankedList found;
  // The best r candidates are kept, in ranking order. Those at or above the score floor
  // come first in that order (NaN ranks last and fails the floor), so the floor then
  // only cuts the tail, and no wider selection can change what is kept.
  uint64_t k = r;
  uint64_t ef = sat_mul(8, r);
  if (index.num_nodes() != 0 && k != 0) {
    clamp_search_sizes(index, k, ef);
    // The signature walk may have scored nearly every node of a small index, but it
    // hands over only its ef best by signature distance, and signatures rank poorly
    // (at 64 dimensions and 4000 nodes they held about 0.8 of the true top 10). So
    // unless those candidates are the whole index, the exact walk goes on from them;
    // its widest beam is ef there, and it scores at most the whole index. The same holds
    // for a recall_k whose walk covers most of a larger index.
    const bool refine = index.num_nodes() > ef && !g_test_no_walk.load(std::memory_order_relaxed);
    // The candidates are ranked by their scores in a total order, so the order the
    // index hands them over in does not matter.
    const std::vector<uint32_t> nodes = index.search_nodes(query_f32, static_cast<size_t>(ef));
    RankedList scored;
    scored.reserve(nodes.size());
    std::vector<NodeKey> seeds;
    seeds.reserve(nodes.size());
    rescore_nodes(table, index, nodes, query_scorer, filter, mask, query.size(), scored, seeds);
    if (refine) {
      // Only the best k of these can be kept, and a node scoring below the k-th of them
      // cannot displace any: the walk appends only nodes at or above it, and the
      // candidates below it are dropped, so the selection below runs over far fewer
      // (the same best k). The walk's own ranking of the seeds gives that k-th.
      float floor = -std::numeric_limits<float>::infinity();
      refine_exact(table, index, nodes, seeds, static_cast<size_t>(k), static_cast<size_t>(k),
                   static_cast<size_t>(exact_walk_cap(index.num_nodes(), k, ef)), query_scorer,
                   filter, mask, query.size(), !g_test_no_floor.load(std::memory_order_relaxed),
                   floor, scored);
      std::erase_if(scored, [floor](const ScoredId& h) { return h.score < floor; });
    }
    ranking::keep_best(scored, k);
    found = std::move(scored);
  }
  RankedList kept;
  kept.reserve(found.size());
  // Every hit passed eligible_node_id above (payload present, filter matched) under
  // the same read lock, so only the score floor is left to apply.
  for (const ScoredId& h : found) {
    if (!(h.score >= config.min_score)) continue;  // NaN too
    kept.push_back(h);
  }

  if (filter != nullptr && kept.size() < config.top_k) {
    if (log::level_enabled(log::Level::Debug)) {
      log::emit(
          log::Level::Debug, kPipelineLogTarget, kFilteredRecallFallbackMessage,
          {{"returned", std::to_string(kept.size())}, {"requested", std::to_string(config.top_k)}});
    }
    return scan_ranked(table, config, query);
  }
  return kept;
}

uint64_t index_exact_scores_on_this_thread() { return t_exact_scores; }

template <VectorElement T>
void recall_vector_ranked(const MemTable<T>& table, const SearchConfig& config,
                          std::span<const T> query, RankedList& out) {
  // Stores above 3072 dimensions never hold an index: their queries have no signature.
  // Binary (u64) stores are scanned too: the index orders words by their numeric
  // values, which says little about how many bits two vectors share: its candidates
  // would miss most of the vectors with the highest equal-bit counts.
  RankedList hits =
      !config.force_brute_force && !std::is_same_v<T, uint64_t> && index_usable(table, query)
          ? zevuza_pipeline(table, config, query)
          : scan_ranked(table, config, query);
  out.insert(out.end(), hits.begin(), hits.end());
}

#define RZ_VECTOR_RECALL(T)                                                       \
  template void recall_vector_ranked<T>(const MemTable<T>&, const SearchConfig&,  \
                                        std::span<const T>, RankedList&);         \
  template RankedList zevuza_pipeline<T>(const MemTable<T>&, const SearchConfig&, \
                                         std::span<const T>);
RZ_FOR_EACH_ELEMENT(RZ_VECTOR_RECALL)
#undef RZ_VECTOR_RECALL

}  // namespace ruzorira
