#pragma once
// Byte layout of the text index file (the database path with ".text" appended),
// shared by its writer and its reader. All integers little-endian, in the record
// serialiser's layout (util/serial.h); strings are UTF-8 without terminator.
//
//   offset 0  4 bytes  magic "TIDX"
//   offset 4  u32      version, 2
//   offset 8           keywords:  u64 n, then n x { string keyword, u64 m, m x u64 id }
//                      postings:  u64 n, then n x { string term, u64 m, m x { u64 id, u64 tf } }
//                      doc lengths: u64 n, then n x { u64 id, u64 token count }
//   nothing follows; no checksum (the ".text.meta" file carries one).
//
// Map entries are in the writer's hash-map order: readers must not rely on an order.
// A key that occurs twice keeps its last entry.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ruzorira::text_format {

inline constexpr std::string_view kMagic = "TIDX";
inline constexpr uint32_t kVersion = 2;
inline constexpr size_t kHeaderSize = 8;

// Smallest encoding of one element, used to bound every count by the bytes left.
inline constexpr size_t kKeywordEntryMin = 16;  // empty string + empty id list
inline constexpr size_t kIdSize = 8;
inline constexpr size_t kPostingEntryMin = 16;  // empty string + empty document map
inline constexpr size_t kPostingDocSize = 16;   // id + term frequency
inline constexpr size_t kDocLengthSize = 16;    // id + token count

// The writer's buffer: bytes are handed to the file in chunks of about this size.
inline constexpr size_t kWriteBufferSize = 8192;

inline constexpr const char* kBadMagicText = "TextIndex 魔数无效";
inline constexpr const char* kBadVersionText = "TextIndex 版本不受支持";

}  // namespace ruzorira::text_format
