#pragma once
// The object behind the Python class RuzoriRA: one open database of one element type.

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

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

// The largest memory limit in MiB whose byte count fits in 64 bits (2^44 - 1).
constexpr uint64_t kMaxMemoryLimitMb = 17592186044415ULL;

// Makes copying and pickling an object that owns a database raise TypeError.
template <class Cls>
void reject_copy(Cls& cls, const char* what) {
  std::string msg =
      std::string("cannot copy or pickle a ") + what + " object: it owns an open database";
  cls.def("__copy__", [msg](nb::handle) { raise(PyExc_TypeError, msg); });
  cls.def("__deepcopy__", [msg](nb::handle, nb::handle) { raise(PyExc_TypeError, msg); });
  cls.def("__reduce__", [msg](nb::handle) { raise(PyExc_TypeError, msg); });
  cls.def("__reduce_ex__", [msg](nb::handle, nb::handle) { raise(PyExc_TypeError, msg); });
}

// link(src, dst, label='related', weight=1.0) and unlink(src, dst, label=None), of
// RuzoriRA and of Transaction alike.
inline std::vector<Param> link_params() {
  return {{"src", Kind::U64},
          {"dst", Kind::U64},
          {"label", Kind::Str, "related"},
          {"weight", Kind::Float, 1.0f}};
}
inline std::vector<Param> unlink_params() {
  return {{"src", Kind::U64}, {"dst", Kind::U64}, {"label", Kind::OptStr, nullptr}};
}

// The methods of RuzoriRA, gathered by concern (one add_* function per file) and then
// defined on the class in its one method order (database.cc).
class MethodTable {
 public:
  using Class = nb::class_<PyRuzoriRA>;

  // A method with parameters (def_method).
  template <class F, class... Extra>
  void add(const Method& method, F f, Extra... extra) {
    add_def(method.name(), [=](Class& c) { def_method(c, method, f, extra...); });
  }
  // A method whose arguments nanobind matches (none, or the object alone).
  template <class F, class... Extra>
  void add_plain(const char* name, F f, Extra... extra) {
    add_def(name, [=](Class& c) { c.def(name, f, extra...); });
  }
  // Defines the methods on c in the order of `order`, which must name each added
  // method exactly once.
  void define(Class& c, std::span<const char* const> order);

 private:
  void add_def(const char* name, std::function<void(Class&)> def);
  std::vector<std::pair<std::string, std::function<void(Class&)>>> defs_;
};

// The methods by concern.
void add_write_methods(MethodTable& t);       // writes.cc: single writes and batches
void add_read_methods(MethodTable& t);        // reads.cc: nodes, edges, counts
void add_settings_methods(MethodTable& t);    // settings.cc: settings, capacity, compaction
void add_search_methods(MethodTable& t);      // search.cc
void add_index_methods(MethodTable& t);       // graph.cc: property and text indexes
void add_graph_methods(MethodTable& t);       // graph.cc: walks and communities
void add_query_methods(MethodTable& t);       // query.cc: oql, oql_mut
void add_hook_methods(MethodTable& t);        // hook.cc: set_hook, clear_hook, load_ffi_hook
void add_transaction_method(MethodTable& t);  // transaction.cc: transaction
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
