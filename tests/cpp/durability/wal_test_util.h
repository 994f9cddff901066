#pragma once
// Helpers shared by the write-ahead log tests: sample entries, raw file access and a
// plain parser of record frames that does not go through the reader under test.

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "durability/wal_codec.h"
#include "durability/wal_entry.h"
#include "vector/vector.h"

namespace ruzorira::testing {

template <class T>
T sample_element(uint64_t i) {
  if constexpr (std::is_same_v<T, float>)
    return static_cast<float>(i % 97) * 0.25f - 3.0f;
  else if constexpr (std::is_same_v<T, f16>)
    return f16{static_cast<uint16_t>(0x3c00 + i % 512)};
  else
    return i * 0x9E3779B97F4A7C15ull;
}

template <class T>
WalEntry<T> sample_insert(uint64_t id, size_t dim) {
  wal::Insert<T> ins;
  ins.id = id;
  for (size_t i = 0; i < dim; ++i) ins.vector.push_back(sample_element<T>(id + i));
  ins.payload = "{\"id\":" + std::to_string(id) + "}";
  return ins;
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

template <class T>
std::string record_of(const WalEntry<T>& e) {
  return encode_wal_record<T>(e).value();
}

inline uint32_t get_le32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(s[at + i]);
  return v;
}

// Start offsets of the well-formed frames from `from` on (the file end closes the last).
inline std::vector<size_t> frame_starts(const std::string& file, size_t from) {
  std::vector<size_t> out;
  size_t at = from;
  while (at + 4 <= file.size()) {
    const size_t len = get_le32(file, at);
    if (at + 8 + len > file.size()) break;
    out.push_back(at);
    at += 8 + len;
  }
  return out;
}

inline const std::string kHeaderBytes("ORWL\x02\x00", 6);

}  // namespace ruzorira::testing
