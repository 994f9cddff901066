#include "bindings/results.h"

#include <nanobind/stl/string.h>

#include "bindings/py_util.h"

namespace ruzorira::py {

namespace {

// Result records are made only by the database's methods.
template <class C>
void no_constructor(C& cls, const char* name) {
  std::string msg = std::string("No constructor defined for ") + name;
  cls.def("__init__",
          [msg](typename C::Type*, nb::args, nb::kwargs) { raise(PyExc_TypeError, msg); });
}

// `text` as a double-quoted literal with backslash escapes.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string repr_text(const nb::object& o) {
  PyObject* r = PyObject_Repr(o.ptr());
  if (r == nullptr) {
    PyErr_Clear();
    return {};
  }
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(r, &n);
  std::string out = s != nullptr ? std::string(s, static_cast<size_t>(n)) : std::string();
  if (s == nullptr) PyErr_Clear();
  Py_DECREF(r);
  return out;
}

nb::list u64_list(const std::vector<uint64_t>& v) {
  nb::list out;
  for (uint64_t x : v) out.append(nb::steal(PyLong_FromUnsignedLongLong(x)));
  return out;
}

}  // namespace

void register_search_hit(nb::module_& m) {
  nb::class_<PySearchHit> c(m, "SearchHit", "Python 侧的查询命中结果");
  no_constructor(c, "SearchHit");
  c.def_ro("id", &PySearchHit::id)
      .def_prop_ro("score", [](const PySearchHit& h) { return static_cast<double>(h.score); })
      .def_prop_ro("payload", [](const PySearchHit& h) { return h.payload; });
}

void register_reachability_step(nb::module_& m) {
  nb::class_<PyReachabilityStep> c(m, "ReachabilityStep");
  no_constructor(c, "ReachabilityStep");
  c.def_ro("from_id", &PyReachabilityStep::from_id)
      .def_ro("to_id", &PyReachabilityStep::to_id)
      .def_ro("label", &PyReachabilityStep::label);
}

void register_reachability_result(nb::module_& m) {
  nb::class_<PyReachabilityResult> c(m, "ReachabilityResult");
  no_constructor(c, "ReachabilityResult");
  c.def_ro("source_id", &PyReachabilityResult::source_id)
      .def_ro("target_id", &PyReachabilityResult::target_id)
      .def_ro("depth", &PyReachabilityResult::depth)
      .def_prop_ro("path", [](const PyReachabilityResult& r) { return u64_list(r.path); })
      .def_prop_ro("steps", [](const PyReachabilityResult& r) {
        nb::list out;
        for (const auto& s : r.steps) out.append(nb::cast(s, nb::rv_policy::copy));
        return out;
      });
}

void register_edge(nb::module_& m) {
  nb::class_<PyEdge> c(m, "Edge");
  no_constructor(c, "Edge");
  c.def_ro("target_id", &PyEdge::target_id)
      .def_ro("label", &PyEdge::label)
      .def_prop_ro("weight", [](const PyEdge& e) { return static_cast<double>(e.weight); });
}

void register_incoming_edge(nb::module_& m) {
  nb::class_<PyIncomingEdge> c(m, "IncomingEdge");
  no_constructor(c, "IncomingEdge");
  c.def_ro("source_id", &PyIncomingEdge::source_id)
      .def_ro("target_id", &PyIncomingEdge::target_id)
      .def_ro("label", &PyIncomingEdge::label)
      .def_prop_ro("weight", [](const PyIncomingEdge& e) { return static_cast<double>(e.weight); });
}

void register_node_view(nb::module_& m) {
  nb::class_<PyNodeView> c(m, "NodeView", "Python 侧的节点完整视图");
  no_constructor(c, "NodeView");
  c.def_ro("id", &PyNodeView::id)
      .def_prop_ro("vector", [](const PyNodeView& n) { return n.vector; })
      .def_prop_ro("payload", [](const PyNodeView& n) { return n.payload; })
      .def_prop_ro("edges",
                   [](const PyNodeView& n) {
                     nb::list out;
                     for (const auto& e : n.edges) out.append(nb::cast(e, nb::rv_policy::copy));
                     return out;
                   })
      .def_ro("num_edges", &PyNodeView::num_edges);
}

void register_query_row(nb::module_& m) {
  nb::class_<PyQueryRow> c(m, "QueryRow",
                           "Python 侧的 Cypher 查询单行结果\n"
                           "每一行是一个变量名 -> 节点视图的映射\n"
                           "例如: MATCH (a)-[:knows]->(b) RETURN a, b\n"
                           "则 row.get(\"a\") 和 row.get(\"b\") 各返回对应的节点");
  no_constructor(c, "QueryRow");
  c.def_prop_ro(
       "row", [](const PyQueryRow& r) { return r.row; }, "变量名 -> (id, payload_dict)")
      .def("__repr__",
           [](const PyQueryRow& r) { return "QueryRow(" + quoted(repr_text(r.row)) + ")"; });
}

void register_hook_context(nb::module_& m) {
  nb::class_<PyHookContext> c(m, "HookContext",
                              "Hook 管线执行上下文（包含各阶段计时统计和自定义数据）");
  no_constructor(c, "HookContext");
  c.def_prop_ro(
       "timings", [](const PyHookContext& h) { return h.timings; },
       "各管线阶段的耗时统计（阶段名 → 耗时微秒数）")
      .def_prop_ro(
          "counts", [](const PyHookContext& h) { return h.counts; }, "每阶段候选数量")
      .def_prop_ro(
          "custom_data", [](const PyHookContext& h) { return h.custom_data; },
          "Hook 注入的自定义数据")
      .def_ro("aborted", &PyHookContext::aborted, "管线是否被 Hook 提前终止")
      .def("__repr__", [](const PyHookContext& h) {
        return std::string("HookContext(aborted=") + (h.aborted ? "true" : "false") +
               ", timings=" + quoted(repr_text(h.timings)) + ")";
      });
}

}  // namespace ruzorira::py
