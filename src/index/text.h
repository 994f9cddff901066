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

#include "index/aho_corasick.h"
#include "result.h"
#include "storage/fs.h"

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

class TextIndex {
 public:
  using IdList = std::vector<uint64_t>;
  using KeywordMap = absl::flat_hash_map<std::string, IdList>;
  using DocMap = absl::flat_hash_map<uint64_t, uint64_t>;      // node id -> term frequency
  using PostingMap = absl::node_hash_map<std::string, DocMap>;  // term -> documents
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
  // dropped). The cost is proportional to the two documents.
  void add_text(uint64_t id, std::string_view text);
  // Registers the lower-cased keyword for node `id` (nothing else is changed:
  // spaces and punctuation stay; the same id may be registered more than once).
  void add_keyword(uint64_t id, std::string_view keyword);
  // Rebuilds the keyword automaton and refreshes the document count and average
  // length. Until then, searches use the automaton and statistics of the last run.
  void rebuild_runtime();

  // BM25 scores, all arithmetic in f32. Distinct query terms are summed in the
  // order of their first occurrence in the query, so results are reproducible.
  ScoreMap search_bm25(std::string_view query, float k1, float b) const;
  // 1.0 per keyword occurrence in the lower-cased text, for every id registered
  // under it (once per registration). Keywords match inside words too.
  ScoreMap search_ac(std::string_view text) const;

  // Writes the content to `path` through "<path minus extension>.text.tmp" and a
  // durable rename. An index with no keywords and no postings removes the file
  // instead (success when there is none). Does nothing when this index is not the
  // authority for the file (see set_file_authority).
  IoResult<void> save_to_file(const std::string& path, FileSystem& fs = default_fs()) const;
  // Reads a file written by save_to_file and runs rebuild_runtime on the result.
  static IoResult<TextIndex> load_from_file(const std::string& path,
                                            FileSystem& fs = default_fs());
  // The same from the file's bytes; never trusts a count or length in them.
  static IoResult<TextIndex> parse_file(std::string_view bytes);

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
  void rebuild_forward_index();

  // Content (what the file stores).
  KeywordMap keywords_;
  PostingMap postings_;
  DocLengthMap doc_lengths_;
  // The terms each node currently has postings under; node_hash_map entries do
  // not move, so the pointers stay valid until their term is erased, which happens
  // only once no node refers to it.
  absl::flat_hash_map<uint64_t, std::vector<PostingNode*>> doc_terms_;

  // Derived by rebuild_runtime.
  std::vector<std::string> ac_patterns_;
  std::shared_ptr<const AhoCorasick> ac_;  // immutable once built, shared by copies
  uint64_t doc_count_ = 0;
  float avg_doc_len_ = 0.0f;

  bool file_authority_ = true;
};

}  // namespace ruzorira
