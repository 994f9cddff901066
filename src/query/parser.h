#pragma once
// The OQL parser: hand-written descent over the lexer's tokens, one token of
// look-ahead, no backtracking; the first failure ends the parse with its message.
// Whatever follows a complete query or statement is not examined, except that a clause
// keyword there is refused (it would otherwise be dropped unseen). The nesting
// constructs (parenthesised predicates, NOT, document filters, arrays) keep their open
// levels in vectors, so the call stack does not grow with the input.
//
// Bounds that keep every later walk shallow and every allocation proportional:
//   - parentheses, document filters, each NOT and each "[" of a JSON literal count
//     toward one depth of at most kMaxParseDepth levels;
//   - a JSON literal nests at most kMaxJsonArrayDepth arrays, so that the payload
//     object it may be stored in stays within what the JSON reader accepts;
//   - a pattern has at most kMaxPatternNodes nodes, a vector literal at most
//     kMaxVectorLiteral numbers (the largest database dimension).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "query/ast.h"
#include "query/lexer.h"

namespace ruzorira {

inline constexpr size_t kMaxParseDepth = 128;
inline constexpr size_t kMaxJsonArrayDepth = kJsonMaxDepth - 1;
inline constexpr size_t kMaxPatternNodes = 128;
inline constexpr size_t kMaxVectorLiteral = 65536;

// A read query (MATCH, OPTIONAL MATCH, FIND, SEARCH).
ParseResult<OqlQuery> parse_oql(std::string_view text);

// A read query, or a CREATE / MATCH ... SET, DELETE, DETACH DELETE or CREATE statement.
ParseResult<OqlStatement> parse_oql_statement(std::string_view text);

class OqlParser {
 public:
  explicit OqlParser(std::vector<OqlToken> tokens) : tokens_(std::move(tokens)) {}

  // Nesting levels open now; 0 before and after every complete step.
  size_t depth() const { return depth_; }
  size_t pos() const { return pos_; }

  // Token primitives. Past the end every read sees Eof.
  const OqlToken& current() const;
  bool at(OqlTokenKind kind) const { return current().kind() == kind; }
  bool at(const OqlToken& t) const { return current() == t; }
  // Takes the current token (pos grows by one).
  const OqlToken& advance();
  // Takes the current token; "Expected X, got Y" when it differs.
  ParseResult<void> expect(OqlTokenKind kind);
  ParseResult<std::string> parse_ident();
  ParseResult<std::string> parse_field_name();
  ParseResult<uint64_t> parse_positive_int();

  // Queries.
  ParseResult<OqlQuery> parse_query();
  ParseResult<OqlPattern> parse_pattern();
  ParseResult<OqlNodePattern> parse_node_pattern();
  ParseResult<ExpandClause> parse_expand_clause();
  ParseResult<ReturnExpr> parse_return_expr();
  ParseResult<ReturnExprKind> parse_return_expr_kind();
  ParseResult<std::vector<OrderExpr>> parse_order_by_list();
  ParseResult<OrderExpr> parse_order_expr();

  // Predicates and expressions.
  // The whole or-of-ands, NOT and parentheses included; see the source for how it
  // avoids recursing.
  ParseResult<Predicate> parse_predicate();
  ParseResult<OqlExpr> parse_expr();
  ParseResult<OqlCompOp> parse_comp_op();

  // Document filters and JSON literals.
  ParseResult<Filter> parse_doc_filter();
  ParseResult<Filter> parse_filter_op_value(const std::string& field, const std::string& op);
  ParseResult<Json> parse_json_value();
  ParseResult<std::vector<Json>> parse_json_array();
  // The same as an array value.
  ParseResult<Json> parse_json_array_value();

  // Statements.
  ParseResult<OqlStatement> parse_statement();
  ParseResult<MutationAction> parse_create_action();
  ParseResult<Json> parse_create_payload();
  ParseResult<std::vector<std::string>> parse_delete_vars();

 private:
  // "[1, 2.5 3]": numbers as f64; `what` names the list in the element message.
  ParseResult<std::vector<double>> parse_number_list(const char* element_message);
  ParseResult<std::vector<std::string>> parse_label_list();
  // Fails with `message` and the token on a clause keyword among the tokens left after
  // a complete query or statement.
  ParseResult<void> refuse_trailing_clause(const char* message) const;
  ParseResult<MutationAction> parse_set_action();
  // A comparison v.f op expr, v MATCHES {...} or a bare {...}.
  ParseResult<Predicate> parse_predicate_leaf();
  // key: value or key: {$op: value, ...}, appended to `out`.
  ParseResult<void> parse_field_condition(std::vector<Filter>& out);

  std::vector<OqlToken> tokens_;
  size_t pos_ = 0;
  size_t depth_ = 0;
  size_t array_depth_ = 0;
};

}  // namespace ruzorira
