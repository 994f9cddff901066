#pragma once
// Transactions: an ordered list of write operations checked as a whole against the
// store, logged as one batch between a begin and a commit record, then applied.
// Either the whole list is logged and applied, or nothing is logged.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "base/json.h"
#include "vector/vector.h"

namespace ruzorira {

namespace tx {
template <class T>
struct Insert {
  std::vector<T> vector;
  Json payload;
};
template <class T>
struct InsertWithId {
  std::vector<T> vector;
  Json payload;
  uint64_t id = 0;
};
struct Link {
  uint64_t src = 0;
  uint64_t dst = 0;
  std::string label;
  float weight = 0.0f;
};
struct Delete {
  uint64_t id = 0;
};
struct Unlink {
  uint64_t src = 0;
  uint64_t dst = 0;
};
struct UnlinkLabel {
  uint64_t src = 0;
  uint64_t dst = 0;
  std::string label;
};
struct UpdatePayload {
  uint64_t id = 0;
  Json payload;
};
template <class T>
struct UpdateVector {
  uint64_t id = 0;
  std::vector<T> vector;
};
}  // namespace tx

template <class T>
using TxOp = std::variant<tx::Insert<T>, tx::InsertWithId<T>, tx::Link, tx::Delete, tx::Unlink,
                          tx::UnlinkLabel, tx::UpdatePayload, tx::UpdateVector<T>>;

// The ordered list of one transaction's operations; nothing is checked on append.
template <VectorElement T>
class TxBuilder {
 public:
  void insert(std::span<const T> vector, Json payload) {
    ops_.push_back(tx::Insert<T>{std::vector<T>(vector.begin(), vector.end()), std::move(payload)});
  }
  void insert_with_id(uint64_t id, std::span<const T> vector, Json payload) {
    ops_.push_back(
        tx::InsertWithId<T>{std::vector<T>(vector.begin(), vector.end()), std::move(payload), id});
  }
  void push(TxOp<T> op) { ops_.push_back(std::move(op)); }
  size_t size() const { return ops_.size(); }
  bool empty() const { return ops_.empty(); }
  std::vector<TxOp<T>> take() { return std::move(ops_); }

 private:
  std::vector<TxOp<T>> ops_;
};

// A batch's id: the wall clock in nanoseconds since the epoch (0 before it).
uint64_t wall_clock_tx_id();

}  // namespace ruzorira
