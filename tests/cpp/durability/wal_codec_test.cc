/*
 * Pins the byte layout of log records and checks that decoding gives back what was encoded.
 * body_of yields the bare body, while record_of adds the frame around it. Golden byte strings fix
 * the layout, a typed suite sends a list of entries both ways for three element types, and other
 * tests feed the decoder damaged bodies and odd values.
 */
#include "durability/wal_codec.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "durability/wal_format.h"
#include "durability/wal_test_util.h"

namespace ruzorira {
namespace {
namespace wal_codec_test {

using testing::record_of;
using testing::sample_insert;

std::string hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  // Taken as unsigned char, a byte from 0x80 up still gives a table index of 0 to 15; a signed one
  // could give a negative index.
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// The caller has to name T: a plain wal::Link converts to WalEntry<T>, but T cannot be deduced
// through that conversion.
template <class T>
std::string body_of(const WalEntry<T>& e) {
  SerialWriter w;
  encode_wal_body(e, w);
  return w.take();
}

TEST(WalCodec, DeleteRecordGoldenBytes) {
  const std::string rec = record_of<float>(wal::Delete{42});
  // Little-endian: length 12 (4 bytes of variant index, 8 of id), index 4, id 42 = 0x2a, then the
  // checksum, which the length leaves out.
  EXPECT_EQ(hex(rec),
            "0c000000"
            "04000000"
            "2a00000000000000"
            "8e836510");
}

TEST(WalCodec, LinkBodyGoldenBytes) {
  const std::string body = body_of<float>(wal::Link{1, 2, "knows", 0.5f});
  EXPECT_EQ(hex(body),
            "03000000"
            "0100000000000000"
            "0200000000000000"
            "0500000000000000"
            "6b6e6f7773"
            "0000003f");
  // 4 (index) + 8 + 8 (ids) + 8 (label length) + 5 (label) + 4 (weight) = 37.
  EXPECT_EQ(body.size(), 37u);
}

TEST(WalCodec, InsertBodySizePerElementType) {
  wal::Insert<f16> h{7, {f32_to_f16(1.0f), f32_to_f16(-2.0f)}, "{}"};
  const std::string body = body_of<f16>(h);
  // 4 (index) + 8 (id) + 8 (element count) + 2 * 2 (elements) + 8 (payload length) + 2 (payload) =
  // 34, so the elements start at offset 20. Elements of 4 and 8 bytes give 38 and 46; an empty
  // vector and payload leave 28.
  ASSERT_EQ(body.size(), 34u);
  EXPECT_EQ(hex(body.substr(20, 4)), "003c00c0");
  EXPECT_EQ(wal_body_size<f16>(h), 34u);
  EXPECT_EQ(body_of<float>(wal::Insert<float>{7, {1.0f, -2.0f}, "{}"}).size(), 38u);
  EXPECT_EQ(body_of<uint64_t>(wal::Insert<uint64_t>{7, {1, 2}, "{}"}).size(), 46u);
  EXPECT_EQ(body_of<float>(wal::Insert<float>{}).size(), 28u);
}

template <class T>
class WalCodecTyped : public ::testing::Test {};
using ElementTypes = ::testing::Types<float, f16, uint64_t>;
TYPED_TEST_SUITE(WalCodecTyped, ElementTypes);

// The round trip test sees only this list, so a variant added to WalEntry needs an entry here.
template <class T>
std::vector<WalEntry<T>> every_variant() {
  std::vector<WalEntry<T>> out;
  out.push_back(wal::TxBegin{0x0123456789abcdefull});
  out.push_back(wal::TxCommit{std::numeric_limits<uint64_t>::max()});
  out.push_back(sample_insert<T>(0, 0));
  out.push_back(sample_insert<T>(5, 17));
  out.push_back(wal::Insert<T>{9, {}, ""});
  out.push_back(wal::Link{1, 2, "knows", 0.5f});
  out.push_back(wal::Link{3, 3, "", -0.0f});
  // Four characters in 11 bytes: a length counted in characters would not fit the body.
  out.push_back(wal::Link{4, 5, "認識 🙂", 1e30f});
  out.push_back(wal::Delete{42});
  out.push_back(wal::Unlink{7, 8});
  out.push_back(wal::UpdatePayload{11, "{\"a\":[1,2,{\"b\":null}]}"});
  out.push_back(wal::UpdatePayload{12, ""});
  // Longer than the writer's buffer.
  out.push_back(
      wal::UpdateVector<T>{13, std::get<wal::Insert<T>>(sample_insert<T>(13, 3000)).vector});
  out.push_back(wal::UpdateVector<T>{14, {}});
  out.push_back(wal::UnlinkLabel{15, 16, "likes"});
  return out;
}

TYPED_TEST(WalCodecTyped, EveryVariantRoundTrips) {
  using T = TypeParam;
  for (const auto& e : every_variant<T>()) {
    const std::string body = body_of<T>(e);
    EXPECT_EQ(body.size(), wal_body_size<T>(e));
    EXPECT_EQ(testing::get_le32(body, 0), e.index());
    auto back = decode_wal_body<T>(body);
    ASSERT_TRUE(back.ok()) << back.error().description;
    EXPECT_EQ(*back, e) << "variant " << e.index();
    // Bytes after the last field are ignored.
    auto padded = decode_wal_body<T>(body + std::string("\x01\x02\x03\x04", 4));
    ASSERT_TRUE(padded.ok());
    EXPECT_EQ(*padded, e);
    // Every cut short of the full body is an error, never a crash.
    for (size_t cut = 0; cut < body.size(); ++cut) {
      EXPECT_FALSE(decode_wal_body<T>(std::string_view(body).substr(0, cut)).ok())
          << "variant " << e.index() << " cut " << cut;
    }
    // The frame is length, body, CRC of the body.
    const std::string rec = record_of<T>(e);
    EXPECT_EQ(rec.size(), body.size() + 8);
    EXPECT_EQ(testing::get_le32(rec, 0), body.size());
    EXPECT_EQ(rec.substr(4, body.size()), body);
    EXPECT_EQ(testing::get_le32(rec, 4 + body.size()), wal_crc32(body));
  }
}

TEST(WalCodec, VariantIndexOutOfRange) {
  const std::string body("\x09\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00", 12);
  auto r = decode_wal_body<float>(body);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().description.find("9"), std::string::npos);
  EXPECT_NE(r.error().description.find("variant index 0 <= i < 9"), std::string::npos);
}

TEST(WalCodec, LinkStoppingInsideWeightFails) {
  const std::string body = body_of<float>(wal::Link{1, 2, "knows", 0.5f});
  // The weight takes bytes 33 to 36, so the cut leaves two of its four.
  EXPECT_FALSE(decode_wal_body<float>(std::string_view(body).substr(0, 35)).ok());
}

TEST(WalCodec, InvalidUtf8LabelFails) {
  std::string body = body_of<float>(wal::UnlinkLabel{1, 2, "ab"});
  // Index, two ids and the label length fill bytes 0 to 27, so 28 is the label's first byte. 0xff
  // occurs nowhere in UTF-8.
  body[28] = '\xff';
  auto r = decode_wal_body<float>(body);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().description.find("UTF-8"), std::string::npos);
}

TEST(WalCodec, HugeCountsFailWithoutReserving) {
  // An UpdateVector claiming 2^61 elements, and a payload claiming 2^63 bytes.
  std::string body = body_of<float>(wal::UpdateVector<float>{1, {1.0f}});
  // The count follows the 4-byte index and the 8-byte id; 0x20 in its top byte makes 2^61.
  body.replace(12, 8, std::string("\x00\x00\x00\x00\x00\x00\x00\x20", 8));
  EXPECT_FALSE(decode_wal_body<float>(body).ok());
  std::string pay = body_of<float>(wal::UpdatePayload{1, "x"});
  pay.replace(12, 8, std::string("\x00\x00\x00\x00\x00\x00\x00\x80", 8));
  EXPECT_FALSE(decode_wal_body<float>(pay).ok());
}

TEST(WalCodec, ValuesAreNotChecked) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::string body = body_of<float>(wal::Link{0, 0, "x", nan});
  auto back = decode_wal_body<float>(body);
  ASSERT_TRUE(back.ok());
  // NaN is unequal to itself, so comparing whole entries would fail here.
  EXPECT_TRUE(std::isnan(std::get<wal::Link>(*back).weight));
  auto ins = decode_wal_body<float>(body_of<float>(wal::Insert<float>{0, {INFINITY, nan}, "{}"}));
  ASSERT_TRUE(ins.ok());
  EXPECT_TRUE(std::isinf(std::get<wal::Insert<float>>(*ins).vector[0]));
}

TEST(WalCodec, ShortBodyFails) {
  for (size_t n = 0; n < 4; ++n) EXPECT_FALSE(decode_wal_body<float>(std::string(n, '\0')).ok());
}

TEST(WalCodec, CrcMatchesKnownValues) {
  // With a checksum of 0 for no bytes, a frame of eight zero bytes passes the CRC, and the decoder
  // has to refuse it.
  EXPECT_EQ(wal_crc32(""), 0u);
  EXPECT_EQ(wal_crc32("123456789"), 0xCBF43926u);
}

}  // namespace wal_codec_test
}  // namespace
}  // namespace ruzorira
