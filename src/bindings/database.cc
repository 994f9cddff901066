// The RuzoriRA class: one open database of one element type. This file opens and
// closes it and defines the class; its methods come from the other files of this
// folder, one concern each, and are defined here in the class's one method order.
//
// Every method matches its arguments to its Method table, takes the object's borrow
// (shared for reads and searches, exclusive for writes), converts the rest of its
// arguments, dispatches on the element type and maps engine errors to RuntimeError.
// Searches release the interpreter lock around the engine call only; nothing else
// does, except clear_search_state while it waits for a running search.

#include "engine/database.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include <nanobind/stl/string.h>

#include "base/error.h"
#include "base/fs.h"
#include "bindings/convert.h"
#include "bindings/db_object.h"
#include "bindings/py_util.h"
#include "bindings/results.h"

namespace ruzorira::py {

namespace {

// The class's method table in order (Python lists a class's methods in this order).
constexpr const char* kMethodOrder[] = {
    "set_sync_mode",
    "load_ffi_hook",
    "clear_hook",
    "set_hook",
    "search_with_context",
    "insert",
    "insert_with_id",
    "link",
    "search",
    "search_batch",
    "search_advanced",
    "search_hybrid",
    "delete",
    "unlink",
    "update_payload",
    "patch_payload",
    "update_vector",
    "index_text",
    "index_keyword",
    "build_text_index",
    "create_index",
    "drop_index",
    "get_payload",
    "get_edges",
    "get_incoming_edges",
    "get",
    "neighbors",
    "reachable",
    "search_graph_first",
    "search_exact",
    "node_count",
    "flush",
    "dim",
    "all_node_ids",
    "migrate",
    "enable_auto_compaction",
    "set_auto_build_zevuza",
    "clear_search_state",
    "disable_auto_compaction",
    "compact",
    "reserve_nodes",
    "set_memory_limit",
    "estimated_memory",
    "__enter__",
    "__exit__",
    "batch_insert",
    "batch_insert_with_ids",
    "oql",
    "oql_mut",
    "leiden_cluster",
    "transaction",
    "close",
    "__len__",
    "__contains__",
    "__repr__",
};

template <class T>
Backend open_backend(const std::string& path, const OpenConfig& cfg) {
  auto r = Database<T>::open_with_config(path, cfg, default_fs());
  if (!r.ok()) raise_engine(r.error());
  return Backend(std::move(r).value());
}

// Flush under an operation guard (flush and the context-manager exit).
template <class T>
void flush_db(Database<T>& db) {
  check(db.flush());
}

void def_constructor(MethodTable::Class& c) {
  static const Method kInit{"__init__",
                            {{"path", Kind::Str},
                             {"dim", Kind::U64, 1536},
                             {"dtype", Kind::Str, "f32"},
                             {"sync_mode", Kind::Str, "normal"},
                             {"load_text_index", Kind::Bool, false},
                             {"auto_build_zevuza", Kind::Bool, true},
                             {"expected_nodes", Kind::OptU64, nullptr},
                             {"memory_limit_mb", Kind::U64, 0}},
                            "None",
                            "RuzoriRA"};
  c.def(
      "__init__",
      [](PyRuzoriRA* self, nb::args a, nb::kwargs k) {
        const Args p(kInit, a, k);
        const std::string path = p.str(0);
        const uint64_t dim = p.u64(1);
        const std::string dtype = p.str(2);
        const std::string sync = p.str(3);
        const bool load_text = p.boolean(4);
        const bool auto_build = p.boolean(5);
        std::optional<uint64_t> expected;
        if (!p.none(6)) expected = p.u64(6);
        const uint64_t mb = p.u64(7);

        OpenConfig cfg;
        cfg.sync_mode = parse_sync_mode_or_raise(sync);
        if (mb > kMaxMemoryLimitMb) raise(PyExc_OverflowError, "memory_limit_mb 换算字节时溢出");
        cfg.memory_limit = mb << 20;
        cfg.expected_nodes = expected;
        cfg.dim = dim;
        cfg.rom = false;
        cfg.auto_build_zevuza = auto_build;
        cfg.load_text_index = load_text;
        Backend backend;
        if (dtype == "f32") {
          backend = open_backend<float>(path, cfg);
        } else if (dtype == "f16") {
          backend = open_backend<f16>(path, cfg);
        } else if (dtype == "u64") {
          backend = open_backend<uint64_t>(path, cfg);
        } else {
          raise(PyExc_ValueError, "Unsupported dtype. Use 'f32', 'f16', or 'u64'");
        }
        new (self) PyRuzoriRA{std::move(backend), dtype, {}};
      },
      nb::sig(kInit.signature().c_str()));
}

// Flushing, closing, the context manager and the representation.
void add_lifecycle_methods(MethodTable& t) {
  t.add_plain(
      "flush",
      [](PyRuzoriRA& self) {
        ExclusiveBorrow b(self.borrow);
        self.visit([](auto& db) { flush_db(db); });
      },
      nb::sig("def flush(self) -> None"));

  t.add_plain(
      "close",
      [](PyRuzoriRA& self) {
        ExclusiveBorrow b(self.borrow);
        self.visit([](auto& db) { check(db.close()); });
      },
      nb::sig("def close(self) -> None"), "显式关闭数据库（落盘后释放资源）");

  t.add_plain(
      "__enter__", [](nb::handle self) { return nb::borrow(self); },
      nb::sig("def __enter__(self) -> RuzoriRA"));

  t.add(Method{"__exit__",
               {{"_exc_type", Kind::Object, nullptr},
                {"_exc_val", Kind::Object, nullptr},
                {"_exc_tb", Kind::Object, nullptr}},
               "bool"},
        [](PyRuzoriRA& self, const Args&) {
          ExclusiveBorrow b(self.borrow);
          self.visit([](auto& db) { flush_db(db); });
          return false;
        });

  t.add_plain("__repr__", [](PyRuzoriRA& self) {
    SharedBorrow b(self.borrow);
    return self.visit([&](auto& db) {
      return "RuzoriRA(dtype=" + self.dtype + ", nodes=" + std::to_string(db.node_count()) +
             ", dim=" + std::to_string(db.dim()) + ")";
    });
  });
}

}  // namespace

void MethodTable::add_def(const char* name, std::function<void(Class&)> def) {
  defs_.emplace_back(name, std::move(def));
}

void MethodTable::define(Class& c, std::span<const char* const> order) {
  if (order.size() != defs_.size()) {
    throw InvariantViolation("RuzoriRA: " + std::to_string(defs_.size()) + " methods added, " +
                             std::to_string(order.size()) + " in the method order");
  }
  for (const char* name : order) {
    auto it =
        std::find_if(defs_.begin(), defs_.end(), [&](const auto& d) { return d.first == name; });
    if (it == defs_.end() || !it->second) {
      throw InvariantViolation(std::string("RuzoriRA: method '") + name +
                               "' is in the order but was not added, or twice");
    }
    it->second(c);
    it->second = nullptr;
  }
}

void register_database(nb::module_& m) {
  MethodTable::Class c(m, "RuzoriRA", "Python 侧的 RuzoriRA 包装器",
                       nb::type_slots(kRuzoriRASlots));
  def_constructor(c);
  c.def_prop_ro("dtype", [](PyRuzoriRA& s) { return s.dtype; });
  reject_copy(c, "RuzoriRA");

  MethodTable t;
  add_lifecycle_methods(t);
  add_write_methods(t);
  add_read_methods(t);
  add_settings_methods(t);
  add_search_methods(t);
  add_index_methods(t);
  add_graph_methods(t);
  add_query_methods(t);
  add_hook_methods(t);
  add_transaction_method(t);
  t.define(c, kMethodOrder);
}

}  // namespace ruzorira::py
