#pragma once
// Byte layout of the ZeVUza index file ("<database>.zevuza"), shared by its writer
// and reader. All integers little-endian, no padding; n = node count, w = words per
// signature plane, s = layer-0 row stride (2·m0 + 1).
//
//   header (52 bytes)
//     0  4  magic "VURE"
//     4  u32 version (1)
//     8  u32 dim
//    12  u32 node count n
//    16  u32 m
//    20  u32 m0
//    24  u32 ef_construction
//    28  f32 alpha
//    32  u32 entry point
//    36  u32 max level
//    40  u32 dirty count
//    44  u32 reserved (written 0, not read)
//    48  u32 words per vector w
//   body
//     pos plane      8·n·w   u64 words, node after node
//     strong plane   8·n·w
//     layer 0        4·n·s   rows of s u32: count, neighbours, 0xFFFFFFFF
//     tombstones     n       one byte per node, non-zero = deleted
//     ids            8·n     u64
//     slots          8·n     u64
//     levels         n       one byte per node
//     layer count    4       u32
//     upper layers   for each: u32 node count, then per node u16 degree and degree u32
// Bytes after the last upper layer are ignored.

#include <cstddef>
#include <cstdint>

namespace ruzorira::zevuza_format {

inline constexpr char kMagic[4] = {'V', 'U', 'R', 'E'};
inline constexpr uint32_t kVersion = 1;
inline constexpr size_t kHeaderSize = 52;

inline constexpr size_t kOffMagic = 0;
inline constexpr size_t kOffVersion = 4;
inline constexpr size_t kOffDim = 8;
inline constexpr size_t kOffNumNodes = 12;
inline constexpr size_t kOffM = 16;
inline constexpr size_t kOffM0 = 20;
inline constexpr size_t kOffEfConstruction = 24;
inline constexpr size_t kOffAlpha = 28;
inline constexpr size_t kOffEntryPoint = 32;
inline constexpr size_t kOffMaxLevel = 36;
inline constexpr size_t kOffDirtyCount = 40;
inline constexpr size_t kOffReserved = 44;
inline constexpr size_t kOffWordsPerVec = 48;

// Size of the writer's stream buffer.
inline constexpr size_t kWriteBuffer = 8192;

}  // namespace ruzorira::zevuza_format
