#pragma once
// The fixed-width record serialiser shared by the text index file and the
// write-ahead log. Integers are little-endian at their natural width; a string is
// a u64 byte length and its bytes; a list is a u64 count and its elements; a map is
// a u64 entry count and its key-value pairs. No padding, no end marker.
//
// The reader trusts nothing it reads: every length and count is checked against
// the bytes that remain before the caller can allocate for it, and strings must be
// valid UTF-8. A failed read consumes nothing.

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "base/result.h"

namespace ruzorira {

template <class T>
using SerialResult = Result<T, SerialError>;

class SerialWriter {
 public:
  SerialWriter() = default;
  // Writes into `buf`'s storage, dropping its contents (lets a caller reuse one
  // allocation across records).
  explicit SerialWriter(std::string&& buf) : buf_(std::move(buf)) { buf_.clear(); }
  void reserve(size_t n) { buf_.reserve(n); }

  void put_u8(uint8_t v) { buf_.push_back(static_cast<char>(v)); }
  void put_bool(bool v) { put_u8(v ? 1 : 0); }
  void put_u16(uint16_t v) { put_le(v); }
  void put_u32(uint32_t v) { put_le(v); }
  void put_u64(uint64_t v) { put_le(v); }
  void put_i32(int32_t v) { put_le(static_cast<uint32_t>(v)); }
  void put_i64(int64_t v) { put_le(static_cast<uint64_t>(v)); }
  void put_f32(float v) { put_le(std::bit_cast<uint32_t>(v)); }
  void put_f64(double v) { put_le(std::bit_cast<uint64_t>(v)); }
  // The element count of a list or the entry count of a map.
  void put_count(uint64_t n) { put_u64(n); }
  // u64 byte length, then the bytes (a string, or a list of u8 such as a blob).
  void put_string(std::string_view s) {
    put_u64(s.size());
    buf_.append(s);
  }
  // Bytes as they are, with no length (fixed-size fields such as magics).
  void put_raw(std::string_view s) { buf_.append(s); }

  const std::string& bytes() const { return buf_; }
  size_t size() const { return buf_.size(); }
  void clear() { buf_.clear(); }
  std::string take() { return std::move(buf_); }

 private:
  template <class U>
  void put_le(U v) {
    if constexpr (std::endian::native == std::endian::big) v = byteswap(v);
    char b[sizeof(U)];
    std::memcpy(b, &v, sizeof(U));
    buf_.append(b, sizeof(U));
  }
  template <class U>
  static U byteswap(U v) {
    if constexpr (sizeof(U) == 2) return __builtin_bswap16(v);
    if constexpr (sizeof(U) == 4) return __builtin_bswap32(v);
    if constexpr (sizeof(U) == 8) return __builtin_bswap64(v);
    return v;
  }

  std::string buf_;
};

class SerialReader {
 public:
  explicit SerialReader(std::string_view bytes) : data_(bytes) {}
  SerialReader(const void* data, size_t size) : data_(static_cast<const char*>(data), size) {}

  SerialResult<uint8_t> read_u8() { return read_le<uint8_t>(); }
  // One byte that must be 0 or 1.
  SerialResult<bool> read_bool();
  SerialResult<uint16_t> read_u16() { return read_le<uint16_t>(); }
  SerialResult<uint32_t> read_u32() { return read_le<uint32_t>(); }
  SerialResult<uint64_t> read_u64() { return read_le<uint64_t>(); }
  SerialResult<int32_t> read_i32();
  SerialResult<int64_t> read_i64();
  SerialResult<float> read_f32();
  SerialResult<double> read_f64();

  // A list or map count whose elements take at least `min_element_size` bytes each
  // (at least 1 is assumed): fails unless that many elements could still fit, so
  // the caller may reserve the count.
  SerialResult<uint64_t> read_count(size_t min_element_size);
  // A u64 length and that many bytes, which must be valid UTF-8. The view points
  // into the reader's input.
  SerialResult<std::string_view> read_string_view();
  SerialResult<std::string> read_string();
  // A u64 length and that many bytes of any value (a list of u8).
  SerialResult<std::string_view> read_bytes();
  // Exactly `n` bytes with no length before them.
  SerialResult<std::string_view> read_raw(size_t n);

  size_t offset() const { return pos_; }
  size_t remaining() const { return data_.size() - pos_; }
  bool at_end() const { return pos_ == data_.size(); }

 private:
  SerialError short_input(size_t needed) const;

  template <class U>
  SerialResult<U> read_le() {
    if (remaining() < sizeof(U)) return short_input(sizeof(U));
    U v;
    std::memcpy(&v, data_.data() + pos_, sizeof(U));
    pos_ += sizeof(U);
    if constexpr (std::endian::native == std::endian::big && sizeof(U) > 1) {
      if constexpr (sizeof(U) == 2) v = __builtin_bswap16(v);
      if constexpr (sizeof(U) == 4) v = __builtin_bswap32(v);
      if constexpr (sizeof(U) == 8) v = __builtin_bswap64(v);
    }
    return v;
  }

  std::string_view data_;
  size_t pos_ = 0;
};

}  // namespace ruzorira
