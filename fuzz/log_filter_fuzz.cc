// The filter variable comes from the environment: any bytes must parse or be skipped.
#include <string_view>

#include "base/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> bad;
  auto f = ruzorira::log::Filter::parse(std::string_view(reinterpret_cast<const char*>(data), size),
                                        &bad);
  (void)f.level_for("ruzorira::storage::wal");
  return 0;
}
