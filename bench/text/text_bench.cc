// Text index benchmark, side by side with SQLite FTS5, tantivy and bm25s (the last two
// PyPI wheels, through bench/text/text_peers.py, one thread) on the same generated corpus and
// queries in the same run: documents indexed per second and top-10 BM25 query latency
// (ours both as the full score map and as the pruned top-k the text recall uses; the
// ratios to the peers are taken against the latter);
// then our tokenizer throughput (ASCII and CJK), keyword automaton build time and
// scan throughput. RZ_BENCH_QUICK=1 shrinks the corpus.
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "bench_util.h"
#include "index/aho_corasick.h"
#include "index/text.h"

namespace {

using Clock = std::chrono::steady_clock;
// Elapsed time comes from a steady clock, so an adjustment of the system time during a run can't
// stretch or shrink a measurement.
double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// All four lists are filled by make_corpus. A word's position in vocab is also its Zipf rank, so
// the front of the list holds the common words.
struct Corpus {
  std::vector<std::string> vocab;
  std::vector<std::string> docs;
  std::vector<std::string> queries;
  std::vector<std::string> keywords;
};

// Zipf (s = 1) over vocabulary ranks through the inverse of the cumulative sum.
class Zipf {
 public:
  // Stores the running sums of 1/(rank+1), then divides by the total so the last entry is 1. For n
  // = 3 the sums 1, 1.5 and 1.833 become 0.545, 0.818 and 1.
  explicit Zipf(size_t n) : cdf_(n) {
    double acc = 0;
    for (size_t i = 0; i < n; ++i) cdf_[i] = acc += 1.0 / static_cast<double>(i + 1);
    for (double& c : cdf_) c /= acc;
  }
  // Binary search for the first cumulative value not below u. With the three-entry table above, u
  // = 0.6 gives rank 1, and rank 0 is drawn about 55% of the time. The min keeps the index in
  // range even if the search were to return end().
  size_t operator()(std::mt19937_64& rng) const {
    double u = std::uniform_real_distribution<double>(0, 1)(rng);
    return std::min<size_t>(std::lower_bound(cdf_.begin(), cdf_.end(), u) - cdf_.begin(),
                            cdf_.size() - 1);
  }

 private:
  std::vector<double> cdf_;
};

// One fixed-seed generator feeds the vocabulary, documents, queries and keywords in that order, so
// an extra draw anywhere shifts everything after it. A quick run shares its vocabulary and first
// 10000 documents with a full run, but its queries differ because fewer documents were drawn
// before them.
Corpus make_corpus(size_t n_docs, size_t n_queries, size_t n_keywords) {
  Corpus c;
  std::mt19937_64 rng(42);
  absl::flat_hash_set<std::string> seen;
  while (c.vocab.size() < 50000) {
    // Lengths run from 2 to 10 letters.
    size_t len = 2 + rng() % 9;
    std::string w;
    for (size_t i = 0; i < len; ++i) w += static_cast<char>('a' + rng() % 26);
    // Repeats are certain, since only 676 two-letter words exist while about one draw in nine has
    // that length. Dropping them leaves each rank with a word of its own.
    if (seen.insert(w).second) c.vocab.push_back(w);
  }
  Zipf zipf(c.vocab.size());
  for (size_t d = 0; d < n_docs; ++d) {
    std::string doc;
    size_t words = 80 + rng() % 41;  // ~100 words
    for (size_t i = 0; i < words; ++i) {
      // Taken by copy, because the capital set on the next line must not reach the vocabulary.
      std::string w = c.vocab[zipf(rng)];
      if (i % 17 == 0) w[0] = static_cast<char>(w[0] - 'a' + 'A');  // some capitals
      doc += w;
      doc += (i % 11 == 10) ? ". " : " ";
    }
    c.docs.push_back(std::move(doc));
  }
  // Queries of 2-5 terms drawn from the corpus's own distribution.
  for (size_t q = 0; q < n_queries; ++q) {
    std::string s;
    for (size_t i = 0, n = 2 + rng() % 4; i < n; ++i) s += (i ? " " : "") + c.vocab[zipf(rng)];
    c.queries.push_back(s);
  }
  // Keywords pick words uniformly instead of by Zipf rank, so most of them are made of words that
  // are rare in the documents. Nothing removes duplicates: the same phrase can occur more than
  // once in the list.
  for (size_t k = 0; k < n_keywords; ++k) {
    std::string s;
    for (size_t i = 0, n = 1 + rng() % 3; i < n; ++i)
      s += (i ? " " : "") + c.vocab[rng() % c.vocab.size()];
    c.keywords.push_back(s);
  }
  return c;
}

// Adds whole characters until the size is reached, so the result ends on a character boundary and
// exceeds the request by at most two bytes.
std::string cjk_text(size_t bytes) {
  std::mt19937_64 rng(7);
  std::string s;
  // Encodes one code point as UTF-8 in either the one-byte or the three-byte form, so a caller
  // must pass ASCII or a value from U+0800 to U+FFFF. U+3002, for example, becomes E3 80 82.
  auto put = [&](uint32_t cp) {
    if (cp < 0x80) {
      s += static_cast<char>(cp);
    } else {
      s += static_cast<char>(0xE0 | (cp >> 12));
      s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    }
  };
  while (s.size() < bytes) {
    // One draw picks the class: 60% ideographs, 20% kana, 12% hangul, 4% full stops and 4% spaces.
    uint32_t r = rng() % 100;
    if (r < 60)
      put(0x4E00 + rng() % 3000);  // ideographs
    else if (r < 80)
      put(0x3041 + rng() % 90);  // kana
    else if (r < 92)
      put(0xAC00 + rng() % 2000);  // hangul
    else if (r < 96)
      put(0x3002);  // ideographic full stop
    else
      put(' ');
  }
  return s;
}

// Runs the Python peers on the corpus and queries; returns their key=value figures.
std::map<std::string, std::string> run_peers(const Corpus& c) {
  std::map<std::string, std::string> out;
  const char* py = std::getenv("RZ_BENCH_PYTHON");
  const char* script = std::getenv("RZ_BENCH_PEERS");
  // Without both variables the peers are skipped. The empty map turns into NaN figures and "not
  // run" in the version column.
  if (py == nullptr || script == nullptr) return out;
  const std::string base = "/tmp/rz_text_bench_" + std::to_string(getpid());
  const std::string docs = base + ".docs", queries = base + ".queries";
  // Writes one entry per line, which works because the generated texts contain no newline. The
  // result of fclose counts too, as buffered output may fail only when it is flushed there.
  const auto write = [](const std::string& path, const std::vector<std::string>& lines) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    bool ok = true;
    for (const auto& l : lines) ok = ok && std::fprintf(f, "%s\n", l.c_str()) >= 0;
    return std::fclose(f) == 0 && ok;
  };
  if (write(docs, c.docs) && write(queries, c.queries)) {
    const std::string cmd = std::string(py) + " " + script + " " + docs + " " + queries;
    out = ruzorira::bench::run_key_values(cmd);
  }
  // Reached on success and after a failed write alike, so a partly written file is removed as
  // well.
  std::remove(docs.c_str());
  std::remove(queries.c_str());
  return out;
}

// A missing key yields NaN, which carries through the ratios and is printed as such, so an absent
// peer can't be mistaken for a zero latency.
double figure(const std::map<std::string, std::string>& f, const std::string& key) {
  const auto it = f.find(key);
  return it == f.end() ? std::nan("") : std::atof(it->second.c_str());
}

// Top 10 by score, ties by ascending id: a bounded heap over the score map.
std::vector<std::pair<uint64_t, float>> top10(const ruzorira::TextIndex::ScoreMap& scores) {
  auto better = [](const std::pair<uint64_t, float>& a, const std::pair<uint64_t, float>& b) {
    if (a.second != b.second) return a.second > b.second;
    return a.first < b.first;
  };
  // The standard heap functions keep the greatest element in front. With "better" in the role of
  // "less", the greatest is the worst entry, the one to beat.
  std::vector<std::pair<uint64_t, float>> heap;  // worst of the kept ten on top
  heap.reserve(11);
  for (const auto& e : scores) {
    if (heap.size() < 10) {
      heap.push_back(e);
      std::push_heap(heap.begin(), heap.end(), better);
    } else if (better(e, heap.front())) {
      // pop_heap moves the worst entry to the back, where the new one overwrites it, so the size
      // stays at ten.
      std::pop_heap(heap.begin(), heap.end(), better);
      heap.back() = e;
      std::push_heap(heap.begin(), heap.end(), better);
    }
  }
  // Sorting ascending under "better" leaves the best entry first.
  std::sort_heap(heap.begin(), heap.end(), better);
  return heap;
}

// Accepts the three non-error codes so that the same helper serves plain calls and sqlite3_step.
// Anything else ends the program, since a benchmark with failed statements has no meaning.
void check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "sqlite %s: %s\n", what, sqlite3_errmsg(db));
    std::exit(1);
  }
}

// Takes a copy to sort, leaving the caller's samples in query order, and needs at least one
// sample. For 1000 samples p = 0.99 reads index 990; the clamp covers p = 1, which would otherwise
// index one past the end.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main() {
  const bool quick =
      std::getenv("RZ_BENCH_QUICK") && std::string(std::getenv("RZ_BENCH_QUICK")) == "1";
  const size_t n_docs = quick ? 10000 : 100000;
  const size_t n_queries = quick ? 200 : 1000;
  // The keyword count isn't reduced in quick mode, because the larger automaton below uses all
  // 100000.
  Corpus c = make_corpus(n_docs, n_queries, 100000);
  size_t corpus_bytes = 0;
  for (const auto& d : c.docs) corpus_bytes += d.size();
  std::printf(
      "corpus: %zu documents (%.1f MB), 50000-word Zipf vocabulary, %zu queries of 2-5 terms\n",
      n_docs, corpus_bytes / 1e6, n_queries);

  // --- indexing -----------------------------------------------------------------
  ruzorira::TextIndex idx;
  auto t0 = Clock::now();
  // Ids start at 1 here and in the SQLite table, so the best hits of both can be compared
  // directly.
  for (size_t i = 0; i < c.docs.size(); ++i) idx.add_text(i + 1, c.docs[i]);
  // Adding the keywords and rebuilding fall inside our timed span, while the rate divides by
  // documents alone. The SQLite span has no counterpart to this work.
  for (size_t k = 0; k < 10000; ++k) idx.add_keyword(k + 1, c.keywords[k]);
  idx.rebuild_runtime();
  const double our_index_s = seconds_since(t0);

  sqlite3* db = nullptr;
  check(sqlite3_open(":memory:", &db), db, "open");
  check(sqlite3_exec(db, "CREATE VIRTUAL TABLE t USING fts5(body)", nullptr, nullptr, nullptr), db,
        "create");
  sqlite3_stmt* ins = nullptr;
  check(sqlite3_prepare_v2(db, "INSERT INTO t(rowid, body) VALUES(?1, ?2)", -1, &ins, nullptr), db,
        "prepare insert");
  t0 = Clock::now();
  // A single transaction spans all inserts, otherwise each would commit on its own. The commit is
  // timed too.
  check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db, "begin");
  for (size_t i = 0; i < c.docs.size(); ++i) {
    sqlite3_bind_int64(ins, 1, static_cast<sqlite3_int64>(i + 1));
    // SQLITE_STATIC promises that the buffer stays put, which holds because the corpus outlives
    // the statement.
    sqlite3_bind_text(ins, 2, c.docs[i].data(), static_cast<int>(c.docs[i].size()), SQLITE_STATIC);
    check(sqlite3_step(ins), db, "insert");
    // A statement that has been stepped must be reset before new values can be bound to it.
    sqlite3_reset(ins);
  }
  check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
  const double fts_index_s = seconds_since(t0);
  sqlite3_finalize(ins);

  // --- queries ------------------------------------------------------------------
  std::vector<double> ours_us, full_us, fts_us;
  size_t agree = 0, hits_ours = 0, same_top = 0;
  const ruzorira::TextIndex::ScoreMap no_keywords;
  sqlite3_stmt* sel = nullptr;
  // FTS5's bm25() returns smaller numbers for better matches, so the plain ascending order puts
  // the best first. Its built-in constants are the 1.2 and 0.75 passed to our searches.
  check(sqlite3_prepare_v2(db, "SELECT rowid FROM t WHERE t MATCH ?1 ORDER BY bm25(t) LIMIT 10", -1,
                           &sel, nullptr),
        db, "prepare select");
  for (const auto& q : c.queries) {
    auto q0 = Clock::now();
    // The empty keyword map and the filter that accepts every id leave plain BM25 over all
    // documents. Selecting the ten is part of the timed span, here and for the full map.
    auto top =
        top10(idx.search_bm25_top(q, 1.2f, 0.75f, 10, no_keywords, [](uint64_t) { return true; }));
    ours_us.push_back(seconds_since(q0) * 1e6);
    hits_ours += top.size();
    q0 = Clock::now();
    const auto full_top = top10(idx.search_bm25(q, 1.2f, 0.75f));
    full_us.push_back(seconds_since(q0) * 1e6);
    // Counts a query only if ids, order and float scores all match exactly, which checks that
    // pruning changes nothing in the result.
    same_top += full_top == top;

    std::string match;
    // Quotes each word and joins them with OR, since FTS5 would otherwise require all terms: ab cd
    // becomes "ab" OR "cd". The loop runs one step past the end to close the last word, and all
    // this happens before the timer starts.
    for (size_t p = 0, s = 0; p <= q.size(); ++p) {
      if (p == q.size() || q[p] == ' ') {
        match += (match.empty() ? "\"" : " OR \"") + q.substr(s, p - s) + "\"";
        s = p + 1;
      }
    }
    std::vector<uint64_t> fts_top;
    q0 = Clock::now();
    // SQLite takes its own copy, so the binding doesn't dangle when match goes out of scope at the
    // end of the iteration.
    sqlite3_bind_text(sel, 1, match.data(), static_cast<int>(match.size()), SQLITE_TRANSIENT);
    int rc;
    while ((rc = sqlite3_step(sel)) == SQLITE_ROW)
      fts_top.push_back(static_cast<uint64_t>(sqlite3_column_int64(sel, 0)));
    // The loop ends on completion and on an error alike; this tells them apart.
    check(rc, db, "select");
    sqlite3_reset(sel);
    fts_us.push_back(seconds_since(q0) * 1e6);
    if (!top.empty() && !fts_top.empty() && top[0].first == fts_top[0]) ++agree;
  }
  sqlite3_finalize(sel);
  sqlite3_close(db);

  auto mean = [](const std::vector<double>& v) {
    double s = 0;
    for (double x : v) s += x;
    return s / static_cast<double>(v.size());
  };
  const double idx_rate = n_docs / our_index_s, fts_rate = n_docs / fts_index_s;
  const double q_us = mean(ours_us), fq_us = mean(fts_us), full_q_us = mean(full_us);
  const auto peers = run_peers(c);
  const double tantivy_us = figure(peers, "tantivy_query_us");
  const double bm25s_us = figure(peers, "bm25s_query_us");

  // --- tokenizer, automaton -------------------------------------------------------
  std::string ascii;
  for (const auto& d : c.docs) {
    // Tested before each append, so the text passes the limit of 4 or 32 MiB by at most one
    // document.
    if (ascii.size() > (quick ? 4u : 32u) << 20) break;
    ascii += d;
    ascii += '\n';
  }
  const std::string cjk = cjk_text(quick ? 4u << 20 : 16u << 20);
  auto tokenizer_mbps = [](const std::string& text) {
    std::string lowered;
    size_t n = 0;
    auto t = Clock::now();
    ruzorira::tokenize_into(text, lowered, [&](std::string_view) { ++n; });
    double s = seconds_since(t);
    // Using the token count here also keeps the tokenizing work observable to the compiler.
    if (n == 0) std::abort();
    return text.size() / 1e6 / s;
  };
  const double tok_ascii = tokenizer_mbps(ascii), tok_cjk = tokenizer_mbps(cjk);
  // Lowercased once outside the timers, so the scan figure covers the automaton alone.
  const std::string lowered_ascii = ruzorira::to_lower_full(ascii);

  struct AcRow {
    size_t n;
    double build_ms, scan_mbps;
    size_t states, matches;
  };
  std::vector<AcRow> ac_rows;
  for (size_t n : {size_t{10000}, size_t{100000}}) {
    // Both sizes take a prefix of the same list, so the larger set contains the smaller one. The
    // copy is made before the build timer starts.
    std::vector<std::string> pats(c.keywords.begin(), c.keywords.begin() + n);
    auto t = Clock::now();
    auto ac = ruzorira::AhoCorasick::build(pats);
    double build_ms = seconds_since(t) * 1e3;
    size_t matches = 0;
    t = Clock::now();
    ac->for_each_match(lowered_ascii, [&](const auto&) { ++matches; });
    double scan_s = seconds_since(t);
    ac_rows.push_back(
        {n, build_ms, lowered_ascii.size() / 1e6 / scan_s, ac->state_count(), matches});
  }

  std::printf("\n| measure | ruzorira | SQLite FTS5 | ratio |\n|---|---:|---:|---:|\n");
  // Rates are divided ours by theirs and latencies theirs by ours, so a ratio above 1 favours our
  // index in every row.
  std::printf("| documents indexed per second | %.0f | %.0f | %.2f |\n", idx_rate, fts_rate,
              idx_rate / fts_rate);
  std::printf("| top-10 BM25 query, mean us | %.1f | %.1f | %.2f |\n", q_us, fq_us, fq_us / q_us);
  std::printf("| top-10 BM25 query, full score map (no pruning), mean us | %.1f | %.1f | %.2f |\n",
              full_q_us, fq_us, fq_us / full_q_us);
  std::printf("| top-10 BM25 query, median us | %.1f | %.1f | %.2f |\n", percentile(ours_us, 0.5),
              percentile(fts_us, 0.5), percentile(fts_us, 0.5) / percentile(ours_us, 0.5));
  std::printf("| top-10 BM25 query, p99 us | %.1f | %.1f | %.2f |\n", percentile(ours_us, 0.99),
              percentile(fts_us, 0.99), percentile(fts_us, 0.99) / percentile(ours_us, 0.99));
  std::printf("(same best document in %zu of %zu queries; the tokenizers differ slightly)\n", agree,
              c.queries.size());
  std::printf("(pruned and full top-10 identical in %zu of %zu queries)\n\n", same_top,
              c.queries.size());
  std::printf(
      "| peer, one thread | top-10 query, mean us | ratio peer/ours (pruned top-k, what the recall runs) | version |\n|---|---:|---:|---|\n");
  std::printf("| tantivy (default query parser) | %.1f | %.2f | %s |\n", tantivy_us,
              tantivy_us / q_us,
              peers.count("tantivy_version") ? peers.at("tantivy_version").c_str() : "not run");
  std::printf("| bm25s | %.1f | %.2f | %s |\n\n", bm25s_us, bm25s_us / q_us,
              peers.count("bm25s_version") ? peers.at("bm25s_version").c_str() : "not run");
  std::printf("| ruzorira alone | value |\n|---|---:|\n");
  std::printf("| tokenizer, ASCII (%.0f MB) | %.0f MB/s |\n", ascii.size() / 1e6, tok_ascii);
  std::printf("| tokenizer, CJK (%.0f MB) | %.0f MB/s |\n", cjk.size() / 1e6, tok_cjk);
  for (const auto& r : ac_rows) {
    std::printf("| automaton build, %zu keywords (%zu states) | %.1f ms |\n", r.n, r.states,
                r.build_ms);
    std::printf("| automaton scan, %zu keywords (%zu matches) | %.0f MB/s |\n", r.n, r.matches,
                r.scan_mbps);
  }
  std::printf(
      "RESULT index_docs_per_s=%.0f fts5_index_docs_per_s=%.0f query_us=%.1f "
      "fts5_query_us=%.1f ratio_query=%.2f full_query_us=%.1f tantivy_query_us=%.1f "
      "ratio_tantivy=%.2f bm25s_query_us=%.1f\n",
      idx_rate, fts_rate, q_us, fq_us, fq_us / q_us, full_q_us, tantivy_us, tantivy_us / q_us,
      bm25s_us);
  (void)hits_ours;
  return 0;
}
