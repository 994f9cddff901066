/*
 * Turns log records into bytes and back, and computes the checksum that frames them. Encoding and
 * decoding both walk a record through its type's `fields`, so one field list fixes the order on
 * both sides. The encoder is written once against a sink: `SerialWriter` produces the bytes, while
 * `ByteCount` only adds up their size. `Wal` asks for the body size first, to refuse an oversized
 * record before writing, then encodes and adds the length and CRC itself; `encode_wal_record` does
 * all of that in memory. Nothing here keeps state between calls.
 */
#include "durability/wal_codec.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <bit>
#include <optional>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "durability/wal_format.h"

namespace ruzorira {

namespace fmtw = wal_format;

uint32_t wal_crc32(const void* data, size_t size) {
  // zlib takes a 32-bit length: feed larger inputs in pieces.
  constexpr size_t kChunk = size_t{1} << 30;
  // zlib's starting value, which is also the result for empty input.
  uLong crc = crc32(0L, Z_NULL, 0);
  const auto* p = static_cast<const Bytef*>(data);
  // Passing the running value back in gives the same CRC as one call over the whole input: 2.5 GiB
  // goes in as 1, 1 and 0.5 GiB.
  while (size > 0) {
    const size_t n = std::min(size, kChunk);
    crc = crc32(crc, p, static_cast<uInt>(n));
    p += n;
    size -= n;
  }
  return static_cast<uint32_t>(crc);
}

SerialError wal_body_too_large(uint64_t size) {
  return SerialError{
      fmt::format("WAL record body of {} bytes exceeds the {}-byte limit a reader accepts", size,
                  fmtw::kMaxBody)};
}

namespace {

// Counts the bytes a SerialWriter would be given, so the body size comes from the
// encoder itself.
struct ByteCount {
  uint64_t n = 0;
  constexpr void put_u32(uint32_t) { n += 4; }
  constexpr void put_u64(uint64_t) { n += 8; }
  constexpr void put_f32(float) { n += 4; }
  constexpr void put_count(uint64_t) { n += 8; }
  // Strings carry an 8-byte length, so "abc" counts as 11.
  constexpr void put_string(std::string_view s) { n += 8 + s.size(); }
  template <class T>
  constexpr void put_elements(const std::vector<T>& v) {
    // Elements only: `put_field` has already counted the 8-byte element count.
    n += static_cast<uint64_t>(v.size()) * wal_element_size<T>();
  }
};

// The writer's side of ByteCount::put_elements.
template <class T>
void put_elements(SerialWriter& w, const std::vector<T>& v) {
  if constexpr (std::endian::native == std::endian::little) {
    // The element bytes are already in file order.
    w.put_raw(std::string_view(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(T)));
  } else {
    // On other byte orders each element goes through the writer, so the file layout does not
    // depend on the host.
    for (const T& x : v) {
      if constexpr (std::is_same_v<T, float>)
        w.put_f32(x);
      else if constexpr (std::is_same_v<T, f16>)
        w.put_u16(x.bits);
      else
        w.put_u64(x);
    }
  }
}
// Gives both sinks the same call, so `put_field` needs no case for counting. It is constexpr
// because the static_asserts below run the encoder at compile time.
template <class T>
constexpr void put_elements(ByteCount& w, const std::vector<T>& v) {
  w.put_elements(v);
}

// One field: u64, f32, string, or a vector (count, then the elements).
template <class Sink>
constexpr void put_field(Sink& w, uint64_t v) {
  w.put_u64(v);
}
template <class Sink>
constexpr void put_field(Sink& w, float v) {
  w.put_f32(v);
}
template <class Sink>
constexpr void put_field(Sink& w, const std::string& v) {
  w.put_string(v);
}
template <class Sink, class T>
constexpr void put_field(Sink& w, const std::vector<T>& v) {
  // The count goes first, as `read_vector` needs it before the elements. Three floats take 8 + 12
  // = 20 bytes.
  w.put_count(v.size());
  put_elements(w, v);
}

// The variant index, then the record's fields in order.
template <class T, class Sink>
constexpr void encode_body(const WalEntry<T>& e, Sink& w) {
  // The index is the record's type tag on disk, so reordering the variant's alternatives would
  // change the meaning of existing logs.
  w.put_u32(static_cast<uint32_t>(e.index()));
  std::visit(
      [&w](const auto& rec) {
        using R = std::decay_t<decltype(rec)>;
        R::fields(rec, [&w](const char*, const auto& field) {
          put_field(w, field);
          return true;
        });
      },
      e);
}

// Prefixes nest as the error travels up: a short element reads as "field name: vector element:
// cause".
SerialError ended_early(std::string_view what, const SerialError& e) {
  return SerialError{fmt::format("{}: {}", what, e.description)};
}

// Reads a field, turning a short body into a description that names the field.
#define RZ_WAL_FIELD(lhs, expr, what) \
  RZ_WAL_FIELD_IMPL(RZ_CONCAT(rz_wal_field_, __LINE__), lhs, expr, what)
// Expands to several statements, so it cannot be the unbraced body of an `if`. `lhs` may be a
// declaration, and the line number in the temporary's name lets one function use the macro on
// several lines.
#define RZ_WAL_FIELD_IMPL(tmp, lhs, expr, what)         \
  auto tmp = (expr);                                    \
  if (!tmp.ok()) return ended_early(what, tmp.error()); \
  lhs = std::move(tmp).value()

template <class T>
SerialResult<T> read_element(SerialReader& r) {
  if constexpr (std::is_same_v<T, float>) {
    return r.read_f32();
  } else if constexpr (std::is_same_v<T, f16>) {
    RZ_ASSIGN_OR_RETURN(uint16_t b, r.read_u16());
    return f16{b};
  } else {
    return r.read_u64();
  }
}

template <class T>
SerialResult<std::vector<T>> read_vector(SerialReader& r) {
  // The count is checked against the bytes left before anything is reserved.
  RZ_WAL_FIELD(uint64_t n, r.read_count(wal_element_size<T>()), "vector");
  std::vector<T> out;
  out.reserve(static_cast<size_t>(n));
  for (uint64_t i = 0; i < n; ++i) {
    RZ_WAL_FIELD(T x, read_element<T>(r), "vector element");
    out.push_back(x);
  }
  return out;
}

// The reader's side of put_field.
SerialResult<uint64_t> read_field(SerialReader& r, const uint64_t*) { return r.read_u64(); }
// The pointer only selects the overload by field type; it is never read.
SerialResult<float> read_field(SerialReader& r, const float*) { return r.read_f32(); }
SerialResult<std::string> read_field(SerialReader& r, const std::string*) {
  return r.read_string();
}
template <class T>
SerialResult<std::vector<T>> read_field(SerialReader& r, const std::vector<T>*) {
  return read_vector<T>(r);
}

// Alternative I of the variant, its fields read in order.
template <class T, size_t I>
SerialResult<WalEntry<T>> decode_alternative(SerialReader& r) {
  std::variant_alternative_t<I, WalEntry<T>> rec;
  // The callback can return only a bool, so the error is kept here until the walk is over.
  std::optional<SerialError> failed;
  decltype(rec)::fields(rec, [&](const char* name, auto& field) {
    auto v = read_field(r, &field);
    if (!v.ok()) {
      failed = ended_early(name, v.error());
      return false;
    }
    field = std::move(v).value();
    return true;
  });
  // A partly filled record is dropped with the error and never reaches the caller.
  if (failed) return std::move(*failed);
  return WalEntry<T>{std::move(rec)};
}

template <class T, size_t... I>
constexpr auto decoders(std::index_sequence<I...>) {
  return std::array<SerialResult<WalEntry<T>> (*)(SerialReader&), sizeof...(I)>{
      &decode_alternative<T, I>...};
}

template <class T>
constexpr uint64_t body_size(const WalEntry<T>& e) {
  ByteCount count;
  encode_body(e, count);
  return count.n;
}

// The fixed sizes of the layout table, as the encoder counts them.
static_assert(std::variant_size_v<WalEntry<float>> == fmtw::kVariantCount);
// Empty records leave only the fixed part of each layout: the index, the plain fields and the
// 8-byte counts. A changed field list that alters a size stops the build here.
static_assert(body_size<float>(wal::TxBegin{}) == fmtw::kTxBody);
static_assert(body_size<float>(wal::TxCommit{}) == fmtw::kTxBody);
static_assert(body_size<float>(wal::Insert<float>{}) == fmtw::kInsertFixed);
static_assert(body_size<float>(wal::Link{}) == fmtw::kLinkFixed);
static_assert(body_size<float>(wal::Delete{}) == fmtw::kDeleteBody);
static_assert(body_size<float>(wal::Unlink{}) == fmtw::kUnlinkBody);
static_assert(body_size<float>(wal::UpdatePayload{}) == fmtw::kUpdatePayloadFixed);
static_assert(body_size<float>(wal::UpdateVector<float>{}) == fmtw::kUpdateVectorFixed);
static_assert(body_size<float>(wal::UnlinkLabel{}) == fmtw::kUnlinkLabelFixed);

}  // namespace

template <class T>
uint64_t wal_body_size(const WalEntry<T>& e) {
  return body_size(e);
}

// Appends the body alone, without a size check; the caller checks `wal_body_size` first and adds
// the framing.
template <class T>
void encode_wal_body(const WalEntry<T>& e, SerialWriter& w) {
  encode_body(e, w);
}

template <class T>
SerialResult<std::string> encode_wal_record(const WalEntry<T>& e) {
  const uint64_t n = wal_body_size(e);
  // Must come before the narrowing to 32 bits below, which would otherwise cut a large length
  // short.
  if (n > fmtw::kMaxBody) return wal_body_too_large(n);
  SerialWriter w;
  w.reserve(static_cast<size_t>(n) + fmtw::kRecordOverhead);
  w.put_u32(static_cast<uint32_t>(n));
  encode_wal_body(e, w);
  // The CRC covers the body but not the length before it. It is computed before `put_u32` appends
  // it, when the writer holds just the length and the n body bytes.
  w.put_u32(wal_crc32(w.bytes().data() + fmtw::kLengthSize, static_cast<size_t>(n)));
  return w.take();
}

// Takes a body already stripped of its length and CRC, and checks neither.
template <class T>
SerialResult<WalEntry<T>> decode_wal_body(std::string_view body) {
  static constexpr auto kDecoders =
      decoders<T>(std::make_index_sequence<std::variant_size_v<WalEntry<T>>>());
  SerialReader r(body);
  RZ_WAL_FIELD(uint32_t index, r.read_u32(), "variant index");
  // The index comes from the log and can be any 32-bit value, so it is bounded before it selects a
  // table entry.
  if (index >= fmtw::kVariantCount) {
    return SerialError{
        fmt::format("invalid value: integer `{}`, expected variant index 0 <= i < {}", index,
                    fmtw::kVariantCount)};
  }
  return kDecoders[index](r);
}

#define RZ_WAL_CODEC_INSTANTIATE(T)                                            \
  template uint64_t wal_body_size<T>(const WalEntry<T>&);                      \
  template void encode_wal_body<T>(const WalEntry<T>&, SerialWriter&);         \
  template SerialResult<std::string> encode_wal_record<T>(const WalEntry<T>&); \
  template SerialResult<WalEntry<T>> decode_wal_body<T>(std::string_view);

// The template bodies are visible only in this source file, so each element type other files use
// must be instantiated here.
RZ_FOR_EACH_ELEMENT(RZ_WAL_CODEC_INSTANTIATE)

}  // namespace ruzorira
