// Token primitives, read queries and patterns.
#include "query/parser.h"

#include "query/parser_internal.h"

namespace ruzorira {

// Turns OQL text into an OqlQuery by lexing the whole text first and then descending over the
// token vector with one cursor, pos_. parse_query reads one entry clause, then WHERE, RANK,
// RETURN, ORDER BY, LIMIT and OFFSET in that fixed order, of which only RETURN is required. Each
// helper starts at the cursor and, on success, leaves it on the first token it did not use, so the
// order of calls is the grammar. A failure passes straight up through the RZ_ macros, and nothing
// rewinds the cursor.
ParseResult<OqlQuery> parse_oql(std::string_view text) {
  RZ_ASSIGN_OR_RETURN(auto tokens, OqlLexer(text).tokenize());
  OqlParser parser(std::move(tokens));
  return parser.parse_query();
}

// ---------------------------------------------------------------- primitives

const OqlToken& OqlParser::current() const {
  // Static because a reference is returned; advance() hands out the same token when the input has
  // run out.
  static const OqlToken kEof(OqlTokenKind::Eof);
  return pos_ < tokens_.size() ? tokens_[pos_] : kEof;
}

// The reference points into tokens_, which parsing never changes, so it stays usable after further
// calls. pos_ grows even at the end and may pass tokens_.size(), which is why current() tests with
// "<".
const OqlToken& OqlParser::advance() {
  const OqlToken& t = current();
  ++pos_;
  return t;
}

// The token is taken even when it does not match; no caller resumes after a failure, so the cursor
// is not put back.
ParseResult<void> OqlParser::expect(OqlTokenKind kind) {
  const OqlToken& t = advance();
  if (t.kind() == kind) return {};
  std::string msg = "Expected ";
  msg += token_kind_name(kind);
  msg += ", got ";
  t.append_debug_text(msg);
  return parse_error(std::move(msg));
}

ParseResult<std::string> OqlParser::parse_ident() {
  const OqlToken& t = advance();
  if (t.is(OqlTokenKind::Ident)) return t.text();
  // RANK is a token kind of its own, yet it may also serve as a name. The result is the fixed
  // lowercase "rank", not the token's text.
  if (t.is(OqlTokenKind::Rank)) return std::string("rank");
  return got("Expected identifier, got ", t);
}

// Unlike parse_ident, this also takes a string literal, so a filter key can be quoted.
ParseResult<std::string> OqlParser::parse_field_name() {
  const OqlToken& t = advance();
  if (t.is(OqlTokenKind::Ident) || t.is(OqlTokenKind::StringLit)) return t.text();
  if (t.is(OqlTokenKind::Rank)) return std::string("rank");
  return got("Expected field name, got ", t);
}

ParseResult<uint64_t> OqlParser::parse_positive_int() {
  const OqlToken& t = advance();
  // Zero passes: LIMIT 0 is valid. The sign is tested before the cast, which would otherwise turn
  // -1 into 18446744073709551615.
  if (t.is(OqlTokenKind::IntLit) && t.int_value() >= 0) return static_cast<uint64_t>(t.int_value());
  return got("Expected positive integer, got ", t);
}

// ---------------------------------------------------------------- queries

ParseResult<std::vector<double>> OqlParser::parse_number_list(const char* element_message) {
  RZ_TRY(expect(OqlTokenKind::LBracket));
  std::vector<double> values;
  // "[]" gives an empty vector. Running out of input ends the loop too, since Eof is no number and
  // falls into the error branch.
  while (!at(OqlTokenKind::RBracket)) {
    // Tested before the next number is read, so a list of exactly kMaxVectorLiteral numbers passes
    // and one more fails.
    if (values.size() == kMaxVectorLiteral)
      return parse_error("Vector literal too long (more than " + std::to_string(kMaxVectorLiteral) +
                         " numbers)");
    const OqlToken& t = advance();
    if (t.is(OqlTokenKind::IntLit)) {
      // Integers beyond 2^53 may be rounded here, as a double cannot hold all of them exactly.
      values.push_back(static_cast<double>(t.int_value()));
    } else if (t.is(OqlTokenKind::FloatLit)) {
      values.push_back(t.float_value());
    } else {
      return got(element_message, t);
    }
    // Commas are optional and one may trail: "[1 2]", "[1, 2]" and "[1, 2,]" give the same vector.
    if (at(OqlTokenKind::Comma)) advance();
  }
  RZ_TRY(expect(OqlTokenKind::RBracket));
  return values;
}

// ":A|B" gives {A, B}. Without the colon the list is empty and nothing is consumed; after a colon
// or a "|" a name is required.
ParseResult<std::vector<std::string>> OqlParser::parse_label_list() {
  std::vector<std::string> labels;
  if (!at(OqlTokenKind::Colon)) return labels;
  advance();
  RZ_ASSIGN_OR_RETURN(auto first, parse_ident());
  labels.push_back(std::move(first));
  while (at(OqlTokenKind::Pipe)) {
    advance();
    RZ_ASSIGN_OR_RETURN(auto next, parse_ident());
    labels.push_back(std::move(next));
  }
  return labels;
}

ParseResult<OqlQuery> OqlParser::parse_query() {
  bool explain = false;
  if (at(OqlTokenKind::Explain)) {
    advance();
    explain = true;
  }

  // Every case below either fills this or returns, which the dereference at the end of the
  // function relies on.
  std::optional<QueryEntry> entry;
  switch (current().kind()) {
    case OqlTokenKind::Match: {
      advance();
      RZ_ASSIGN_OR_RETURN(auto pattern, parse_pattern());
      entry.emplace(entry::Match{std::move(pattern)});
      break;
    }
    case OqlTokenKind::Optional: {
      advance();
      RZ_TRY(expect(OqlTokenKind::Match));
      RZ_ASSIGN_OR_RETURN(auto pattern, parse_pattern());
      entry.emplace(entry::OptionalMatch{std::move(pattern)});
      break;
    }
    case OqlTokenKind::Find: {
      advance();
      RZ_ASSIGN_OR_RETURN(auto filter, parse_doc_filter());
      entry.emplace(entry::Find{std::move(filter)});
      break;
    }
    case OqlTokenKind::Search: {
      advance();
      RZ_TRY(expect(OqlTokenKind::Vector));
      RZ_ASSIGN_OR_RETURN(auto vector, parse_number_list("Expected number in vector, got "));
      RZ_TRY(expect(OqlTokenKind::Top));
      RZ_ASSIGN_OR_RETURN(auto top_k, parse_positive_int());
      std::optional<ExpandClause> expand;
      // EXPAND belongs to SEARCH and is read before WHERE; after the other entry clauses it is not
      // recognised.
      if (at(OqlTokenKind::Expand)) {
        advance();
        RZ_ASSIGN_OR_RETURN(auto e, parse_expand_clause());
        expand = std::move(e);
      }
      entry.emplace(entry::Search{std::move(vector), std::move(expand), top_k});
      break;
    }
    default:
      // Only looks at the token, as current() does not move the cursor.
      return got("Expected MATCH, OPTIONAL MATCH, FIND, or SEARCH, got ", current());
  }

  std::optional<Predicate> where;
  if (at(OqlTokenKind::Where)) {
    advance();
    RZ_ASSIGN_OR_RETURN(auto p, parse_predicate());
    where.emplace(std::move(p));
  }

  std::optional<RankClause> rank;
  // Here RANK opens a clause; the variable after it goes through parse_ident and may itself be
  // called rank.
  if (at(OqlTokenKind::Rank)) {
    RZ_TRY(expect(OqlTokenKind::Rank));
    RZ_ASSIGN_OR_RETURN(auto var, parse_ident());
    RZ_TRY(expect(OqlTokenKind::By));
    RZ_TRY(expect(OqlTokenKind::Vector));
    RZ_ASSIGN_OR_RETURN(auto vector, parse_number_list("Expected number in RANK vector, got "));
    RZ_TRY(expect(OqlTokenKind::Top));
    RZ_ASSIGN_OR_RETURN(auto top_k, parse_positive_int());
    rank = RankClause{std::move(var), std::move(vector), top_k};
  }

  RZ_TRY(expect(OqlTokenKind::Return));
  // The All set here is what "RETURN *" keeps; the other branch replaces it.
  ReturnClause return_clause = ret::All{};
  if (at(OqlTokenKind::Star)) {
    advance();
  } else {
    std::vector<ReturnExpr> items;
    for (;;) {
      RZ_ASSIGN_OR_RETURN(auto item, parse_return_expr());
      items.push_back(std::move(item));
      if (!at(OqlTokenKind::Comma)) break;
      advance();
    }
    // One item with an alias, DISTINCT, a property or an aggregate turns the whole list into
    // Expressions. "RETURN a, b" gives Variables{a, b}, while "RETURN a, b AS c" gives Expressions
    // with both items.
    bool plain = true;
    for (const auto& item : items)
      plain = plain && std::holds_alternative<ret::Var>(item.kind) && !item.alias && !item.distinct;
    if (plain) {
      std::vector<std::string> names;
      names.reserve(items.size());
      // The names are moved out only after every item has been checked, so std::get finds a Var in
      // each.
      for (auto& item : items) names.push_back(std::move(std::get<ret::Var>(item.kind).name));
      return_clause = ret::Variables{std::move(names)};
    } else {
      return_clause = ret::Expressions{std::move(items)};
    }
  }

  std::vector<OrderExpr> order_by;
  if (at(OqlTokenKind::Order)) {
    advance();
    RZ_TRY(expect(OqlTokenKind::By));
    RZ_ASSIGN_OR_RETURN(order_by, parse_order_by_list());
  }
  // LIMIT 0 leaves this set to 0, which stays distinct from no LIMIT at all.
  std::optional<uint64_t> limit;
  if (at(OqlTokenKind::Limit)) {
    advance();
    RZ_ASSIGN_OR_RETURN(limit, parse_positive_int());
  }
  std::optional<uint64_t> offset;
  if (at(OqlTokenKind::Offset)) {
    advance();
    RZ_ASSIGN_OR_RETURN(offset, parse_positive_int());
  }
  // Other tokens after the last clause are not examined, but a clause keyword there
  // would be dropped without a trace (OFFSET 2 LIMIT 3 would run unlimited), so it is
  // refused.
  RZ_TRY(refuse_trailing_clause(
      "Clause out of order or repeated (the order is WHERE, RANK, RETURN, ORDER BY, LIMIT, "
      "OFFSET), got "));
  return OqlQuery{std::move(*entry),
                  std::move(where),
                  std::move(rank),
                  std::move(return_clause),
                  std::move(order_by),
                  limit,
                  offset,
                  explain};
}

// Scans all remaining tokens, not just the next one, and leaves the cursor alone. In "LIMIT 5 foo
// WHERE" the stray foo is passed over and WHERE is reported.
ParseResult<void> OqlParser::refuse_trailing_clause(const char* message) const {
  for (size_t i = pos_; i < tokens_.size(); ++i) {
    const OqlToken& t = tokens_[i];
    bool clause = false;
    switch (t.kind()) {
      case OqlTokenKind::Match:
      case OqlTokenKind::Optional:
      case OqlTokenKind::Find:
      case OqlTokenKind::Search:
      case OqlTokenKind::Where:
      case OqlTokenKind::Rank:
      case OqlTokenKind::Return:
      case OqlTokenKind::Order:
      case OqlTokenKind::Limit:
      case OqlTokenKind::Offset:
      case OqlTokenKind::Create:
      case OqlTokenKind::Set:
      case OqlTokenKind::Delete:
      case OqlTokenKind::Detach:
        clause = true;
        break;
      case OqlTokenKind::Ident: {
        // SKIP is no keyword here; OFFSET is.
        const std::string& w = t.text();
        // Setting bit 0x20 folds ASCII capitals to lowercase: 'S' is 0x53 and becomes 0x73, 's'.
        // The length is tested first so that the four indexes exist.
        clause = w.size() == 4 && (w[0] | 0x20) == 's' && (w[1] | 0x20) == 'k' &&
                 (w[2] | 0x20) == 'i' && (w[3] | 0x20) == 'p';
        break;
      }
      default:
        break;
    }
    if (clause) return got(message, t);
  }
  return {};
}

// DISTINCT is read before the function name, not inside the parentheses, and AS comes last.
// "DISTINCT a.b AS c" sets all three parts of the item.
ParseResult<ReturnExpr> OqlParser::parse_return_expr() {
  ReturnExpr item{ret::Var{}, std::nullopt, false};
  if (at(OqlTokenKind::Distinct)) {
    advance();
    item.distinct = true;
  }
  // Stays empty for a token that is no aggregate keyword, and the item is then read as a name or a
  // property.
  std::optional<AggFunc> func;
  switch (current().kind()) {
    case OqlTokenKind::Count:
      func = AggFunc::Count;
      break;
    case OqlTokenKind::Sum:
      func = AggFunc::Sum;
      break;
    case OqlTokenKind::Avg:
      func = AggFunc::Avg;
      break;
    case OqlTokenKind::Min:
      func = AggFunc::Min;
      break;
    case OqlTokenKind::Max:
      func = AggFunc::Max;
      break;
    case OqlTokenKind::Collect:
      func = AggFunc::Collect;
      break;
    default:
      break;
  }
  if (func) {
    advance();
    RZ_TRY(expect(OqlTokenKind::LParen));
    // The argument is a name or name.field only, so aggregates do not nest and "COUNT(*)" fails in
    // parse_ident.
    RZ_ASSIGN_OR_RETURN(auto arg, parse_return_expr_kind());
    RZ_TRY(expect(OqlTokenKind::RParen));
    ret::Aggregate agg{*func, ret::Var{}};
    if (auto* v = std::get_if<ret::Var>(&arg)) {
      agg.arg = std::move(*v);
    } else {
      // parse_return_expr_kind returns either a Var or a Property, so what is not a Var must be a
      // Property. A third kind added there would make this std::get throw.
      agg.arg = std::move(std::get<ret::Property>(arg));
    }
    item.kind = std::move(agg);
  } else {
    RZ_ASSIGN_OR_RETURN(item.kind, parse_return_expr_kind());
  }
  if (at(OqlTokenKind::As)) {
    advance();
    RZ_ASSIGN_OR_RETURN(auto alias, parse_ident());
    item.alias = std::move(alias);
  }
  return item;
}

// Reads one dot at most: "a" gives a Var and "a.b" a Property. A second ".c" is left for the
// caller.
ParseResult<ReturnExprKind> OqlParser::parse_return_expr_kind() {
  RZ_ASSIGN_OR_RETURN(auto name, parse_ident());
  if (!at(OqlTokenKind::Dot)) return ReturnExprKind(ret::Var{std::move(name)});
  advance();
  RZ_ASSIGN_OR_RETURN(auto field, parse_ident());
  return ReturnExprKind(ret::Property{std::move(name), std::move(field)});
}

ParseResult<std::vector<OrderExpr>> OqlParser::parse_order_by_list() {
  std::vector<OrderExpr> items;
  for (;;) {
    RZ_ASSIGN_OR_RETURN(auto item, parse_order_expr());
    items.push_back(std::move(item));
    if (!at(OqlTokenKind::Comma)) return items;
    advance();
  }
}

ParseResult<OrderExpr> OqlParser::parse_order_expr() {
  // parse_expr returns name.field as a property but a bare name as a string literal.
  RZ_ASSIGN_OR_RETURN(auto expr, parse_expr());
  // Ascending unless DESC follows; ASC is consumed and changes nothing.
  bool descending = false;
  if (at(OqlTokenKind::Desc)) {
    advance();
    descending = true;
  } else if (at(OqlTokenKind::Asc)) {
    advance();
  }
  return OrderExpr{std::move(expr), descending};
}

// Reads the part after EXPAND, such as "BOTH [:knows*1..3]", which gives direction Both, labels
// {knows}, min_depth 1 and max_depth 3.
ParseResult<ExpandClause> OqlParser::parse_expand_clause() {
  ExpandClause e;
  if (at(OqlTokenKind::Both)) {
    advance();
    e.direction = EdgeDirection::Both;
  } else if (at(OqlTokenKind::Incoming)) {
    advance();
    e.direction = EdgeDirection::Incoming;
  } else if (at(OqlTokenKind::Outgoing)) {
    // Only the word is consumed; with or without it the direction keeps the default of
    // ExpandClause.
    advance();
  }
  RZ_TRY(expect(OqlTokenKind::LBracket));
  RZ_ASSIGN_OR_RETURN(e.labels, parse_label_list());
  // The star and both bounds are required here, while a pattern edge may leave out its hop range.
  RZ_TRY(expect(OqlTokenKind::Star));
  RZ_ASSIGN_OR_RETURN(e.min_depth, parse_positive_int());
  RZ_TRY(expect(OqlTokenKind::DotDot));
  RZ_ASSIGN_OR_RETURN(e.max_depth, parse_positive_int());
  // Equal bounds are accepted, so "*2..2" asks for exactly that depth.
  if (e.min_depth > e.max_depth)
    return parse_error("EXPAND min depth (" + std::to_string(e.min_depth) + ") > max depth (" +
                       std::to_string(e.max_depth) + ")");
  RZ_TRY(expect(OqlTokenKind::RBracket));
  return e;
}

// ---------------------------------------------------------------- patterns

ParseResult<OqlPattern> OqlParser::parse_pattern() {
  // Each pass adds one edge and one node, so there is always one node more than edges, and
  // edges[i] lies between nodes[i] and nodes[i + 1] in text order whatever its direction.
  OqlPattern pattern;
  RZ_ASSIGN_OR_RETURN(auto first, parse_node_pattern());
  pattern.nodes.push_back(std::move(first));
  while (at(OqlTokenKind::Dash) || at(OqlTokenKind::LeftArrow)) {
    // Matching walks a pattern one position per level.
    if (pattern.nodes.size() == kMaxPatternNodes)
      return parse_error("Pattern too long (more than " + std::to_string(kMaxPatternNodes) +
                         " nodes)");
    OqlEdgePattern edge;
    // Remembered because the opening token decides how the edge must close: "<-[]-" is Incoming,
    // "-[]->" is Outgoing and "-[]-" is Both.
    const bool left = at(OqlTokenKind::LeftArrow);
    if (left) {
      advance();
    } else {
      RZ_TRY(expect(OqlTokenKind::Dash));
    }
    RZ_TRY(expect(OqlTokenKind::LBracket));
    RZ_ASSIGN_OR_RETURN(edge.labels, parse_label_list());
    if (at(OqlTokenKind::Star)) {
      advance();
      RZ_ASSIGN_OR_RETURN(auto min, parse_positive_int());
      RZ_TRY(expect(OqlTokenKind::DotDot));
      RZ_ASSIGN_OR_RETURN(auto max, parse_positive_int());
      if (min > max)
        return parse_error("Hop range min (" + std::to_string(min) + ") > max (" +
                           std::to_string(max) + ")");
      // Left unset when the edge has no star, which keeps a plain edge distinct from an explicit
      // "*1..1".
      edge.hops.emplace(min, max);
    }
    RZ_TRY(expect(OqlTokenKind::RBracket));
    if (left) {
      // Only a plain dash may close an edge opened with "<-", so "<-[]->" is refused.
      RZ_TRY(expect(OqlTokenKind::Dash));
      edge.direction = EdgeDirection::Incoming;
    } else if (at(OqlTokenKind::Arrow)) {
      advance();
      edge.direction = EdgeDirection::Outgoing;
    } else if (at(OqlTokenKind::Dash)) {
      advance();
      edge.direction = EdgeDirection::Both;
    } else {
      return got("Expected '->' or '-' after edge pattern, got ", current());
    }
    pattern.edges.push_back(std::move(edge));
    RZ_ASSIGN_OR_RETURN(auto node, parse_node_pattern());
    // Every node after an edge needs a variable name; the node just read is always such a node.
    if (!node.var) return parse_error("路径中间或末尾的节点必须指定变量名");
    pattern.nodes.push_back(std::move(node));
  }
  // The first node can be judged only now that it is known whether edges follow. A lone "()" is
  // accepted.
  if (!pattern.edges.empty() && !pattern.nodes.front().var)
    return parse_error("包含边的路径中，起始节点也必须指定变量名");
  return pattern;
}

// The name and the filter are each optional, so "()", "(n)" and "(n {age: 3})" all parse.
ParseResult<OqlNodePattern> OqlParser::parse_node_pattern() {
  RZ_TRY(expect(OqlTokenKind::LParen));
  OqlNodePattern node;
  if (at(OqlTokenKind::Ident)) node.var = advance().text();
  if (at(OqlTokenKind::LBrace)) {
    // Empty braces mean no filter; anything else is a document filter.
    if (pos_ + 1 < tokens_.size() && tokens_[pos_ + 1].is(OqlTokenKind::RBrace)) {
      // Steps over both braces and leaves node.filter unset; parse_doc_filter would refuse an
      // empty object.
      pos_ += 2;
    } else {
      RZ_ASSIGN_OR_RETURN(auto filter, parse_doc_filter());
      node.filter.emplace(std::move(filter));
    }
  }
  RZ_TRY(expect(OqlTokenKind::RParen));
  return node;
}

}  // namespace ruzorira
