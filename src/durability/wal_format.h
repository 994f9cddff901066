#pragma once
// Byte layout of the write-ahead log ("<database>.wal"), shared by its writer and
// reader. All integers little-endian, no padding, no trailer, no record count.
//
//   header (6 bytes; absent in headerless logs of the earlier format)
//     0  4  magic "ORWL"
//     4  u16 version (2)
//   records, back to back from offset 6 (offset 0 in a headerless log)
//     0      u32 body length N (at most kMaxBody)
//     4      N   body: one encoded WalEntry
//     4 + N  u32 CRC-32 of the N body bytes (zlib's crc32; the length is not covered)
//
// A file of length 0, or holding the header alone, is an empty log. A file whose
// first four bytes are not the magic (or shorter than four bytes) is headerless.
//
// Body: u32 variant index (the WalTag), then the fields in declaration order.
// Strings are a u64 byte count and UTF-8 bytes; vectors a u64 element count n and
// n elements of E bytes (f16: 2, the half bit pattern; f32: 4; u64: 8).
//
//   index  variant         offsets                                      size
//   0      TxBegin         4 tx_id                                      12
//   1      TxCommit        4 tx_id                                      12
//   2      Insert          4 id, 12 n, 20 elements, 20+nE L,            28 + nE + L
//                          28+nE payload bytes
//   3      Link            4 src, 12 dst, 20 L, 28 label, 28+L weight   32 + L
//   4      Delete          4 id                                         12
//   5      Unlink          4 src, 12 dst                                20
//   6      UpdatePayload   4 id, 12 L, 20 payload bytes                 20 + L
//   7      UpdateVector    4 id, 12 n, 20 elements                      20 + nE
//   8      UnlinkLabel     4 src, 12 dst, 20 L, 28 label                28 + L
//
// Bytes after the last field of a body are ignored.

#include <cstddef>
#include <cstdint>

namespace ruzorira::wal_format {

inline constexpr char kSuffix[] = ".wal";

inline constexpr char kMagic[4] = {'O', 'R', 'W', 'L'};
inline constexpr uint16_t kVersion = 2;
inline constexpr size_t kOffMagic = 0;
inline constexpr size_t kOffVersion = 4;
inline constexpr size_t kHeaderSize = 6;
// The header as written, in one piece.
inline constexpr char kHeader[kHeaderSize] = {'O', 'R', 'W', 'L', 2, 0};

// Record framing: length, body, checksum.
inline constexpr size_t kLengthSize = 4;
inline constexpr size_t kCrcSize = 4;
inline constexpr size_t kRecordOverhead = kLengthSize + kCrcSize;
// The largest body a reader accepts (included); the writer refuses larger ones.
inline constexpr uint64_t kMaxBody = 268435456;

// Variant count; an index at or above it does not decode.
inline constexpr uint32_t kVariantCount = 9;
// Fixed body sizes (before string and vector bytes).
inline constexpr size_t kIndexSize = 4;
inline constexpr size_t kTxBody = 12;
inline constexpr size_t kInsertFixed = 28;
inline constexpr size_t kLinkFixed = 32;
inline constexpr size_t kDeleteBody = 12;
inline constexpr size_t kUnlinkBody = 20;
inline constexpr size_t kUpdatePayloadFixed = 20;
inline constexpr size_t kUpdateVectorFixed = 20;
inline constexpr size_t kUnlinkLabelFixed = 28;

// Writer and reader stream buffers.
inline constexpr size_t kBufferSize = 8192;

// Log target of the reader's and writer's lines.
inline constexpr char kLogTarget[] = "ruzorira::storage::wal";

}  // namespace ruzorira::wal_format
