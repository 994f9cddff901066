#pragma once
// Helpers shared by the module's classes: raising Python exceptions, the per-object
// borrow flag, and hand-written argument parsing. Arguments are converted by hand so
// that each one raises the exception type Python callers expect (OverflowError for an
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

// The arguments of one call matched to parameter names; a slot is null when the
// argument was not given (its default applies).
class Args {
 public:
  Args(const char* fn, std::initializer_list<const char*> names, size_t required,
       const nb::args& args, const nb::kwargs& kwargs);
  PyObject* get(size_t i) const { return slots_[i]; }
  bool given(size_t i) const { return slots_[i] != nullptr; }
  // null or None
  bool none(size_t i) const { return slots_[i] == nullptr || slots_[i] == Py_None; }
  const char* name(size_t i) const { return names_[i]; }

  uint64_t u64(size_t i, uint64_t def) const;
  uint64_t u64(size_t i) const;
  double f64(size_t i, double def) const;
  float f32(size_t i, float def) const { return static_cast<float>(f64(i, def)); }
  bool boolean(size_t i, bool def) const;
  std::string str(size_t i, const char* def) const;
  std::string str(size_t i) const;
  std::optional<std::string> opt_str(size_t i) const;
  std::vector<uint64_t> u64_list(size_t i) const;
  // None (or not given) or a sequence of str.
  std::optional<std::vector<std::string>> opt_str_list(size_t i) const;

 private:
  std::vector<const char*> names_;
  std::vector<PyObject*> slots_;
};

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
