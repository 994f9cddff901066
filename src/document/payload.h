#pragma once
// The payload of one node: its JSON text, parsed on first read and then kept; and the
// 64-bit fast-label mask that lets equality filters reject a slot with one AND.

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace ruzorira {

// The compact text a payload is stored and logged as (non-finite floats as null).
// Refuses (InvalidInput) a value nested deeper than the reader accepts and strings
// that are not UTF-8.
Result<std::string> payload_text(const Json& value);

class PayloadEntry {
 public:
  // Writes the value as compact text and keeps the value itself, so get() never parses.
  // Refuses (InvalidInput) a value nested deeper than the reader accepts, which would
  // otherwise come back as null after a restart, and strings that are not UTF-8.
  static Result<PayloadEntry> from_value(Json value);
  // An entry of text payload_text() wrote (the writer logged it), kept unparsed like a
  // loaded one: the first get() reads it back. A parsed copy of a payload takes several
  // times its text's bytes.
  static PayloadEntry from_written_text(std::string text);

  // Checks that the bytes hold exactly one JSON value (surrounding whitespace allowed,
  // no nesting limit) without building it, and keeps the bytes exactly as given.
  // Failures are CorruptedFile: the loader stops at them.
  static Result<PayloadEntry> from_raw(std::string_view bytes);

  // The parsed value. The first call parses the text (at most 127 nested levels); a
  // text that does not parse reads as null, now and on every later call. Safe from
  // many threads at once: one of them parses, the others wait for its result.
  const Json& get() const {
    const Json* p = parsed_.load(std::memory_order_acquire);
    if (p != nullptr && p != &kParsing) return *p;
    return parse_slow();
  }

  std::string_view raw() const { return {text(), size_}; }
  bool is_parsed() const {
    const Json* p = parsed_.load(std::memory_order_acquire);
    return p != nullptr && p != &kParsing;
  }

  // Where the thread that parses an entry's text reports what the parsed value
  // measures, so an owner can keep a running total without walking its entries.
  struct ParseSink {
    std::atomic<uint64_t> bytes{0};
    uint64_t (*measure)(const Json& value) = nullptr;
  };
  // Set by the owner under its exclusive lock; moves carry it, copies do not.
  void set_parse_sink(ParseSink* sink) { sink_ = sink; }

  // Copies and moves are for the single writer (the node table's write lock); the
  // one-time cell is copied as it stands.
  PayloadEntry(const PayloadEntry& o);
  PayloadEntry(PayloadEntry&& o) noexcept;
  PayloadEntry& operator=(const PayloadEntry& o);
  PayloadEntry& operator=(PayloadEntry&& o) noexcept;
  ~PayloadEntry();

 private:
  // A node table holds one entry per node in an open-addressing map that is a half to
  // seven eighths full, so the entry is kept to four words: the text's bytes (in the
  // first word when they fit, else in a block of their own), its length, the parsed
  // value (a block of its own, made on the first read) and the sink.
  static constexpr size_t kInline = sizeof(char*);

  PayloadEntry() = default;
  const Json& parse_slow() const;
  // What parsed_ points to while one thread parses (only its address is used).
  static const Json kParsing;
  const char* text() const { return size_ <= kInline ? inline_ : heap_; }
  void set_text(std::string_view bytes);
  void free_text();
  // Frees the parsed value (none may be in the making: the writer holds the entry).
  void free_parsed();
  // Takes o's text, value and sink, leaving o empty.
  void take(PayloadEntry& o) noexcept;

  union {
    char* heap_ = nullptr;
    char inline_[kInline];
  };
  uint64_t size_ = 0;
  mutable std::atomic<const Json*> parsed_{nullptr};
  ParseSink* sink_ = nullptr;
};

// Parses made by PayloadEntry::get in this process (for tests of the one-time cell).
uint64_t TEST_payload_parse_count();

// SipHash-1-3 with the all-zero key over the leaf text followed by one 0xFF byte; the
// leaf owns bit (hash & 63) of a fast-label mask.
uint64_t leaf_hash(std::string_view text);
inline uint64_t leaf_bit(std::string_view text) { return uint64_t{1} << (leaf_hash(text) & 63); }

// ORs the bits of every scalar leaf of value into mask. A leaf's text is its path, ":"
// and its text: members join the path with "." (a key alone under an empty path),
// array elements keep their container's path, nulls add nothing; numbers as the
// compact writer writes them, strings as they are, booleans as true / false.
void flatten_and_hash_json(std::string_view prefix, const Json& value, uint64_t& mask);

// The mask of a whole payload (empty prefix, starting from 0).
inline uint64_t fast_label_mask(const Json& payload) {
  uint64_t m = 0;
  flatten_and_hash_json({}, payload, m);
  return m;
}

}  // namespace ruzorira
