// Write statements: CREATE, and MATCH ... SET / DELETE / DETACH DELETE / CREATE.
#include <cmath>
#include <limits>

#include <absl/container/flat_hash_map.h>

#include "query/parser.h"
#include "query/parser_internal.h"

namespace ruzorira {

namespace {

// Turns query text into a statement that is either a read query or a mutation: an optional MATCH
// source plus one action. The text is tokenized once and the parser's cursor then moves forward
// through the tokens; only a statement beginning with MATCH is scanned ahead first, to choose
// between the two forms. A mutation is returned only after a check that no further clause follows
// its action. CREATE gathers nodes by name, and its edges refer to nodes by those names. Errors
// return early at every step, so a partly built action never reaches the caller.
constexpr const char* kClauseAfterStatement = "Clause after the end of the statement, got ";

// Whether a statement that begins with MATCH writes: the first RETURN or write keyword
// outside brackets decides; the end of the text means a query.
bool classify_as_write(const std::vector<OqlToken>& tokens) {
  // One depth counts all three bracket kinds, and whether they pair up is left to the parsing
  // proper. A stray closing bracket makes the depth negative, which is not zero either, so
  // keywords behind it do not decide.
  int64_t brackets = 0;
  for (const auto& t : tokens) {
    switch (t.kind()) {
      case OqlTokenKind::LParen:
      case OqlTokenKind::LBracket:
      case OqlTokenKind::LBrace:
        ++brackets;
        break;
      case OqlTokenKind::RParen:
      case OqlTokenKind::RBracket:
      case OqlTokenKind::RBrace:
        --brackets;
        break;
      case OqlTokenKind::Return:
        if (brackets == 0) return false;
        break;
      case OqlTokenKind::Create:
      case OqlTokenKind::Set:
      case OqlTokenKind::Delete:
      case OqlTokenKind::Detach:
        if (brackets == 0) return true;
        break;
      case OqlTokenKind::Eof:
        return false;
      default:
        break;
    }
  }
  return false;
}

// f64 to the nearest f32; beyond the f32 range (after rounding) an infinity, which
// a plain cast would leave undefined.
float nearest_f32(double v) {
  constexpr double kMax = std::numeric_limits<float>::max();
  // Halfway between FLT_MAX and the next power of two rounds to infinity (ties to even).
  constexpr double kLimit = kMax + 0x1p103;
  // FLT_MAX is 2^128 - 2^104, so kLimit is 2^128 - 2^103, which a double holds exactly. The
  // comparison includes equality because the tie itself goes to infinity.
  if (v >= kLimit) return std::numeric_limits<float>::infinity();
  if (v <= -kLimit) return -std::numeric_limits<float>::infinity();
  // Between FLT_MAX and kLimit the nearest float is still FLT_MAX, but the value is already
  // outside the range the cast accepts.
  if (v > kMax) return std::numeric_limits<float>::max();
  if (v < -kMax) return -std::numeric_limits<float>::max();
  // NaN fails all four comparisons and arrives here, where the cast keeps it NaN.
  return static_cast<float>(v);
}

// An empty object and a value that is no object both count as "no payload given" when nodes are
// merged.
bool non_empty_object(const Json& payload) { return payload.is_object() && !payload.empty(); }

// Adds the node or merges its payload into the entry of the same name.
ParseResult<void> merge_create_node(std::vector<CreateNode>& nodes,
                                    absl::flat_hash_map<std::string, size_t>& index,
                                    const std::string& name, Json payload) {
  auto it = index.find(name);
  if (it == index.end()) {
    // The size is taken before the push, so it is the new node's position. Positions stay valid
    // when the vector reallocates, which pointers to its elements would not.
    index.emplace(name, nodes.size());
    nodes.push_back(CreateNode{name, std::move(payload)});
    return {};
  }
  // Payloads are never united member by member: (a {x: 1}), (a) keeps {x: 1}, (a), (a {x: 1})
  // fills it in, and (a {x: 1}), (a {y: 2}) is an error.
  Json& existing = nodes[it->second].payload;
  if (!non_empty_object(payload)) return {};
  if (!non_empty_object(existing)) {
    existing = std::move(payload);
    return {};
  }
  if (json_equal(existing, payload)) return {};
  return parse_error("CREATE 变量 " + name + " 定义了冲突的 payload");
}

}  // namespace

ParseResult<OqlStatement> parse_oql_statement(std::string_view text) {
  RZ_ASSIGN_OR_RETURN(auto tokens, OqlLexer(text).tokenize());
  OqlParser parser(std::move(tokens));
  return parser.parse_statement();
}

ParseResult<OqlStatement> OqlParser::parse_statement() {
  switch (current().kind()) {
    case OqlTokenKind::Set:
    case OqlTokenKind::Delete:
    case OqlTokenKind::Detach:
      return parse_error("SET/DELETE requires a preceding MATCH clause");
    case OqlTokenKind::Create: {
      advance();
      RZ_ASSIGN_OR_RETURN(auto action, parse_create_action());
      RZ_TRY(refuse_trailing_clause(kClauseAfterStatement));
      return OqlStatement(OqlMutation{std::nullopt, std::move(action)});
    }
    case OqlTokenKind::Match:
      // The scan reads tokens_ without moving the cursor, so both parse_query and the write path
      // below still find MATCH as the current token.
      if (classify_as_write(tokens_)) break;
      [[fallthrough]];
    default: {
      RZ_ASSIGN_OR_RETURN(auto query, parse_query());
      return OqlStatement(std::move(query));
    }
  }

  RZ_TRY(expect(OqlTokenKind::Match));
  RZ_ASSIGN_OR_RETURN(auto pattern, parse_pattern());
  std::optional<Predicate> where;
  if (at(OqlTokenKind::Where)) {
    advance();
    RZ_ASSIGN_OR_RETURN(auto p, parse_predicate());
    where.emplace(std::move(p));
  }
  std::optional<MutationAction> action;
  switch (current().kind()) {
    case OqlTokenKind::Create: {
      advance();
      RZ_ASSIGN_OR_RETURN(auto a, parse_create_action());
      action.emplace(std::move(a));
      break;
    }
    case OqlTokenKind::Set: {
      advance();
      RZ_ASSIGN_OR_RETURN(auto a, parse_set_action());
      action.emplace(std::move(a));
      break;
    }
    case OqlTokenKind::Delete: {
      advance();
      RZ_ASSIGN_OR_RETURN(auto vars, parse_delete_vars());
      // The flag is what separates the two forms: false here, true for DETACH DELETE.
      action.emplace(action::Delete{std::move(vars), false});
      break;
    }
    case OqlTokenKind::Detach: {
      advance();
      RZ_TRY(expect(OqlTokenKind::Delete));
      RZ_ASSIGN_OR_RETURN(auto vars, parse_delete_vars());
      action.emplace(action::Delete{std::move(vars), true});
      break;
    }
    default:
      return got("Expected SET, DELETE, DETACH DELETE, or CREATE after MATCH, got ", current());
  }
  // Other tokens after the action are not examined; a clause there (MATCH (n) DELETE n
  // LIMIT 1) would be dropped, deleting every match.
  RZ_TRY(refuse_trailing_clause(kClauseAfterStatement));
  // Dereferencing action is sound: each case that leaves the switch has filled it, and the default
  // case returns.
  return OqlStatement(
      OqlMutation{MutationSource{std::move(pattern), std::move(where)}, std::move(*action)});
}

ParseResult<std::vector<std::string>> OqlParser::parse_delete_vars() {
  // At least one name is required, and a comma must be followed by another. Repeated names are
  // kept, so "a, a" gives two entries.
  std::vector<std::string> vars;
  RZ_ASSIGN_OR_RETURN(auto first, parse_ident());
  vars.push_back(std::move(first));
  while (at(OqlTokenKind::Comma)) {
    advance();
    RZ_ASSIGN_OR_RETURN(auto next, parse_ident());
    vars.push_back(std::move(next));
  }
  return vars;
}

ParseResult<MutationAction> OqlParser::parse_set_action() {
  std::vector<SetAssignment> assignments;
  for (;;) {
    RZ_ASSIGN_OR_RETURN(auto var, parse_ident());
    RZ_TRY(expect(OqlTokenKind::Dot));
    RZ_ASSIGN_OR_RETURN(auto field, parse_ident());
    if (!at(OqlTokenKind::Eq)) return got("Expected '==' in SET assignment, got ", current());
    advance();
    RZ_ASSIGN_OR_RETURN(auto value, parse_json_value());
    // Text order is kept and repeated fields are not merged, so two assignments to one field both
    // reach the action.
    assignments.push_back(SetAssignment{std::move(var), std::move(field), std::move(value)});
    if (!at(OqlTokenKind::Comma)) break;
    advance();
  }
  return MutationAction(action::Set{std::move(assignments)});
}

ParseResult<Json> OqlParser::parse_create_payload() {
  RZ_TRY(expect(OqlTokenKind::LBrace));
  Json payload = Json::object();
  for (;;) {
    if (at(OqlTokenKind::RBrace)) {
      RZ_TRY(expect(OqlTokenKind::RBrace));
      return payload;
    }
    RZ_ASSIGN_OR_RETURN(auto key, parse_field_name());
    RZ_TRY(expect(OqlTokenKind::Colon));
    RZ_ASSIGN_OR_RETURN(auto value, parse_json_value());
    payload[key] = std::move(value);  // a repeated key keeps the last value
    // The comma is optional: {a: 1 b: 2} and {a: 1,} are both accepted.
    if (at(OqlTokenKind::Comma)) advance();
  }
}

ParseResult<MutationAction> OqlParser::parse_create_action() {
  action::Create create;
  // Name to position in create.nodes, so that merging stays linear in the node count.
  absl::flat_hash_map<std::string, size_t> index;

  // "(name {payload})" after the "(": the node's name and payload.
  auto read_node = [&]() -> ParseResult<std::string> {
    std::string name;
    if (at(OqlTokenKind::Ident)) {
      name = advance().text();
    } else {
      // The number is the count of distinct nodes so far, which is also the position this node
      // takes. In (a), (a), () the second a merges into the first, so the last node becomes
      // _auto_1.
      name = "_auto_" + std::to_string(create.nodes.size());
    }
    Json payload = Json::object();
    if (at(OqlTokenKind::LBrace)) {
      RZ_ASSIGN_OR_RETURN(payload, parse_create_payload());
    }
    RZ_TRY(expect(OqlTokenKind::RParen));
    RZ_TRY(merge_create_node(create.nodes, index, name, std::move(payload)));
    return name;
  };

  // Each pass reads one comma-separated chain. The name index outlives the pass, so in
  // (a)-[:X]->(b), (b)-[:Y]->(c) both chains share one b.
  for (;;) {
    RZ_TRY(expect(OqlTokenKind::LParen));
    RZ_ASSIGN_OR_RETURN(std::string chain_var, read_node());
    // A hop is "-[...]->(target)": the square brackets are required even when empty, and edges run
    // only from left to right.
    while (at(OqlTokenKind::Dash)) {
      advance();
      RZ_TRY(expect(OqlTokenKind::LBracket));
      std::string label;
      if (at(OqlTokenKind::Colon)) {
        advance();
        RZ_ASSIGN_OR_RETURN(label, parse_ident());
      }
      // An edge without a weight property gets 1; a repeated weight keeps the last value.
      float weight = 1.0f;
      if (at(OqlTokenKind::LBrace)) {
        advance();
        while (!at(OqlTokenKind::RBrace)) {
          RZ_ASSIGN_OR_RETURN(auto key, parse_field_name());
          RZ_TRY(expect(OqlTokenKind::Colon));
          if (key == "weight") {
            // The token is consumed before its kind is checked, so it is held by reference for the
            // error message to name it.
            const OqlToken& t = advance();
            if (t.is(OqlTokenKind::IntLit)) {
              weight = nearest_f32(static_cast<double>(t.int_value()));
            } else if (t.is(OqlTokenKind::FloatLit)) {
              weight = nearest_f32(t.float_value());
            } else {
              return got("Expected number, got ", t);
            }
          } else {
            // Other edge properties are read and dropped.
            RZ_ASSIGN_OR_RETURN(auto ignored, parse_json_value());
            (void)ignored;
          }
          if (at(OqlTokenKind::Comma)) advance();
        }
        RZ_TRY(expect(OqlTokenKind::RBrace));
      }
      RZ_TRY(expect(OqlTokenKind::RBracket));
      RZ_TRY(expect(OqlTokenKind::Arrow));
      RZ_TRY(expect(OqlTokenKind::LParen));
      RZ_ASSIGN_OR_RETURN(std::string target, read_node());
      // read_node has already registered both ends, so an edge never names a node absent from
      // create.nodes. Edges are not merged; writing one twice adds two entries. The target is
      // copied here because the next line moves it.
      create.edges.push_back(CreateEdge{chain_var, target, std::move(label), weight});
      // The target becomes the source of the next hop: (a)-[]->(b)-[]->(c) gives the edges a to b
      // and b to c.
      chain_var = std::move(target);
    }
    if (!at(OqlTokenKind::Comma)) break;
    advance();
  }
  return MutationAction(std::move(create));
}

}  // namespace ruzorira
