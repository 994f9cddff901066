// Filters come from Python callers and query texts: any JSON value must translate or
// be refused with a message, and a translated filter must evaluate and print.
#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "document/filter.h"
#include "document/payload.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ruzorira;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // Input: the filter's JSON, optionally followed by a NUL and a payload's JSON.
  std::string_view payload_text = "{}";
  if (auto nul = bytes.find('\0'); nul != std::string_view::npos) {
    payload_text = bytes.substr(nul + 1);
    bytes = bytes.substr(0, nul);
  }
  auto value = parse_json(bytes);
  if (!value.ok()) return 0;
  auto f = Filter::from_json(*value);
  if (!f.ok()) return 0;
  (void)f->plan_text();
  auto payload = parse_json(payload_text);
  if (!payload.ok()) return 0;
  const uint64_t must = f->extract_must_have_mask();
  if (f->matches(*payload) && (fast_label_mask(*payload) & must) != must)
    throw InvariantViolation("a matching payload lacks a must-have bit");
  return 0;
}
