#include "durability/wal_codec.h"

#include <zlib.h>

#include <algorithm>
#include <bit>
#include <type_traits>

#include <fmt/format.h>

#include "durability/wal_format.h"

namespace ruzorira {

namespace fmtw = wal_format;

uint32_t wal_crc32(const void* data, size_t size) {
  // zlib takes a 32-bit length: feed larger inputs in pieces.
  constexpr size_t kChunk = size_t{1} << 30;
  uLong crc = crc32(0L, Z_NULL, 0);
  const auto* p = static_cast<const Bytef*>(data);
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

template <class T>
uint64_t vector_bytes(const std::vector<T>& v) {
  return static_cast<uint64_t>(v.size()) * wal_element_size<T>();
}

template <class T>
void put_vector(SerialWriter& w, const std::vector<T>& v) {
  w.put_count(v.size());
  if constexpr (std::endian::native == std::endian::little) {
    // The element bytes are already in file order.
    w.put_raw(std::string_view(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(T)));
  } else {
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

SerialError ended_early(std::string_view what, const SerialError& e) {
  return SerialError{fmt::format("{}: {}", what, e.description)};
}

// Reads a field, turning a short body into a description that names the field.
#define RZ_WAL_FIELD(lhs, expr, what) \
  RZ_WAL_FIELD_IMPL(RZ_CONCAT(rz_wal_field_, __LINE__), lhs, expr, what)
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

}  // namespace

template <class T>
uint64_t wal_body_size(const WalEntry<T>& e) {
  return std::visit(
      [](const auto& v) -> uint64_t {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, wal::TxBegin> || std::is_same_v<V, wal::TxCommit>) {
          return fmtw::kTxBody;
        } else if constexpr (std::is_same_v<V, wal::Insert<T>>) {
          return fmtw::kInsertFixed + vector_bytes(v.vector) + v.payload.size();
        } else if constexpr (std::is_same_v<V, wal::Link>) {
          return fmtw::kLinkFixed + v.label.size();
        } else if constexpr (std::is_same_v<V, wal::Delete>) {
          return fmtw::kDeleteBody;
        } else if constexpr (std::is_same_v<V, wal::Unlink>) {
          return fmtw::kUnlinkBody;
        } else if constexpr (std::is_same_v<V, wal::UpdatePayload>) {
          return fmtw::kUpdatePayloadFixed + v.payload.size();
        } else if constexpr (std::is_same_v<V, wal::UpdateVector<T>>) {
          return fmtw::kUpdateVectorFixed + vector_bytes(v.vector);
        } else {
          static_assert(std::is_same_v<V, wal::UnlinkLabel>);
          return fmtw::kUnlinkLabelFixed + v.label.size();
        }
      },
      e);
}

template <class T>
void encode_wal_body(const WalEntry<T>& e, SerialWriter& w) {
  w.put_u32(static_cast<uint32_t>(e.index()));
  std::visit(
      [&w](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, wal::TxBegin> || std::is_same_v<V, wal::TxCommit>) {
          w.put_u64(v.tx_id);
        } else if constexpr (std::is_same_v<V, wal::Insert<T>>) {
          w.put_u64(v.id);
          put_vector(w, v.vector);
          w.put_string(v.payload);
        } else if constexpr (std::is_same_v<V, wal::Link>) {
          w.put_u64(v.src);
          w.put_u64(v.dst);
          w.put_string(v.label);
          w.put_f32(v.weight);
        } else if constexpr (std::is_same_v<V, wal::Delete>) {
          w.put_u64(v.id);
        } else if constexpr (std::is_same_v<V, wal::Unlink>) {
          w.put_u64(v.src);
          w.put_u64(v.dst);
        } else if constexpr (std::is_same_v<V, wal::UpdatePayload>) {
          w.put_u64(v.id);
          w.put_string(v.payload);
        } else if constexpr (std::is_same_v<V, wal::UpdateVector<T>>) {
          w.put_u64(v.id);
          put_vector(w, v.vector);
        } else {
          static_assert(std::is_same_v<V, wal::UnlinkLabel>);
          w.put_u64(v.src);
          w.put_u64(v.dst);
          w.put_string(v.label);
        }
      },
      e);
}

template <class T>
SerialResult<std::string> encode_wal_record(const WalEntry<T>& e) {
  const uint64_t n = wal_body_size(e);
  if (n > fmtw::kMaxBody) return wal_body_too_large(n);
  SerialWriter w;
  w.reserve(static_cast<size_t>(n) + fmtw::kRecordOverhead);
  w.put_u32(static_cast<uint32_t>(n));
  encode_wal_body(e, w);
  w.put_u32(wal_crc32(w.bytes().data() + fmtw::kLengthSize, static_cast<size_t>(n)));
  return w.take();
}

template <class T>
SerialResult<WalEntry<T>> decode_wal_body(std::string_view body) {
  SerialReader r(body);
  RZ_WAL_FIELD(uint32_t index, r.read_u32(), "variant index");
  if (index >= fmtw::kVariantCount) {
    return SerialError{
        fmt::format("invalid value: integer `{}`, expected variant index 0 <= i < {}", index,
                    fmtw::kVariantCount)};
  }
  switch (static_cast<WalTag>(index)) {
    case WalTag::TxBegin: {
      RZ_WAL_FIELD(uint64_t t, r.read_u64(), "tx_id");
      return WalEntry<T>{wal::TxBegin{t}};
    }
    case WalTag::TxCommit: {
      RZ_WAL_FIELD(uint64_t t, r.read_u64(), "tx_id");
      return WalEntry<T>{wal::TxCommit{t}};
    }
    case WalTag::Insert: {
      wal::Insert<T> v;
      RZ_WAL_FIELD(v.id, r.read_u64(), "id");
      RZ_WAL_FIELD(v.vector, read_vector<T>(r), "vector");
      RZ_WAL_FIELD(v.payload, r.read_string(), "payload");
      return WalEntry<T>{std::move(v)};
    }
    case WalTag::Link: {
      wal::Link v;
      RZ_WAL_FIELD(v.src, r.read_u64(), "src");
      RZ_WAL_FIELD(v.dst, r.read_u64(), "dst");
      RZ_WAL_FIELD(v.label, r.read_string(), "label");
      RZ_WAL_FIELD(v.weight, r.read_f32(), "weight");
      return WalEntry<T>{std::move(v)};
    }
    case WalTag::Delete: {
      RZ_WAL_FIELD(uint64_t id, r.read_u64(), "id");
      return WalEntry<T>{wal::Delete{id}};
    }
    case WalTag::Unlink: {
      wal::Unlink v;
      RZ_WAL_FIELD(v.src, r.read_u64(), "src");
      RZ_WAL_FIELD(v.dst, r.read_u64(), "dst");
      return WalEntry<T>{v};
    }
    case WalTag::UpdatePayload: {
      wal::UpdatePayload v;
      RZ_WAL_FIELD(v.id, r.read_u64(), "id");
      RZ_WAL_FIELD(v.payload, r.read_string(), "payload");
      return WalEntry<T>{std::move(v)};
    }
    case WalTag::UpdateVector: {
      wal::UpdateVector<T> v;
      RZ_WAL_FIELD(v.id, r.read_u64(), "id");
      RZ_WAL_FIELD(v.vector, read_vector<T>(r), "vector");
      return WalEntry<T>{std::move(v)};
    }
    case WalTag::UnlinkLabel: {
      wal::UnlinkLabel v;
      RZ_WAL_FIELD(v.src, r.read_u64(), "src");
      RZ_WAL_FIELD(v.dst, r.read_u64(), "dst");
      RZ_WAL_FIELD(v.label, r.read_string(), "label");
      return WalEntry<T>{std::move(v)};
    }
  }
  return SerialError{"unreachable variant index"};
}

#define RZ_WAL_CODEC_INSTANTIATE(T)                                            \
  template uint64_t wal_body_size<T>(const WalEntry<T>&);                      \
  template void encode_wal_body<T>(const WalEntry<T>&, SerialWriter&);         \
  template SerialResult<std::string> encode_wal_record<T>(const WalEntry<T>&); \
  template SerialResult<WalEntry<T>> decode_wal_body<T>(std::string_view);

RZ_WAL_CODEC_INSTANTIATE(float)
RZ_WAL_CODEC_INSTANTIATE(f16)
RZ_WAL_CODEC_INSTANTIATE(uint64_t)

}  // namespace ruzorira
