#pragma once
// The object behind the Python class RuzoriRA: one open database of one element type.

#include <memory>
#include <string>
#include <variant>

#include <nanobind/nanobind.h>

#include "bindings/py_util.h"
#include "engine/database.h"

namespace ruzorira::py {

using Backend = std::variant<std::unique_ptr<Database<float>>, std::unique_ptr<Database<f16>>,
                             std::unique_ptr<Database<uint64_t>>>;

struct PyRuzoriRA {
  Backend backend;
  std::string dtype;
  BorrowFlag borrow;

  template <class F>
  decltype(auto) visit(F&& f) {
    return std::visit([&](auto& db) -> decltype(auto) { return f(*db); }, backend);
  }
};

[[noreturn]] inline void raise_engine(const OrvaneError& e) {
  raise(PyExc_RuntimeError, e.message());
}

template <class V>
V check(Result<V> r) {
  if (!r.ok()) raise_engine(r.error());
  return std::move(r).value();
}
inline void check(Result<void> r) {
  if (!r.ok()) raise_engine(r.error());
}

// Search methods, registered in two groups to keep the class's method order.
void register_search_methods_a(nb::class_<PyRuzoriRA>& c);
void register_search_methods_b(nb::class_<PyRuzoriRA>& c);
void register_search_methods_c(nb::class_<PyRuzoriRA>& c);
void register_search_methods_d(nb::class_<PyRuzoriRA>& c);
// Index maintenance and graph analytics, registered where the class's method order puts them.
void register_index_methods(nb::class_<PyRuzoriRA>& c);
void register_graph_walk_methods(nb::class_<PyRuzoriRA>& c);
void register_leiden_method(nb::class_<PyRuzoriRA>& c);
// oql and oql_mut.
void register_query_methods(nb::class_<PyRuzoriRA>& c);
// set_hook, clear_hook, load_ffi_hook.
void register_hook_methods(nb::class_<PyRuzoriRA>& c);
// The class's garbage-collector slots: it holds its hook's Python object.
extern PyType_Slot kRuzoriRASlots[];
// One search call from Python, from before it releases the interpreter lock until it
// returns. A KeyboardInterrupt or SystemExit that a Python hook raises on the calling
// thread belongs to this call, so a search running at the same time on another thread
// cannot take it. Hooks on pool threads (batch searches) belong to no call; theirs go
// to whichever call finishes next.
class HookInterruptScope {
 public:
  HookInterruptScope();
  // Drops a SystemExit that was never raised (the call ended by an exception).
  ~HookInterruptScope();
  HookInterruptScope(const HookInterruptScope&) = delete;
  HookInterruptScope& operator=(const HookInterruptScope&) = delete;
  // Raises the SystemExit (with its code) a hook of this call, or one on a pool
  // thread, raised; else KeyboardInterrupt when one was interrupted. Call with the
  // interpreter lock held.
  void reraise();

  // Called by the hook bridge, with the interpreter lock held.
  void note_interrupt() { interrupted_ = true; }
  // Takes the reference to the SystemExit instance.
  void note_exit(PyObject* exc);

 private:
  bool interrupted_ = false;
  PyObject* exit_ = nullptr;  // owned
  HookInterruptScope* outer_;
};

}  // namespace ruzorira::py
