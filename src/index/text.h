#pragma once
// Text recall beside vector recall: BM25 over documents registered per node, and
// keyword spotting, where an automaton over registered keywords finds which of them
// occur in a query text and credits the nodes registered under them.
//
// The tokenizer is language-neutral in a simple way: after full Unicode
// lower-casing, ASCII letters and digits form words; kana, CJK ideographs and
// Hangul syllables are cut into overlapping pairs; every other character separates.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/node_hash_map.h>
#include <absl/functional/function_ref.h>

#include "base/fs.h"
#include "base/result.h"
#include "base/serial.h"
#include "index/aho_corasick.h"

namespace ruzorira {

// The Unicode default full lower-case mapping (root locale, so no language
// tailoring; final sigma by context). One character may become several: the
// Kelvin sign becomes "k", capital I with dot above becomes "i" + U+0307.
std::string to_lower_full(std::string_view text);

// Tokens of `text` in text order, duplicates kept.
std::vector<std::string> tokenize(std::string_view text);

// Same tokens without copying: lower-cases `text` into `lowered` and calls
// `emit` with views into it.
void tokenize_into(std::string_view text, std::string& lowered,
                   absl::FunctionRef<void(std::string_view)> emit);

// One document of a term's postings.
struct Posting {
  uint64_t id;
  uint64_t tf;  // occurrences of the term in the node's document
  bool operator==(const Posting&) const = default;
};

// The documents of one term, in no particular order, each node at most once.
class PostingList {
 public:
  size_t size() const { return docs_.size(); }
  size_t capacity() const { return docs_.capacity(); }
  bool empty() const { return docs_.empty(); }
  std::vector<Posting>::const_iterator begin() const { return docs_.begin(); }
  std::vector<Posting>::const_iterator end() const { return docs_.end(); }
  // The entry of node `id`, or null (a linear scan, for inspection).
  const Posting* find(uint64_t id) const;

 private:
  friend class TextIndex;
  std::vector<Posting> docs_;
  // Beside docs_: where each document's reference to this term sits in its forward
  // list (TextIndex::doc_terms_), so that moving a posting updates it directly.
  std::vector<uint32_t> ref_at_;
  uint32_t term_id_ = 0;  // the index's number for the term, see TextIndex::term_nodes_
};

struct Bm25Runtime;

class TextIndex {
 public:
  using IdList = std::vector<uint64_t>;
  using KeywordMap = absl::flat_hash_map<std::string, IdList>;
  using PostingMap = absl::node_hash_map<std::string, PostingList>;  // term -> documents
  using DocLengthMap = absl::flat_hash_map<uint64_t, uint64_t>;
  using ScoreMap = absl::flat_hash_map<uint64_t, float>;

  TextIndex() = default;
  TextIndex(const TextIndex& other);
  TextIndex& operator=(const TextIndex& other);
  TextIndex(TextIndex&&) noexcept = default;
  TextIndex& operator=(TextIndex&&) noexcept = default;

  // Indexes the document of node `id`. A text with no tokens changes nothing. A
  // text with tokens replaces the node's earlier document: the node leaves the
  // postings of its earlier terms first (a term left with no document is
  // dropped). The cost is proportional to the documents involved, never to the
  // vocabulary.
  void add_text(uint64_t id, std::string_view text);
  // Registers the lower-cased keyword for node `id` (nothing else is changed:
  // spaces and punctuation stay; the same id may be registered more than once).
  // The empty keyword is kept and saved like any other but never matches.
  void add_keyword(uint64_t id, std::string_view keyword);
  // Rebuilds the keyword automaton and refreshes the document count and average
  // length. Until then, searches use the automaton and statistics of the last run.
  void rebuild_runtime();

  // BM25 scores, all arithmetic in f32. Distinct query terms are summed in the
  // order of their first occurrence in the query, so results are reproducible.
  ScoreMap search_bm25(std::string_view query, float k1, float b) const;
  // The part of search_bm25's map that can matter for the k best of (base + BM25)
  // among the ids `eligible` accepts, ranked by score descending in the IEEE total
  // order and then by id: every eligible document left out ranks after the k-th best
  // of those returned (with `base`), and every returned score equals search_bm25's to
  // the bit. `base` holds the scores added before BM25 (0 + base, then + BM25).
  // Postings are read in blocks against per-block score bounds (see text_bm25.h), and
  // `eligible` is asked only about documents that would enter the k best. Without
  // sound bounds (k1 < 0, b outside [0, 1], a negative base score, anything not
  // finite), with documents added since rebuild_runtime, or for a query of more than
  // kBm25MaxPrunedTerms terms with postings (text_bm25.h), this is search_bm25.
  ScoreMap search_bm25_top(std::string_view query, float k1, float b, uint64_t k,
                           const ScoreMap& base, absl::FunctionRef<bool(uint64_t)> eligible) const;
  // 1.0 per keyword occurrence in the lower-cased text, for every id registered
  // under it (once per registration). Keywords match inside words too.
  ScoreMap search_ac(std::string_view text) const;

  // Writes the content to `path` through "<path minus extension>.text.tmp" and a
  // durable rename. An index with no keywords and no postings removes the file
  // instead (success when there is none). Does nothing when this index is not the
  // authority for the file (see set_file_authority).
  IoResult<void> save_to_file(const std::string& path, FileSystem& fs) const;
  // Reads a file written by save_to_file and runs rebuild_runtime on the result.
  static IoResult<TextIndex> load_from_file(const std::string& path, FileSystem& fs);
  // The same from the file's bytes; never trusts a count or length in them. The file
  // must end with the document lengths, and postings and lengths must describe the
  // same documents (a document's length is the sum of its term frequencies).
  static IoResult<TextIndex> parse_file(std::string_view bytes);
  // parse_file without the last two checks: content a file can no longer bring in,
  // for the searches' own defences (tests).
  static IoResult<TextIndex> TEST_parse_file_unchecked(std::string_view bytes);
  // Forward references looked at to follow postings that add_text moved (tests:
  // re-indexing costs one per moved posting, whatever the documents' sizes).
  uint64_t TEST_forward_lookups() const { return forward_lookups_; }

  // Whether this index's content is what the text index file should hold. A store
  // opened without loading its text index file clears this so that saving it does
  // not delete or replace a file it never read. True for a new or loaded index.
  bool is_file_authority() const { return file_authority_; }
  void set_file_authority(bool v) { file_authority_ = v; }

  const KeywordMap& keywords() const { return keywords_; }
  const PostingMap& postings() const { return postings_; }
  const DocLengthMap& doc_lengths() const { return doc_lengths_; }
  const std::vector<std::string>& ac_patterns() const { return ac_patterns_; }
  bool has_automaton() const { return ac_ != nullptr; }
  uint64_t doc_count() const { return doc_count_; }
  float avg_doc_len() const { return avg_doc_len_; }

 private:
  using PostingNode = PostingMap::value_type;
  // Where a node sits in one term's postings.
  struct TermRef {
    uint32_t term;  // index into term_nodes_
    uint32_t pos;   // index into that term's PostingList
  };
  static IoResult<TextIndex> parse_content(std::string_view bytes, bool check_structure);
  // The checks of parse_file after the last section was read by `r`.
  IoResult<void> check_structure(const SerialReader& r) const;
  void rebuild_forward_index();
  void rebuild_bm25_runtime();
  // The distinct tokens of a query in order of first occurrence, viewing `lowered`.
  static void query_terms(std::string_view query, std::string& lowered,
                          std::vector<std::string_view>& terms);
  uint32_t new_term_id(PostingNode* node);
  void leave_term(TermRef ref);

  // Content (what the file stores).
  KeywordMap keywords_;
  PostingMap postings_;
  DocLengthMap doc_lengths_;

  // Bookkeeping that makes replacing a document cheap: the terms each node has
  // postings under and where. node_hash_map entries never move, so term_nodes_
  // stays valid until a term is erased, which happens once no node refers to it.
  absl::flat_hash_map<uint64_t, std::vector<TermRef>> doc_terms_;
  std::vector<PostingNode*> term_nodes_;
  std::vector<uint32_t> free_term_ids_;
  uint64_t forward_lookups_ = 0;

  // Derived by rebuild_runtime.
  std::vector<std::string> ac_patterns_;
  std::shared_ptr<const AhoCorasick> ac_;  // immutable once built, shared by copies
  uint64_t doc_count_ = 0;
  float avg_doc_len_ = 0.0f;
  // Block postings for the pruned search, as of the last rebuild_runtime; dropped by
  // add_text. Immutable once built, shared by copies.
  std::shared_ptr<const Bm25Runtime> bm25_runtime_;

  bool file_authority_ = true;
};

}  // namespace ruzorira
