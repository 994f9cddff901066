/*
 * Turns the arguments of a Python call into C++ values, reports failures as Python errors, and
 * controls how threads take the interpreter lock back during exit. A Method holds a parameter
 * table; Args matches one call against it into slots, and its typed accessors convert a slot, or
 * read the default, only when asked. A bad argument becomes a Python exception that names it,
 * while a mistake in the table throws InvariantViolation. The exit part is separate: begin_exit
 * sets flags that each GilRelease destructor consults, and threads_returning tells the exit
 * handler when to stop waiting.
 */
#include "bindings/py_util.h"

#include <charconv>
#include <chrono>
#include <string_view>
#include <thread>

#include "base/error.h"

namespace ruzorira::py {

namespace {
// g_exit_thread means something only once g_exiting is true, and nothing here sets that flag back.
// g_returning counts the threads that are inside ~GilRelease and may still take the lock.
std::atomic<bool> g_exiting{false};
std::atomic<unsigned long> g_exit_thread{0};
std::atomic<int> g_returning{0};
}  // namespace

GilRelease::~GilRelease() {
  // Counted before the flag is read and the exit handler reads the count after
  // setting the flag, so a thread either sees the flag or is waited for.
  g_returning.fetch_add(1);
  // The thread that began the exit is let through, because it has to get its own lock back to
  // finish the handlers.
  if (g_exiting.load() && PyThread_get_thread_ident() != g_exit_thread.load()) {
    // The count is given back before parking. Otherwise threads_returning would stay true and the
    // exit handler would wait out its full time limit.
    g_returning.fetch_sub(1);
    // The thread never leaves this loop, so nothing further up its stack runs or touches Python;
    // it goes when the process ends.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  // The count drops only after the lock has been regained, so a thread still queueing for it is
  // waited for too.
  PyEval_RestoreThread(state_);
  g_returning.fetch_sub(1);
}

// The id is stored before the flag, so a thread that sees the flag set also sees which thread is
// exempt.
void begin_exit() {
  g_exit_thread.store(PyThread_get_thread_ident());
  g_exiting.store(true);
}

bool exit_begun() { return g_exiting.load(); }

bool threads_returning() { return g_returning.load() != 0; }

namespace {
// Sets the error with the whole message: texts that users wrote (field names, operator
// keys, times) may hold a NUL, where a C string would end the message.
void set_error(PyObject* type, std::string_view message) {
  // With "replace", bytes that are not valid UTF-8 become replacement characters, so a damaged
  // message still reaches the user.
  PyObject* text =
      PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
  if (text == nullptr) return;  // the decoder's error (out of memory) stands
  PyErr_SetObject(type, text);
  Py_DECREF(text);
}
}  // namespace

// The interpreter lock must be held. The error is set first because nb::python_error picks up
// whatever error is pending when it is constructed.
void raise(PyObject* type, const std::string& message) {
  set_error(type, message);
  throw nb::python_error();
}

// Rethrows the pending conversion error with the argument's name in front, keeping its type where
// possible. An id of -1, for example, stays an OverflowError, with its text after "argument 'id':
// ".
void raise_for_argument(const char* name) {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  std::string text;
  if (value != nullptr) {
    PyObject* s = PyObject_Str(value);
    if (s != nullptr) {
      Py_ssize_t n = 0;
      const char* u = PyUnicode_AsUTF8AndSize(s, &n);
      if (u != nullptr) text.assign(u, static_cast<size_t>(n));
      Py_DECREF(s);
    }
    // Turning the value into text can itself fail; that second error is dropped and the message
    // simply ends after the colon.
    PyErr_Clear();
  }
  PyObject* t = type != nullptr ? type : PyExc_TypeError;
  // A Unicode error cannot be made from a message alone (its constructor wants the
  // codec, the text and the position), so it is raised as its base, ValueError.
  if (PyErr_GivenExceptionMatches(t, PyExc_UnicodeError)) t = PyExc_ValueError;
  // t may be the same object as type, so it needs its own reference before type is released.
  Py_INCREF(t);
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(tb);
  std::string msg = std::string("argument '") + name + "': " + text;
  set_error(t, msg);
  Py_DECREF(t);
  throw nb::python_error();
}

const char* type_name(PyObject* o) { return Py_TYPE(o)->tp_name; }

std::string Default::python_text() const {
  switch (type_) {
    case Type::Required:
      return "";
    case Type::None:
      return "None";
    case Type::Int:
      return std::to_string(int_);
    case Type::Float: {
      // The shortest text that reads back as the same f32, as a Python float literal.
      char buf[32];
      const auto r = std::to_chars(buf, buf + sizeof buf, float_);
      std::string out(buf, r.ptr);
      // A whole number such as 1 comes out without a point and gets ".0". The letter e marks an
      // exponent and n catches inf and nan, which are left as they are.
      if (out.find_first_of(".en") == std::string::npos) out += ".0";
      return out;
    }
    case Type::Bool:
      return bool_ ? "True" : "False";
    case Type::Str:
      // The text is quoted without escaping, so a default in a table must contain no quote or
      // backslash.
      return std::string("'") + str_ + "'";
  }
  return "";
}

Method::Method(const char* name, std::vector<Param> params, const char* returns, const char* called)
    : name_(name),
      called_(called != nullptr ? called : name),
      params_(std::move(params)),
      returns_(returns) {
  // Counts the leading parameters without a default. Args tests only that many slots, which is why
  // the loop below refuses a required parameter placed later.
  while (required_ < params_.size() && params_[required_].def.type() == Default::Type::Required) {
    ++required_;
  }
  for (size_t i = required_; i < params_.size(); ++i) {
    if (params_[i].def.type() == Default::Type::Required) {
      throw InvariantViolation(std::string(name) + ": a required parameter after a default");
    }
  }
}

// For leiden_cluster this gives "def leiden_cluster(self, min_community_size=3, max_iterations=15,
// compute_centroids=True) -> dict".
std::string Method::signature() const {
  std::string out = std::string("def ") + name_ + "(self";
  for (const Param& p : params_) {
    out += ", ";
    out += p.name;
    if (p.def.type() != Default::Type::Required) out += "=" + p.def.python_text();
  }
  return out + ") -> " + returns_;
}

// The slots hold borrowed pointers into the tuple and dict, so an Args must not outlive the call.
// A null slot means the argument was not given; an explicit None is a non-null slot.
Args::Args(const Method& method, const nb::args& args, const nb::kwargs& kwargs)
    : method_(&method), slots_(method.params().size(), nullptr) {
  const char* fn = method.called();
  const std::vector<Param>& params = method.params();
  const size_t n = static_cast<size_t>(PyTuple_GET_SIZE(args.ptr()));
  // Must come before the copy, as slots_ has exactly one entry per parameter.
  if (n > params.size()) {
    raise(PyExc_TypeError, std::string(fn) + "() takes at most " + std::to_string(params.size()) +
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
    while (i < params.size() && std::string_view(params[i].name) != k) ++i;
    if (i == params.size()) {
      raise(PyExc_TypeError, std::string(fn) + "() got an unexpected keyword argument '" + k + "'");
    }
    // Catches a parameter already filled by position: neighbors(7, id=8) finds slot 0 taken.
    if (slots_[i] != nullptr) {
      raise(PyExc_TypeError, std::string(fn) + "() got multiple values for argument '" + k + "'");
    }
    slots_[i] = value;
  }
  for (size_t i = 0; i < method.required(); ++i) {
    if (slots_[i] == nullptr) {
      raise(PyExc_TypeError,
            std::string(fn) + "() missing required argument '" + params[i].name + "'");
    }
  }
}

// Two kinds are accepted so that u64 can serve both U64 and OptU64; the other accessors pass the
// same kind twice.
const Param& Args::expect(size_t i, Kind a, Kind b) const {
  const Param& p = param(i);
  if (p.kind != a && p.kind != b) {
    throw InvariantViolation(std::string(method_->name()) + ": parameter '" + p.name +
                             "' read as another kind than declared");
  }
  return p;
}

// Accepts ints and objects with __index__, so True becomes 1 but 3.0 is a TypeError. Negative
// values and those from 2**64 up are refused.
uint64_t to_u64(PyObject* o, const char* name) {
  if (!PyLong_Check(o) && !PyIndex_Check(o)) {
    raise(PyExc_TypeError, std::string("argument '") + name + "': '" + type_name(o) +
                               "' object cannot be interpreted as an integer");
  }
  PyObject* idx = PyNumber_Index(o);
  if (idx == nullptr) raise_for_argument(name);
  const unsigned long long v = PyLong_AsUnsignedLongLong(idx);
  Py_DECREF(idx);
  // The largest valid value, 2**64 - 1, equals the failure marker, so only a pending error tells
  // them apart.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) raise_for_argument(name);
  return v;
}

double to_f64(PyObject* o, const char* name) {
  const double v = PyFloat_AsDouble(o);
  if (v == -1.0 && PyErr_Occurred()) raise_for_argument(name);
  return v;
}

// Truthiness is not used: 1, 0 and None are all refused.
bool to_bool(PyObject* o, const char* name) {
  if (!PyBool_Check(o)) {
    raise(PyExc_TypeError,
          std::string("argument '") + name + "': '" + type_name(o) + "' object is not a bool");
  }
  return o == Py_True;
}

// The length is passed explicitly so embedded NULs survive. A lone surrogate has no UTF-8 form and
// ends as a ValueError.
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

// Gives a sequence that stays unchanged while its elements are converted, or an invalid object
// with the Python error pending. A list such as [1.0, 2] is used as is; one holding a str or a
// numpy scalar is copied to a tuple, because converting an element could change the list.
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
  // A str is itself a sequence, so without this test labels="ab" would be read as the two labels
  // "a" and "b".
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

// A default of the wrong type for its accessor is a mistake in a method's table.
namespace {
[[noreturn]] void bad_default(const Param& p) {
  throw InvariantViolation(std::string("parameter '") + p.name + "' has no default of its kind");
}
}  // namespace

// Each call converts the slot anew. An explicit None for an OptU64 is a TypeError here, so callers
// test for it first.
uint64_t Args::u64(size_t i) const {
  const Param& p = expect(i, Kind::U64, Kind::OptU64);
  if (slots_[i] != nullptr) return to_u64(slots_[i], p.name);
  if (p.def.type() != Default::Type::Int) bad_default(p);
  return p.def.int_value();
}

double Args::f64(size_t i) const {
  const Param& p = expect(i, Kind::Float, Kind::Float);
  if (slots_[i] != nullptr) return to_f64(slots_[i], p.name);
  if (p.def.type() != Default::Type::Float) bad_default(p);
  // The default is a 32-bit float, so a default of 0.1 reads as 0.10000000149011612 while a passed
  // 0.1 keeps full precision.
  return static_cast<double>(p.def.float_value());
}

bool Args::boolean(size_t i) const {
  const Param& p = expect(i, Kind::Bool, Kind::Bool);
  if (slots_[i] != nullptr) return to_bool(slots_[i], p.name);
  if (p.def.type() != Default::Type::Bool) bad_default(p);
  return p.def.bool_value();
}

std::string Args::str(size_t i) const {
  const Param& p = expect(i, Kind::Str, Kind::Str);
  if (slots_[i] != nullptr) return to_str(slots_[i], p.name);
  if (p.def.type() != Default::Type::Str) bad_default(p);
  return p.def.str_value();
}

std::optional<std::string> Args::opt_str(size_t i) const {
  const Param& p = expect(i, Kind::OptStr, Kind::OptStr);
  if (none(i)) return std::nullopt;
  return to_str(slots_[i], p.name);
}

// No list default exists, so a parameter of this kind has to be required.
std::vector<uint64_t> Args::u64_list(size_t i) const {
  const Param& p = expect(i, Kind::U64List, Kind::U64List);
  if (slots_[i] == nullptr) bad_default(p);
  return to_u64_list(slots_[i], p.name);
}

// An empty list gives an empty vector, not nullopt, so the database can tell the two apart.
std::optional<std::vector<std::string>> Args::opt_str_list(size_t i) const {
  const Param& p = expect(i, Kind::OptStrList, Kind::OptStrList);
  if (none(i)) return std::nullopt;
  return to_str_list(slots_[i], p.name);
}

}  // namespace ruzorira::py
