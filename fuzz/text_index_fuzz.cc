// The text index file is read back at open: any bytes must load or fail cleanly,
// and whatever loads must be searchable and save-able.
#include <cstdint>
#include <string_view>

#include "index/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto idx = ruzorira::TextIndex::parse_file(bytes);
  if (!idx.ok()) return 0;
  (void)idx->search_bm25("a b 東京", 1.2f, 0.75f);
  (void)idx->search_ac(bytes.substr(0, 256));
  idx->add_text(1, "a");
  (void)idx->search_bm25("a", 1.2f, 0.75f);
  return 0;
}
