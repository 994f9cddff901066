// bench/run oql: parse rate of a corpus of typical OQL texts (read queries through
// parse_oql, write statements through parse_oql_statement), and of the lexer alone.
// Counters: texts per second and bytes per second over the whole corpus.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "query/parser.h"

using namespace ruzorira;

namespace {

// The list is built on the first call and lives until the program ends, so callers can hold the
// reference. They fetch it before their timed loop, which keeps building the strings out of the
// measurement. The lexer and the query parser share this corpus, so their rates compare over the
// same bytes.
const std::vector<std::string>& queries() {
  // Neighbouring literals without a comma join into one text, so a lost comma would silently merge
  // two queries. In the last entry the \n ends the -- comment; without it RETURN would belong to
  // the comment.
  static const std::vector<std::string> q = {
      "MATCH (n) RETURN n LIMIT 10",
      "MATCH (n {kind: 'doc'}) WHERE n.year >= 2020 AND n.lang == 'en' RETURN n ORDER BY n.year "
      "DESC LIMIT 20",
      "MATCH (a)-[:cites]->(b) WHERE a.score > 0.5 RETURN a, b",
      "MATCH (a)-[:knows|likes*1..3]->(b) WHERE b.city == 'Paris' RETURN DISTINCT b.name AS name",
      "OPTIONAL MATCH (p)<-[:wrote]-(a) RETURN p, a",
      "MATCH (u)-[:bought]->(i) RETURN u.id, COUNT(i) AS n, SUM(i.price) AS total ORDER BY "
      "u.id LIMIT 100",
      "FIND {city: 'Paris', age: {$gte: 18, $lt: 65}} RETURN * LIMIT 50",
      "FIND {$or: [{tags: {$in: ['ai', 'ml']}}, {title: {$contains: 'vector'}}]} RETURN *",
      "FIND {created: {$after: '2024-01-01T00:00:00Z'}, status: {$ne: 'deleted'}} RETURN * "
      "ORDER BY x.created DESC",
      "SEARCH VECTOR [0.12, -0.5, 0.33, 0.9, 0.01, -0.27, 0.44, 0.8] TOP 10 RETURN *",
      "SEARCH VECTOR [0.1, 0.2, 0.3, 0.4] TOP 20 EXPAND BOTH [:related *1..2] WHERE x.lang == "
      "'en' RETURN * LIMIT 10",
      "MATCH (d) WHERE d MATCHES {type: 'chunk'} RANK d BY VECTOR [0.5, 0.5, 0.1, -0.2] TOP 5 "
      "RETURN d",
      "EXPLAIN MATCH (a)-[:x]->(b) WHERE a.id == 42 OR NOT (b.flag == true AND b.n < 3) RETURN *",
      "MATCH (n) WHERE n.name == 'alice' -- find alice\nRETURN n.name, n.email",
  };
  return q;
}

const std::vector<std::string>& statements() {
  static const std::vector<std::string> s = {
      "CREATE (a {name: 'Alice', age: 30})-[:knows {weight: 0.8}]->(b {name: 'Bob'})",
      "CREATE (d {title: 'Doc', tags: ['a', 'b', 'c']}), (c {text: 'chunk', pos: 3})",
      "MATCH (n) WHERE n.age > 30 SET n.senior == true, n.level == 2",
      "MATCH (a)-[:old]->(b) DETACH DELETE b",
      "MATCH (a {name: 'Alice'}) CREATE (a)-[:wrote]->(p {title: 'Paper'})",
      "MATCH (n) WHERE n MATCHES {status: 'tmp'} DELETE n",
  };
  return s;
}

size_t total_bytes(const std::vector<std::string>& texts) {
  size_t n = 0;
  for (const auto& t : texts) n += t.size();
  return n;
}

// Call it after the timed loop, when the iteration count is final. One iteration covers the whole
// corpus: with the 14 read queries, 1000 iterations count as 14000 texts.
void report(benchmark::State& state, const std::vector<std::string>& texts) {
  state.counters["texts_per_s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * texts.size()), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total_bytes(texts)));
}

void BM_Lex(benchmark::State& state) {
  const auto& texts = queries();
  // Each pass builds a new lexer per text, so construction is part of the measured cost.
  // DoNotOptimize keeps the compiler from dropping the unused tokens.
  for (auto _ : state)
    for (const auto& t : texts) benchmark::DoNotOptimize(OqlLexer(t).tokenize());
  report(state, texts);
}
BENCHMARK(BM_Lex);

void BM_ParseQuery(benchmark::State& state) {
  const auto& texts = queries();
  // Checked once, untimed: a rejected text would measure the error path instead. SkipWithError
  // makes the timed loop below end without running.
  for (const auto& t : texts)
    if (!parse_oql(t).ok()) state.SkipWithError(("does not parse: " + t).c_str());
  for (auto _ : state)
    for (const auto& t : texts) benchmark::DoNotOptimize(parse_oql(t));
  report(state, texts);
}
BENCHMARK(BM_ParseQuery);

void BM_ParseStatement(benchmark::State& state) {
  const auto& texts = statements();
  for (const auto& t : texts)
    if (!parse_oql_statement(t).ok()) state.SkipWithError(("does not parse: " + t).c_str());
  for (auto _ : state)
    for (const auto& t : texts) benchmark::DoNotOptimize(parse_oql_statement(t));
  report(state, texts);
}
BENCHMARK(BM_ParseStatement);

// A megabyte AND chain: the predicate tree is built by appending, so the rate per
// byte stays that of short queries.
void BM_ParseMegabyteChain(benchmark::State& state) {
  // 24 bytes to start and 13 per added term: the loop stops after 80658 terms at 1048578 bytes,
  // just past 1 << 20.
  std::string text = "MATCH (a) WHERE a.x == 0";
  while (text.size() < (1u << 20)) text += " AND a.x == 1";
  text += " RETURN a";
  for (auto _ : state) benchmark::DoNotOptimize(parse_oql(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
// One iteration parses the whole megabyte, hence milliseconds.
BENCHMARK(BM_ParseMegabyteChain)->Unit(benchmark::kMillisecond);

}  // namespace

// Supplies main, which runs what the BENCHMARK lines registered during static initialization.
BENCHMARK_MAIN();
