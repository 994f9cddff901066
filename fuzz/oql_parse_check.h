#pragma once
// What the OQL parser fuzz targets share: a text that lexes is parsed twice, by an
// OqlParser entry over its tokens and by the one-call function, and both must agree
// (the same tree, or the same error with a message), with the depth counter back at 0.
#include <cstdlib>
#include <optional>
#include <string_view>
#include <utility>

#include "query/parser.h"

namespace ruzorira {

// The parsed value, or nullopt when the text is refused.
template <typename T>
std::optional<T> parse_both_ways(std::string_view text, ParseResult<T> (OqlParser::*entry)(),
                                 ParseResult<T> (*parse_whole)(std::string_view)) {
  auto tokens = OqlLexer(text).tokenize();
  if (!tokens.ok()) return std::nullopt;
  OqlParser parser(std::move(tokens).value());
  auto first = (parser.*entry)();
  if (parser.depth() != 0) std::abort();
  auto second = parse_whole(text);
  if (first.ok() != second.ok()) std::abort();
  if (!first.ok()) {
    if (!(first.error() == second.error()) || first.error().message.empty()) std::abort();
    return std::nullopt;
  }
  if (!(*first == *second)) std::abort();
  return std::move(first).value();
}

}  // namespace ruzorira
