/*
 * Reads typed values from a byte view at a moving position. The signed and float reads reinterpret
 * the unsigned read of the same width; the length-prefixed ones check the prefix against the bytes
 * left and put the position back before it when it is too large. Errors of the inner reads pass up
 * unchanged through RZ_ASSIGN_OR_RETURN.
 */
#include "base/serial.h"

#include <fmt/format.h>

#include "base/utf8.h"

namespace ruzorira {

// Called before pos_ moves, so the offset is where the failed read began.
SerialError SerialReader::short_input(size_t needed) const {
  return SerialError{fmt::format("unexpected end of input at offset {}: {} bytes needed, {} left",
                                 pos_, needed, remaining())};
}

SerialResult<bool> SerialReader::read_bool() {
  size_t at = pos_;
  RZ_ASSIGN_OR_RETURN(uint8_t b, read_u8());
  if (b > 1) return SerialError{fmt::format("invalid bool value {} at offset {}", b, at)};
  return b == 1;
}

SerialResult<int32_t> SerialReader::read_i32() {
  RZ_ASSIGN_OR_RETURN(uint32_t v, read_u32());
  return static_cast<int32_t>(v);
}

SerialResult<int64_t> SerialReader::read_i64() {
  RZ_ASSIGN_OR_RETURN(uint64_t v, read_u64());
  return static_cast<int64_t>(v);
}

SerialResult<float> SerialReader::read_f32() {
  RZ_ASSIGN_OR_RETURN(uint32_t v, read_u32());
  return std::bit_cast<float>(v);
}

SerialResult<double> SerialReader::read_f64() {
  RZ_ASSIGN_OR_RETURN(uint64_t v, read_u64());
  return std::bit_cast<double>(v);
}

SerialResult<uint64_t> SerialReader::read_count(size_t min_element_size) {
  size_t at = pos_;
  RZ_ASSIGN_OR_RETURN(uint64_t n, read_u64());
  const size_t unit = min_element_size == 0 ? 1 : min_element_size;
  // Division keeps a huge count from overflowing a product: with 20 bytes left and 8-byte
  // elements, a count of at most 2 passes.
  if (n > remaining() / unit) {
    pos_ = at;
    return SerialError{
        fmt::format("count {} at offset {} exceeds the {} bytes left", n, at, remaining())};
  }
  return n;
}

SerialResult<std::string_view> SerialReader::read_bytes() {
  size_t at = pos_;
  RZ_ASSIGN_OR_RETURN(uint64_t len, read_u64());
  if (len > remaining()) {
    pos_ = at;
    return SerialError{
        fmt::format("length {} at offset {} exceeds the {} bytes left", len, at, remaining())};
  }
  // The cast loses nothing, as len is at most remaining(), a size_t.
  std::string_view s = data_.substr(pos_, static_cast<size_t>(len));
  pos_ += s.size();
  return s;
}

SerialResult<std::string_view> SerialReader::read_string_view() {
  size_t at = pos_;
  RZ_ASSIGN_OR_RETURN(std::string_view s, read_bytes());
  if (!is_valid_utf8(s)) {
    // Back before the length too, which read_bytes has already consumed.
    pos_ = at;
    return SerialError{fmt::format("string at offset {} is not valid UTF-8", at)};
  }
  return s;
}

SerialResult<std::string> SerialReader::read_string() {
  RZ_ASSIGN_OR_RETURN(std::string_view s, read_string_view());
  return std::string(s);
}

SerialResult<std::string_view> SerialReader::read_raw(size_t n) {
  if (n > remaining()) return short_input(n);
  std::string_view s = data_.substr(pos_, n);
  pos_ += n;
  return s;
}

}  // namespace ruzorira
