// Payload bytes come from data files: from_raw must accept or refuse any bytes, and
// whatever it accepts must read back (or read as null) without crashing. The full
// reader and the validator must agree on acceptance.
#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "document/payload.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ruzorira;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto entry = PayloadEntry::from_raw(bytes);
  auto deep = parse_json(bytes, size + 1);  // no effective depth limit
  if (entry.ok() != deep.ok()) throw InvariantViolation("validator and reader disagree");
  if (!entry.ok()) return 0;
  const Json& v = entry->get();
  (void)fast_label_mask(v);
  // What the writer produces reads back equal.
  auto text = to_compact_json(v);
  if (!text) throw InvariantViolation("a parsed value failed to write");
  auto back = parse_json(*text);
  if (!back.ok() || !json_equal(*back, v)) throw InvariantViolation("compact text round trip");
  return 0;
}
