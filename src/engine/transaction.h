#pragma once
// Transactions: an ordered list of changes, each the log record it becomes, checked as
// a whole against the store, logged as one batch between a begin and a commit record,
// then applied (apply.h). Either the whole list is logged and applied, or nothing is
// logged.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "durability/wal_entry.h"
#include "vector/vector.h"

namespace ruzorira {

namespace tx {
// The changes whose payload is still a value: its text is written at commit, once the
// whole list has been checked. Every other change is spelled as its log record.
template <class T>
struct Insert {  // takes the next id at commit
  std::vector<T> vector;
  Json payload;
};
template <class T>
struct InsertWithId {
  std::vector<T> vector;
  Json payload;
  uint64_t id = 0;
};
// An insert whose vector stays in the caller's memory until the commit returns
// (the batch inserts' rows): it is checked, logged and stored from there, never copied
// into the list. Without an id it takes the next id at commit.
template <class T>
struct InsertApart {
  std::span<const T> vector;
  Json payload;
  std::optional<uint64_t> id;
};
struct UpdatePayload {
  uint64_t id = 0;
  Json payload;
};
using Link = wal::Link;
using Delete = wal::Delete;
using Unlink = wal::Unlink;
using UnlinkLabel = wal::UnlinkLabel;
template <class T>
using UpdateVector = wal::UpdateVector<T>;
}  // namespace tx

// One change of a transaction: the log record it becomes and, for an insert or a
// payload update, the payload value whose text the record carries once committed.
template <class T>
struct TxOp {
  TxOp(tx::Insert<T> op)
      : record(wal::Insert<T>{0, std::move(op.vector), {}}),
        payload(std::move(op.payload)),
        takes_next_id(true) {}
  TxOp(tx::InsertWithId<T> op)
      : record(wal::Insert<T>{op.id, std::move(op.vector), {}}), payload(std::move(op.payload)) {}
  TxOp(tx::InsertApart<T> op)
      : record(wal::Insert<T>{op.id.value_or(0), {}, {}}),
        payload(std::move(op.payload)),
        takes_next_id(!op.id.has_value()),
        vector_apart(op.vector) {}
  TxOp(tx::UpdatePayload op)
      : record(wal::UpdatePayload{op.id, {}}), payload(std::move(op.payload)) {}
  TxOp(wal::Link rec) : record(std::move(rec)) {}
  TxOp(wal::Delete rec) : record(rec) {}
  TxOp(wal::Unlink rec) : record(rec) {}
  TxOp(wal::UnlinkLabel rec) : record(std::move(rec)) {}
  TxOp(wal::UpdateVector<T> rec) : record(std::move(rec)) {}
  // Out of line: inlined into a caller that has just built the op, GCC 12 takes the
  // variant's other alternatives for uninitialised reads (-Wmaybe-uninitialized).
  TxOp(const TxOp&);
  TxOp(TxOp&&) noexcept;
  TxOp& operator=(const TxOp&);
  TxOp& operator=(TxOp&&) noexcept;
  ~TxOp();

  WalEntry<T> record;
  Json payload;
  bool takes_next_id = false;  // an insert whose id the commit assigns
  // An insert's vector when its record holds none (tx::InsertApart).
  std::span<const T> vector_apart;
};

// The ordered list of one transaction's operations; nothing is checked on append.
template <VectorElement T>
class TxBuilder {
 public:
  void insert(std::span<const T> vector, Json payload) {
    ops_.push_back(tx::Insert<T>{std::vector<T>(vector.begin(), vector.end()), std::move(payload)});
  }
  void insert(std::vector<T>&& vector, Json payload) {
    ops_.push_back(tx::Insert<T>{std::move(vector), std::move(payload)});
  }
  void insert_with_id(uint64_t id, std::span<const T> vector, Json payload) {
    ops_.push_back(
        tx::InsertWithId<T>{std::vector<T>(vector.begin(), vector.end()), std::move(payload), id});
  }
  void insert_with_id(uint64_t id, std::vector<T>&& vector, Json payload) {
    ops_.push_back(tx::InsertWithId<T>{std::move(vector), std::move(payload), id});
  }
  // An insert whose vector is read from `vector` at commit (tx::InsertApart): the
  // caller keeps it alive and unchanged until commit_ops returns.
  void insert_apart(std::span<const T> vector, Json payload,
                    std::optional<uint64_t> id = std::nullopt) {
    ops_.push_back(tx::InsertApart<T>{vector, std::move(payload), id});
  }
  void push(TxOp<T> op) { ops_.push_back(std::move(op)); }
  size_t size() const { return ops_.size(); }
  bool empty() const { return ops_.empty(); }
  void reserve(size_t n) { ops_.reserve(n); }
  std::vector<TxOp<T>> take() { return std::move(ops_); }

 private:
  std::vector<TxOp<T>> ops_;
};

// A batch's id: the wall clock in nanoseconds since the epoch (0 before it).
uint64_t wall_clock_tx_id();

}  // namespace ruzorira
