#include "bindings/py_util.h"

#include <chrono>
#include <thread>

namespace ruzorira::py {

namespace {
std::atomic<bool> g_exiting{false};
std::atomic<unsigned long> g_exit_thread{0};
std::atomic<int> g_returning{0};
}  // namespace

GilRelease::~GilRelease() {
  // Counted before the flag is read and the exit handler reads the count after
  // setting the flag, so a thread either sees the flag or is waited for.
  g_returning.fetch_add(1);
  if (g_exiting.load() && PyThread_get_thread_ident() != g_exit_thread.load()) {
    g_returning.fetch_sub(1);
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  PyEval_RestoreThread(state_);
  g_returning.fetch_sub(1);
}

void begin_exit() {
  g_exit_thread.store(PyThread_get_thread_ident());
  g_exiting.store(true);
}

bool exit_begun() { return g_exiting.load(); }

bool threads_returning() { return g_returning.load() != 0; }

void raise(PyObject* type, const std::string& message) {
  PyErr_SetString(type, message.c_str());
  throw nb::python_error();
}

void raise_for_argument(const char* name) {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  std::string text;
  if (value != nullptr) {
    PyObject* s = PyObject_Str(value);
    if (s != nullptr) {
      const char* u = PyUnicode_AsUTF8(s);
      if (u != nullptr) text = u;
      Py_DECREF(s);
    }
    PyErr_Clear();
  }
  PyObject* t = type != nullptr ? type : PyExc_TypeError;
  // A Unicode error cannot be made from a message alone (its constructor wants the
  // codec, the text and the position), so it is raised as its base, ValueError.
  if (PyErr_GivenExceptionMatches(t, PyExc_UnicodeError)) t = PyExc_ValueError;
  Py_INCREF(t);
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(tb);
  std::string msg = std::string("argument '") + name + "': " + text;
  PyErr_SetString(t, msg.c_str());
  Py_DECREF(t);
  throw nb::python_error();
}

const char* type_name(PyObject* o) { return Py_TYPE(o)->tp_name; }

Args::Args(const char* fn, std::initializer_list<const char*> names, size_t required,
           const nb::args& args, const nb::kwargs& kwargs)
    : names_(names), slots_(names.size(), nullptr) {
  const size_t n = static_cast<size_t>(PyTuple_GET_SIZE(args.ptr()));
  if (n > names_.size()) {
    raise(PyExc_TypeError, std::string(fn) + "() takes at most " + std::to_string(names_.size()) +
                               " arguments (" + std::to_string(n) + " given)");
  }
  for (size_t i = 0; i < n; ++i) slots_[i] = PyTuple_GET_ITEM(args.ptr(), i);
  PyObject *key = nullptr, *value = nullptr;
  Py_ssize_t pos = 0;
  while (PyDict_Next(kwargs.ptr(), &pos, &key, &value)) {
    const char* k = PyUnicode_Check(key) ? PyUnicode_AsUTF8(key) : nullptr;
    if (k == nullptr) {
      PyErr_Clear();
      raise(PyExc_TypeError, std::string(fn) + "() keywords must be strings");
    }
    size_t i = 0;
    while (i < names_.size() && std::string_view(names_[i]) != k) ++i;
    if (i == names_.size()) {
      raise(PyExc_TypeError, std::string(fn) + "() got an unexpected keyword argument '" + k + "'");
    }
    if (slots_[i] != nullptr) {
      raise(PyExc_TypeError, std::string(fn) + "() got multiple values for argument '" + k + "'");
    }
    slots_[i] = value;
  }
  for (size_t i = 0; i < required; ++i) {
    if (slots_[i] == nullptr) {
      raise(PyExc_TypeError, std::string(fn) + "() missing required argument '" + names_[i] + "'");
    }
  }
}

uint64_t to_u64(PyObject* o, const char* name) {
  if (!PyLong_Check(o) && !PyIndex_Check(o)) {
    raise(PyExc_TypeError, std::string("argument '") + name + "': '" + type_name(o) +
                               "' object cannot be interpreted as an integer");
  }
  PyObject* idx = PyNumber_Index(o);
  if (idx == nullptr) raise_for_argument(name);
  const unsigned long long v = PyLong_AsUnsignedLongLong(idx);
  Py_DECREF(idx);
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) raise_for_argument(name);
  return v;
}

double to_f64(PyObject* o, const char* name) {
  const double v = PyFloat_AsDouble(o);
  if (v == -1.0 && PyErr_Occurred()) raise_for_argument(name);
  return v;
}

bool to_bool(PyObject* o, const char* name) {
  if (!PyBool_Check(o)) {
    raise(PyExc_TypeError,
          std::string("argument '") + name + "': '" + type_name(o) + "' object is not a bool");
  }
  return o == Py_True;
}

std::string to_str(PyObject* o, const char* name) {
  if (!PyUnicode_Check(o)) {
    raise(PyExc_TypeError,
          std::string("argument '") + name + "': '" + type_name(o) + "' object is not a str");
  }
  Py_ssize_t len = 0;
  const char* s = PyUnicode_AsUTF8AndSize(o, &len);
  if (s == nullptr) raise_for_argument(name);
  return std::string(s, static_cast<size_t>(len));
}

nb::object stable_sequence(PyObject* o, const char* message) {
  if (PyList_Check(o)) {
    // Exact floats and ints convert without running Python code (and so without
    // letting another thread run), so a list of only those is read in place.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(o); ++i) {
      PyObject* e = PyList_GET_ITEM(o, i);
      if (!PyFloat_CheckExact(e) && !PyLong_CheckExact(e)) return nb::steal(PyList_AsTuple(o));
    }
    return nb::borrow(o);
  }
  return nb::steal(PySequence_Fast(o, message));
}

namespace {

template <class T, class Convert>
std::vector<T> to_list(PyObject* o, const char* name, Convert convert) {
  if (PyUnicode_Check(o) || !PySequence_Check(o)) {
    raise(PyExc_TypeError, std::string("argument '") + name + "': '" + type_name(o) +
                               "' object cannot be converted to 'Sequence'");
  }
  nb::object seq = stable_sequence(o, "expected a sequence");
  if (!seq.is_valid()) raise_for_argument(name);
  std::vector<T> out;
  for (Py_ssize_t k = 0; k < PySequence_Fast_GET_SIZE(seq.ptr()); ++k) {
    out.push_back(convert(PySequence_Fast_GET_ITEM(seq.ptr(), k), name));
  }
  return out;
}

}  // namespace

std::vector<uint64_t> to_u64_list(PyObject* o, const char* name) {
  return to_list<uint64_t>(o, name, to_u64);
}

std::vector<std::string> to_str_list(PyObject* o, const char* name) {
  return to_list<std::string>(o, name, to_str);
}

uint64_t Args::u64(size_t i, uint64_t def) const {
  return slots_[i] == nullptr ? def : to_u64(slots_[i], names_[i]);
}
uint64_t Args::u64(size_t i) const { return to_u64(slots_[i], names_[i]); }
double Args::f64(size_t i, double def) const {
  return slots_[i] == nullptr ? def : to_f64(slots_[i], names_[i]);
}
bool Args::boolean(size_t i, bool def) const {
  return slots_[i] == nullptr ? def : to_bool(slots_[i], names_[i]);
}
std::string Args::str(size_t i, const char* def) const {
  return slots_[i] == nullptr ? std::string(def) : to_str(slots_[i], names_[i]);
}
std::string Args::str(size_t i) const { return to_str(slots_[i], names_[i]); }
std::optional<std::string> Args::opt_str(size_t i) const {
  if (none(i)) return std::nullopt;
  return to_str(slots_[i], names_[i]);
}

std::vector<uint64_t> Args::u64_list(size_t i) const { return to_u64_list(slots_[i], names_[i]); }
std::optional<std::vector<std::string>> Args::opt_str_list(size_t i) const {
  if (none(i)) return std::nullopt;
  return to_str_list(slots_[i], names_[i]);
}

}  // namespace ruzorira::py
