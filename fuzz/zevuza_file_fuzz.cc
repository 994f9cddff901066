// The ZeVUza index file comes from disk: any bytes must load or be refused, never
// crash. A loaded index must also be safe to search and to insert into.
#include <cstdint>
#include <vector>

#include "index/zevuza.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto r = ruzorira::ZeVUza::from_file_bytes(std::span<const uint8_t>(data, size));
  if (!r.ok()) return 0;
  ruzorira::ZeVUza& z = *r;
  if (z.dim() > 512) return 0;
  std::vector<float> v(z.dim());
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>((i * 7) % 5) - 2.0f;
  (void)z.search(v, 16);
  uint64_t rng = size;
  (void)z.insert(v, 42, 0, rng);
  (void)z.search(v, 4);
  (void)z.stats();
  return 0;
}
