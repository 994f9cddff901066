// The RuzoriRA class (one open database of one element type) and its Transaction.
//
// Every method parses its arguments by hand, takes the object's borrow (shared for
// reads and searches, exclusive for writes), converts the rest of its arguments,
// dispatches on the element type and maps engine errors to RuntimeError. Searches
// release the interpreter lock around the engine call only; nothing else does, except
// clear_search_state while it waits for a running search.

#include "engine/database.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nanobind/stl/string.h>

#include "base/error.h"
#include "base/fs.h"
#include "base/sync.h"
#include "bindings/convert.h"
#include "bindings/db_object.h"
#include "bindings/py_util.h"
#include "bindings/results.h"

namespace ruzorira::py {

namespace {

using TxBackend = std::variant<TxBuilder<float>, TxBuilder<f16>, TxBuilder<uint64_t>>;

constexpr uint64_t kMaxMemoryLimitMb = 17592186044415ULL;  // 2^44 - 1

}  // namespace

struct PyTransaction {
  nb::object db;  // the RuzoriRA object; kept alive while the transaction lives
  std::optional<TxBackend> tx;
  bool finished = false;
  BorrowFlag borrow;
};

namespace {

nb::list edges_list(std::span<const Edge> edges) {
  nb::list out;
  for (const Edge& e : edges) out.append(nb::cast(PyEdge{e.target_id, e.label, e.weight}));
  return out;
}

template <class T>
Backend open_backend(const std::string& path, const OpenConfig& cfg) {
  auto r = Database<T>::open_with_config(path, cfg, default_fs());
  if (!r.ok()) raise_engine(r.error());
  return Backend(std::move(r).value());
}

template <class F>
void reject_copy(F& cls, const char* what) {
  std::string msg =
      std::string("cannot copy or pickle a ") + what + " object: it owns an open database";
  cls.def("__copy__", [msg](nb::handle) { raise(PyExc_TypeError, msg); });
  cls.def("__deepcopy__", [msg](nb::handle, nb::handle) { raise(PyExc_TypeError, msg); });
  cls.def("__reduce__", [msg](nb::handle) { raise(PyExc_TypeError, msg); });
  cls.def("__reduce_ex__", [msg](nb::handle, nb::handle) { raise(PyExc_TypeError, msg); });
}

// ---- Transaction vectors: doubles cast by element type; u64 ints taken exactly ----

template <class T>
std::vector<T> tx_vector(PyObject* o, const char* name) {
  if (PyUnicode_Check(o) || !PySequence_Check(o)) {
    raise(PyExc_TypeError, std::string("argument '") + name + "': '" + type_name(o) +
                               "' object cannot be converted to 'Sequence'");
  }
  nb::object seq = stable_sequence(o, "expected a sequence");
  if (!seq.is_valid()) raise_for_argument(name);
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
  std::vector<T> out;
  out.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* e = PySequence_Fast_GET_ITEM(seq.ptr(), i);
    if constexpr (std::is_same_v<T, uint64_t>) {
      if (PyLong_Check(e)) {
        // Exact: a double would drop the low bits of words above 2^53.
        int overflow = 0;
        const long long s = PyLong_AsLongLongAndOverflow(e, &overflow);
        if (overflow < 0 || (overflow == 0 && s < 0)) {
          out.push_back(0);
        } else if (overflow == 0) {
          out.push_back(static_cast<uint64_t>(s));
        } else {
          const unsigned long long u = PyLong_AsUnsignedLongLong(e);
          if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
            PyErr_Clear();
            out.push_back(UINT64_MAX);
          } else {
            out.push_back(u);
          }
        }
        continue;
      }
    }
    const double d = PyFloat_AsDouble(e);
    if (d == -1.0 && PyErr_Occurred()) raise_for_argument(name);
    if constexpr (std::is_same_v<T, uint64_t>) {
      if (std::isnan(d) || d < 0) {
        out.push_back(0);
      } else if (d >= 18446744073709551616.0) {
        out.push_back(UINT64_MAX);
      } else {
        out.push_back(static_cast<uint64_t>(d));
      }
    } else if constexpr (std::is_same_v<T, f16>) {
      out.push_back(f32_to_f16(static_cast<float>(d)));
    } else {
      out.push_back(static_cast<float>(d));
    }
  }
  return out;
}

template <class T>
constexpr const char* dtype_name() {
  if constexpr (std::is_same_v<T, float>)
    return "f32";
  else if constexpr (std::is_same_v<T, f16>)
    return "f16";
  else
    return "u64";
}

// The batch inserts take their payloads as lists only.
void require_list(PyObject* o, const char* name) {
  if (!PyList_Check(o)) {
    raise(PyExc_TypeError,
          std::string("argument '") + name + "': '" + type_name(o) + "' object is not a list");
  }
}

// Flush under an operation guard (flush and the context-manager exit).
template <class T>
void flush_db(Database<T>& db) {
  check(db.flush());
}

}  // namespace

// ==== RuzoriRA =========================================================================

void register_database(nb::module_& m) {
  nb::class_<PyRuzoriRA> c(m, "RuzoriRA", "Python 侧的 RuzoriRA 包装器",
                           nb::type_slots(kRuzoriRASlots));

  c.def(
      "__init__",
      [](PyRuzoriRA* self, nb::args a, nb::kwargs k) {
        Args p("RuzoriRA",
               {"path", "dim", "dtype", "sync_mode", "load_text_index", "auto_build_zevuza",
                "expected_nodes", "memory_limit_mb"},
               1, a, k);
        const std::string path = p.str(0);
        const uint64_t dim = p.u64(1, 1536);
        const std::string dtype = p.str(2, "f32");
        const std::string sync = p.str(3, "normal");
        const bool load_text = p.boolean(4, false);
        const bool auto_build = p.boolean(5, true);
        std::optional<uint64_t> expected;
        if (!p.none(6)) expected = p.u64(6);
        const uint64_t mb = p.u64(7, 0);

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
      nb::sig("def __init__(self, path, dim=1536, dtype='f32', sync_mode='normal', "
              "load_text_index=False, auto_build_zevuza=True, expected_nodes=None, "
              "memory_limit_mb=0) -> None"));

  c.def_prop_ro("dtype", [](PyRuzoriRA& s) { return s.dtype; });

  reject_copy(c, "RuzoriRA");

  // ---- settings ----------------------------------------------------------------------
  c.def(
      "set_sync_mode",
      [](PyRuzoriRA& self, nb::args a, nb::kwargs k) {
        Args p("set_sync_mode", {"mode"}, 1, a, k);
        ExclusiveBorrow b(self.borrow);
        const SyncMode mode = parse_sync_mode_or_raise(p.str(0));
        self.visit([&](auto& db) { db.set_sync_mode(mode); });
      },
      nb::sig("def set_sync_mode(self, mode) -> None"),
      "运行时切换 WAL 同步模式: \"full\" / \"normal\" / \"off\"");

  register_hook_methods(c);

  register_search_methods_a(c);

  // ---- single writes -----------------------------------------------------------------
  c.def(
      "insert",
      [](PyRuzoriRA& self, nb::args a, nb::kwargs k) -> uint64_t {
        Args p("insert", {"vector", "payload"}, 2, a, k);
        ExclusiveBorrow b(self.borrow);
        Json payload = pyobject_to_json(p.get(1));
        return self.visit([&]<class T>(Database<T>& db) {
          std::vector<T> v = vector_from_python<T>(p.get(0));
          return check(db.insert(v, std::move(payload)));
        });
      },
      nb::sig("def insert(self, vector, payload) -> int"));

  c.def(
      "insert_with_id",
      [](PyRuzoriRA& self, nb::args a, nb::kwargs k) {
        Args p("insert_with_id", {"id", "vector", "payload"}, 3, a, k);
        const uint64_t id = p.u64(0);
        ExclusiveBorrow b(self.borrow);
        Json payload = pyobject_to_json(p.get(2));
        self.visit([&]<class T>(Database<T>& db) {
          std::vector<T> v = vector_from_python<T>(p.get(1));
          check(db.insert_with_id(id, v, std::move(payload)));
        });
      },
      nb::sig("def insert_with_id(self, id, vector, payload) -> None"));

  c.def(
      "link",
      [](PyRuzoriRA& self, nb::args a, nb::kwargs k) {
        Args p("link", {"src", "dst", "label", "weight"}, 2, a, k);
        const uint64_t src = p.u64(0);
        const uint64_t dst = p.u64(1);
        const std::string label = p.str(2, "related");
        const float weight = p.f32(3, 1.0f);
        ExclusiveBorrow b(self.borrow);
        self.visit([&](auto& db) { check(db.link(src, dst, label, weight)); });
      },
      nb::sig("def link(self, src, dst, label='related', weight=1.0) -> None"));

  register_search_methods_b(c);

  c.def(
      "delete",
      [](PyRuzoriRA& self, nb::args a, nb::kwargs k) {
        Args p("delete", {"id"}, 1, a, k);
        const uint64_t id = p.u64(0);
        ExclusiveBorrow b(self.borrow);
        self.visit([&](auto& db) { check(db.remove(id)); });
      },
      nb::sig("def delete(self, id) -> None"));

  c.def(
      "unlink",
      [](PyRuzoriRA& self, nb::args a, nb::kwargs k) {
        Args p("unlink", {"src", "dst", "label"}, 2, a, k);
        const uint64_t src = p.u64(0);
        const uint64_t dst = p.u64(1);
        const std::optional<std::string> label = p.opt_str(2);
        ExclusiveBorrow b(self.borrow);
        self.visit([&](auto& db) {
          if (label)
            check(db.unlink_label(src, dst, *label));
          else
            check(db.unlink(src, dst));
        });
      },
      nb::sig("def unlink(self, src, dst, label=None) -> None"));

  c.def(
      "update_payload",
      [](PyRuzoriRA& self, nb::args a, nb::kwargs k) {
        Args p("update_payload", {"id", "payload"}, 2, a, k);
        const uint64_t id = p.u64(0);
        ExclusiveBorrow b(self.borrow);
        Json payload = pyobject_to_json(p.get(1));
        self.visit([&](auto& db) { check(db.update_payload(id, std::move(payload))); });
      },
      nb::sig("def update_payload(self, id, payload) -> None"));

  c.def(
      "patch_payload",
      [](PyRuzoriRA& self, nb::args a, nb::kwargs k) {
        Args p("patch_payload", {"id", "patch"}, 2, a, k);
        const uint64_t id = p.u64(0);
        ExclusiveBorrow b(self.borrow);
        Json patch = pyobject_to_json(p.get(1));
        self.visit([&](auto& db) { check(db.patch_payload(id, std::move(patch))); });
      },
      nb::sig("def patch_payload(self, id, patch) -> None"),
      "部分更新节点 Payload（$set / $inc / $unset）\n\n只修改指定字段，其他字段保持不变。\n\n示例：\n"
      "```python\n"
      "db.patch_payload(1, {\"$set\": {\"name\": \"Alice\"}})\n"
      "db.patch_payload(1, {\"$inc\": {\"visits\": 1}})\n"
      "db.patch_payload(1, {\"$unset\": {\"old_field\": True}})\n"
      "db.patch_payload(1, {\"name\": \"Bob\"})  # 简写，等价于 $set\n"
      "```");

  c.def(
      "update_vector",
      [](PyRuzoriRA& self, nb::args a, nb::kwargs k) {
        Args p("update_vector", {"vector", "id"}, 2, a, k);
        const uint64_t id = p.u64(1);
        ExclusiveBorrow b(self.borrow);
        self.visit([&]<class T>(Database<T>& db) {
          std::vector<T> v = vector_from_python<T>(p.get(0));
          check(db.update_vector(id, v));
        });
      },
      nb::sig("def update_vector(self, vector, id) -> None"));

  register_index_methods(c);

  // ---- reads -------------------------------------------------------------------------
  c.def(
      "get_payload",
      [](PyRuzoriRA& self, nb::args a, nb::kwargs k) -> nb::object {
        Args p("get_payload", {"id"}, 1, a, k);
        const uint64_t id = p.u64(0);
        SharedBorrow b(self.borrow);
        std::optional<Json> j = self.visit([&](auto& db) { return db.get_payload(id); });
        if (!j || j->is_null()) return nb::none();
        return json_to_pyobject(*j);
      },
      nb::sig("def get_payload(self, id) -> object"),
      "获取节点的 payload（不含向量，比 get() 更轻量）");

  c.def(
      "get_edges",
      [](PyRuzoriRA& self, nb::args a, nb::kwargs k) {
        Args p("get_edges", {"id"}, 1, a, k);
        const uint64_t id = p.u64(0);
        SharedBorrow b(self.borrow);
        return edges_list(self.visit([&](auto& db) { return db.get_edges(id); }));
      },
      nb::sig("def get_edges(self, id) -> list[Edge]"), "获取节点的出边列表");

  c.def(
      "get_incoming_edges",
      [](PyRuzoriRA& self, nb::args a, nb::kwargs k) {
        Args p("get_incoming_edges", {"id", "label"}, 1, a, k);
        const uint64_t id = p.u64(0);
        const std::optional<std::string> label = p.opt_str(1);
        SharedBorrow b(self.borrow);
        std::optional<std::string_view> lv;
        if (label) lv = *label;
        std::vector<IncomingEdge> edges =
            self.visit([&](auto& db) { return db.get_incoming_edges(id, lv); });
        nb::list out;
        for (auto& e : edges) {
          out.append(nb::cast(PyIncomingEdge{e.source_id, e.target_id, e.label, e.weight}));
        }
        return out;
      },
      nb::sig("def get_incoming_edges(self, id, label=None) -> list[IncomingEdge]"));

  c.def(
      "get",
      [](PyRuzoriRA& self, nb::args a, nb::kwargs k) -> nb::object {
        Args p("get", {"id"}, 1, a, k);
        const uint64_t id = p.u64(0);
        SharedBorrow b(self.borrow);
        return self.visit([&]<class T>(Database<T>& db) -> nb::object {
          std::optional<NodeView<T>> node = db.get(id);
          if (!node) return nb::none();
          PyNodeView view;
          view.id = node->id;
          view.vector = vector_to_python<T>(node->vector);
          view.payload = json_to_pyobject(node->payload);
          for (const Edge& e : node->edges) {
            view.edges.push_back(PyEdge{e.target_id, e.label, e.weight});
          }
          view.num_edges = view.edges.size();
          return nb::cast(std::move(view));
        });
      },
      nb::sig("def get(self, id) -> NodeView | None"));

  register_graph_walk_methods(c);

  register_search_methods_c(c);

  // ---- counts and settings -------------------------------------------------------------
  c.def(
      "node_count",
      [](PyRuzoriRA& self) {
        SharedBorrow b(self.borrow);
        return self.visit([](auto& db) { return read_or_recover(*db.store())->node_count(); });
      },
      nb::sig("def node_count(self) -> int"));

  c.def(
      "flush",
      [](PyRuzoriRA& self) {
        ExclusiveBorrow b(self.borrow);
        self.visit([](auto& db) { flush_db(db); });
      },
      nb::sig("def flush(self) -> None"));

  c.def(
      "dim",
      [](PyRuzoriRA& self) {
        SharedBorrow b(self.borrow);
        return self.visit([](auto& db) { return read_or_recover(*db.store())->dim(); });
      },
      nb::sig("def dim(self) -> int"));

  c.def(
      "all_node_ids",
      [](PyRuzoriRA& self) {
        SharedBorrow b(self.borrow);
        return ids_to_python(self.visit([](auto& db) { return db.all_node_ids(); }));
      },
      nb::sig("def all_node_ids(self) -> list[int]"), "获取所有活跃节点的 ID 列表");

  c.def(
      "migrate",
      [](PyRuzoriRA& self, nb::args a, nb::kwargs k) {
        Args p("migrate", {"new_path", "new_dim"}, 2, a, k);
        SharedBorrow b(self.borrow);
        const std::string new_path = p.str(0);
        const uint64_t new_dim = p.u64(1);
        return ids_to_python(
            self.visit([&](auto& db) { return check(db.migrate_to(new_path, new_dim)); }));
      },
      nb::sig("def migrate(self, new_path, new_dim) -> list[int]"),
      "维度迁移：将当前数据库的所有节点和边迁移到一个新维度的数据库。\n\n"
      "向量会被置零（因为维度变了），需要后续调用 update_vector 按节点 ID 逐个更新。\n\n"
      "返回需要更新向量的节点 ID 列表。\n\n"
      "示例：\n"
      "```python\n"
      "ids = old_db.migrate(\"new.odb\", new_dim=1536)\n"
      "new_db = ruzorira.RuzoriRA(\"new.odb\", dim=1536)\n"
      "for nid in ids:\n"
      "    new_vec = new_model.encode(new_db.get_payload(nid)[\"text\"])\n"
      "    new_db.update_vector(new_vec, nid)\n"
      "```");

  c.def(
      "enable_auto_compaction",
      [](PyRuzoriRA& self, nb::args a, nb::kwargs k) {
        Args p("enable_auto_compaction", {"interval_secs"}, 0, a, k);
        ExclusiveBorrow b(self.borrow);
        const uint64_t secs = p.u64(0, 7200);
        self.visit([&](auto& db) {
          auto r = db.enable_auto_compaction(secs);
          if (!r.ok()) {
            if (r.error().kind() == ErrorKind::InvalidInput) {
              raise(PyExc_ValueError, r.error().message());
            }
            raise_engine(r.error());
          }
        });
      },
      nb::sig("def enable_auto_compaction(self, interval_secs=7200) -> None"));

  c.def(
      "set_auto_build_zevuza",
      [](PyRuzoriRA& self, nb::args a, nb::kwargs k) {
        Args p("set_auto_build_zevuza", {"enabled"}, 1, a, k);
        ExclusiveBorrow b(self.borrow);
        const bool on = p.boolean(0, true);
        self.visit([&](auto& db) { db.set_auto_build_zevuza(on); });
      },
      nb::sig("def set_auto_build_zevuza(self, enabled) -> None"));

  register_search_methods_d(c);

  c.def(
      "disable_auto_compaction",
      [](PyRuzoriRA& self) {
        ExclusiveBorrow b(self.borrow);
        self.visit([](auto& db) { db.disable_auto_compaction(); });
      },
      nb::sig("def disable_auto_compaction(self) -> None"));

  c.def(
      "compact",
      [](PyRuzoriRA& self) {
        ExclusiveBorrow b(self.borrow);
        self.visit([](auto& db) { check(db.compact()); });
      },
      nb::sig("def compact(self) -> None"));

  c.def(
      "reserve_nodes",
      [](PyRuzoriRA& self, nb::args a, nb::kwargs k) {
        Args p("reserve_nodes", {"additional"}, 1, a, k);
        ExclusiveBorrow b(self.borrow);
        const uint64_t n = p.u64(0);
        self.visit([&](auto& db) {
          auto r = db.reserve_nodes(n);
          if (!r.ok()) {
            const ErrorKind kind = r.error().kind();
            raise(kind == ErrorKind::CapacityRejected || kind == ErrorKind::CapacityAllocationFailed
                      ? PyExc_MemoryError
                      : PyExc_ValueError,
                  r.error().message());
          }
        });
      },
      nb::sig("def reserve_nodes(self, additional) -> None"), "为后续插入主动预留额外节点容量。");

  c.def(
      "set_memory_limit",
      [](PyRuzoriRA& self, nb::args a, nb::kwargs k) {
        Args p("set_memory_limit", {"mb"}, 0, a, k);
        ExclusiveBorrow b(self.borrow);
        const uint64_t mb = p.u64(0, 0);
        if (mb > kMaxMemoryLimitMb) raise(PyExc_OverflowError, "内存上限换算字节时溢出");
        self.visit([&](auto& db) { db.set_memory_limit(mb << 20); });
      },
      nb::sig("def set_memory_limit(self, mb=0) -> None"),
      "设置内核内存预算（MiB），0 表示不限制。");

  c.def(
      "estimated_memory",
      [](PyRuzoriRA& self) {
        SharedBorrow b(self.borrow);
        return self.visit([](auto& db) { return db.estimated_memory(); });
      },
      nb::sig("def estimated_memory(self) -> int"), "查询当前估算内存占用（字节）");

  c.def(
      "__enter__", [](nb::handle self) { return nb::borrow(self); },
      nb::sig("def __enter__(self) -> RuzoriRA"));

  c.def(
      "__exit__",
      [](PyRuzoriRA& self, nb::args a, nb::kwargs k) {
        Args p("__exit__", {"_exc_type", "_exc_val", "_exc_tb"}, 0, a, k);
        ExclusiveBorrow b(self.borrow);
        self.visit([](auto& db) { flush_db(db); });
        return false;
      },
      nb::sig("def __exit__(self, _exc_type=None, _exc_val=None, _exc_tb=None) -> bool"));

  // ---- batch inserts -------------------------------------------------------------------
  c.def(
      "batch_insert",
      [](PyRuzoriRA& self, nb::args a, nb::kwargs k) {
        Args p("batch_insert", {"vectors", "payloads"}, 2, a, k);
        ExclusiveBorrow b(self.borrow);
        BatchVectors vectors(p.get(0), "vectors");
        PyObject* payloads = p.get(1);
        require_list(payloads, "payloads");
        if (vectors.size() != PyList_GET_SIZE(payloads)) {
          raise(PyExc_ValueError, "vectors and payloads must have the same length");
        }
        return ids_to_python(self.visit([&]<class T>(Database<T>& db) {
          TxBuilder<T> tx;
          for (Py_ssize_t i = 0; i < vectors.size() && i < PyList_GET_SIZE(payloads); ++i) {
            nb::object pl = nb::borrow(PyList_GET_ITEM(payloads, i));
            std::vector<T> vec = vectors.row<T>(i);
            tx.insert(vec, pyobject_to_json(pl.ptr()));
          }
          return check(db.commit_ops(tx.take()));
        }));
      },
      nb::sig("def batch_insert(self, vectors, payloads) -> list[int]"));

  c.def(
      "batch_insert_with_ids",
      [](PyRuzoriRA& self, nb::args a, nb::kwargs k) {
        Args p("batch_insert_with_ids", {"ids", "vectors", "payloads"}, 3, a, k);
        const std::vector<uint64_t> ids = p.u64_list(0);
        ExclusiveBorrow b(self.borrow);
        BatchVectors vectors(p.get(1), "vectors");
        PyObject* payloads = p.get(2);
        require_list(payloads, "payloads");
        if (static_cast<size_t>(vectors.size()) != ids.size() ||
            PyList_GET_SIZE(payloads) != vectors.size()) {
          raise(PyExc_ValueError, "ids, vectors and payloads must have the same length");
        }
        self.visit([&]<class T>(Database<T>& db) {
          TxBuilder<T> tx;
          for (size_t i = 0; i < ids.size(); ++i) {
            const auto n = static_cast<size_t>(std::min(vectors.size(), PyList_GET_SIZE(payloads)));
            if (i >= n)
              raise(PyExc_ValueError, "ids, vectors and payloads must have the same length");
            nb::object pl = nb::borrow(PyList_GET_ITEM(payloads, static_cast<Py_ssize_t>(i)));
            std::vector<T> vec = vectors.row<T>(static_cast<Py_ssize_t>(i));
            tx.insert_with_id(ids[i], vec, pyobject_to_json(pl.ptr()));
          }
          check(db.commit_ops(tx.take()));
        });
      },
      nb::sig("def batch_insert_with_ids(self, ids, vectors, payloads) -> None"));

  register_query_methods(c);

  register_leiden_method(c);

  c.def(
      "transaction",
      [](PyRuzoriRA& self) -> PyTransaction {
        std::string dtype;
        {
          SharedBorrow b(self.borrow);
          dtype = self.dtype;
        }
        PyTransaction t;
        if (dtype == "f32")
          t.tx.emplace(TxBuilder<float>{});
        else if (dtype == "f16")
          t.tx.emplace(TxBuilder<f16>{});
        else if (dtype == "u64")
          t.tx.emplace(TxBuilder<uint64_t>{});
        else
          raise(PyExc_ValueError, "不支持的 dtype: " + dtype);
        t.db = nb::find(&self);
        return t;
      },
      nb::sig("def transaction(self) -> Transaction"),
      "开启一个轻量级事务，返回 PyTransaction 对象\n\n支持上下文管理器风格：\n"
      "```python\n"
      "with db.transaction() as tx:\n"
      "    tx.insert([1.0, 0.0], {\"name\": \"Alice\"})\n"
      "    tx.link(1, 2, \"knows\")\n"
      "    # 正常退出 → 自动 commit\n"
      "    # 异常 → 自动 rollback\n"
      "```");

  c.def(
      "close",
      [](PyRuzoriRA& self) {
        ExclusiveBorrow b(self.borrow);
        self.visit([](auto& db) { check(db.close()); });
      },
      nb::sig("def close(self) -> None"), "显式关闭数据库（落盘后释放资源）");

  c.def("__len__", [](PyRuzoriRA& self) {
    SharedBorrow b(self.borrow);
    return self.visit([](auto& db) { return read_or_recover(*db.store())->node_count(); });
  });

  c.def(
      "__contains__",
      [](PyRuzoriRA& self, nb::handle id_obj) {
        const uint64_t id = to_u64(id_obj.ptr(), "id");
        SharedBorrow b(self.borrow);
        return self.visit([&](auto& db) { return read_or_recover(*db.store())->contains(id); });
      },
      nb::sig("def __contains__(self, id) -> bool"));

  c.def("__repr__", [](PyRuzoriRA& self) {
    SharedBorrow b(self.borrow);
    return self.visit([&](auto& db) {
      auto st = read_or_recover(*db.store());
      return "RuzoriRA(dtype=" + self.dtype + ", nodes=" + std::to_string(st->node_count()) +
             ", dim=" + std::to_string(st->dim()) + ")";
    });
  });
}

// ==== Transaction ======================================================================

namespace {

PyRuzoriRA& tx_db(PyTransaction& t) { return nb::cast<PyRuzoriRA&>(t.db); }

void refuse_finished(const PyTransaction& t) {
  if (t.finished || !t.tx) {
    raise(PyExc_RuntimeError, "事务已结束（已提交或已回滚），不能继续添加操作");
  }
}

size_t tx_pending(const PyTransaction& t) {
  if (t.finished || !t.tx) return 0;
  return std::visit([](const auto& b) { return b.size(); }, *t.tx);
}

nb::list tx_commit(PyTransaction& t) {
  if (t.finished || !t.tx) raise(PyExc_RuntimeError, "事务已结束（已提交或已回滚），不能重复提交");
  PyRuzoriRA& db = tx_db(t);
  // The borrow comes first: a transient conflict leaves the transaction open for a retry.
  ExclusiveBorrow b(db.borrow);
  TxBackend builder = std::move(*t.tx);
  t.tx.reset();
  t.finished = true;
  std::vector<uint64_t> ids = std::visit(
      [&]<class T>(TxBuilder<T>& tx) -> std::vector<uint64_t> {
        auto* typed = std::get_if<std::unique_ptr<Database<T>>>(&db.backend);
        if (typed == nullptr) raise(PyExc_RuntimeError, "dtype 不匹配");
        return check((*typed)->commit_ops(tx.take()));
      },
      builder);
  return ids_to_python(ids);
}

}  // namespace

void register_transaction(nb::module_& m) {
  nb::class_<PyTransaction> c(m, "Transaction",
                              "Python 侧的轻量级事务对象\n"
                              "操作收集在引擎的 TxBuilder 中，由引擎的 commit_ops 原子提交。\n"
                              "支持上下文管理器 (with 语句)。");
  c.def("__init__", [](PyTransaction*, nb::args, nb::kwargs) {
    raise(PyExc_TypeError, "No constructor defined for Transaction");
  });
  reject_copy(c, "Transaction");

  c.def(
      "insert",
      [](PyTransaction& t, nb::args a, nb::kwargs k) {
        Args p("insert", {"vector", "payload"}, 2, a, k);
        ExclusiveBorrow b(t.borrow);
        refuse_finished(t);
        std::visit(
            [&]<class T>(TxBuilder<T>& tx) {
              Json payload = pyobject_to_json(p.get(1));
              std::vector<T> v = tx_vector<T>(p.get(0), "vector");
              tx.insert(v, std::move(payload));
            },
            *t.tx);
      },
      nb::sig("def insert(self, vector, payload) -> None"), "缓冲一个插入操作");

  c.def(
      "insert_with_id",
      [](PyTransaction& t, nb::args a, nb::kwargs k) {
        Args p("insert_with_id", {"id", "vector", "payload"}, 3, a, k);
        ExclusiveBorrow b(t.borrow);
        const uint64_t id = p.u64(0);
        if (PyUnicode_Check(p.get(1)) || !PySequence_Check(p.get(1))) {
          (void)tx_vector<float>(p.get(1), "vector");  // raises the argument's TypeError
        }
        refuse_finished(t);
        std::visit(
            [&]<class T>(TxBuilder<T>& tx) {
              Json payload = pyobject_to_json(p.get(2));
              std::vector<T> v = tx_vector<T>(p.get(1), "vector");
              tx.insert_with_id(id, v, std::move(payload));
            },
            *t.tx);
      },
      nb::sig("def insert_with_id(self, id, vector, payload) -> None"),
      "缓冲一个带自定义 ID 的插入操作");

  c.def(
      "link",
      [](PyTransaction& t, nb::args a, nb::kwargs k) {
        Args p("link", {"src", "dst", "label", "weight"}, 2, a, k);
        ExclusiveBorrow b(t.borrow);
        const uint64_t src = p.u64(0), dst = p.u64(1);
        std::string label = p.str(2, "related");
        const float weight = static_cast<float>(p.f64(3, 1.0));
        refuse_finished(t);
        std::visit([&](auto& tx) { tx.push(tx::Link{src, dst, std::move(label), weight}); }, *t.tx);
      },
      nb::sig("def link(self, src, dst, label='related', weight=1.0) -> None"), "缓冲一个连边操作");

  c.def(
      "delete",
      [](PyTransaction& t, nb::args a, nb::kwargs k) {
        Args p("delete", {"id"}, 1, a, k);
        ExclusiveBorrow b(t.borrow);
        const uint64_t id = p.u64(0);
        refuse_finished(t);
        std::visit([&](auto& tx) { tx.push(tx::Delete{id}); }, *t.tx);
      },
      nb::sig("def delete(self, id) -> None"), "缓冲一个删除操作");

  c.def(
      "unlink",
      [](PyTransaction& t, nb::args a, nb::kwargs k) {
        Args p("unlink", {"src", "dst", "label"}, 2, a, k);
        ExclusiveBorrow b(t.borrow);
        const uint64_t src = p.u64(0), dst = p.u64(1);
        std::optional<std::string> label = p.opt_str(2);
        refuse_finished(t);
        std::visit(
            [&](auto& tx) {
              if (label)
                tx.push(tx::UnlinkLabel{src, dst, std::move(*label)});
              else
                tx.push(tx::Unlink{src, dst});
            },
            *t.tx);
      },
      nb::sig("def unlink(self, src, dst, label=None) -> None"), "缓冲一个断边操作");

  c.def(
      "update_payload",
      [](PyTransaction& t, nb::args a, nb::kwargs k) {
        Args p("update_payload", {"id", "payload"}, 2, a, k);
        ExclusiveBorrow b(t.borrow);
        const uint64_t id = p.u64(0);
        refuse_finished(t);
        Json payload = pyobject_to_json(p.get(1));
        std::visit([&](auto& tx) { tx.push(tx::UpdatePayload{id, std::move(payload)}); }, *t.tx);
      },
      nb::sig("def update_payload(self, id, payload) -> None"), "缓冲一个更新 payload 操作");

  c.def(
      "update_vector",
      [](PyTransaction& t, nb::args a, nb::kwargs k) {
        Args p("update_vector", {"id", "vector"}, 2, a, k);
        ExclusiveBorrow b(t.borrow);
        const uint64_t id = p.u64(0);
        if (PyUnicode_Check(p.get(1)) || !PySequence_Check(p.get(1))) {
          (void)tx_vector<float>(p.get(1), "vector");
        }
        refuse_finished(t);
        std::visit(
            [&]<class T>(TxBuilder<T>& tx) {
              tx.push(tx::UpdateVector<T>{id, tx_vector<T>(p.get(1), "vector")});
            },
            *t.tx);
      },
      nb::sig("def update_vector(self, id, vector) -> None"), "缓冲一个更新向量操作");

  c.def(
      "pending_count",
      [](PyTransaction& t) {
        SharedBorrow b(t.borrow);
        return tx_pending(t);
      },
      nb::sig("def pending_count(self) -> int"), "当前事务中缓冲的操作数");

  c.def(
      "commit",
      [](PyTransaction& t) {
        ExclusiveBorrow b(t.borrow);
        return tx_commit(t);
      },
      nb::sig("def commit(self) -> list[int]"), "原子提交事务：Dry-Run 预检 + WAL-first 写入");

  c.def(
      "rollback",
      [](PyTransaction& t) {
        ExclusiveBorrow b(t.borrow);
        if (t.finished || !t.tx)
          raise(PyExc_RuntimeError, "事务已结束（已提交或已回滚），不能重复回滚");
        t.finished = true;
        t.tx.reset();
      },
      nb::sig("def rollback(self) -> None"), "回滚事务（丢弃所有缓冲操作）");

  c.def(
      "__enter__", [](nb::handle self) { return nb::borrow(self); },
      nb::sig("def __enter__(self) -> Transaction"));

  c.def(
      "__exit__",
      [](PyTransaction& t, nb::args a, nb::kwargs k) {
        Args p("__exit__", {"exc_type", "_exc_val", "_exc_tb"}, 0, a, k);
        ExclusiveBorrow b(t.borrow);
        if (t.finished || !t.tx) return false;
        if (!p.none(0)) {
          t.finished = true;
          t.tx.reset();
        } else {
          (void)tx_commit(t);
        }
        return false;
      },
      nb::sig("def __exit__(self, exc_type=None, _exc_val=None, _exc_tb=None) -> bool"));

  c.def("__repr__", [](PyTransaction& t) {
    SharedBorrow b(t.borrow);
    return "Transaction(pending=" + std::to_string(tx_pending(t)) +
           ", finished=" + (t.finished ? "true" : "false") + ")";
  });
}

}  // namespace ruzorira::py
