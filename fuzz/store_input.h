#pragma once
// The input of store_open_fuzz: a store directory as bytes, and the repairs that let
// damaged content past the checksums and size checks that plain mutation rarely
// satisfies.
//
//   byte 0  bits 0-1 element type (0 f32, 1 f16, 2 u64, 3 f32), bit 2 load the text
//           index, bits 3-4 sync mode (0 off, 1 normal, 2 full, 3 normal), bit 5
//           vectors inline (rom), bit 6 save by compaction, bit 7 a memory limit of
//           one byte (every insert saves)
//   byte 1  repairs: bit 0 the flush marker records the sizes of P and P.vec; bit 1
//           P.zevuza.meta records the sizes of P, P.vec and P.zevuza and its CRC;
//           bit 2 P.text.meta records the sizes of P and P.text and its CRC; bit 3
//           every whole log record carries its CRC; bit 4 P.zevuza.meta also records
//           the main file's live count and dimension. A metadata file with room after
//           its CRC gets the main file's CRC there (the save it is bound to).
//   byte 2  dimension of a new store, 1 + (byte % 8)
//   then files: u8 kind (index into kFileSuffixes, modulo), u32 length, the bytes (cut
//   at the end of the input). A later file of the same kind replaces an earlier one.
//   A missing byte reads as 0.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "durability/data_format.h"
#include "durability/wal_codec.h"
#include "durability/wal_format.h"

namespace ruzorira::fuzzing {

inline constexpr std::array<const char*, 10> kFileSuffixes = {
    "",      ".vec",       ".flush_ok", ".zevuza", ".zevuza.meta",
    ".text", ".text.meta", ".dtype",    ".wal",    ".tmp"};
inline constexpr size_t kMain = 0, kVec = 1, kMarker = 2, kZevuza = 3, kZevuzaMeta = 4, kText = 5,
                        kTextMeta = 6, kWal = 8;

inline constexpr uint8_t kFixMarker = 1, kFixZevuzaMeta = 2, kFixTextMeta = 4, kFixWal = 8,
                         kFixZevuzaFigures = 16;

struct StoreInput {
  uint8_t options = 0;
  uint8_t repairs = 0;
  uint8_t new_dim = 0;
  std::array<std::optional<std::string>, kFileSuffixes.size()> files;
};

inline uint32_t get_u32(std::string_view b, size_t at) {
  uint8_t v[4] = {};
  for (size_t i = 0; i < 4 && at + i < b.size(); ++i) v[i] = static_cast<uint8_t>(b[at + i]);
  return uint32_t{v[0]} | uint32_t{v[1]} << 8 | uint32_t{v[2]} << 16 | uint32_t{v[3]} << 24;
}

inline uint64_t get_u64(std::string_view b, size_t at) {
  return uint64_t{get_u32(b, at)} | uint64_t{get_u32(b, at + 4)} << 32;
}

inline void put_u32(std::string& b, size_t at, uint32_t v) {
  for (size_t i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}

inline void put_u64(std::string& b, size_t at, uint64_t v) {
  put_u32(b, at, static_cast<uint32_t>(v));
  put_u32(b, at + 4, static_cast<uint32_t>(v >> 32));
}

inline StoreInput decode_store_input(std::string_view in) {
  StoreInput s;
  auto byte = [&](size_t i) { return i < in.size() ? static_cast<uint8_t>(in[i]) : uint8_t{0}; };
  s.options = byte(0);
  s.repairs = byte(1);
  s.new_dim = byte(2);
  size_t pos = 3;
  while (pos < in.size()) {
    const size_t kind = byte(pos) % kFileSuffixes.size();
    const uint32_t len = get_u32(in, pos + 1);
    pos = std::min(in.size(), pos + 5);
    const size_t n = std::min<size_t>(len, in.size() - pos);
    s.files[kind] = std::string(in.substr(pos, n));
    pos += n;
  }
  return s;
}

inline std::string encode_store_input(const StoreInput& s) {
  std::string out{static_cast<char>(s.options), static_cast<char>(s.repairs),
                  static_cast<char>(s.new_dim)};
  for (size_t k = 0; k < s.files.size(); ++k) {
    if (!s.files[k]) continue;
    std::string head(5, '\0');
    head[0] = static_cast<char>(k);
    put_u32(head, 1, static_cast<uint32_t>(s.files[k]->size()));
    out += head;
    out += *s.files[k];
  }
  return out;
}

// Live records of the main file's payload block, stopping at the first that does not fit.
inline uint64_t main_live_count(std::string_view main) {
  namespace df = data_format;
  if (main.size() < df::kHeaderSize) return 0;
  const uint64_t slots = get_u64(main, df::kOffNodeCount);
  uint64_t pos = get_u64(main, df::kOffPayload);
  uint64_t live = 0;
  for (uint64_t i = 0; i < slots; ++i) {
    if (pos > main.size() || main.size() - pos < df::kPayloadRecordHead) break;
    const uint64_t id = get_u64(main, pos);
    const uint32_t len = get_u32(main, pos + 8);
    if (id != 0) ++live;
    pos += df::kPayloadRecordHead + len;
  }
  return live;
}

// Applies the repairs byte.
inline void repair_store_input(StoreInput& s) {
  namespace df = data_format;
  const auto size_of = [&](size_t k) -> uint64_t { return s.files[k] ? s.files[k]->size() : 0; };
  const auto crc_of = [&](size_t k) -> uint32_t {
    return s.files[k] ? wal_crc32(*s.files[k]) : 0xFFFFFFFFu;
  };
  const auto sized = [&](size_t k, size_t n, const char* magic, uint8_t version) -> std::string& {
    std::string& f = s.files[k] ? *s.files[k] : s.files[k].emplace();
    if (f.size() < n) {
      f.assign(n, '\0');
      std::memcpy(f.data(), magic, 4);
      f[4] = static_cast<char>(version);
    }
    return f;
  };
  if (s.repairs & kFixMarker) {
    std::string& m = sized(kMarker, df::kMarkerSize, df::kMarkerMagic, df::kMarkerVersion);
    if (get_u64(m, df::kMarkerOffGeneration) == 0) put_u64(m, df::kMarkerOffGeneration, 1);
    put_u64(m, df::kMarkerOffMainLen, size_of(kMain));
    put_u64(m, df::kMarkerOffVecLen, size_of(kVec));
  }
  if ((s.repairs & (kFixZevuzaMeta | kFixZevuzaFigures)) && s.files[kZevuza]) {
    std::string& m =
        sized(kZevuzaMeta, df::kZevuzaMetaSize, df::kZevuzaMetaMagic, df::kZevuzaMetaVersion);
    if (s.repairs & kFixZevuzaFigures) {
      const std::string_view main = s.files[kMain] ? *s.files[kMain] : std::string_view();
      put_u64(m, df::kZmOffLiveCount, main_live_count(main));
      put_u32(m, df::kZmOffDim, get_u32(main, df::kOffDim));
    }
    put_u64(m, df::kZmOffMainLen, size_of(kMain));
    put_u64(m, df::kZmOffVecLen, size_of(kVec));
    put_u64(m, df::kZmOffZevuzaLen, size_of(kZevuza));
    put_u32(m, df::kZmOffCrc, crc_of(kZevuza));
    if (m.size() >= df::kZmOffCrc + 8) put_u32(m, df::kZmOffCrc + 4, crc_of(kMain));
  }
  if ((s.repairs & kFixTextMeta) && s.files[kText]) {
    std::string& m = sized(kTextMeta, df::kTextMetaSize, df::kTextMetaMagic, df::kTextMetaVersion);
    put_u64(m, df::kTmOffMainLen, size_of(kMain));
    put_u64(m, df::kTmOffTextLen, size_of(kText));
    put_u32(m, df::kTmOffCrc, crc_of(kText));
    if (m.size() >= df::kTmOffCrc + 8) put_u32(m, df::kTmOffCrc + 4, crc_of(kMain));
  }
  if ((s.repairs & kFixWal) && s.files[kWal]) {
    std::string& w = *s.files[kWal];
    size_t pos = w.compare(0, wal_format::kHeaderSize,
                           std::string_view(wal_format::kHeader, wal_format::kHeaderSize)) == 0
                     ? wal_format::kHeaderSize
                     : 0;
    while (w.size() - pos >= wal_format::kRecordOverhead) {
      const uint64_t len = get_u32(w, pos);
      if (w.size() - pos - wal_format::kRecordOverhead < len) break;
      const size_t body = pos + wal_format::kLengthSize;
      put_u32(w, body + len, wal_crc32(w.data() + body, len));
      pos = body + len + wal_format::kCrcSize;
    }
  }
}

}  // namespace ruzorira::fuzzing
