/*
 * Validates the order, then walks each of its cycles once; the cycle's first record waits in a
 * spare buffer while the others move straight to their final slots.
 */
#include "base/permute.h"

#include <cstring>
#include <vector>

#include "base/error.h"

namespace ruzorira {

void permute_records(void* data, size_t record_bytes, std::span<const uint32_t> order) {
  const size_t n = order.size();
  std::vector<bool> placed(n, false);
  // Checked before anything moves: a repeated entry would lose a record.
  for (uint32_t from : order) {
    RZ_CHECK(from < n && !placed[from], "a record order must name every record once");
    placed[from] = true;
  }
  if (record_bytes == 0) return;
  placed.assign(n, false);
  auto* bytes = static_cast<uint8_t*>(data);
  auto at = [&](size_t k) { return bytes + k * record_bytes; };
  std::vector<uint8_t> spare(record_bytes);
  for (size_t start = 0; start < n; ++start) {
    if (placed[start] || order[start] == start) continue;
    // For order {2, 0, 1}, slot 0 takes record 2, slot 2 takes record 1, and slot 1 takes the
    // spare, since record 0 is already overwritten.
    std::memcpy(spare.data(), at(start), record_bytes);
    size_t k = start;
    for (;;) {
      placed[k] = true;
      const size_t from = order[k];
      if (from == start) {
        std::memcpy(at(k), spare.data(), record_bytes);
        break;
      }
      std::memcpy(at(k), at(from), record_bytes);
      k = from;
    }
  }
}

}  // namespace ruzorira
