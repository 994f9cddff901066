#pragma once
// One change record of the write-ahead log: the one description of a change. Single
// writes, transaction commits and log replay all apply these records (engine/apply.h),
// and the log codec writes and reads them field by field from each record's
// `fields` list. The variant index is the tag the log writes, so the order of the
// alternatives is part of the file format; `fields` names the members in their encoded
// order, with the names a decoding error gives (wal_format.h has the byte layout).

#include <cstdint>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

namespace ruzorira::wal {

// Opens a transaction batch. tx_id: the commit's wall-clock time in nanoseconds since
// the Unix epoch (0 when the clock reads earlier); it pairs TxBegin with TxCommit.
struct TxBegin {
  uint64_t tx_id = 0;
  bool operator==(const TxBegin&) const = default;
  template <class R, class F>
  static constexpr bool fields(R& r, F&& f) {
    return f("tx_id", r.tx_id);
  }
};
struct TxCommit {
  uint64_t tx_id = 0;
  bool operator==(const TxCommit&) const = default;
  template <class R, class F>
  static constexpr bool fields(R& r, F&& f) {
    return f("tx_id", r.tx_id);
  }
};
// Creates node id; payload is the payload's compact JSON text.
template <class T>
struct Insert {
  uint64_t id = 0;
  std::vector<T> vector;
  std::string payload;
  bool operator==(const Insert&) const = default;
  template <class R, class F>
  static constexpr bool fields(R& r, F&& f) {
    return f("id", r.id) && f("vector", r.vector) && f("payload", r.payload);
  }
};
// Adds the edge src -> dst with this label, or replaces its weight.
struct Link {
  uint64_t src = 0;
  uint64_t dst = 0;
  std::string label;
  float weight = 0.0f;
  bool operator==(const Link&) const = default;
  template <class R, class F>
  static constexpr bool fields(R& r, F&& f) {
    return f("src", r.src) && f("dst", r.dst) && f("label", r.label) && f("weight", r.weight);
  }
};
// Deletes the node with its payload and all its edges in both directions.
struct Delete {
  uint64_t id = 0;
  bool operator==(const Delete&) const = default;
  template <class R, class F>
  static constexpr bool fields(R& r, F&& f) {
    return f("id", r.id);
  }
};
// Removes every edge from src to dst, whatever its label.
struct Unlink {
  uint64_t src = 0;
  uint64_t dst = 0;
  bool operator==(const Unlink&) const = default;
  template <class R, class F>
  static constexpr bool fields(R& r, F&& f) {
    return f("src", r.src) && f("dst", r.dst);
  }
};
struct UpdatePayload {
  uint64_t id = 0;
  std::string payload;
  bool operator==(const UpdatePayload&) const = default;
  template <class R, class F>
  static constexpr bool fields(R& r, F&& f) {
    return f("id", r.id) && f("payload", r.payload);
  }
};
template <class T>
struct UpdateVector {
  uint64_t id = 0;
  std::vector<T> vector;
  bool operator==(const UpdateVector&) const = default;
  template <class R, class F>
  static constexpr bool fields(R& r, F&& f) {
    return f("id", r.id) && f("vector", r.vector);
  }
};
// Removes only the edges from src to dst that carry this label.
struct UnlinkLabel {
  uint64_t src = 0;
  uint64_t dst = 0;
  std::string label;
  bool operator==(const UnlinkLabel&) const = default;
  template <class R, class F>
  static constexpr bool fields(R& r, F&& f) {
    return f("src", r.src) && f("dst", r.dst) && f("label", r.label);
  }
};

enum class WalTag : uint8_t {
  TxBegin = 0,
  TxCommit = 1,
  Insert = 2,
  Link = 3,
  Delete = 4,
  Unlink = 5,
  UpdatePayload = 6,
  UpdateVector = 7,
  UnlinkLabel = 8,
};

template <class T>
using WalEntry = std::variant<TxBegin, TxCommit, Insert<T>, Link, Delete, Unlink, UpdatePayload,
                              UpdateVector<T>, UnlinkLabel>;

template <class T>
constexpr WalTag wal_tag(const WalEntry<T>& e) {
  return static_cast<WalTag>(e.index());
}

namespace detail {
template <class V, class Alt, size_t I>
constexpr bool alt_at = std::is_same_v<std::variant_alternative_t<I, V>, Alt>;
template <class T>
constexpr bool tags_fixed() {
  using V = WalEntry<T>;
  return std::variant_size_v<V> == 9 && alt_at<V, TxBegin, size_t(WalTag::TxBegin)> &&
         alt_at<V, TxCommit, size_t(WalTag::TxCommit)> &&
         alt_at<V, Insert<T>, size_t(WalTag::Insert)> && alt_at<V, Link, size_t(WalTag::Link)> &&
         alt_at<V, Delete, size_t(WalTag::Delete)> && alt_at<V, Unlink, size_t(WalTag::Unlink)> &&
         alt_at<V, UpdatePayload, size_t(WalTag::UpdatePayload)> &&
         alt_at<V, UpdateVector<T>, size_t(WalTag::UpdateVector)> &&
         alt_at<V, UnlinkLabel, size_t(WalTag::UnlinkLabel)>;
}
}  // namespace detail

// The tags are written to the log: reordering the alternatives breaks every log file.
static_assert(detail::tags_fixed<float>(), "WalEntry alternatives must follow the log tags");
static_assert(detail::tags_fixed<uint64_t>(), "WalEntry alternatives must follow the log tags");

}  // namespace ruzorira::wal

namespace ruzorira {
template <class T>
using WalEntry = wal::WalEntry<T>;
using wal::WalTag;
}  // namespace ruzorira
