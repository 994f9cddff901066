// Python objects as search hooks, and the RuzoriRA methods that install hooks.
//
// The pipeline calls a hook on whatever thread runs the search, usually without the
// interpreter lock (searches release it). Every slot takes the lock for its Python
// work only. Nothing a Python hook does may fail the search: exceptions are logged at
// DEBUG and dropped, except a KeyboardInterrupt or a SystemExit, which is raised again
// once the search has returned to Python.

#include "pipeline/hook.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nanobind/stl/string.h>

#include "base/log.h"
#include "bindings/convert.h"
#include "bindings/db_object.h"
#include "pipeline/ffi_hook.h"

namespace ruzorira::py {

namespace {

constexpr const char* kHookTarget = "ruzorira::hook";

// Interrupts and exits raised by hooks on threads that run no search call of their
// own, and the search call (HookInterruptScope) running on this thread.
std::atomic<bool> g_unclaimed_interrupt{false};
PyObject* g_unclaimed_exit = nullptr;  // owned; only touched with the interpreter lock
thread_local HookInterruptScope* t_call_scope = nullptr;

bool interpreter_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

bool interpreter_usable() { return Py_IsInitialized() != 0 && !interpreter_finalizing(); }

// Hook calls that may take the interpreter lock; once exit has begun (exit_begun),
// no new one on another thread does.
std::atomic<int> g_hooks_in_flight{0};

// Takes the interpreter lock for a hook's Python work (a thread that holds it keeps
// it), unless the interpreter is going away: then it stays empty. A thread that asks
// for the lock during finalisation is ended on the spot, and on a pool thread that
// ends the process, so at exit the hooks are closed and those in flight are waited
// for (drain_at_exit).
class GilHold {
 public:
  GilHold() {
    g_hooks_in_flight.fetch_add(1);
    // The thread that already holds the lock (running the exit handlers) need not
    // wait for it, so its hooks still run.
    if ((exit_begun() && PyGILState_Check() == 0) || !interpreter_usable()) {
      g_hooks_in_flight.fetch_sub(1);
      return;
    }
    state_ = PyGILState_Ensure();
    held_ = true;
  }
  ~GilHold() {
    if (!held_) return;
    PyGILState_Release(state_);
    g_hooks_in_flight.fetch_sub(1);
  }
  GilHold(const GilHold&) = delete;
  GilHold& operator=(const GilHold&) = delete;
  explicit operator bool() const { return held_; }

 private:
  PyGILState_STATE state_{};
  bool held_ = false;
};

// Registered with atexit: from now on no hook and no search on another thread takes
// the lock, and the calls that already do are let finish (for at most ten seconds: a
// hook that never returns must not keep the process alive).
void drain_at_exit() {
  begin_exit();
  nb::gil_scoped_release unlocked;
  for (int i = 0; i < 10000 && (g_hooks_in_flight.load() != 0 || threads_returning()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Drops the pending Python error, logging it and remembering an interrupt.
void drop_hook_error(const char* method) {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  if (type == nullptr) return;
  if (PyErr_GivenExceptionMatches(type, PyExc_KeyboardInterrupt)) {
    if (HookInterruptScope* own = t_call_scope) {
      own->note_interrupt();
    } else {
      g_unclaimed_interrupt.store(true);
    }
  } else if (PyErr_GivenExceptionMatches(type, PyExc_SystemExit)) {
    // Kept whole, so the caller's exit code survives.
    PyErr_NormalizeException(&type, &value, &tb);
    if (value != nullptr) {
      Py_INCREF(value);
      if (HookInterruptScope* own = t_call_scope) {
        own->note_exit(value);
      } else {
        Py_XDECREF(std::exchange(g_unclaimed_exit, value));
      }
    }
  }
  if (log::level_enabled(log::Level::Debug)) {
    PyErr_NormalizeException(&type, &value, &tb);
    std::string text = "?";
    if (PyObject* s = PyObject_Repr(value != nullptr ? value : type)) {
      if (const char* u = PyUnicode_AsUTF8(s)) text = u;
      Py_DECREF(s);
    }
    PyErr_Clear();
    RZ_LOG_DEBUG(kHookTarget, "Python hook {} raised {}", method, text);
  }
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(tb);
}

// The names a hook call uses, made once and kept for the life of the process:
// building them per hit was a large part of a hook's cost. Only touched with the
// interpreter lock held.
struct HookNames {
  PyObject* id = PyUnicode_InternFromString("id");
  PyObject* score = PyUnicode_InternFromString("score");
  PyObject* payload = PyUnicode_InternFromString("payload");
  PyObject* custom_data = PyUnicode_InternFromString("custom_data");
  PyObject* abort = PyUnicode_InternFromString("abort");
  PyObject* on_pre_search = PyUnicode_InternFromString("on_pre_search");
  PyObject* on_post_recall = PyUnicode_InternFromString("on_post_recall");
  PyObject* on_rerank = PyUnicode_InternFromString("on_rerank");
  PyObject* on_post_search = PyUnicode_InternFromString("on_post_search");

  // A name that could not be made leaves the Python error set; the slot drops it and
  // the next call tries again.
  HookNames() {
    for (PyObject* p : {id, score, payload, custom_data, abort, on_pre_search, on_post_recall,
                        on_rerank, on_post_search}) {
      if (p == nullptr) throw nb::python_error();
    }
  }
};

const HookNames& names() {
  static const HookNames n;
  return n;
}

// Sets d[key] = value, taking the reference to value; false when either is missing.
bool set_item(PyObject* d, PyObject* key, PyObject* value) {
  if (key == nullptr || value == nullptr) {
    Py_XDECREF(value);
    return false;
  }
  const int rc = PyDict_SetItem(d, key, value);
  Py_DECREF(value);
  return rc == 0;
}

nb::list hits_to_dicts(std::span<const SearchHit> hits) {
  const HookNames& n = names();
  nb::list out = nb::steal<nb::list>(PyList_New(static_cast<Py_ssize_t>(hits.size())));
  if (!out.is_valid()) throw nb::python_error();
  for (size_t i = 0; i < hits.size(); ++i) {
    const SearchHit& h = hits[i];
    nb::object d = nb::steal(PyDict_New());
    if (!d.is_valid() || !set_item(d.ptr(), n.id, PyLong_FromUnsignedLongLong(h.id)) ||
        !set_item(d.ptr(), n.score, PyFloat_FromDouble(static_cast<double>(h.score))) ||
        !set_item(d.ptr(), n.payload, json_to_pyobject(h.payload).release().ptr())) {
      throw nb::python_error();
    }
    PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), d.release().ptr());
  }
  return out;
}

// A strong reference to a borrowed one (invalid for null).
nb::object held(PyObject* borrowed) {
  return borrowed != nullptr ? nb::borrow(borrowed) : nb::object();
}

// A hook's returned value as hits: a non-list gives none; non-dict elements are
// skipped; a missing or unusable id is 0 and a missing or unusable score 0.0.
std::vector<SearchHit> hits_from_python(PyObject* o) {
  std::vector<SearchHit> out;
  if (!PyList_Check(o)) return out;
  const HookNames& n = names();
  nb::object keep = nb::borrow(o);
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(o); ++i) {
    nb::object e = nb::borrow(PyList_GET_ITEM(o, i));
    if (!PyDict_Check(e.ptr())) continue;
    SearchHit h;
    // Each value is held while it is converted: the conversion may run Python code
    // that takes it out of the dict.
    if (nb::object id = held(PyDict_GetItem(e.ptr(), n.id)); id.is_valid()) {
      // Any integer an id argument takes, numpy's included (an id read from an array
      // is one); a float is not an id.
      if (PyLong_Check(id.ptr()) || PyIndex_Check(id.ptr())) {
        nb::object idx = nb::steal(PyNumber_Index(id.ptr()));
        const unsigned long long v = idx.is_valid() ? PyLong_AsUnsignedLongLong(idx.ptr()) : 0ULL;
        if (PyErr_Occurred())
          PyErr_Clear();
        else
          h.id = v;
      }
    }
    if (nb::object sc = held(PyDict_GetItem(e.ptr(), n.score)); sc.is_valid()) {
      const double v = PyFloat_AsDouble(sc.ptr());
      if (PyErr_Occurred())
        PyErr_Clear();
      else
        h.score = static_cast<float>(v);
    }
    if (nb::object pl = held(PyDict_GetItem(e.ptr(), n.payload)); pl.is_valid()) {
      try {
        h.payload = pyobject_to_json(pl.ptr());
      } catch (...) {
        PyErr_Clear();
        h.payload = Json();
      }
    }
    out.push_back(std::move(h));
  }
  return out;
}

}  // namespace

HookInterruptScope::HookInterruptScope() : outer_(t_call_scope) { t_call_scope = this; }

HookInterruptScope::~HookInterruptScope() {
  t_call_scope = outer_;
  Py_XDECREF(exit_);
}

void HookInterruptScope::note_exit(PyObject* exc) { Py_XDECREF(std::exchange(exit_, exc)); }

void HookInterruptScope::reraise() {
  const bool own = std::exchange(interrupted_, false);
  const bool other = g_unclaimed_interrupt.exchange(false);
  PyObject* exc = std::exchange(exit_, nullptr);
  if (exc == nullptr) exc = std::exchange(g_unclaimed_exit, nullptr);
  if (exc != nullptr) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
    Py_DECREF(exc);
    throw nb::python_error();
  }
  if (own || other) {
    PyErr_SetNone(PyExc_KeyboardInterrupt);
    throw nb::python_error();
  }
}

class PySearchHookWrapper final : public SearchHook {
 public:
  explicit PySearchHookWrapper(nb::handle obj) : obj_(obj.ptr()) { Py_XINCREF(obj_); }
  ~PySearchHookWrapper() override {
    // May run on a pool thread after a batch search; once the interpreter is going
    // away the reference is left alone.
    if (obj_ == nullptr) return;
    GilHold gil;
    if (gil) Py_DECREF(obj_);
  }
  PySearchHookWrapper(const PySearchHookWrapper&) = delete;
  PySearchHookWrapper& operator=(const PySearchHookWrapper&) = delete;

  PyObject* object() const { return obj_; }

  void on_pre_search(std::vector<float>& query, SearchConfig&, HookContext& ctx) override {
    GilHold gil;
    if (!gil) return;
    try {
      nb::object fn = method(names().on_pre_search);
      if (!fn.is_valid()) return;
      nb::list q;
      for (float x : query) q.append(nb::float_(static_cast<double>(x)));
      nb::dict c = context_dict(ctx);
      if (PyDict_SetItem(c.ptr(), names().abort, ctx.abort() ? Py_True : Py_False) != 0) {
        PyErr_Clear();
      }
      nb::object r = call(fn, q, c, "on_pre_search");
      if (!r.is_valid()) return;
      if (!r.is_none() && !PyUnicode_Check(r.ptr()) && PySequence_Check(r.ptr())) {
        nb::object seq = stable_sequence(r.ptr(), "");
        if (seq.is_valid()) {
          std::vector<float> out;
          bool ok = true;
          for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.ptr()); ++i) {
            const double d = PyFloat_AsDouble(PySequence_Fast_GET_ITEM(seq.ptr(), i));
            if (d == -1.0 && PyErr_Occurred()) {
              ok = false;
              break;
            }
            out.push_back(static_cast<float>(d));
          }
          if (ok) query = std::move(out);
        }
        PyErr_Clear();
      }
      if (PyObject* ab = PyDict_GetItem(c.ptr(), names().abort)) {
        if (PyBool_Check(ab)) ctx.set_abort(ab == Py_True);
      }
    } catch (...) {
      PyErr_Clear();
    }
  }

  void on_post_recall(std::vector<SearchHit>& seeds, HookContext& ctx) override {
    replace_hits(&HookNames::on_post_recall, "on_post_recall", seeds, ctx);
  }

  std::optional<std::vector<SearchHit>> on_rerank(std::span<const SearchHit> hits,
                                                  HookContext& ctx) override {
    GilHold gil;
    if (!gil) return std::nullopt;
    try {
      nb::object fn = method(names().on_rerank);
      if (!fn.is_valid()) return std::nullopt;
      nb::object r = call(fn, hits_to_dicts(hits), context_dict(ctx), "on_rerank");
      if (!r.is_valid() || r.is_none()) return std::nullopt;
      return hits_from_python(r.ptr());
    } catch (...) {
      PyErr_Clear();
      return std::nullopt;
    }
  }

  void on_post_search(std::vector<SearchHit>& hits, HookContext& ctx) override {
    replace_hits(&HookNames::on_post_search, "on_post_search", hits, ctx);
  }

 private:
  // The method, or an invalid object when the lookup fails for any reason. A missing
  // attribute raises nothing on the way (an AttributeError per slot and search cost
  // more than the call itself).
  nb::object method(PyObject* name) const {
    PyObject* fn = nullptr;
#if PY_VERSION_HEX >= 0x030D0000
    const int found = name != nullptr ? PyObject_GetOptionalAttr(obj_, name, &fn) : -1;
#else
    const int found = name != nullptr ? _PyObject_LookupAttr(obj_, name, &fn) : -1;
#endif
    if (found <= 0) {
      PyErr_Clear();
      return {};
    }
    return nb::steal(fn);
  }

  static nb::dict context_dict(const HookContext& ctx) {
    nb::dict c;
    try {
      if (!set_item(c.ptr(), names().custom_data,
                    json_to_pyobject(ctx.custom_data()).release().ptr())) {
        PyErr_Clear();
      }
    } catch (...) {
      PyErr_Clear();
    }
    return c;
  }

  // The method's result, or an invalid object when it raised.
  static nb::object call(const nb::object& fn, nb::handle a, nb::handle b, const char* name) {
    PyObject* r = PyObject_CallFunctionObjArgs(fn.ptr(), a.ptr(), b.ptr(), nullptr);
    if (r == nullptr) {
      drop_hook_error(name);
      return {};
    }
    return nb::steal(r);
  }

  // key names the method among the interned names, read once the lock is held.
  void replace_hits(PyObject* HookNames::*key, const char* name, std::vector<SearchHit>& hits,
                    HookContext& ctx) {
    GilHold gil;
    if (!gil) return;
    try {
      nb::object fn = method(names().*key);
      if (!fn.is_valid()) return;
      nb::object r = call(fn, hits_to_dicts(hits), context_dict(ctx), name);
      if (!r.is_valid() || r.is_none()) return;
      hits = hits_from_python(r.ptr());
    } catch (...) {
      PyErr_Clear();
    }
  }

  PyObject* obj_;
};

// ---- garbage collection: the database holds its hook's Python object ----------------

namespace {

PyObject* hook_object(PyRuzoriRA& db) {
  std::shared_ptr<SearchHook> h = db.visit([](auto& d) { return d.hook(); });
  auto* w = dynamic_cast<PySearchHookWrapper*>(h.get());
  return w != nullptr ? w->object() : nullptr;
}

int db_traverse(PyObject* self, visitproc visit, void* arg) {
#if PY_VERSION_HEX >= 0x03090000
  Py_VISIT(Py_TYPE(self));
#endif
  if (!nb::inst_ready(self)) return 0;
  PyRuzoriRA* db = nb::inst_ptr<PyRuzoriRA>(self);
  Py_VISIT(hook_object(*db));
  return 0;
}

int db_clear(PyObject* self) {
  if (!nb::inst_ready(self)) return 0;
  PyRuzoriRA* db = nb::inst_ptr<PyRuzoriRA>(self);
  db->visit([](auto& d) { d.set_hook(std::make_shared<NoopHook>()); });
  return 0;
}

}  // namespace

PyType_Slot kRuzoriRASlots[] = {
    {Py_tp_traverse, reinterpret_cast<void*>(db_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(db_clear)},
    {0, nullptr},
};

void add_hook_methods(MethodTable& t) {
  nb::module_::import_("atexit").attr("register")(nb::cpp_function(&drain_at_exit));
  t.add(
      Method{"load_ffi_hook", {{"lib_path", Kind::Str}}, "None"},
      [](PyRuzoriRA& self, const Args& p) {
        ExclusiveBorrow b(self.borrow);
        const std::string path = p.str(0);
        Result<std::shared_ptr<FfiHook>> r = FfiHook::load(path);
        if (!r.ok()) raise(PyExc_RuntimeError, "加载 FFI Hook 失败: " + r.error().message());
        std::shared_ptr<SearchHook> hook = std::move(r).value();
        self.visit([&](auto& db) { db.set_hook(hook); });
      },
      "加载 C/C++ 动态库作为检索管线 Hook\n\n"
      "动态库需要导出以下 C ABI 符号（均为可选）：\n"
      "- orvane_recall: 自定义召回\n"
      "- orvane_rerank: 自定义重排序\n\n"
      "示例：\n"
      "```python\n"
      "db.load_ffi_hook(\"./libmy_plugin.so\")\n"
      "results = db.search(query_vec, top_k=10)\n"
      "```");

  t.add_plain(
      "clear_hook",
      [](PyRuzoriRA& self) {
        ExclusiveBorrow b(self.borrow);
        self.visit([](auto& db) { db.set_hook(std::make_shared<NoopHook>()); });
      },
      nb::sig("def clear_hook(self) -> None"),
      "清除当前已注册的 Hook，恢复为默认的零开销 NoopHook");

  t.add(
      Method{"set_hook", {{"hook", Kind::Object}}, "None"},
      [](PyRuzoriRA& self, const Args& p) {
        ExclusiveBorrow b(self.borrow);
        auto hook = std::make_shared<PySearchHookWrapper>(nb::handle(p.get(0)));
        self.visit([&](auto& db) { db.set_hook(hook); });
      },
      "注册一个 Python 原生 Hook 对象\n\n"
      "Python 类只需实现感兴趣的方法（鸭子类型，全部可选）：\n"
      "- on_pre_search(self, query_vector, ctx) -> Optional[list[float]]\n"
      "- on_post_recall(self, hits, ctx) -> Optional[list[dict]]\n"
      "- on_rerank(self, hits, ctx) -> Optional[list[dict]]\n"
      "- on_post_search(self, hits, ctx) -> Optional[list[dict]]\n\n"
      "示例：\n"
      "```python\n"
      "class MyHook:\n"
      "    def on_post_recall(self, hits, ctx):\n"
      "        return [h for h in hits if h[\"score\"] > 0.5]\n\n"
      "db.set_hook(MyHook())\n"
      "```");
}

}  // namespace ruzorira::py
