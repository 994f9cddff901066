#pragma once
// Helpers shared by the module's classes: raising Python exceptions, the per-object
// borrow flag, and argument parsing from each method's parameter table (Method), which
// also gives the method's text signature. Arguments are converted by hand so that each
// one raises the exception type Python callers expect (OverflowError for an
// out-of-range int, TypeError for a wrong type) with the argument's name.

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include <nanobind/nanobind.h>

namespace ruzorira::py {

namespace nb = nanobind;

// Sets a Python exception and unwinds to the binding layer, which re-raises it.
[[noreturn]] void raise(PyObject* type, const std::string& message);
// Re-raises the pending Python error with "argument 'name': " before its text.
[[noreturn]] void raise_for_argument(const char* name);

// Lets go of the interpreter lock around native work that other Python threads may run
// beside (the searches). Python ends a thread that takes the lock back while the
// interpreter finalises, and ending it from inside this destructor aborts the process.
// So once exit has begun (begin_exit), a thread other than the exiting one never takes
// the lock back: it waits there until the process ends, as a daemon thread would.
class GilRelease {
 public:
  GilRelease() : state_(PyEval_SaveThread()) {}
  ~GilRelease();
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  PyThreadState* state_;
};

// Called by the exit handler on the exiting thread, holding the lock. From then on
// GilRelease keeps other threads away from the lock.
void begin_exit();
// Whether begin_exit has been called.
bool exit_begun();
// Whether some thread is between deciding to take the lock back and holding it. The
// exit handler waits (without the lock) until none is, so none is still waiting for
// the lock once finalisation starts.
bool threads_returning();

// One borrow flag per object: any number of shared borrows, or one exclusive one.
// Every transition happens with the interpreter lock held except the release of a
// shared borrow taken by a search, hence the atomic.
class BorrowFlag {
 public:
  BorrowFlag() = default;
  // A moved or copied object starts unborrowed (objects are moved into Python once).
  BorrowFlag(const BorrowFlag&) {}
  BorrowFlag& operator=(const BorrowFlag&) { return *this; }
  bool try_shared() {
    int64_t v = state_.load();
    while (v >= 0) {
      if (state_.compare_exchange_weak(v, v + 1)) return true;
    }
    return false;
  }
  bool try_exclusive() {
    int64_t expected = 0;
    return state_.compare_exchange_strong(expected, -1);
  }
  void release_shared() { state_.fetch_sub(1); }
  void release_exclusive() { state_.store(0); }

 private:
  std::atomic<int64_t> state_{0};
};

class SharedBorrow {
 public:
  explicit SharedBorrow(BorrowFlag& f) : f_(&f) {
    if (!f.try_shared()) raise(PyExc_RuntimeError, "Already mutably borrowed");
  }
  SharedBorrow(const SharedBorrow&) = delete;
  SharedBorrow& operator=(const SharedBorrow&) = delete;
  ~SharedBorrow() { f_->release_shared(); }

 private:
  BorrowFlag* f_;
};

class ExclusiveBorrow {
 public:
  explicit ExclusiveBorrow(BorrowFlag& f) : f_(&f) {
    if (!f.try_exclusive()) raise(PyExc_RuntimeError, "Already borrowed");
  }
  ExclusiveBorrow(const ExclusiveBorrow&) = delete;
  ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;
  ~ExclusiveBorrow() { f_->release_exclusive(); }

 private:
  BorrowFlag* f_;
};

// How an argument is converted: by the Args accessor of the same name (OptU64: none,
// then u64; Object and OptDict: by the method itself).
enum class Kind : uint8_t {
  Object,      // any object
  U64,         // an int from 0 to 2^64 - 1
  Float,       // anything with a float conversion
  Bool,        // a bool
  Str,         // a str
  OptStr,      // None or a str
  OptU64,      // None or an int from 0 to 2^64 - 1
  U64List,     // a sequence of such ints
  OptStrList,  // None or a sequence of str
  OptDict,     // None or a dict
};

// A parameter's default: what the method takes when the argument is not given, and
// what its text signature shows.
class Default {
 public:
  enum class Type : uint8_t { Required, None, Int, Float, Bool, Str };
  Default() = default;  // required
  Default(std::nullptr_t) : type_(Type::None) {}
  Default(int v) : type_(Type::Int), int_(static_cast<uint64_t>(v)) {}
  Default(uint64_t v) : type_(Type::Int), int_(v) {}
  Default(float v) : type_(Type::Float), float_(v) {}
  Default(bool v) : type_(Type::Bool), bool_(v) {}
  Default(const char* v) : type_(Type::Str), str_(v) {}

  Type type() const { return type_; }
  uint64_t int_value() const { return int_; }
  float float_value() const { return float_; }
  bool bool_value() const { return bool_; }
  const char* str_value() const { return str_; }
  // As Python writes the value: 5, 0.5, 1.0, True, 'f32', None.
  std::string python_text() const;

 private:
  Type type_ = Type::Required;
  uint64_t int_ = 0;
  float float_ = 0.0f;
  bool bool_ = false;
  const char* str_ = nullptr;
};

struct Param {
  const char* name;
  Kind kind;
  Default def = {};
};

// One Python method's parameters, written once: they give both the parsing of a call
// (Args) and the text signature. Parameters without a default come first.
class Method {
 public:
  // `called` names the method in argument errors when that is not `name` (the
  // constructor's errors name the class).
  Method(const char* name, std::vector<Param> params, const char* returns,
         const char* called = nullptr);
  const char* name() const { return name_; }
  const char* called() const { return called_; }
  const std::vector<Param>& params() const { return params_; }
  size_t required() const { return required_; }
  // "def name(self, a, b=1) -> returns", the form nb::sig takes.
  std::string signature() const;

 private:
  const char* name_;
  const char* called_;
  std::vector<Param> params_;
  const char* returns_;
  size_t required_ = 0;
};

// The arguments of one call matched to a method's parameters. Nothing is converted
// here: each method converts its arguments where its order of work says, through the
// accessors, which take the parameter's default when the argument was not given.
class Args {
 public:
  Args(const Method& method, const nb::args& args, const nb::kwargs& kwargs);
  PyObject* get(size_t i) const { return slots_[i]; }
  bool given(size_t i) const { return slots_[i] != nullptr; }
  // not given or None
  bool none(size_t i) const { return slots_[i] == nullptr || slots_[i] == Py_None; }
  const char* name(size_t i) const { return param(i).name; }

  uint64_t u64(size_t i) const;
  double f64(size_t i) const;
  float f32(size_t i) const { return static_cast<float>(f64(i)); }
  bool boolean(size_t i) const;
  std::string str(size_t i) const;
  std::optional<std::string> opt_str(size_t i) const;
  std::vector<uint64_t> u64_list(size_t i) const;
  std::optional<std::vector<std::string>> opt_str_list(size_t i) const;

 private:
  const Param& param(size_t i) const { return method_->params()[i]; }
  // The parameter, checked to be declared of one of these kinds.
  const Param& expect(size_t i, Kind a, Kind b) const;

  const Method* method_;
  std::vector<PyObject*> slots_;
};

// Defines a method that takes arguments: f(self, const Args&) is called with the
// arguments matched to `method`, whose signature becomes the method's text signature.
template <class Cls, class F, class... Extra>
void def_method(Cls& c, const Method& method, F f, const Extra&... extra) {
  using Self = typename Cls::Type;
  const std::string sig = method.signature();
  c.def(
      method.name(),
      [method, f](Self& self, nb::args a, nb::kwargs k) {
        const Args p(method, a, k);
        return f(self, p);
      },
      nb::sig(sig.c_str()), extra...);
}

// Scalar conversions with the argument's name in the error.
uint64_t to_u64(PyObject* o, const char* name);
double to_f64(PyObject* o, const char* name);
bool to_bool(PyObject* o, const char* name);
std::string to_str(PyObject* o, const char* name);
// Any sequence but a str, converted item by item.
std::vector<uint64_t> to_u64_list(PyObject* o, const char* name);
std::vector<std::string> to_str_list(PyObject* o, const char* name);
const char* type_name(PyObject* o);
// The items of a sequence as a list or tuple that no other code can change while
// they are converted: converting an item may run Python code (__float__, __index__)
// that empties the caller's list. A list is copied into a tuple unless it holds only
// exact floats and ints; a tuple is taken as it is; any other sequence is read into a
// new list. Invalid, with the error set, when that fails.
nb::object stable_sequence(PyObject* o, const char* message);

}  // namespace ruzorira::py
