// WHERE predicates and expressions.
#include <optional>
#include <vector>

#include "query/parser.h"
#include "query/parser_internal.h"

namespace ruzorira {

namespace {
constexpr const char* kDepthExceeded = "Parser recursion depth exceeded";
}  // namespace

// The grammar nests (parentheses, NOT), but the parser keeps its open levels in a
// vector instead of on the call stack: only document filters inside the leaves recurse.
// The depth counter moves exactly as a recursive descent would move it: one level for
// the predicate itself and for each open group, one for each NOT until its atom ends.
ParseResult<Predicate> OqlParser::parse_predicate() {
  struct Level {
    std::optional<Predicate> or_terms;  // the OR of the and-terms read so far
    std::optional<Predicate> and_term;  // the AND of the atoms of the current term
    size_t nots = 0;                    // NOTs in front of the group this level is
  };
  const size_t entry_depth = depth_;
  struct Restore {
    size_t& depth;
    size_t value;
    ~Restore() { depth = value; }
  } restore{depth_, entry_depth};

  std::vector<Level> levels;
  auto open_level = [&](size_t nots) -> ParseResult<void> {
    if (depth_ + 1 > kMaxParseDepth) return parse_error(kDepthExceeded);
    ++depth_;
    levels.push_back(Level{std::nullopt, std::nullopt, nots});
    return {};
  };
  RZ_TRY(open_level(0));

  for (;;) {
    // One atom: NOT* then a group or a leaf.
    size_t nots = 0;
    while (at(OqlTokenKind::Not)) {
      if (depth_ + 1 > kMaxParseDepth) return parse_error(kDepthExceeded);
      advance();
      ++depth_;
      ++nots;
    }
    if (at(OqlTokenKind::LParen)) {
      advance();
      RZ_TRY(open_level(nots));
      continue;
    }
    RZ_ASSIGN_OR_RETURN(Predicate atom, parse_predicate_leaf());
    for (; nots > 0; --nots, --depth_) atom = Predicate::make_not(std::move(atom));

    // Fold the atom into its level; a finished group is an atom of the level below.
    for (;;) {
      Level& level = levels.back();
      level.and_term = level.and_term
                           ? Predicate::make_and(std::move(*level.and_term), std::move(atom))
                           : std::move(atom);
      if (at(OqlTokenKind::And)) {
        advance();
        break;
      }
      level.or_terms = level.or_terms ? Predicate::make_or(std::move(*level.or_terms),
                                                           std::move(*level.and_term))
                                      : std::move(*level.and_term);
      level.and_term.reset();
      if (at(OqlTokenKind::Or)) {
        advance();
        break;
      }
      Predicate done = std::move(*level.or_terms);
      const size_t group_nots = level.nots;
      levels.pop_back();
      --depth_;
      if (levels.empty()) return done;
      RZ_TRY(expect(OqlTokenKind::RParen));
      for (size_t i = 0; i < group_nots; ++i, --depth_) done = Predicate::make_not(std::move(done));
      atom = std::move(done);
    }
  }
}

ParseResult<Predicate> OqlParser::parse_predicate_leaf() {
  const OqlToken& t = current();
  switch (t.kind()) {
    case OqlTokenKind::LBrace: {
      RZ_ASSIGN_OR_RETURN(auto filter, parse_doc_filter());
      return Predicate::doc_filter(std::nullopt, std::move(filter));
    }
    case OqlTokenKind::Ident:
    case OqlTokenKind::Rank: {
      RZ_ASSIGN_OR_RETURN(auto name, parse_ident());
      if (at(OqlTokenKind::Matches)) {
        advance();
        RZ_ASSIGN_OR_RETURN(auto filter, parse_doc_filter());
        return Predicate::doc_filter(std::move(name), std::move(filter));
      }
      if (at(OqlTokenKind::Dot)) {
        advance();
        RZ_ASSIGN_OR_RETURN(auto field, parse_ident());
        RZ_ASSIGN_OR_RETURN(auto op, parse_comp_op());
        RZ_ASSIGN_OR_RETURN(auto right, parse_expr());
        return Predicate::compare(OqlExpr{OqlProperty{std::move(name), std::move(field)}}, op,
                                  std::move(right));
      }
      std::string msg = "Unexpected token after identifier '" + name + "': ";
      current().append_debug_text(msg);
      return parse_error(std::move(msg));
    }
    default:
      return got("Unexpected token in predicate: ", t);
  }
}

ParseResult<OqlCompOp> OqlParser::parse_comp_op() {
  const OqlToken& t = advance();
  switch (t.kind()) {
    case OqlTokenKind::Eq:
      return OqlCompOp::Eq;
    case OqlTokenKind::Ne:
      return OqlCompOp::Ne;
    case OqlTokenKind::Gt:
      return OqlCompOp::Gt;
    case OqlTokenKind::Gte:
      return OqlCompOp::Gte;
    case OqlTokenKind::Lt:
      return OqlCompOp::Lt;
    case OqlTokenKind::Lte:
      return OqlCompOp::Lte;
    default:
      return got("Expected comparison operator, got ", t);
  }
}

ParseResult<OqlExpr> OqlParser::parse_expr() {
  const OqlToken& t = current();
  switch (t.kind()) {
    case OqlTokenKind::IntLit:
      advance();
      return OqlExpr{OqlLiteral::make_int(t.int_value())};
    case OqlTokenKind::FloatLit:
      advance();
      return OqlExpr{OqlLiteral::make_float(t.float_value())};
    case OqlTokenKind::StringLit:
      advance();
      return OqlExpr{OqlLiteral::make_str(t.text())};
    case OqlTokenKind::BoolLit:
      advance();
      return OqlExpr{OqlLiteral::make_bool(t.bool_value())};
    case OqlTokenKind::Null:
      advance();
      return OqlExpr{OqlLiteral::null()};
    case OqlTokenKind::Ident:
    case OqlTokenKind::Rank: {
      RZ_ASSIGN_OR_RETURN(auto name, parse_ident());
      if (!at(OqlTokenKind::Dot)) return OqlExpr{OqlLiteral::make_str(std::move(name))};
      advance();
      RZ_ASSIGN_OR_RETURN(auto field, parse_ident());
      return OqlExpr{OqlProperty{std::move(name), std::move(field)}};
    }
    default:
      return got("Expected expression, got ", t);
  }
}

}  // namespace ruzorira
