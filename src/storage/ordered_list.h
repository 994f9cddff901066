#pragma once
// A list of distinct keys kept in insertion order with O(1) removal.
//
// The node store's reverse adjacency, label pairs and property-index lists can hold
// most of the store (one label on nearly every edge, one value on nearly every node),
// so removing one key must not scan the list. Removal leaves a hole that readers
// skip; once holes outnumber the keys the list is compacted, which keeps the cost
// amortised O(1) and the order unchanged. Short lists are scanned instead of carrying
// a position map. The value-initialised key (0, or the pair (0, 0)) marks a hole and
// is never stored: node ids are never 0.
//
// A list built in one step (a loader's) gets its position map at its first change:
// readers only walk the lists, and an open should not build maps for lists that are
// never changed. Only the changes, which hold the store's write lock, build it; a
// const lookup on such a list scans.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "base/error.h"
#include "storage/hash_order.h"

namespace ruzorira {

template <class K>
class OrderedList {
 public:
  OrderedList() = default;
  OrderedList(const OrderedList& o) : items_(o.items_), live_(o.live_) {
    if (o.pos_) pos_ = std::make_unique<PosMap>(*o.pos_);
  }
  OrderedList& operator=(const OrderedList& o) {
    if (this != &o) *this = OrderedList(o);
    return *this;
  }
  OrderedList(OrderedList&&) noexcept = default;
  OrderedList& operator=(OrderedList&&) noexcept = default;

  // A list of `items` as given, built in one step (a loader's bulk path). The caller
  // guarantees what push_back would check: no empty key, no key twice. Its position
  // map waits for the first change.
  static OrderedList from_distinct(std::vector<K> items) {
    OrderedList l;
    l.items_ = std::move(items);
    l.live_ = l.items_.size();
    return l;
  }

  size_t size() const { return live_; }
  bool empty() const { return live_ == 0; }

  bool contains(const K& k) const { return find(k) != kNone; }

  // Appends k; returns false (changing nothing) when it is already listed.
  bool push_back(const K& k) {
    RZ_CHECK(!(k == K{}), "ordered list: the empty key cannot be stored");
    index_if_long();
    if (find(k) != kNone) return false;
    items_.push_back(k);
    ++live_;
    if (pos_) {
      pos_->emplace(k, items_.size() - 1);
    } else if (items_.size() > kIndexAt) {
      build_pos();
    }
    return true;
  }

  // Removes k; returns whether it was listed. The others keep their order.
  bool erase(const K& k) {
    index_if_long();
    const size_t i = find(k);
    if (i == kNone) return false;
    items_[i] = K{};
    if (pos_) pos_->erase(k);
    --live_;
    const size_t holes = items_.size() - live_;
    if (live_ == 0) {
      clear();
    } else if (holes > live_ && holes > kIndexAt / 2) {
      compact();
    }
    return true;
  }

  void clear() {
    items_.clear();
    items_.shrink_to_fit();
    pos_.reset();
    live_ = 0;
  }

  // Calls f(key) for every key in order.
  template <class F>
  void for_each(F&& f) const {
    for (const K& k : items_) {
      if (!(k == K{})) f(k);
    }
  }

  std::vector<K> to_vector() const {
    std::vector<K> out;
    out.reserve(live_);
    for_each([&](const K& k) { out.push_back(k); });
    return out;
  }

 private:
  using PosMap = absl::flat_hash_map<K, size_t>;
  static constexpr size_t kNone = ~size_t{0};
  // Lists up to this length are scanned; longer ones keep a position map.
  static constexpr size_t kIndexAt = 16;
  static constexpr size_t kHashOrderAt = size_t{1} << 15;

  // A long list without its map (built in one step) gets it before its first change.
  void index_if_long() {
    if (!pos_ && items_.size() > kIndexAt) build_pos();
  }

  size_t find(const K& k) const {
    if (pos_) {
      const auto it = pos_->find(k);
      return it == pos_->end() ? kNone : it->second;
    }
    if (k == K{}) return kNone;
    for (size_t i = 0; i < items_.size(); ++i) {
      if (items_[i] == k) return i;
    }
    return kNone;
  }

  void build_pos() {
    pos_ = std::make_unique<PosMap>();
    pos_->reserve(live_);
    // A map that fits in the caches gains nothing from the hash order.
    if (items_.size() < kHashOrderAt || items_.size() > UINT32_MAX) {
      for (size_t i = 0; i < items_.size(); ++i) {
        if (!(items_[i] == K{})) pos_->emplace(items_[i], i);
      }
      return;
    }
    // In the map's hash order: a long list (a loader's) fills it front to back.
    for (const uint32_t i : hash_order(
             *pos_, items_.size(), [&](size_t k) { return items_[k]; },
             [&](size_t k) { return !(items_[k] == K{}); })) {
      pos_->emplace(items_[i], i);
    }
  }

  void compact() {
    size_t w = 0;
    for (size_t r = 0; r < items_.size(); ++r) {
      if (!(items_[r] == K{})) items_[w++] = items_[r];
    }
    items_.resize(w);
    if (items_.size() > kIndexAt) {
      build_pos();
    } else {
      pos_.reset();
    }
  }

  std::vector<K> items_;
  std::unique_ptr<PosMap> pos_;
  size_t live_ = 0;
};

}  // namespace ruzorira
