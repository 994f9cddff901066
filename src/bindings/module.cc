// The extension module. Importing it only registers the classes and init_logger:
// no database is opened, no thread is started and logging stays off.

#include <nanobind/nanobind.h>

#include "base/log.h"
#include "bindings/results.h"

namespace nb = nanobind;

NB_MODULE(ruzorira, m) {
  // Classes are registered here, in their fixed order, ahead of init_logger.
  ruzorira::py::register_database(m);
  ruzorira::py::register_search_hit(m);
  ruzorira::py::register_reachability_step(m);
  ruzorira::py::register_reachability_result(m);
  ruzorira::py::register_edge(m);
  ruzorira::py::register_incoming_edge(m);
  ruzorira::py::register_node_view(m);
  ruzorira::py::register_query_row(m);
  ruzorira::py::register_hook_context(m);
  ruzorira::py::register_transaction(m);

  m.def(
      "init_logger", [] { (void)ruzorira::log::init_from_env(); },
      nb::sig("def init_logger() -> None"));
}
