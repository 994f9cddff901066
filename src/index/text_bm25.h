#pragma once
// Block postings behind the pruned BM25 search of TextIndex. Built from the index's
// content by rebuild_runtime; immutable afterwards, so searches share it read-only.
//
// Documents are numbered densely in ascending node id, so a term's postings are
// arrays sorted by document number and a tie broken by number is a tie broken by id.
// Each term's postings are cut into blocks of kBm25Block entries; a block keeps its
// last document, its largest term frequency and its shortest document, from which a
// query bounds every score in the block whatever k1 and b it uses.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <absl/container/flat_hash_map.h>

namespace ruzorira {

inline constexpr uint32_t kBm25Block = 128;

// The most query terms (with postings) the pruned search walks. Each window of the walk
// visits every term, and a window may hold a single document, so its cost grows with
// terms x documents; the full search costs one update per posting. Longer queries (a
// pasted document, say) are scored in full, which is also faster for them.
inline constexpr size_t kBm25MaxPrunedTerms = 64;

// One term's contribution to a document's BM25 score, in f32 and in this order of
// operations; both searches call it, so their scores agree to the bit.
struct Bm25Terms {
  float k1p1;  // k1 + 1
  float k1;
  float b;
  float omb;  // 1 - b
  float avg_doc_len;
  Bm25Terms(float k1_, float b_, float avg)
      : k1p1(k1_ + 1.0f), k1(k1_), b(b_), omb(1.0f - b_), avg_doc_len(avg) {}
  float part(float tf, float dl, float idf) const {
    return (k1p1 * tf) / ((dl * b / avg_doc_len + omb) * k1 + tf) * idf;
  }
};

// The inverse document frequency of a term under df of n documents, in f32. n is the
// document count of the last rebuild; documents indexed since can give a term more
// documents than that. Taken as it stands, the idf would turn negative and a better
// match would rank lower, so n is raised to the term's own count (fresh statistics are
// never below it, so their scores are unchanged).
inline float bm25_idf(float n, float df) {
  const float docs = std::max(n, df);
  return std::log((docs - df + 0.5f) / (df + 0.5f) + 1.0f);
}

struct Bm25Block {
  uint32_t last_doc;
  float max_tf;
  float min_dl;
};

struct Bm25Runtime {
  struct Term {
    uint64_t begin;  // into doc / tf
    uint32_t size;
    uint32_t first_block;  // into blocks
  };
  absl::flat_hash_map<std::string, uint32_t> term_of;  // term -> index into terms
  std::vector<Term> terms;
  std::vector<uint32_t> doc;  // per term, ascending document numbers
  std::vector<float> tf;      // beside doc: the term frequency as f32
  std::vector<Bm25Block> blocks;
  std::vector<uint64_t> doc_id;                    // document number -> node id
  std::vector<float> doc_len;                      // document number -> length as f32, 0 if none
  absl::flat_hash_map<uint64_t, uint32_t> doc_of;  // node id -> document number
  float max_doc_len = 0.0f;
  // A posting with term frequency 0 (only a file can hold one) has no sound bound.
  bool bounded = true;

  uint32_t block_count(const Term& t) const { return (t.size + kBm25Block - 1) / kBm25Block; }
};

}  // namespace ruzorira
