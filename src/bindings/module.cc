// The extension module. Importing it only registers the classes and init_logger:
// no database is opened, no thread is started and logging stays off.

#include <nanobind/nanobind.h>

#include "log.h"

namespace nb = nanobind;

NB_MODULE(ruzorira, m) {
  // Classes are registered here, in their fixed order, ahead of init_logger.

  m.def(
      "init_logger", [] { (void)ruzorira::log::init_from_env(); },
      nb::sig("def init_logger() -> None"));
}
