#pragma once
// The plain records that cross module borders. They own their contents; copying a
// record copies everything.

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"

namespace ruzorira {

// One outgoing edge, kept in its source's list in insertion order. Within one list the
// pair (target_id, label) identifies an edge. The source id is the list's key.
struct Edge {
  uint64_t target_id = 0;
  std::string label;    // any UTF-8 text, the empty text included
  float weight = 0.0f;  // always finite
  bool operator==(const Edge&) const = default;
};

// An edge seen from its target; built on request, never stored.
struct IncomingEdge {
  uint64_t source_id = 0;
  uint64_t target_id = 0;
  std::string label;
  float weight = 0.0f;
  bool operator==(const IncomingEdge&) const = default;
};

// A full copy of one node, for element type T (float, f16 or uint64_t).
template <class T>
struct NodeView {
  uint64_t id = 0;
  std::vector<T> vector;  // exactly dim elements
  Json payload;
  std::vector<Edge> edges;  // insertion order; empty when the node has none
};

// One search result; higher scores are better.
struct SearchHit {
  uint64_t id = 0;
  float score = 0.0f;
  Json payload;  // a copy taken when the hit was made
};

}  // namespace ruzorira
