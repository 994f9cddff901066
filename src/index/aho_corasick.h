#pragma once
// A multi-pattern matcher over bytes (Aho-Corasick) with leftmost-longest,
// non-overlapping, unanchored, case-sensitive matching. Built once from a pattern
// list, then immutable, so any number of threads may scan with it at once.
//
// Matching: from the current position, the match that starts first wins; among
// matches starting there, the longest; scanning resumes at its end. The empty
// pattern matches nothing (it would otherwise match between every two bytes).
//
// Cost: each byte of the text is examined once, except that when a match is
// reported the scan resumes at its end, so at most the longest pattern's length of
// bytes after a match start may be examined again.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ruzorira {

class AhoCorasick {
 public:
  struct Match {
    uint32_t pattern;  // index into the pattern list given to build
    size_t start;      // byte offsets into the text, end exclusive
    size_t end;
    bool operator==(const Match&) const = default;
  };

  // Budget of complete transition-table entries: the shallowest states get a row
  // each (one lookup per byte), deeper ones follow failure links to such a state.
  static constexpr size_t kMaxDenseEntries = size_t{4} << 20;

  // Pattern i gets number i. Duplicate patterns report the lowest number. Returns
  // nothing when the automaton would not fit its 32-bit state numbers.
  static std::optional<AhoCorasick> build(const std::vector<std::string>& patterns,
                                          size_t max_dense_entries = kMaxDenseEntries);

  // Calls f(const Match&) for each match, left to right.
  template <class F>
  void for_each_match(std::string_view text, F&& f) const;
  std::vector<Match> find_all(std::string_view text) const;

  size_t pattern_count() const { return pattern_count_; }
  size_t state_count() const { return depth_.size(); }
  // Whether every state has a complete transition row (small automata).
  bool has_dense_table() const { return dense_states_ == depth_.size(); }

 private:
  static constexpr uint32_t kRoot = 0;
  static constexpr uint32_t kNone = UINT32_MAX;

  // Follows the goto function, falling back along failure links.
  uint32_t next(uint32_t s, uint8_t b) const {
    for (;;) {
      if (s < dense_states_) return dense_[size_t{s} * classes_ + class_of_[b]];
      const uint32_t begin = edge_begin_[s];
      const uint32_t count = edge_begin_[s + 1] - begin;
      const uint8_t* bytes = edge_byte_.data() + begin;
      for (uint32_t i = 0; i < count; ++i) {
        if (bytes[i] == b) return first_child_[s] + i;
        if (bytes[i] > b) break;  // sorted
      }
      s = fail_[s];
    }
  }

  size_t pattern_count_ = 0;
  // Per state (numbered in breadth-first order, so a state's children are
  // consecutive and every failure link points to a smaller number):
  std::vector<uint32_t> depth_;        // length of the state's string
  std::vector<uint32_t> fail_;         // longest proper suffix that is a trie state
  std::vector<uint32_t> first_child_;  // number of the first child
  std::vector<uint32_t>
      edge_begin_;  // children's bytes: edge_byte_[edge_begin_[s], edge_begin_[s+1])
  std::vector<uint8_t> edge_byte_;
  std::vector<uint32_t> out_;  // longest pattern that is a suffix of the state's string, or kNone
  std::vector<uint32_t> out_len_;  // its length
  // Complete rows for states [0, dense_states_) over byte classes (bytes that
  // occur in no pattern share one): dense_[state * classes_ + class_of_[byte]].
  uint8_t class_of_[256] = {};
  uint32_t classes_ = 1;
  uint32_t dense_states_ = 0;
  std::vector<uint32_t> dense_;
};

template <class F>
void AhoCorasick::for_each_match(std::string_view text, F&& f) const {
  const auto* t = reinterpret_cast<const uint8_t*>(text.data());
  const size_t n = text.size();
  size_t p = 0;
  while (p < n) {
    // The state is the longest suffix of text[p, j) that is a prefix of some
    // pattern. A candidate can be beaten only by a match starting no later; once
    // the state's string starts after the candidate, none can follow.
    uint32_t s = kRoot;
    bool have = false;
    Match best{0, 0, 0};
    for (size_t j = p; j < n; ++j) {
      s = next(s, t[j]);
      const size_t end = j + 1;
      if (have && end - depth_[s] > best.start) break;
      const uint32_t o = out_[s];
      if (o != kNone) {
        const size_t start = end - out_len_[s];
        if (!have || start <= best.start) {
          best = Match{o, start, end};
          have = true;
        }
      }
    }
    if (!have) return;
    f(static_cast<const Match&>(best));
    p = best.end;
  }
}

}  // namespace ruzorira
