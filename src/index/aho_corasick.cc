#include "index/aho_corasick.h"

#include <algorithm>
#include <numeric>

namespace ruzorira {

std::optional<AhoCorasick> AhoCorasick::build(const std::vector<std::string>& patterns,
                                              size_t max_dense_entries) {
  // The trie has at most one state per pattern byte, plus the root.
  uint64_t total = 1;
  for (const auto& p : patterns) total += p.size();
  if (total >= kNone || patterns.size() >= kNone) return std::nullopt;

  AhoCorasick ac;
  ac.pattern_count_ = patterns.size();

  // Sorted by bytes, so the patterns under one trie state form a contiguous range
  // and the trie can be laid out breadth first with children in byte order.
  std::vector<uint32_t> order;
  order.reserve(patterns.size());
  for (uint32_t i = 0; i < patterns.size(); ++i)
    if (!patterns[i].empty()) order.push_back(i);
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    int c = patterns[a].compare(patterns[b]);
    return c != 0 ? c < 0 : a < b;
  });
  auto byte_at = [&](uint32_t k, uint32_t d) {
    return static_cast<uint8_t>(patterns[order[k]][d]);
  };

  struct Range {
    uint32_t lo, hi;
  };
  std::vector<Range> range{{0, static_cast<uint32_t>(order.size())}};
  std::vector<uint32_t> terminal{kNone};
  ac.depth_.push_back(0);
  for (uint32_t s = 0; s < ac.depth_.size(); ++s) {
    uint32_t lo = range[s].lo;
    const uint32_t hi = range[s].hi;
    const uint32_t d = ac.depth_[s];
    // Patterns that end here sort first; the first is the lowest-numbered duplicate.
    if (d > 0 && lo < hi && patterns[order[lo]].size() == d) terminal[s] = order[lo];
    while (lo < hi && patterns[order[lo]].size() == d) ++lo;
    ac.first_child_.push_back(static_cast<uint32_t>(ac.depth_.size()));
    ac.edge_begin_.push_back(static_cast<uint32_t>(ac.edge_byte_.size()));
    for (uint32_t i = lo; i < hi;) {
      const uint8_t b = byte_at(i, d);
      uint32_t k = i + 1;
      while (k < hi && byte_at(k, d) == b) ++k;
      ac.edge_byte_.push_back(b);
      ac.depth_.push_back(d + 1);
      range.push_back({i, k});
      terminal.push_back(kNone);
      i = k;
    }
  }
  ac.edge_begin_.push_back(static_cast<uint32_t>(ac.edge_byte_.size()));
  range.clear();
  range.shrink_to_fit();

  const size_t n = ac.depth_.size();
  ac.fail_.assign(n, kRoot);
  ac.out_.assign(n, kNone);
  ac.out_len_.assign(n, 0);

  // Byte classes: each byte that occurs in a pattern has its own; the rest share 0.
  bool used[256] = {};
  for (uint8_t b : ac.edge_byte_) used[b] = true;
  uint32_t k = 1;
  for (uint32_t b = 0; b < 256; ++b) ac.class_of_[b] = used[b] ? static_cast<uint8_t>(k++) : 0;
  if (k == 257) {  // every byte occurs: no shared class is needed
    for (uint32_t b = 0; b < 256; ++b) ac.class_of_[b] = static_cast<uint8_t>(b);
    k = 256;
  }
  ac.classes_ = k;
  // The shallowest states (breadth-first numbers come in order of depth) get
  // complete rows, as many as the budget allows; the root always does.
  ac.dense_states_ = static_cast<uint32_t>(std::clamp<size_t>(max_dense_entries / k, 1, n));
  ac.dense_.assign(size_t{ac.dense_states_} * k, kRoot);

  // Breadth-first order: every state a failure link can reach is shallower, so its
  // link, output and row are already final when a deeper state needs them.
  for (uint32_t s = 0; s < n; ++s) {
    const uint32_t begin = ac.edge_begin_[s];
    const uint32_t count = ac.edge_begin_[s + 1] - begin;
    if (s < ac.dense_states_) {
      uint32_t* row = ac.dense_.data() + size_t{s} * k;
      if (s != kRoot) {
        const uint32_t* frow = ac.dense_.data() + size_t{ac.fail_[s]} * k;
        std::copy(frow, frow + k, row);
      }
      for (uint32_t i = 0; i < count; ++i)
        row[ac.class_of_[ac.edge_byte_[begin + i]]] = ac.first_child_[s] + i;
    }
    for (uint32_t i = 0; i < count; ++i) {
      const uint32_t c = ac.first_child_[s] + i;
      const uint32_t f = s == kRoot ? kRoot : ac.next(ac.fail_[s], ac.edge_byte_[begin + i]);
      ac.fail_[c] = f;
      if (terminal[c] != kNone) {
        ac.out_[c] = terminal[c];
        ac.out_len_[c] = ac.depth_[c];
      } else {
        ac.out_[c] = ac.out_[f];
        ac.out_len_[c] = ac.out_len_[f];
      }
    }
  }
  return ac;
}

std::vector<AhoCorasick::Match> AhoCorasick::find_all(std::string_view text) const {
  std::vector<Match> out;
  for_each_match(text, [&](const Match& m) { out.push_back(m); });
  return out;
}

}  // namespace ruzorira
