/*
 * Defines the Python types that carry database results and turns search hits into objects of one
 * of them. Search hits use a hand-written CPython type: hits_to_python packs each payload into the
 * tail of its object, and the payload getter unpacks it on first access. The other records are
 * nanobind classes whose read-only properties expose fields filled in before the object reached
 * Python. register_search_hit has to run before hits_to_python or any hit getter, because they all
 * rely on the type pointer it stores. Calling any of these types from Python raises TypeError.
 */
#include "bindings/results.h"

#include <cstddef>

#include <nanobind/stl/string.h>

#include "bindings/convert.h"
#include "bindings/py_util.h"

namespace ruzorira::py {

namespace {

// Result records are made only by the database's methods.
template <class C>
void no_constructor(C& cls, const char* name) {
  // The message is captured by value because the registered function outlives this call. Records
  // made with nb::cast do not go through __init__, so the refusal affects only Python callers.
  std::string msg = std::string("No constructor defined for ") + name;
  cls.def("__init__",
          [msg](typename C::Type*, nb::args, nb::kwargs) { raise(PyExc_TypeError, msg); });
}

// `text` as a double-quoted literal with backslash escapes.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  // The bytes are read as unsigned so that those of a multi-byte UTF-8 character, all 0x80 or
  // above, pass through unchanged: é is C3 A9 and both are copied. As signed chars they would be
  // negative and fall under the c < 0x20 test.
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

// The repr of o as UTF-8, or an empty string when repr raises or its text cannot be encoded (a
// lone surrogate, for example). The error is cleared in both cases, because the calling __repr__
// still returns a value and must not do so with an exception pending.
std::string repr_text(const nb::object& o) {
  PyObject* r = PyObject_Repr(o.ptr());
  if (r == nullptr) {
    PyErr_Clear();
    return {};
  }
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(r, &n);
  // s points into memory owned by r, so the text is copied before r is released.
  std::string out = s != nullptr ? std::string(s, static_cast<size_t>(n)) : std::string();
  if (s == nullptr) PyErr_Clear();
  Py_DECREF(r);
  return out;
}

// A SearchHit: the hit, and its payload as an image (write_payload_image) that the
// first access of .payload turns into a Python object, kept from then on.
struct HitObject {
  PyVarObject ob_base;  // PyObject_VAR_HEAD
  uint64_t id;
  float score;
  PyObject* payload;  // owned; null until first asked for
  // Declared with one element only to mark where the tail starts; the real length is chosen per
  // object at allocation.
  char image[1];      // ob_size bytes
};

// Null until register_search_hit stores an owned reference here, which is not given back.
PyTypeObject* g_hit_type = nullptr;

PyObject* hit_new(PyTypeObject*, PyObject*, PyObject*) {
  PyErr_SetString(PyExc_TypeError, "No constructor defined for SearchHit");
  return nullptr;
}

// hit_new already stops a call to the type; this also refuses an explicit hit.__init__() on an
// existing hit.
int hit_init(PyObject*, PyObject*, PyObject*) {
  PyErr_SetString(PyExc_TypeError, "No constructor defined for SearchHit");
  return -1;
}

// An instance of a heap type owns a reference to its type, so the type is saved first and released
// only after tp_free has used it. The payload may still be null if nobody asked for it.
void hit_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  Py_XDECREF(reinterpret_cast<HitObject*>(self)->payload);
  type->tp_free(self);
  Py_DECREF(type);
}

// The getters' argument, which Python code may pass as anything (SearchHit.id.fget(1)).
HitObject* as_hit(PyObject* o) {
  // Subclass instances pass as well. The check must come before the cast, since the getters read
  // fields at fixed offsets. On null the TypeError is already set and the getters just return
  // null.
  if (PyObject_TypeCheck(o, g_hit_type)) return reinterpret_cast<HitObject*>(o);
  PyErr_Format(PyExc_TypeError, "descriptor requires a 'ruzorira.SearchHit' object, not '%s'",
               Py_TYPE(o)->tp_name);
  return nullptr;
}

// As the bound classes refuse it (the image makes the type a variable-size one, whose
// default refusal has other words).
PyObject* hit_getstate(PyObject*, PyObject*) {
  // copy.copy also reaches __getstate__ through the default __reduce_ex__, so copying a hit is
  // refused with the same words.
  PyErr_SetString(PyExc_TypeError, "cannot pickle 'SearchHit' object");
  return nullptr;
}

// The getters are built-in functions wrapped in a property, so the hit arrives as the single
// METH_O argument and the first parameter is the null self given at creation.
PyObject* hit_id(PyObject*, PyObject* o) {
  HitObject* h = as_hit(o);
  return h != nullptr ? PyLong_FromUnsignedLongLong(h->id) : nullptr;
}

PyObject* hit_score(PyObject*, PyObject* o) {
  HitObject* h = as_hit(o);
  // Widening to double is exact but shows the float's rounding: a score stored as 0.1f reads as
  // 0.10000000149011612.
  return h != nullptr ? PyFloat_FromDouble(static_cast<double>(h->score)) : nullptr;
}

PyObject* hit_payload(PyObject*, PyObject* o) {
  HitObject* h = as_hit(o);
  if (h == nullptr) return nullptr;
  // Later accesses return the same object, so a change made in place to hit.payload is seen by the
  // next read.
  if (h->payload == nullptr) {
    PyObject* value = nullptr;
    // A C++ exception must not cross into the C code that called this getter, so each kind becomes
    // a pending Python error. The general handler comes last because the two types before it
    // derive from std::exception. After a failure payload is still null, and the next access tries
    // again.
    try {
      value = payload_image_to_pyobject(h->image).release().ptr();
    } catch (nb::python_error& e) {
      e.restore();
      return nullptr;
    } catch (const std::bad_alloc&) {
      PyErr_NoMemory();
      return nullptr;
    } catch (const std::exception& e) {
      PyErr_SetString(PyExc_RuntimeError, e.what());
      return nullptr;
    }
    // Making the objects may run a collection, whose finalisers may let another
    // thread convert this payload too: the first one stored is the one every access
    // returns.
    if (h->payload == nullptr) {
      h->payload = value;
    } else {
      Py_DECREF(value);
    }
  }
  // The hit keeps its own reference and the caller receives a new one.
  Py_INCREF(h->payload);
  return h->payload;
}

nb::list u64_list(const std::vector<uint64_t>& v) {
  nb::list out;
  for (uint64_t x : v) out.append(nb::steal(PyLong_FromUnsignedLongLong(x)));
  return out;
}

}  // namespace

void register_search_hit(nb::module_& m) {
  // A plain type rather than a bound class: a search makes one per hit and a batch
  // frees them by the ten thousand, and a bound class's instances are each entered in
  // and removed from nanobind's instance map.
  static PyMethodDef methods[] = {{"__getstate__", hit_getstate, METH_NOARGS, nullptr},
                                  {nullptr, nullptr, 0, nullptr}};
  // The slots and spec are needed only during PyType_FromSpec and can be locals. The method tables
  // are static because the type and its function objects keep pointers into them.
  PyType_Slot slots[] = {{Py_tp_doc, const_cast<char*>("Python 侧的查询命中结果")},
                         {Py_tp_new, reinterpret_cast<void*>(hit_new)},
                         {Py_tp_init, reinterpret_cast<void*>(hit_init)},
                         {Py_tp_dealloc, reinterpret_cast<void*>(hit_dealloc)},
                         {Py_tp_methods, methods},
                         {0, nullptr}};
  // The basic size stops at image instead of using sizeof, which would add the placeholder byte
  // and padding. With 8-byte pointers and a 24-byte header, image starts at 48, so a 10-byte image
  // asks for 58 bytes before rounding.
  PyType_Spec spec{"ruzorira.SearchHit", static_cast<int>(offsetof(HitObject, image)), 1,
                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, slots};
  nb::object type = nb::steal(PyType_FromSpec(&spec));
  if (!type.is_valid()) throw nb::python_error();
  // Messages name it "SearchHit", as they name the bound classes.
  reinterpret_cast<PyTypeObject*>(type.ptr())->tp_name = "SearchHit";
  // Read-only properties, as the other result classes have them.
  static PyMethodDef getters[] = {
      {"id", hit_id, METH_O, "(self) -> int"},
      {"score", hit_score, METH_O, "(self) -> float"},
      {"payload", hit_payload, METH_O, "(self) -> object"},
  };
  // Each getter becomes property(fget) with no setter, so assigning to hit.id raises
  // AttributeError.
  for (PyMethodDef& def : getters) {
    nb::object fget = nb::steal(PyCFunction_NewEx(&def, nullptr, nullptr));
    if (!fget.is_valid()) throw nb::python_error();
    nb::object prop =
        nb::steal(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyProperty_Type), fget.ptr()));
    if (!prop.is_valid() || PyObject_SetAttrString(type.ptr(), def.ml_name, prop.ptr()) != 0) {
      throw nb::python_error();
    }
  }
  m.attr("SearchHit") = type;
  // Kept for the life of the process: hits may outlive the module's teardown.
  g_hit_type = reinterpret_cast<PyTypeObject*>(type.release().ptr());
}

nb::list hits_to_python(const std::vector<SearchHit>& hits) {
  // The list starts with null slots that the loop fills in order. If an allocation fails midway,
  // destroying out frees the hits already stored and skips the empty slots.
  nb::list out = nb::steal<nb::list>(PyList_New(static_cast<Py_ssize_t>(hits.size())));
  if (!out.is_valid()) throw nb::python_error();
  for (size_t i = 0; i < hits.size(); ++i) {
    const size_t size = payload_image_size(hits[i].payload);
    HitObject* h = PyObject_NewVar(HitObject, g_hit_type, static_cast<Py_ssize_t>(size));
    if (h == nullptr) throw nb::python_error();
    h->id = hits[i].id;
    h->score = hits[i].score;
    // PyObject_NewVar does not clear the fields after the header. Without this null, hit_payload
    // and hit_dealloc would take leftover bytes for an object pointer.
    h->payload = nullptr;
    write_payload_image(hits[i].payload, h->image);
    // Takes over the reference to h, so there is no decref here.
    PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), reinterpret_cast<PyObject*>(h));
  }
  return out;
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
        // A new list of copies on each access: changing it leaves the result as it was, and a step
        // stays valid after the result is gone. A reference would point into r.steps.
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
  // vector and payload hand out the stored Python object itself, so an in-place change to payload
  // shows on the next read of this view.
  c.def_ro("id", &PyNodeView::id)
      .def_prop_ro("vector", [](const PyNodeView& n) { return n.vector; })
      .def_prop_ro("payload", [](const PyNodeView& n) { return n.payload; })
      .def_prop_ro("edges",
                   [](const PyNodeView& n) {
                     // Built anew on each access, so appending to node.edges changes neither the
                     // view's edges nor num_edges.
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
  // The repr quotes the dict's own repr as a string: an empty row prints QueryRow("{}"), and if
  // that inner repr fails the row prints QueryRow("").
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
        // The flag prints in lower case, not as Python's True or False: with no timings the text
        // is HookContext(aborted=false, timings="{}"). counts and custom_data are left out.
        return std::string("HookContext(aborted=") + (h.aborted ? "true" : "false") +
               ", timings=" + quoted(repr_text(h.timings)) + ")";
      });
}

}  // namespace ruzorira::py
