#pragma once
// The order in which to insert many keys into a flat hash map that already has its
// final capacity: a stable counting sort of the keys by the top bits of where their
// probe starts (the hash's high bits, as the map takes them). Inserted in this order,
// the map's arrays are written front to back instead of at random, which spares most
// of a cache miss per key in a large map. The per-table salt mixed into the start
// permutes aligned blocks of places only, so the order keeps its locality; with
// another hash layout it would merely be a slower order, never a wrong one.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace ruzorira {

// Indices i < records with keep(i), ordered for insertion of key_of(i) into `map`.
template <class Map, class KeyOf, class Keep>
std::vector<uint32_t> hash_order(const Map& map, size_t records, KeyOf key_of, Keep keep) {
  const uint64_t places = static_cast<uint64_t>(map.bucket_count()) + 1;  // 2^k
  const int bits = std::bit_width(places) - 1;
  constexpr int kBucketBits = 16;
  const int shift = bits > kBucketBits ? bits - kBucketBits : 0;
  const size_t buckets = size_t{1} << (bits - shift);
  const auto hash = map.hash_function();
  std::vector<uint32_t> key(records);
  std::vector<uint32_t> start(buckets + 1, 0);
  for (size_t i = 0; i < records; ++i) {
    if (!keep(i)) continue;
    key[i] = static_cast<uint32_t>(((hash(key_of(i)) >> 7) & (places - 1)) >> shift);
    ++start[key[i] + 1];
  }
  for (size_t b = 0; b < buckets; ++b) start[b + 1] += start[b];
  std::vector<uint32_t> order(start[buckets]);
  for (size_t i = 0; i < records; ++i) {
    if (keep(i)) order[start[key[i]]++] = static_cast<uint32_t>(i);
  }
  return order;
}

// Calls insert(i) for each index of `order`, after touch(i) for the index kAhead
// places further on: in hash order the records are read at random, and asking for
// them ahead lets the misses overlap instead of stalling each insert.
template <class Touch, class Insert>
void insert_ahead(const std::vector<uint32_t>& order, Touch touch, Insert insert) {
  constexpr size_t kAhead = 16;
  const size_t n = order.size();
  for (size_t k = 0; k < n; ++k) {
    if (k + kAhead < n) touch(order[k + kAhead]);
    insert(order[k]);
  }
}

}  // namespace ruzorira
