// The main data file comes from disk: any bytes must load or be refused, never crash,
// and a loaded store must be consistent.
#include <cstdint>

#include "durability/loader.h"

// Stored signatures are taken as they are (the next save recomputes them), so they are
// left out of the check.
template <class T>
static void check(ruzorira::MemTable<T>& t) {
  t.set_bq_dirty(true);
  t.check_invariants();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  auto r = ruzorira::file_format::load_main_bytes<float>(bytes);
  if (r.ok()) check(*r);
  auto h = ruzorira::file_format::load_main_bytes<ruzorira::f16>(bytes);
  if (h.ok()) check(*h);
  return 0;
}
