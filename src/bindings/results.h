#pragma once
// Read-only result records handed to Python.

#include <cstdint>
#include <string>
#include <vector>

#include <nanobind/nanobind.h>

#include "document/node.h"

namespace ruzorira::py {

namespace nb = nanobind;

// The hits as a list of SearchHit objects. Each keeps its payload as a byte image in
// its own block and makes it a Python object on the first access of .payload, then
// returns that same object on every later access: most callers read the ids and
// scores only, and a dict per hit made and freed unread was most of a search's cost
// in the module.
nb::list hits_to_python(const std::vector<SearchHit>& hits);

struct PyEdge {
  uint64_t target_id = 0;
  std::string label;
  float weight = 0.0f;
};

struct PyIncomingEdge {
  uint64_t source_id = 0;
  uint64_t target_id = 0;
  std::string label;
  float weight = 0.0f;
};

struct PyNodeView {
  uint64_t id = 0;
  nb::object vector;
  nb::object payload;
  std::vector<PyEdge> edges;
  size_t num_edges = 0;
};

struct PyQueryRow {
  nb::object row;
};

struct PyHookContext {
  nb::object timings;
  nb::object counts;
  nb::object custom_data;
  bool aborted = false;
};

struct PyReachabilityStep {
  uint64_t from_id = 0;
  uint64_t to_id = 0;
  std::string label;
};

struct PyReachabilityResult {
  uint64_t source_id = 0;
  uint64_t target_id = 0;
  size_t depth = 0;
  std::vector<uint64_t> path;
  std::vector<PyReachabilityStep> steps;
};

void register_search_hit(nb::module_& m);
void register_reachability_step(nb::module_& m);
void register_reachability_result(nb::module_& m);
void register_edge(nb::module_& m);
void register_incoming_edge(nb::module_& m);
void register_node_view(nb::module_& m);
void register_query_row(nb::module_& m);
void register_hook_context(nb::module_& m);

void register_database(nb::module_& m);
void register_transaction(nb::module_& m);

}  // namespace ruzorira::py
