// Query texts come from Python callers: any bytes must lex into tokens ending in one
// Eof, or be refused with a message, and lexing must not depend on anything else.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/utf8.h"
#include "query/lexer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ruzorira;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto tokens = OqlLexer(text).tokenize();
  auto again = OqlLexer(text).tokenize();
  if (tokens.ok() != again.ok()) std::abort();
  if (!tokens.ok()) {
    if (tokens.error().message.empty() || !(tokens.error() == again.error())) std::abort();
    return 0;
  }
  const auto& list = *tokens;
  if (list.empty() || !list.back().is(OqlTokenKind::Eof)) std::abort();
  if (list.size() != again->size()) std::abort();
  for (size_t i = 0; i < list.size(); ++i) {
    const auto& t = list[i];
    if (t.is(OqlTokenKind::Eof) && i + 1 != list.size()) std::abort();
    // Floats are compared by value, so NaN (which the lexer never makes) would differ.
    if (!(t == (*again)[i])) std::abort();
    if (!is_valid_utf8(t.text())) std::abort();
    const std::string debug = t.debug_text();
    if (debug.empty() || !is_valid_utf8(debug)) std::abort();
  }
  return 0;
}
