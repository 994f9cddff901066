/*
 * Fixes the byte format of a small serializer and checks how its reader treats damaged input.
 * Tests fill a SerialWriter and hand its bytes to a SerialReader, which must read the fields in
 * the order they were written, as nothing in the bytes tells their types. Failed reads come back
 * as errors, and announced counts are checked against the bytes left.
 */
#include "base/serial.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace ruzorira {
namespace {
namespace serial_test {

TEST(SerialTest, WritesLittleEndianAtNaturalWidthWithoutPadding) {
  SerialWriter w;
  w.put_u8(0xAB);
  w.put_u16(0x0102);
  w.put_u32(0x03040506);
  w.put_u64(0x0708090A0B0C0D0Eull);
  w.put_i32(-2);
  w.put_bool(true);
  w.put_f32(1.0f);
  w.put_string("hé");
  w.put_count(0);
  // The length is passed explicitly because the data contains zero bytes. A string is an
  // eight-byte count and its bytes, so "hé" takes 8 + 3 = 11.
  const std::string expected(
      "\xAB"
      "\x02\x01"
      "\x06\x05\x04\x03"
      "\x0E\x0D\x0C\x0B\x0A\x09\x08\x07"
      "\xFE\xFF\xFF\xFF"
      "\x01"
      "\x00\x00\x80\x3F"
      "\x03\x00\x00\x00\x00\x00\x00\x00h\xC3\xA9"
      "\x00\x00\x00\x00\x00\x00\x00\x00",
      1 + 2 + 4 + 8 + 4 + 1 + 4 + 11 + 8);
  EXPECT_EQ(w.bytes(), expected);
}

TEST(SerialTest, RoundTripsEveryFieldKind) {
  SerialWriter w;
  w.put_u8(7);
  w.put_bool(false);
  w.put_u16(65535);
  w.put_u32(123456789);
  w.put_u64(std::numeric_limits<uint64_t>::max());
  w.put_i32(std::numeric_limits<int32_t>::min());
  w.put_i64(-5);
  w.put_f32(-0.0f);
  w.put_f64(std::numeric_limits<double>::quiet_NaN());
  w.put_string("");
  w.put_string("東京");
  // Raw bytes carry no length, so the reader has to be told to take 2.
  w.put_raw("XY");
  SerialReader r(w.bytes());
  EXPECT_EQ(*r.read_u8(), 7);
  EXPECT_EQ(*r.read_bool(), false);
  EXPECT_EQ(*r.read_u16(), 65535);
  EXPECT_EQ(*r.read_u32(), 123456789u);
  EXPECT_EQ(*r.read_u64(), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(*r.read_i32(), std::numeric_limits<int32_t>::min());
  EXPECT_EQ(*r.read_i64(), -5);
  float z = *r.read_f32();
  // Negative zero compares equal to zero, so the sign bit is tested separately.
  EXPECT_TRUE(z == 0.0f && std::signbit(z));
  EXPECT_TRUE(std::isnan(*r.read_f64()));
  EXPECT_EQ(*r.read_string(), "");
  EXPECT_EQ(*r.read_string(), "東京");
  EXPECT_EQ(*r.read_raw(2), "XY");
  EXPECT_TRUE(r.at_end());
}

TEST(SerialTest, ShortInputIsAnErrorAtEveryLength) {
  SerialWriter w;
  w.put_u64(42);
  for (size_t len = 0; len < 8; ++len) {
    SerialReader r(w.bytes().substr(0, len));
    auto v = r.read_u64();
    ASSERT_FALSE(v.ok());
    EXPECT_NE(v.error().description.find("unexpected end of input"), std::string::npos);
    // A short read leaves the position where it was instead of using up part of the field.
    EXPECT_EQ(r.offset(), 0u);  // nothing consumed
  }
}

TEST(SerialTest, CountsAndLengthsAreBoundedByTheBytesLeft) {
  // A count, the size of each element, the bytes that follow and whether the count may be
  // accepted.
  struct Case {
    uint64_t announced;
    size_t element_size;
    size_t body;  // bytes after the count
    bool ok;
  };
  // Two elements of 16 need 32 bytes, so 31 are refused. For 2^63 elements of 16 the product wraps
  // to 0 in 64 bits, so a plain multiplication would let it through. An element size of 0 is
  // treated as one byte: 5 fit in 5 bytes, 6 do not.
  const Case cases[] = {
      {0, 16, 0, true},
      {1, 16, 16, true},
      {2, 16, 31, false},
      {3, 8, 24, true},
      {uint64_t{1} << 63, 16, 64, false},
      {std::numeric_limits<uint64_t>::max(), 1, 100, false},
      {5, 0, 5, true},
      {6, 0, 5, false},
  };
  for (const auto& c : cases) {
    SerialWriter w;
    w.put_count(c.announced);
    w.put_raw(std::string(c.body, '\0'));
    SerialReader r(w.bytes());
    auto n = r.read_count(c.element_size);
    EXPECT_EQ(n.ok(), c.ok) << c.announced << " x " << c.element_size;
    if (n.ok()) {
      EXPECT_EQ(*n, c.announced);
    }
  }
  SerialWriter w;
  // Announces a string of 2^63 bytes with only three behind it.
  w.put_u64(uint64_t{1} << 63);
  w.put_raw("abc");
  SerialReader r(w.bytes());
  auto s = r.read_string();
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().description.find("exceeds"), std::string::npos);
}

TEST(SerialTest, RejectsInvalidUtf8AndBadBools) {
  // In turn: a byte that never occurs in UTF-8, an overlong zero, an encoded surrogate and a
  // sequence cut short.
  for (std::string bad : {std::string("\xFF"), std::string("\xC0\x80"),
                          std::string("a\xED\xA0\x80"), std::string("\xE6\x9D")}) {
    SerialWriter w;
    // The writer accepts any bytes; the check for valid UTF-8 happens in read_string.
    w.put_string(bad);
    SerialReader r(w.bytes());
    auto s = r.read_string();
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.error().description.find("not valid UTF-8"), std::string::npos);
  }
  SerialReader r(std::string_view("\x02", 1));
  // A bool byte other than 0 or 1, here 2, is an error and not taken as true.
  EXPECT_FALSE(r.read_bool().ok());
  // Blobs take any bytes.
  SerialWriter w;
  w.put_string(std::string_view("\xFF\x00\xC0", 3));
  SerialReader rb(w.bytes());
  // read_bytes takes the same length-prefixed form as read_string but leaves out the UTF-8 check.
  EXPECT_EQ(*rb.read_bytes(), std::string_view("\xFF\x00\xC0", 3));
  EXPECT_TRUE(rb.at_end());
}

}  // namespace serial_test
}  // namespace
}  // namespace ruzorira
