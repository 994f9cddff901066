// bench/run oql:
//   1. parse rate of a corpus of typical OQL texts (read queries through parse_oql,
//      write statements through parse_oql_statement), and of the lexer alone
//      (Google Benchmark; texts per second and bytes per second);
//   2. the read-query executor against kuzu (PyPI wheel, one thread, through
//      bench/oql/oql_peers.py) on one seeded property graph (100k nodes with JSON
//      payloads, 500k labelled edges; --quick: 10k / 50k) that both load from the
//      same CSV files: the same queries in OQL and Cypher, results checked equal,
//      median CPU time of repeated runs (load excluded; ours: parse, id rows and
//      the RETURN values read under the read lock, the answer kuzu gives; kuzu:
//      execute + get_all); wall times, and ours through execute_oql (every row as
//      copied node views), are printed beside.
// Last line: RESULT geomean_ratio=... worst_ratio=... queries=... (ratio = kuzu time /
// ours, per query).
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_util.h"
#include "engine/database.h"
#include "query/eval.h"
#include "query/executor.h"
#include "query/parser.h"

using namespace ruzorira;

namespace {

const std::vector<std::string>& queries() {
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

void report(benchmark::State& state, const std::vector<std::string>& texts) {
  state.counters["texts_per_s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * texts.size()), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total_bytes(texts)));
}

void BM_Lex(benchmark::State& state) {
  const auto& texts = queries();
  for (auto _ : state)
    for (const auto& t : texts) benchmark::DoNotOptimize(OqlLexer(t).tokenize());
  report(state, texts);
}
BENCHMARK(BM_Lex);

void BM_ParseQuery(benchmark::State& state) {
  const auto& texts = queries();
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
  std::string text = "MATCH (a) WHERE a.x == 0";
  while (text.size() < (1u << 20)) text += " AND a.x == 1";
  text += " RETURN a";
  for (auto _ : state) benchmark::DoNotOptimize(parse_oql(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseMegabyteChain)->Unit(benchmark::kMillisecond);

// ---- the executor against kuzu -------------------------------------------------

using Clock = std::chrono::steady_clock;

constexpr const char* kLabels[] = {"knows", "likes", "works_with"};

// Writes the seeded graph as CSV: nodes.csv (id,name,age,city,score,type) and one
// LABEL.csv (from,to) per edge label. Edge sources are uniform, targets skewed towards
// low ids; labels 50 / 35 / 15 %; no self-loops, no repeated (source, target, label).
void write_graph(const std::string& dir, uint64_t n, uint64_t m, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u01(0.0, 1.0);
  {
    std::ofstream out(dir + "/nodes.csv");
    out << "id,name,age,city,score,type\n";
    const char* types[] = {"a", "b", "c", "d"};
    char buf[160];
    for (uint64_t id = 1; id <= n; ++id) {
      const int64_t age = 18 + static_cast<int64_t>(rng() % 63);
      const unsigned city = static_cast<unsigned>(rng() % 50);
      const double score = u01(rng);
      const double t = u01(rng);
      const char* type = types[t < 0.4 ? 0 : t < 0.7 ? 1 : t < 0.9 ? 2 : 3];
      std::snprintf(buf, sizeof buf, "%llu,user_%llu,%lld,city_%02u,%.17g,%s\n",
                    static_cast<unsigned long long>(id), static_cast<unsigned long long>(id),
                    static_cast<long long>(age), city, score, type);
      out << buf;
    }
  }
  std::set<std::tuple<uint64_t, uint64_t, int>> seen;
  std::vector<std::vector<std::pair<uint64_t, uint64_t>>> by_label(3);
  while (seen.size() < m) {
    const uint64_t src = 1 + rng() % n;
    const uint64_t dst =
        1 + std::min<uint64_t>(
                n - 1, static_cast<uint64_t>(static_cast<double>(n) * std::pow(u01(rng), 2.5)));
    const double l = u01(rng);
    const int label = l < 0.5 ? 0 : l < 0.85 ? 1 : 2;
    if (src == dst || !seen.insert({src, dst, label}).second) continue;
    by_label[label].emplace_back(src, dst);
  }
  for (int l = 0; l < 3; ++l) {
    std::ofstream out(dir + "/" + kLabels[l] + ".csv");
    out << "from,to\n";
    for (const auto& [s, d] : by_label[l]) out << s << ',' << d << '\n';
  }
}

std::vector<std::string> split_csv(const std::string& line) {
  std::vector<std::string> f;
  std::stringstream ss(line);
  std::string x;
  while (std::getline(ss, x, ',')) f.push_back(x);
  return f;
}

// Loads the CSV files into a new database (vectors of dimension 4, the store needs one).
std::unique_ptr<Database<float>> load_ours(const std::string& dir, uint64_t n) {
  OpenConfig config;
  config.dim = 4;
  config.expected_nodes = n;
  config.auto_build_zevuza = false;
  config.sync_mode = SyncMode::Off;
  auto opened = Database<float>::open_with_config(dir + "/rz.db", config, default_fs());
  if (!opened.ok()) {
    std::fprintf(stderr, "open: %s\n", opened.error().message().c_str());
    std::exit(1);
  }
  auto db = std::move(opened).value();
  auto commit = [&](TxBuilder<float>& b) {
    auto r = db->commit_ops(b.take());
    if (!r.ok()) {
      std::fprintf(stderr, "load: %s\n", r.error().message().c_str());
      std::exit(1);
    }
  };
  std::ifstream nodes(dir + "/nodes.csv");
  std::string line;
  std::getline(nodes, line);
  TxBuilder<float> batch;
  while (std::getline(nodes, line)) {
    const auto f = split_csv(line);
    const uint64_t id = std::strtoull(f[0].c_str(), nullptr, 10);
    Json payload = {{"name", f[1]},
                    {"age", std::strtoll(f[2].c_str(), nullptr, 10)},
                    {"city", f[3]},
                    {"score", std::strtod(f[4].c_str(), nullptr)},
                    {"type", f[5]}};
    batch.insert_with_id(id, bench::seeded_vector(id, 4), std::move(payload));
    if (batch.size() == 5000) commit(batch);
  }
  if (!batch.empty()) commit(batch);
  for (const char* label : kLabels) {
    std::ifstream edges(dir + "/" + label + ".csv");
    std::getline(edges, line);
    while (std::getline(edges, line)) {
      const auto f = split_csv(line);
      batch.push(tx::Link{std::strtoull(f[0].c_str(), nullptr, 10),
                          std::strtoull(f[1].c_str(), nullptr, 10), label, 1.0f});
      if (batch.size() == 20000) commit(batch);
    }
    if (!batch.empty()) commit(batch);
  }
  return db;
}

// One query in both languages. `cols` say how a result row reads in OQL: a row key and
// "id" (the node id) or a payload field; shape is how both sides make canonical text.
struct ExecQuery {
  std::string name;
  std::string shape;  // ids, pairs, groups (sorted lines) or ordered (row order)
  std::string oql;
  std::string cypher;
  std::vector<std::pair<std::string, std::string>> cols;
};

std::vector<ExecQuery> exec_queries() {
  return {
      {"scan",
       "ids",
       "MATCH (n) WHERE n.age >= 70 AND n.score < 0.1 RETURN n.id",
       "MATCH (n:N) WHERE n.age >= 70 AND n.score < 0.1 RETURN n.id",
       {{"n", "id"}}},
      {"find",
       "ids",
       "FIND {city: 'city_07', age: {$gte: 60}} RETURN *",
       "MATCH (n:N) WHERE n.city = 'city_07' AND n.age >= 60 RETURN n.id",
       {{"_", "id"}}},
      {"hop1",
       "pairs",
       "MATCH (a {city: 'city_03'})-[:knows]->(b) WHERE b.age < 25 RETURN a.id, b.id",
       "MATCH (a:N)-[:knows]->(b:N) WHERE a.city = 'city_03' AND b.age < 25 RETURN a.id, b.id",
       {{"a", "id"}, {"b", "id"}}},
      {"hop2",
       "pairs",
       "MATCH (a {city: 'city_09', type: 'b'})-[:knows]->(b)-[:likes]->(c) RETURN a.id, c.id",
       "MATCH (a:N)-[:knows]->(b:N)-[:likes]->(c:N) WHERE a.city = 'city_09' AND a.type = 'b' "
       "RETURN a.id, c.id",
       {{"a", "id"}, {"c", "id"}}},
      // OQL paths are simple (no node twice, the start included), one row per path.
      {"varlen",
       "ids",
       "MATCH (a {id: 42})-[:knows|likes*1..3]->(b) RETURN b.id",
       // (kuzu 0.11.3 returns wrong b.id values with WHERE is_acyclic(p) directly.)
       "MATCH p = (a:N {id: 42})-[:knows|likes*1..3]->(b:N) WITH b, is_acyclic(p) AS simple "
       "WHERE simple RETURN b.id",
       {{"b", "id"}}},
      {"group",
       "groups",
       "MATCH (a {city: 'city_01'})-[:likes]->(b) RETURN b.city, count(b)",
       "MATCH (a:N)-[:likes]->(b:N) WHERE a.city = 'city_01' RETURN b.city, count(*)",
       {{"b", "city"}, {"count", "count"}}},
      {"order",
       "ordered",
       "MATCH (n {city: 'city_05'}) RETURN n.id ORDER BY n.score DESC LIMIT 20",
       "MATCH (n:N) WHERE n.city = 'city_05' RETURN n.id ORDER BY n.score DESC LIMIT 20",
       {{"n", "id"}}},
  };
}

// A JSON value as the canonical text writes it (strings bare).
std::string value_text(const Json* v) {
  if (v == nullptr) return "null";
  return v->is_string() ? v->get<std::string>() : v->dump();
}

// The RETURN values of one row as a line; `payload_of` gives a row entry's payload (a
// node view's copy, or the store's document for an id row).
template <class Row, class PayloadOf>
std::string row_line(const ExecQuery& q, const Row& row, PayloadOf&& payload_of) {
  std::string line;
  for (const auto& [key, field] : q.cols) {
    if (!line.empty()) line += ' ';
    const auto it = row.find(key);
    if (it == row.end())
      line += "null";
    else if (field == "id" && key != "count")
      line += std::to_string(it->second.id);
    else
      line += value_text(payload_member(payload_of(it->second), field));
  }
  return line;
}

std::string canonical(const ExecQuery& q, std::vector<std::string> lines) {
  if (q.shape != "ordered") std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// CPU time of this thread (the executor starts none): the machine is shared, and
// waiting for a core is no cost of either side (kuzu: its process CPU time).
double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? std::nan("") : v[v.size() / 2];
}

OqlQuery parsed_or_exit(const ExecQuery& q) {
  auto parsed = parse_oql(q.oql);
  if (!parsed.ok()) {
    std::fprintf(stderr, "%s does not parse\n", q.name.c_str());
    std::exit(1);
  }
  return std::move(parsed).value();
}

// Parse, read lock, run, and each row's RETURN values as a line (under the same lock).
template <class Execute>
std::vector<std::string> run_with(Database<float>& db, const ExecQuery& q, Execute&& execute) {
  const OqlQuery parsed = parsed_or_exit(q);
  auto store = read_or_recover(*db.store());
  auto rows = execute(parsed, *store);
  if (!rows.ok()) {
    std::fprintf(stderr, "%s: %s\n", q.name.c_str(), rows.error().message().c_str());
    std::exit(1);
  }
  std::vector<std::string> lines;
  lines.reserve(rows->size());
  for (const auto& row : *rows) {
    if constexpr (std::is_same_v<std::decay_t<decltype(row)>, IdRow>)
      lines.push_back(row_line(q, row, [&](const RowCell& c) { return cell_payload(c, *store); }));
    else
      lines.push_back(row_line(q, row, [](const NodeView<float>& v) { return &v.payload; }));
  }
  return lines;
}

// The answer kuzu gives: id rows, and the values read from the store.
std::vector<std::string> run_ours(Database<float>& db, const ExecQuery& q) {
  return run_with(db, q, [](const OqlQuery& p, const MemTable<float>& store) {
    return execute_oql_ids(p, store);
  });
}

// The same through execute_oql: every row as copied node views (payloads included).
std::vector<std::string> run_ours_views(Database<float>& db, const ExecQuery& q) {
  return run_with(
      db, q, [](const OqlQuery& p, const MemTable<float>& store) { return execute_oql(p, store); });
}

std::map<std::string, std::string> run_peer(const std::string& dir, const std::string& qpath,
                                            int reps) {
  std::map<std::string, std::string> out;
  const char* py = std::getenv("RZ_BENCH_PYTHON");
  const char* script = std::getenv("RZ_BENCH_PEERS");
  if (py == nullptr || script == nullptr) return out;
  const std::string cmd =
      std::string(py) + " " + script + " " + dir + " " + qpath + " " + std::to_string(reps);
  return ruzorira::bench::run_key_values(cmd);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int run_executor_bench() {
  const bool quick = bench::quick();
  const uint64_t n = quick ? 10000 : 100000;
  const uint64_t m = quick ? 50000 : 500000;
  const int reps = quick ? 5 : 15;
  const std::string dir = "/tmp/rz_oql_bench_" + std::to_string(getpid());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  write_graph(dir, n, m, 20261214);
  auto t0 = Clock::now();
  auto db = load_ours(dir, n);
  std::printf("graph: %llu nodes, %llu edges (seed 20261214); our load %.2f s\n",
              static_cast<unsigned long long>(n), static_cast<unsigned long long>(m),
              bench::seconds_between(t0, Clock::now()));

  // RZ_OQL_ONLY=NAME runs one query (for profiling).
  auto queries = exec_queries();
  if (const char* only = std::getenv("RZ_OQL_ONLY"))
    std::erase_if(queries, [&](const ExecQuery& q) { return q.name != only; });
  const std::string qpath = dir + "/queries.tsv";
  {
    std::ofstream out(qpath);
    for (const auto& q : queries) out << q.name << '\t' << q.shape << '\t' << q.cypher << '\n';
  }
  std::map<std::string, double> ours_us, ours_wall_us, ours_views_us;
  std::map<std::string, std::string> ours_text;
  std::map<std::string, size_t> ours_rows;
  auto timed = [&](auto&& run, const ExecQuery& q, std::vector<double>& cpu,
                   std::vector<double>& wall) {
    for (int r = 0; r < reps; ++r) {
      const auto w = Clock::now();
      const double c = thread_cpu_seconds();
      const auto lines = run(*db, q);
      cpu.push_back((thread_cpu_seconds() - c) * 1e6);
      wall.push_back(bench::seconds_between(w, Clock::now()) * 1e6);
      ours_rows[q.name] = lines.size();
    }
  };
  for (const auto& q : queries) {
    // Warm-up: first payload parses, field columns.
    ours_text[q.name] = canonical(q, run_ours(*db, q));
    if (canonical(q, run_ours_views(*db, q)) != ours_text[q.name]) {
      std::fprintf(stderr, "%s: id rows and node views differ\n", q.name.c_str());
      return 1;
    }
    std::vector<double> cpu, wall, views, views_wall;
    timed(run_ours, q, cpu, wall);
    timed(run_ours_views, q, views, views_wall);
    ours_us[q.name] = median(cpu);
    ours_wall_us[q.name] = median(wall);
    ours_views_us[q.name] = median(views);
  }
  const auto peer = run_peer(dir, qpath, reps);
  double loads[3] = {0, 0, 0};
  getloadavg(loads, 3);
  std::printf("kuzu %s (one thread), load %s s; load average %.1f %.1f %.1f\n",
              peer.count("kuzu_version") ? peer.at("kuzu_version").c_str() : "missing",
              peer.count("load_s") ? peer.at("load_s").c_str() : "-", loads[0], loads[1], loads[2]);
  std::printf("%-8s %7s %10s %10s %7s %10s %10s %11s  %s\n", "query", "rows", "ours_us", "kuzu_us",
              "ratio", "ours_wall", "kuzu_wall", "views_us", "results");
  double log_sum = 0, worst = INFINITY;
  int counted = 0, mismatches = 0;
  for (const auto& q : queries) {
    const auto it = peer.find(q.name + "_us");
    const double k = it == peer.end() ? std::nan("") : std::atof(it->second.c_str());
    const bool equal = read_file(dir + "/" + q.name + ".kuzu") == ours_text[q.name];
    if (!equal) std::ofstream(dir + "/" + q.name + ".ours") << ours_text[q.name];
    const double ratio = k / ours_us[q.name];
    const auto kw = peer.find(q.name + "_wall_us");
    std::printf("%-8s %7zu %10.1f %10.1f %7.2f %10.1f %10.1f %11.1f  %s\n", q.name.c_str(),
                ours_rows[q.name], ours_us[q.name], k, ratio, ours_wall_us[q.name],
                kw == peer.end() ? std::nan("") : std::atof(kw->second.c_str()),
                ours_views_us[q.name],
                std::isnan(k) ? "-"
                : equal       ? "equal"
                              : "DIFFER");
    if (std::isnan(k)) continue;
    if (!equal) ++mismatches;
    log_sum += std::log(ratio);
    worst = std::min(worst, ratio);
    ++counted;
  }
  if (mismatches == 0)
    std::filesystem::remove_all(dir);
  else
    std::printf("results kept in %s (NAME.ours, NAME.kuzu)\n", dir.c_str());
  std::printf("RESULT geomean_ratio=%.2f worst_ratio=%.2f queries=%d mismatches=%d\n",
              counted ? std::exp(log_sum / counted) : std::nan(""), worst, counted, mismatches);
  return mismatches == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return run_executor_bench();
}
