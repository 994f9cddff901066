#pragma once
// Helpers shared by the parser's source files.

#include <string>

#include "query/lexer.h"

namespace ruzorira {

// The message `prefix` followed by the token's debug text ("Expected identifier, got Star").
inline Unexpected<ParseError> got(const char* prefix, const OqlToken& t) {
  std::string msg = prefix;
  t.append_debug_text(msg);
  return parse_error(std::move(msg));
}

// Raises a nesting counter for one scope; the caller has checked the limit.
class DepthScope {
 public:
  explicit DepthScope(size_t& counter, size_t by = 1) : counter_(counter), by_(by) {
    counter_ += by_;
  }
  ~DepthScope() { counter_ -= by_; }
  DepthScope(const DepthScope&) = delete;
  DepthScope& operator=(const DepthScope&) = delete;

 private:
  size_t& counter_;
  size_t by_;
};

}  // namespace ruzorira
