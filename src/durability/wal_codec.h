#pragma once
// Encoding of one WalEntry into a log record body and back, and the record framing
// (length, body, CRC-32). The layout is in wal_format.h. Nothing in a record names
// the element type: a log is read with the element type it was written with.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/serial.h"
#include "durability/wal_entry.h"
#include "vector/vector.h"

namespace ruzorira {

// Bytes one vector element takes in a record.
template <class T>
constexpr size_t wal_element_size() {
  static_assert(std::is_same_v<T, float> || std::is_same_v<T, f16> || std::is_same_v<T, uint64_t>);
  return sizeof(T);
}

// CRC-32 (IEEE, reflected, as zlib computes it) of any number of bytes.
uint32_t wal_crc32(const void* data, size_t size);
inline uint32_t wal_crc32(std::string_view s) { return wal_crc32(s.data(), s.size()); }

// The body size of `e`, known before any byte is produced (the encoder counting
// instead of writing).
template <class T>
uint64_t wal_body_size(const WalEntry<T>& e);

// Appends the body of `e` to `w`.
template <class T>
void encode_wal_body(const WalEntry<T>& e, SerialWriter& w);

// The complete record of `e`: u32 length, body, u32 CRC-32 of the body. Refuses a
// body larger than a reader accepts.
template <class T>
SerialResult<std::string> encode_wal_record(const WalEntry<T>& e);

// Decodes one body. Bytes after the last field are ignored; no value is checked.
// The error's description says what was wrong (printed in the reader's log line).
template <class T>
SerialResult<WalEntry<T>> decode_wal_body(std::string_view body);

// The error for a body larger than a reader accepts.
SerialError wal_body_too_large(uint64_t size);

}  // namespace ruzorira
