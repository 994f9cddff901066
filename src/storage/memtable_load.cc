// Node table: the loaders' bulk paths. A main file lists every stored edge; linking
// them one at a time costs a handful of hash-map updates each (millions of random
// accesses at open). Here the edges are resolved to slots and grouped by source,
// target and label with counting sorts, the lists are built in parallel and every map
// is filled once, with the result link_batch gives on the same records.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <type_traits>
#include <utility>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>

#include "base/heap.h"
#include "base/prefetch.h"
#include "storage/hash_order.h"
#include "storage/memtable.h"

namespace ruzorira {

namespace load_bulk {

// Below this many records the one-at-a-time path is as fast.
constexpr size_t kBulkMin = 4096;
constexpr uint32_t kNoSlot = std::numeric_limits<uint32_t>::max();
constexpr size_t kGrain = 4096;

// A stable counting sort of record indices by key (keys < buckets): `start` gets the
// bucket offsets (buckets + 1 entries), `order` the records bucket by bucket, each
// bucket in record order.
template <class KeyOf>
void bucket_records(size_t records, size_t buckets, KeyOf key_of, std::vector<uint32_t>& start,
                    std::vector<uint32_t>& order, const std::vector<uint8_t>* keep = nullptr) {
  start.assign(buckets + 1, 0);
  for (size_t i = 0; i < records; ++i) {
    if (keep == nullptr || (*keep)[i]) ++start[key_of(i) + 1];
  }
  for (size_t b = 0; b < buckets; ++b) start[b + 1] += start[b];
  order.resize(start[buckets]);
  std::vector<uint32_t> at(start.begin(), start.end() - 1);
  for (size_t i = 0; i < records; ++i) {
    if (keep == nullptr || (*keep)[i]) order[at[key_of(i)]++] = static_cast<uint32_t>(i);
  }
}

// Lowers first_bad to i (several workers may refuse records at once).
inline void refuse(std::atomic<size_t>& first_bad, size_t i) {
  size_t cur = first_bad.load(std::memory_order_relaxed);
  while (i < cur && !first_bad.compare_exchange_weak(cur, i)) {
  }
}

}  // namespace load_bulk

std::optional<size_t> MemTableBase::load_slots(std::span<const uint64_t> ids,
                                               std::span<std::optional<PayloadEntry>> entries) {
  const size_t n = ids.size();
  RZ_CHECK(entries.size() == n, "load_slots: one entry per record");
  if (n == 0) return std::nullopt;
  const uint64_t first = slot_to_id_.size();
  size_t live = 0;
  uint64_t top = 0;
  for (size_t i = 0; i < n; ++i) {
    if (ids[i] == 0) continue;
    ++live;
    top = std::max(top, ids[i]);
    RZ_CHECK(entries[i].has_value(), "load_slots: a live record without its payload");
  }
  // The modelled capacities as n calls of load_slot leave them, and the maps at least
  // that large (load_slot would have reserved as much).
  for (size_t k = 0; k < n; ++k) {
    slot_to_id_cap_.cap = slot_to_id_cap_.grown(first + k, 1);
    fast_labels_cap_.cap = fast_labels_cap_.grown(first + k, 1);
  }
  const size_t ids_before = id_to_slot_.size();
  for (size_t k = 0; k < live; ++k) {
    id_to_slot_cap_.cap = id_to_slot_cap_.grown(ids_before + k, 1);
  }
  id_to_slot_.reserve(std::max<size_t>(ids_before + live, id_to_slot_cap_.cap));
  slot_to_id_.reserve(std::max<size_t>(first + n, slot_to_id_cap_.cap));
  fast_labels_.reserve(std::max<size_t>(first + n, fast_labels_cap_.cap));

  const auto id_of = [&](size_t i) { return ids[i]; };
  const auto is_live = [&](size_t i) { return ids[i] != 0; };
  std::optional<size_t> payload_repeat;
  size_t slot_repeat = n;  // the first record whose id is taken
  const auto fill_slots = [&] {
    insert_ahead(
        hash_order(id_to_slot_, n, id_of, is_live), [&](size_t i) { prefetch_read(&ids[i]); },
        [&](size_t i) {
          if (!id_to_slot_.try_emplace(ids[i], first + i).second)
            slot_repeat = std::min<size_t>(slot_repeat, i);
        });
  };
  const auto fill_lists = [&] {
    for (size_t i = 0; i < n; ++i) {
      slot_to_id_.push_back(ids[i]);
      fast_labels_.push_back(ids[i] == 0 ? 0 : ~uint64_t{0});
      if (ids[i] == 0) free_slots_.push_back(first + i);
    }
  };
  tbb::parallel_invoke([&] { payload_repeat = docs_.load_bulk(ids, entries, live); }, fill_slots,
                       fill_lists);
  // A damaged header must not make the store hand out an id it holds.
  constexpr uint64_t kMaxId = std::numeric_limits<uint64_t>::max();
  if (live > 0 && top >= next_id_) next_id_ = top == kMaxId ? kMaxId : top + 1;
  const size_t r = std::min(slot_repeat, payload_repeat.value_or(n));
  if (r < n) return r;
  return std::nullopt;
}

std::optional<size_t> DocumentPart::load_bulk(std::span<const uint64_t> ids,
                                              std::span<std::optional<PayloadEntry>> entries,
                                              size_t live) {
  const size_t n = ids.size();
  const size_t before = payloads_.size();
  for (size_t k = 0; k < live; ++k) payloads_cap_.cap = payloads_cap_.grown(before + k, 1);
  payloads_.reserve(std::max<size_t>(before + live, payloads_cap_.cap));
  const auto id_of = [&](size_t i) { return ids[i]; };
  const auto is_live = [&](size_t i) { return ids[i] != 0; };
  uint64_t raw_bytes = 0;
  size_t repeat = n;
  // In hash order the records are read at random: both their ids and their entries
  // are fetched ahead.
  insert_ahead(
      hash_order(payloads_, n, id_of, is_live),
      [&](size_t i) {
        prefetch_read(&ids[i]);
        prefetch_read(&entries[i]);
      },
      [&](size_t i) {
        const auto [it, added] = payloads_.try_emplace(ids[i], std::move(*entries[i]));
        if (!added) {
          repeat = std::min<size_t>(repeat, i);
          return;
        }
        it->second.set_parse_sink(json_sink_.get());
        raw_bytes += it->second.raw().size();
        add_json_bytes(it->second);
      });
  payload_raw_bytes_ += raw_bytes;
  payload_version_ += live;
  if (live > 0) drop_field_columns();
  if (repeat < n) return repeat;
  return std::nullopt;
}

void MemTableBase::reserve_for_load(uint64_t slots) {
  docs_.reserve_for_load(slots);
  id_to_slot_.reserve(static_cast<size_t>(slots));
  slot_to_id_.reserve(static_cast<size_t>(slots));
  fast_labels_.reserve(static_cast<size_t>(slots));
}

MemTableBase::DenseSlots MemTableBase::dense_slots(std::span<const uint64_t> slot_ids) {
  using load_bulk::kGrain;
  using load_bulk::kNoSlot;
  DenseSlots out;
  const size_t slots = slot_ids.size();
  uint64_t low = std::numeric_limits<uint64_t>::max(), high = 0;
  for (const uint64_t id : slot_ids) {
    if (id == 0) continue;
    low = std::min(low, id);
    high = std::max(high, id);
  }
  // Wider than this the id map is the cheaper way.
  constexpr uint64_t kWidest = 4;
  if (high < low || high - low >= kWidest * static_cast<uint64_t>(slots) + 1024) return out;
  out.low = low;
  out.slot.assign(static_cast<size_t>(high - low + 1), kNoSlot);
  // An id in two slots (a damaged file, refused by the payload load) leaves no table.
  std::atomic<bool> repeat{false};
  tbb::parallel_for(tbb::blocked_range<size_t>(0, slots, kGrain), [&](const auto& r) {
    for (size_t s = r.begin(); s < r.end(); ++s) {
      if (slot_ids[s] == 0) continue;
      uint32_t expected = kNoSlot;
      if (!std::atomic_ref<uint32_t>(out.slot[slot_ids[s] - low])
               .compare_exchange_strong(expected, static_cast<uint32_t>(s),
                                        std::memory_order_relaxed)) {
        repeat.store(true, std::memory_order_relaxed);
      }
    }
  });
  if (repeat.load()) out.slot.clear();
  return out;
}

size_t MemTableBase::resolve_loaded(std::span<const EdgeRecord> edges, size_t from, size_t to,
                                    const DenseSlots& dense, uint32_t* src_slot,
                                    uint32_t* dst_slot) {
  using load_bulk::kNoSlot;
  const uint64_t low = dense.low;
  const std::span<const uint32_t> slot_by_id = dense.slot;
  const auto slot_of = [&](uint64_t id) {
    return id >= low && id - low < slot_by_id.size() ? slot_by_id[id - low] : kNoSlot;
  };
  constexpr size_t kAhead = 16;
  for (size_t i = from; i < to; ++i) {
    // Targets are spread over the table: their entries are fetched ahead.
    if (i + kAhead < to) {
      const uint64_t ahead = edges[i + kAhead].dst;
      if (ahead >= low && ahead - low < slot_by_id.size()) prefetch_read(&slot_by_id[ahead - low]);
    }
    const EdgeRecord& e = edges[i];
    const uint32_t s = slot_of(e.src), d = slot_of(e.dst);
    if (s == kNoSlot || d == kNoSlot || !std::isfinite(e.weight) ||
        e.label.size() > kMaxEdgeLabelBytes) {
      return i;
    }
    src_slot[i] = s;
    dst_slot[i] = d;
  }
  return to;
}

namespace load_bulk {

// Both ends of each edge to slots through a table by id: the first record that
// link_batch would refuse (source, then target, then weight, then label length), or
// edges.size().
size_t resolve_dense(std::span<const GraphPart::EdgeRecord> edges,
                     const MemTableBase::DenseSlots& dense, std::vector<uint32_t>& src_slot,
                     std::vector<uint32_t>& dst_slot) {
  const size_t m = edges.size();
  src_slot.resize(m);
  dst_slot.resize(m);
  std::atomic<size_t> first_bad{m};
  tbb::parallel_for(tbb::blocked_range<size_t>(0, m, kGrain), [&](const auto& r) {
    if (r.begin() >= first_bad.load(std::memory_order_relaxed)) return;
    const size_t bad = MemTableBase::resolve_loaded(edges, r.begin(), r.end(), dense,
                                                    src_slot.data(), dst_slot.data());
    if (bad < r.end()) refuse(first_bad, bad);
  });
  return first_bad.load();
}

}  // namespace load_bulk

bool MemTableBase::bulk_link_fits(size_t edges, size_t slots) const {
  using load_bulk::kBulkMin;
  using load_bulk::kNoSlot;
  return graph_.empty() && edges >= kBulkMin && edges < kNoSlot && slots < kNoSlot;
}

Result<void> MemTableBase::refuse_loaded(std::span<const EdgeRecord> edges, size_t bad) const {
  const EdgeRecord& e = edges[bad];
  RZ_TRY(validate_edge(e.src, e.dst, e.label, e.weight));
  RZ_CHECK(false, "edge refused by the bulk check but not by validate_edge");
  return {};
}

Result<void> MemTableBase::link_loaded(std::span<const EdgeRecord> edges) {
  using load_bulk::kGrain;
  const size_t m = edges.size();
  if (!bulk_link_fits(m, slot_count())) return link_batch(edges);

  // 1. Both ends to slots; the first record that link_batch would refuse, refused the
  //    same way.
  std::vector<uint32_t> src_slot, dst_slot;
  size_t bad = m;
  // Ids handed out in order fill a range not much wider than the slots: then a table
  // indexed by id (a few bytes a node, mostly in the caches) answers in place of the
  // id map, whose entries are spread over far more memory.
  const DenseSlots dense = dense_slots(slot_to_id_);
  if (!dense.slot.empty()) {
    bad = load_bulk::resolve_dense(edges, dense, src_slot, dst_slot);
  } else {
    src_slot.resize(m);
    dst_slot.resize(m);
    std::atomic<size_t> first_bad{m};
    constexpr size_t kAhead = 16;
    tbb::parallel_for(tbb::blocked_range<size_t>(0, m, kGrain), [&](const auto& r) {
      // A saved file lists each source's edges together: its slot is looked up once.
      uint64_t last_src = 0;
      auto s = id_to_slot_.end();
      for (size_t i = r.begin(); i < r.end(); ++i) {
        if (i >= first_bad.load(std::memory_order_relaxed)) return;
        // Targets are spread over the map: their entries are fetched ahead.
        if (i + kAhead < r.end()) id_to_slot_.prefetch(edges[i + kAhead].dst);
        const EdgeRecord& e = edges[i];
        if (s == id_to_slot_.end() || e.src != last_src) {
          s = id_to_slot_.find(e.src);
          last_src = e.src;
        }
        const auto d = id_to_slot_.find(e.dst);
        const bool refused = s == id_to_slot_.end() || d == id_to_slot_.end() ||
                             !std::isfinite(e.weight) || e.label.size() > kMaxEdgeLabelBytes;
        if (refused) {
          load_bulk::refuse(first_bad, i);
          return;
        }
        src_slot[i] = static_cast<uint32_t>(s->second);
        dst_slot[i] = static_cast<uint32_t>(d->second);
      }
    });
    bad = first_bad.load();
  }
  if (bad < m) return refuse_loaded(edges, bad);
  graph_.link_resolved(edges, src_slot, dst_slot, slot_to_id_);
  return {};
}

MemTableBase::EarlyLink MemTableBase::link_loaded_resolved(std::span<const EdgeRecord> edges,
                                                           std::span<const uint32_t> src_slot,
                                                           std::span<const uint32_t> dst_slot,
                                                           size_t refused,
                                                           std::span<const uint64_t> slot_ids) {
  const size_t m = edges.size();
  if (!bulk_link_fits(m, slot_ids.size())) return {};
  if (refused < m) return {true, refused};
  graph_.link_resolved(edges, src_slot.first(m), dst_slot.first(m), slot_ids);
  return {true, m};
}

Result<void> MemTableBase::finish_early_link(std::span<const EdgeRecord> edges,
                                             std::span<const uint64_t> slot_ids,
                                             const EarlyLink& early) {
  if (!early.done) return link_loaded(edges);
  RZ_CHECK(std::equal(slot_ids.begin(), slot_ids.end(), slot_to_id_.begin(), slot_to_id_.end()),
           "edges linked before the payload load against other slots");
  if (early.refused < edges.size()) return refuse_loaded(edges, early.refused);
  return {};
}

void GraphPart::link_resolved(std::span<const EdgeRecord> edges, std::span<const uint32_t> src_slot,
                              std::span<const uint32_t> dst_slot,
                              std::span<const uint64_t> slot_ids) {
  using load_bulk::bucket_records;
  using load_bulk::kGrain;
  using load_bulk::kNoSlot;
  const size_t m = edges.size();
  const size_t slots = slot_ids.size();

  // 1. The records grouped by source, and which of them add an edge (not a repeat).
  std::vector<uint32_t> by_src_start, by_src;
  bool in_source_order = false;
  std::vector<uint8_t> fresh;  // the record added an edge (not a repeat)
  struct Repeat {
    uint32_t record, place;
  };
  std::vector<Repeat> repeats;
  uint64_t added = 0;
  size_t sources = 0;
  const auto by_source = [&] {
    // A saved file lists the edges by source in slot order: then the records are their
    // own grouping, and by_src stays empty (record k is the k-th).
    in_source_order = std::is_sorted(src_slot.begin(), src_slot.end());
    if (in_source_order) {
      // Sorted: a source's first record is where the records before it end, found by
      // each range of sources on its own.
      by_src_start.resize(slots + 1);
      tbb::parallel_for(tbb::blocked_range<size_t>(0, slots + 1, kGrain), [&](const auto& r) {
        size_t p = std::lower_bound(src_slot.begin(), src_slot.end(), r.begin()) - src_slot.begin();
        for (size_t s = r.begin(); s < r.end(); ++s) {
          while (p < m && src_slot[p] < s) ++p;
          by_src_start[s] = static_cast<uint32_t>(p);
        }
      });
    } else {
      bucket_records(
          m, slots, [&](size_t i) { return src_slot[i]; }, by_src_start, by_src);
    }
    // Which records add an edge, found before any list is built: the lists (an
    // allocation each, most of their cost) are then built beside steps 3 and 4, which
    // need only this. A repeat is noted with the place its first record takes in the
    // source's list, and applied in record order once the lists stand.
    fresh.assign(m, 0);
    std::mutex repeats_mu;
    std::atomic<size_t> added_count{0};
    for (size_t s = 0; s < slots; ++s) sources += by_src_start[s + 1] != by_src_start[s];
    tbb::parallel_for(tbb::blocked_range<size_t>(0, slots, 1024), [&](const auto& r) {
      size_t added_here = 0;
      std::vector<Repeat> found;
      absl::flat_hash_map<std::pair<uint64_t, absl::string_view>, uint32_t> seen;
      uint32_t firsts[kEdgeKeysAt];
      for (size_t s = r.begin(); s < r.end(); ++s) {
        const uint32_t b = by_src_start[s], e = by_src_start[s + 1];
        if (b == e) continue;
        const bool hashed = e - b > kEdgeKeysAt;
        if (hashed) {
          seen.clear();
          seen.reserve(e - b);
        }
        uint32_t placed = 0;
        for (uint32_t k = b; k < e; ++k) {
          const uint32_t i = in_source_order ? k : by_src[k];
          const EdgeRecord& rec = edges[i];
          uint32_t same = kNoSlot;
          if (hashed) {
            const auto [it, first] = seen.try_emplace({rec.dst, key_view(rec.label)}, placed);
            if (!first) same = it->second;
          } else {
            for (uint32_t p = 0; p < placed; ++p) {
              const EdgeRecord& x = edges[firsts[p]];
              if (x.dst == rec.dst && x.label == rec.label) {
                same = p;
                break;
              }
            }
            if (same == kNoSlot) firsts[placed] = i;
          }
          if (same != kNoSlot) {
            found.push_back({i, same});
            continue;
          }
          fresh[i] = 1;
          ++placed;
        }
        added_here += placed;
      }
      added_count.fetch_add(added_here, std::memory_order_relaxed);
      if (!found.empty()) {
        std::lock_guard lock(repeats_mu);
        repeats.insert(repeats.end(), found.begin(), found.end());
      }
    });
    std::sort(repeats.begin(), repeats.end(),
              [](const Repeat& x, const Repeat& y) { return x.record < y.record; });
    added = added_count.load();
  };

  // 2. Out lists by source, in record order, with the keys of the long lists
  //    (note_edge_added builds them once a list passes the mark).
  std::vector<std::vector<Edge>> lists(slots);
  uint64_t weight_changes = 0;
  std::vector<uint32_t> long_lists;
  std::vector<EdgeKeys> keys;
  const auto out_lists = [&] {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, slots, 1024), [&](const auto& r) {
      HeapRunway runway;
      for (size_t s = r.begin(); s < r.end(); ++s) {
        const uint32_t b = by_src_start[s], e = by_src_start[s + 1];
        if (b == e) continue;
        std::vector<Edge>& list = lists[s];
        runway.expect((e - b) * sizeof(Edge) + 16);
        list.reserve(e - b);
        for (uint32_t k = b; k < e; ++k) {
          const uint32_t i = in_source_order ? k : by_src[k];
          if (!fresh[i]) continue;
          const EdgeRecord& rec = edges[i];
          Edge& edge = list.emplace_back();
          edge.target_id = rec.dst;
          edge.label.assign(rec.label.data(), rec.label.size());
          edge.weight = rec.weight;
        }
      }
    });
    // A repeated (target, label) keeps its first place and takes the later weight, as
    // link does.
    for (const Repeat& x : repeats) {
      Edge& same = lists[src_slot[x.record]][x.place];
      const float w = edges[x.record].weight;
      if (same.weight != w) {
        same.weight = w;
        ++weight_changes;
      }
    }
    for (size_t s = 0; s < slots; ++s) {
      if (lists[s].size() > kEdgeKeysAt) long_lists.push_back(static_cast<uint32_t>(s));
    }
    keys.resize(long_lists.size());
    tbb::parallel_for(tbb::blocked_range<size_t>(0, long_lists.size(), 64), [&](const auto& r) {
      for (size_t k = r.begin(); k < r.end(); ++k) {
        keys[k] = keys_of(lists[long_lists[k]]);
      }
    });
  };

  // Steps 2, 3 and 4 need nothing from one another: they run side by side with their
  // maps (step 5), so that the long single-threaded parts of each overlap. Step 3 does
  // not wait for step 1 either: it is the longest chain.
  // 3. Reverse lists by target: the in-degree (from the counts alone) and the distinct
  //    sources in the order of their first edge. The sources are grouped by target in
  //    two stable passes, so that neither writes at random over every target: first by
  //    blocks of targets (each run of records writing one stream per block), then within
  //    each block, whose counters stay in the cache. Every record is grouped, repeats
  //    too: a repeat's source comes after the same source's first record to that target
  //    (record order within a source), so it is dropped from the list as a second
  //    source is, and the in-degrees are lowered by the repeats once step 1 has them.
  std::vector<uint32_t> by_dst_start;
  // The large temporaries below are written in full by the workers before they are
  // read: left unset (zeroing them was a pass on one thread on the way to the reverse
  // lists' map, about 100 MB at a million nodes) and unmapped off the open's path.
  UnsetArray<uint64_t> src_by_dst;
  std::vector<std::vector<uint64_t>> sources_of(slots);
  std::atomic<size_t> targets{0};
  const auto group_by_target = [&] {
    constexpr int kBlockBits = 12;  // targets a block
    constexpr size_t kRun = 65536;  // records a run
    const size_t blocks = (slots >> kBlockBits) + 1;
    const size_t runs = (m + kRun - 1) / kRun;
    // at[c * blocks + b]: where run c places its next record of block b.
    std::vector<uint32_t> at(runs * blocks, 0);
    tbb::parallel_for(size_t{0}, runs, [&](size_t c) {
      uint32_t* mine = at.data() + c * blocks;
      for (size_t i = c * kRun; i < std::min(m, (c + 1) * kRun); ++i) {
        ++mine[dst_slot[i] >> kBlockBits];
      }
    });
    std::vector<uint32_t> block_start(blocks + 1);
    uint32_t total = 0;
    for (size_t b = 0; b < blocks; ++b) {
      block_start[b] = total;
      for (size_t c = 0; c < runs; ++c) total += std::exchange(at[c * blocks + b], total);
    }
    block_start[blocks] = total;
    // Each record as its source id and its target's place in its block: the second
    // pass regroups each block's records within the block's own range, in place.
    UnsetArray<uint16_t> block_dst(total);
    src_by_dst = UnsetArray<uint64_t>(total);
    tbb::parallel_for(size_t{0}, runs, [&](size_t c) {
      uint32_t* mine = at.data() + c * blocks;
      for (size_t i = c * kRun; i < std::min(m, (c + 1) * kRun); ++i) {
        const uint32_t k = mine[dst_slot[i] >> kBlockBits]++;
        block_dst[k] = static_cast<uint16_t>(dst_slot[i] & ((1u << kBlockBits) - 1));
        // The source id by its slot: the records themselves are wide.
        src_by_dst[k] = slot_ids[src_slot[i]];
      }
    });
    by_dst_start.assign(slots + 1, 0);
    by_dst_start[slots] = total;
    tbb::parallel_for(size_t{0}, blocks, [&](size_t b) {
      const size_t first = b << kBlockBits;
      const size_t width = std::min(slots, first + (size_t{1} << kBlockBits)) - first;
      const uint32_t from = block_start[b], to = block_start[b + 1];
      std::vector<uint32_t> next(width, 0);
      for (uint32_t k = from; k < to; ++k) ++next[block_dst[k]];
      uint32_t pos = from;
      size_t here = 0;
      for (size_t t = 0; t < width; ++t) {
        by_dst_start[first + t] = pos;
        here += next[t] != 0;
        pos += std::exchange(next[t], pos);
      }
      const std::vector<uint64_t> block(src_by_dst.data() + from, src_by_dst.data() + to);
      for (uint32_t k = from; k < to; ++k) src_by_dst[next[block_dst[k]]++] = block[k - from];
      targets.fetch_add(here, std::memory_order_relaxed);
    });
    block_dst.release_later();
  };
  const auto reverse_lists = [&] {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, slots, 1024), [&](const auto& r) {
      absl::flat_hash_set<uint64_t> seen;
      HeapRunway runway;
      for (size_t s = r.begin(); s < r.end(); ++s) {
        const uint32_t b = by_dst_start[s], e = by_dst_start[s + 1];
        if (b == e) continue;
        std::vector<uint64_t>& out = sources_of[s];
        runway.expect((e - b) * sizeof(uint64_t) + 16);
        out.reserve(e - b);
        const bool hashed = e - b > kEdgeKeysAt;
        if (hashed) {
          seen.clear();
          seen.reserve(e - b);
        }
        for (uint32_t k = b; k < e; ++k) {
          const uint64_t src = src_by_dst[k];
          const bool repeat = hashed ? !seen.insert(src).second
                                     : std::find(out.begin(), out.end(), src) != out.end();
          if (!repeat) out.push_back(src);
        }
      }
    });
    src_by_dst.release_later();
  };

  // 4. Label pairs in record order. Repeats were dropped above, so every pair of one
  //    label is distinct.
  // Each chunk of records numbers its labels on its own (a short list of recent ones
  // first, a map for the rest) and counts its records of each; the chunks' numbers are
  // then joined, which gives every (chunk, label) its place in the label's list, and
  // the chunks write their pairs there side by side.
  std::vector<absl::string_view> label_names;
  std::vector<OrderedList<EdgePair>> pair_lists;
  const auto label_lists = [&] {
    constexpr size_t kLabelChunk = 65536;
    const size_t chunks = (m + kLabelChunk - 1) / kLabelChunk;
    struct ChunkLabels {
      std::vector<absl::string_view> names;
      std::vector<uint32_t> count;  // by the chunk's own number
      std::vector<uint32_t> at;     // where its next pair of each goes
      std::vector<uint32_t> global;
    };
    std::vector<ChunkLabels> chunk_labels(chunks);
    UnsetArray<uint32_t> label_of(m);  // set for every fresh record
    tbb::parallel_for(tbb::blocked_range<size_t>(0, chunks, 1), [&](const auto& r) {
      for (size_t c = r.begin(); c < r.end(); ++c) {
        ChunkLabels& mine = chunk_labels[c];
        absl::flat_hash_map<absl::string_view, uint32_t> ids;
        constexpr size_t kRecent = 8;
        std::pair<absl::string_view, uint32_t> recent[kRecent];
        size_t recent_count = 0, recent_next = 0;
        const size_t end = std::min(m, (c + 1) * kLabelChunk);
        for (size_t i = c * kLabelChunk; i < end; ++i) {
          if (!fresh[i]) continue;
          const absl::string_view l = key_view(edges[i].label);
          uint32_t id = kNoSlot;
          for (size_t k = 0; k < recent_count; ++k) {
            if (recent[k].first == l) {
              id = recent[k].second;
              break;
            }
          }
          if (id == kNoSlot) {
            const auto [it, inserted] =
                ids.try_emplace(l, static_cast<uint32_t>(mine.names.size()));
            if (inserted) {
              mine.names.push_back(l);
              mine.count.push_back(0);
            }
            id = it->second;
            recent[recent_next] = {l, id};
            recent_next = (recent_next + 1) % kRecent;
            recent_count = std::min(recent_count + 1, kRecent);
          }
          label_of[i] = id;
          ++mine.count[id];
        }
      }
    });
    absl::flat_hash_map<absl::string_view, uint32_t> label_ids;
    std::vector<uint32_t> label_total;
    for (ChunkLabels& mine : chunk_labels) {
      mine.at.resize(mine.names.size());
      for (size_t k = 0; k < mine.names.size(); ++k) {
        const auto [it, inserted] =
            label_ids.try_emplace(mine.names[k], static_cast<uint32_t>(label_names.size()));
        if (inserted) {
          label_names.push_back(mine.names[k]);
          label_total.push_back(0);
        }
        mine.global.push_back(it->second);
        // The chunks in record order: each takes the places after the ones before it.
        mine.at[k] = label_total[it->second];
        label_total[it->second] += mine.count[k];
      }
    }
    std::vector<std::vector<EdgePair>> pairs(label_names.size());
    tbb::parallel_for(tbb::blocked_range<size_t>(0, label_names.size(), 1), [&](const auto& r) {
      for (size_t l = r.begin(); l < r.end(); ++l) pairs[l].resize(label_total[l]);
    });
    tbb::parallel_for(tbb::blocked_range<size_t>(0, chunks, 1), [&](const auto& r) {
      for (size_t c = r.begin(); c < r.end(); ++c) {
        ChunkLabels& mine = chunk_labels[c];
        std::vector<EdgePair*> out(mine.names.size());
        for (size_t k = 0; k < out.size(); ++k) out[k] = pairs[mine.global[k]].data() + mine.at[k];
        const size_t end = std::min(m, (c + 1) * kLabelChunk);
        for (size_t i = c * kLabelChunk; i < end; ++i) {
          if (!fresh[i]) continue;
          const EdgeRecord& rec = edges[i];
          *out[label_of[i]]++ = EdgePair(rec.src, rec.dst);
        }
      }
    });
    label_of.release_later();
    pair_lists.resize(label_names.size());
    for (size_t l = 0; l < label_names.size(); ++l) {
      pair_lists[l] = OrderedList<EdgePair>::from_distinct(std::move(pairs[l]));
    }
  };

  // 5. Every map filled once, the three large ones side by side (one map cannot take
  //    inserts from several threads), each in its hash order, beside steps 2 to 4.
  const auto id_at = [&](size_t s) { return slot_ids[s]; };
  // Each map's size and insertion order follow from the bucket offsets alone (a
  // source's or target's first record always adds to its list), so they are worked out
  // while the lists are built, off the path to the inserts.
  std::vector<uint32_t> out_order, sources_order;
  const auto order_out = [&] {
    out_edges_.reserve(sources);
    out_order = hash_order(out_edges_, slots, id_at,
                           [&](size_t s) { return by_src_start[s + 1] != by_src_start[s]; });
  };
  const auto degree = [&](size_t s) { return by_dst_start[s + 1] - by_dst_start[s]; };
  const auto order_sources = [&] {
    in_neighbors_.reserve(targets.load());
    sources_order =
        hash_order(in_neighbors_, slots, id_at, [&](size_t s) { return degree(s) != 0; });
  };
  // Inserts (slot id, value_of(s)) in the given order; per_slot is the slot-indexed
  // array value_of reads.
  const auto fill_by_slot = [&](auto& map, const std::vector<uint32_t>& order, const auto* per_slot,
                                auto value_of) {
    insert_ahead(
        order,
        [&](size_t s) {
          prefetch_read(&slot_ids[s]);
          prefetch_read(&per_slot[s]);
        },
        [&](size_t s) { map.emplace(slot_ids[s], value_of(s)); });
  };
  // The two list maps' keys go in on one thread while their lists are still being
  // built, each with an empty value whose place is noted (the map has its final
  // capacity: nothing moves); the lists are then moved there by all workers, in hash
  // order, so that the writes stay in order. A key met twice keeps its first value,
  // as emplace does.
  const auto fill_keys = [&](auto& map, const std::vector<uint32_t>& order, auto& place) {
    using Value = typename std::remove_reference_t<decltype(map)>::mapped_type;
    place = UnsetArray<Value*>(order.size());
    const size_t capacity = map.bucket_count();
    size_t k = 0;
    insert_ahead(
        order, [&](size_t s) { prefetch_read(&slot_ids[s]); },
        [&](size_t s) {
          const auto [it, added] = map.try_emplace(slot_ids[s]);
          place[k++] = added ? &it->second : nullptr;
        });
    RZ_CHECK(map.bucket_count() == capacity, "a list map grew while its places were noted");
  };
  const auto move_values = [&](const std::vector<uint32_t>& order, auto& place,
                               const auto* per_slot, auto value_of) {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, order.size(), kGrain), [&](const auto& r) {
      constexpr size_t kAhead = 16;
      for (size_t k = r.begin(); k < r.end(); ++k) {
        if (k + kAhead < r.end()) {
          prefetch_read(place[k + kAhead]);
          prefetch_read(&per_slot[order[k + kAhead]]);
        }
        if (place[k] != nullptr) *place[k] = value_of(order[k]);
      }
    });
    place.release_later();
  };
  UnsetArray<std::vector<Edge>*> out_place;
  UnsetArray<OrderedList<uint64_t>*> sources_place;
  const auto fill_out = [&] {
    move_values(out_order, out_place, lists.data(), [&](size_t s) { return std::move(lists[s]); });
    for (size_t k = 0; k < long_lists.size(); ++k) {
      edge_keys_.emplace(slot_ids[long_lists[k]], std::move(keys[k]));
    }
  };
  // Reads the bucket offsets only: the source lists are built and moved meanwhile.
  // Both target maps have one size and one hash: their insertion order is the same.
  const auto fill_degree = [&] {
    in_degree_.reserve(targets.load());
    if (in_degree_.bucket_count() == in_neighbors_.bucket_count()) {
      fill_by_slot(in_degree_, sources_order, by_dst_start.data(), degree);
    } else {
      fill_by_slot(in_degree_,
                   hash_order(in_degree_, slots, id_at, [&](size_t s) { return degree(s) != 0; }),
                   by_dst_start.data(), degree);
    }
  };
  const auto fill_sources = [&] {
    move_values(sources_order, sources_place, sources_of.data(), [&](size_t s) {
      return OrderedList<uint64_t>::from_distinct(std::move(sources_of[s]));
    });
  };
  tbb::parallel_invoke(
      [&] {
        by_source();
        tbb::parallel_invoke(
            [&] {
              tbb::parallel_invoke(out_lists, [&] {
                order_out();
                fill_keys(out_edges_, out_order, out_place);
              });
              fill_out();
            },
            label_lists);
      },
      [&] {
        // A target with an edge has at least one source: the counts give both maps'
        // sizes.
        group_by_target();
        tbb::parallel_invoke(reverse_lists, [&] {
          order_sources();
          tbb::parallel_invoke(fill_degree,
                               [&] { fill_keys(in_neighbors_, sources_order, sources_place); });
        });
        fill_sources();
      });
  // The targets were grouped with every record: a repeat added no edge.
  for (const Repeat& x : repeats) --in_degree_.find(edges[x.record].dst)->second;
  for (size_t l = 0; l < label_names.size(); ++l) {
    auto it = label_index_.find(label_names[l]);
    if (it == label_index_.end()) {
      label_index_.emplace(std::string(label_names[l]), std::move(pair_lists[l]));
    } else {
      // The table has no edges, so its label lists are empty.
      it->second = std::move(pair_lists[l]);
    }
  }
  out_edge_count_ += added;
  label_pair_count_ += added;
  changes_ += added + weight_changes;
}

}  // namespace ruzorira
