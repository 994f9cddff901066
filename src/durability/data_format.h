#pragma once
// Byte layouts of the data files next to a database path P, shared by their writers
// and readers. All integers little-endian, no padding.
//
// Main data file P (written whole through "P.tmp"):
//   header (58 bytes)
//     0  4  magic "ORVD"
//     4  u16 version (5 when written; every value from 5 up reads as 5)
//     6  u32 dim
//    10  u64 next_id
//    18  u64 node_count      slots, free ones included
//    26  u64 payload_offset  always 58 when written
//    34  u64 vector_offset   0 when the vectors live in P.vec
//    42  u64 edge_offset
//    50  u64 bq_offset       versions 0-3: end of the edge block; version 4: unused
//   payload block   node_count records: u64 id, u32 json_len, json_len bytes of JSON;
//                   a free slot is id 0, length 0
//   vector block    inline vectors only: node_count * dim elements in slot order
//   edge block      no count: u64 src, u64 dst, u16 label_len, label, f32 weight
//   signature block u64 count, then count signatures of 48 u64 words (384 bytes)
//
// Vector file P.vec: no header; slot s at bytes [s*dim*S, (s+1)*dim*S), S = element
// size. Rewritten through "P.vec.tmp" or appended to in place.
//
// Flush marker P.flush_ok (29 bytes; the version is one byte, so the u64s are unaligned)
//     0  4  magic "ORFM"
//     4  u8  version (1)
//     5  u64 generation
//    13  u64 main_len        size of P
//    21  u64 vec_len         size of P.vec, 0 when it does not exist
//
// ZeVUza metadata file P.zevuza.meta (52 bytes; version 1 was 48 bytes without
// main_crc and is read as stale: the index is rebuilt from the store)
//     0  4  magic "QMET"
//     4  u32 version (2)
//     8  u64 main_len
//    16  u64 vec_len         0 when there is no vector file
//    24  u64 zevuza_len
//    32  u64 live_count      stored payloads
//    40  u32 dim
//    44  u32 crc32           of the whole of P.zevuza
//    48  u32 main_crc        of the whole of P: ties the index to the exact save
//
// Text metadata file P.text.meta (32 bytes; version 1 was 28 bytes without main_crc
// and is still accepted on its other fields, since the text index exists nowhere else)
//     0  4  magic "TMET"
//     4  u32 version (2)
//     8  u64 main_len
//    16  u64 text_len
//    24  u32 crc32           of the whole of P.text
//    28  u32 main_crc        of the whole of P
//
// Element-type file P.dtype (8 bytes). Nothing else records the element type, and a
// store read with the wrong one is silently misread; a missing file (stores saved
// before it existed) accepts any type.
//     0  4  magic "ORDT"
//     4  u8  version (1)
//     5  3  the type's name: "f32", "f16" or "u64"
//
// CRC-32: the reflected IEEE 802.3 polynomial, initial value and final inversion
// 0xFFFFFFFF (zlib's crc32), over every byte of the file.

#include <cstddef>
#include <cstdint>

namespace ruzorira::data_format {

inline constexpr const char* kLogTarget = "ruzorira::storage::file_format";

// File names: P followed by the suffix; a temporary file is the finished name + ".tmp".
inline constexpr const char* kVecSuffix = ".vec";
inline constexpr const char* kMarkerSuffix = ".flush_ok";
inline constexpr const char* kZevuzaSuffix = ".zevuza";
inline constexpr const char* kZevuzaMetaSuffix = ".zevuza.meta";
inline constexpr const char* kTextSuffix = ".text";
inline constexpr const char* kTextMetaSuffix = ".text.meta";
inline constexpr const char* kDtypeSuffix = ".dtype";
inline constexpr const char* kTmpSuffix = ".tmp";

// ---- main file ----------------------------------------------------------------------
inline constexpr char kMainMagic[4] = {'O', 'R', 'V', 'D'};
inline constexpr uint16_t kMainVersion = 5;
inline constexpr uint64_t kHeaderSize = 58;
inline constexpr size_t kOffMagic = 0;
inline constexpr size_t kOffVersion = 4;
inline constexpr size_t kOffDim = 6;
inline constexpr size_t kOffNextId = 10;
inline constexpr size_t kOffNodeCount = 18;
inline constexpr size_t kOffPayload = 26;
inline constexpr size_t kOffVector = 34;
inline constexpr size_t kOffEdge = 42;
inline constexpr size_t kOffBq = 50;  // edge_limit_offset before version 4
// Versions 0-3 keep the end of the edge block at kOffBq; version 4 has no block.
inline constexpr uint16_t kFirstBqVersion = 5;
inline constexpr uint16_t kUnusedBqVersion = 4;

inline constexpr uint64_t kPayloadRecordHead = 12;  // u64 id + u32 json_len
inline constexpr uint64_t kEdgeRecordHead = 18;     // u64 src + u64 dst + u16 label_len
inline constexpr uint64_t kEdgeRecordFixed = 22;    // head + f32 weight
inline constexpr uint64_t kBqSignatureBytes = 384;  // 48 u64 words
// The store accepts 1 to 65536 dimensions; anything else in a header is corruption.
inline constexpr uint64_t kMaxDim = 65536;
// The main file writer's stream buffer (larger pieces go straight to the file).
inline constexpr size_t kWriteBuffer = size_t{1} << 20;

// ---- flush marker -------------------------------------------------------------------
inline constexpr char kMarkerMagic[4] = {'O', 'R', 'F', 'M'};
inline constexpr uint8_t kMarkerVersion = 1;
inline constexpr size_t kMarkerSize = 29;
inline constexpr size_t kMarkerOffVersion = 4;
inline constexpr size_t kMarkerOffGeneration = 5;
inline constexpr size_t kMarkerOffMainLen = 13;
inline constexpr size_t kMarkerOffVecLen = 21;

// ---- ZeVUza metadata ----------------------------------------------------------------
inline constexpr char kZevuzaMetaMagic[4] = {'Q', 'M', 'E', 'T'};
inline constexpr uint32_t kZevuzaMetaVersion = 2;
inline constexpr size_t kZevuzaMetaSize = 52;
inline constexpr size_t kZmOffVersion = 4;
inline constexpr size_t kZmOffMainLen = 8;
inline constexpr size_t kZmOffVecLen = 16;
inline constexpr size_t kZmOffZevuzaLen = 24;
inline constexpr size_t kZmOffLiveCount = 32;
inline constexpr size_t kZmOffDim = 40;
inline constexpr size_t kZmOffCrc = 44;
inline constexpr size_t kZmOffMainCrc = 48;

// ---- text metadata ------------------------------------------------------------------
inline constexpr char kTextMetaMagic[4] = {'T', 'M', 'E', 'T'};
inline constexpr uint32_t kTextMetaVersion = 2;
inline constexpr size_t kTextMetaSize = 32;
inline constexpr uint32_t kTextMetaVersionV1 = 1;
inline constexpr size_t kTextMetaSizeV1 = 28;
inline constexpr size_t kTmOffVersion = 4;
inline constexpr size_t kTmOffMainLen = 8;
inline constexpr size_t kTmOffTextLen = 16;
inline constexpr size_t kTmOffCrc = 24;
inline constexpr size_t kTmOffMainCrc = 28;

// ---- element type -------------------------------------------------------------------
inline constexpr char kDtypeMagic[4] = {'O', 'R', 'D', 'T'};
inline constexpr uint8_t kDtypeVersion = 1;
inline constexpr size_t kDtypeSize = 8;
inline constexpr size_t kDtypeOffVersion = 4;
inline constexpr size_t kDtypeOffName = 5;

// file_crc32 reads in pieces of this size; a file of kCrcMapAt bytes or more (a main
// file at scale) is mapped instead and summed in pieces on the workers.
inline constexpr size_t kCrcChunk = 65536;
inline constexpr uint64_t kCrcMapAt = uint64_t{64} << 20;

}  // namespace ruzorira::data_format
