#pragma once
// Python values <-> engine values: payloads (JSON), payload filters, sync modes and
// vectors. All of these run with the interpreter lock held.

#include <Python.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nanobind/nanobind.h>

#include "base/json.h"
#include "document/filter.h"
#include "durability/wal.h"
#include "vector/vector.h"

namespace ruzorira::py {

namespace nb = nanobind;

nb::object json_to_pyobject(const Json& value);
// A value as a compact byte image in memory (payload_image_size bytes, written to `out`
// by write_payload_image), and an image back as the object json_to_pyobject makes of
// that value: a SearchHit keeps its payload so, in its own block, until the payload is
// asked for. Tag bytes: 'n' null, 'f' false, 't' true; 'u', 'i', 'd' then the u64,
// i64 or f64 in 8 bytes of the machine's order; 's' then the byte length and the UTF-8
// bytes; 'a' then the count and each element; 'o' then the count and each member as
// its name (length and bytes, as 's') and value. Lengths and counts take seven bits a
// byte, low first, the high bit set on all but the last. Read only from images made
// in this process.
size_t payload_image_size(const Json& value);
void write_payload_image(const Json& value, char* out);
nb::object payload_image_to_pyobject(const char* data);
// Never fails for values it cannot represent (they become null); raises ValueError when
// the nesting is deeper than the JSON reader accepts (self-referencing containers).
Json pyobject_to_json(PyObject* object);
Filter dict_to_filter(PyObject* object);
SyncMode parse_sync_mode_or_raise(std::string_view text);

// Vectors from Python by the store's element type: f32/f16 from any non-str sequence
// of numbers (or a buffer of floats or integers), u64 from a sequence of ints.
template <class T>
std::vector<T> vector_from_python(PyObject* object);
// A non-str sequence whose every element is one vector.
template <class T>
std::vector<std::vector<T>> vectors_from_python(PyObject* object);

// The vectors of a batch insert: a list (or subclass) whose items vector_from_python
// takes, or a two-dimensional C-contiguous buffer (a numpy array) whose rows are read as
// that function reads a one-dimensional buffer, so both give the same vectors and the
// same errors. Anything else raises TypeError naming the argument, as a non-list does.
// A buffer stays exported, so its rows cannot move, until the object goes.
class BatchVectors {
 public:
  BatchVectors(PyObject* object, const char* name);
  ~BatchVectors();
  BatchVectors(const BatchVectors&) = delete;
  BatchVectors& operator=(const BatchVectors&) = delete;
  // For a list, its length now: converting a payload may run code that changes it.
  Py_ssize_t size() const;
  // Raises ValueError when the buffer is no longer the one taken at construction (code
  // run meanwhile resized the array without regard for the export, as numpy's
  // resize(refcheck=False) does): its rows would then lie in freed memory. Call it
  // after running Python code and before using rows read in place.
  void check_unchanged() const;
  // Vector i < size().
  template <class T>
  std::vector<T> row(Py_ssize_t i);
  // Whether every row lies in the object's memory exactly as a vector of T (a
  // C-contiguous, aligned buffer of T's own element type in native order), so that
  // row_in_place gives what row would copy.
  template <class T>
  bool rows_in_place() const;
  // Row i < size() as a view of the buffer, valid while this object lives (only when
  // rows_in_place<T>()).
  template <class T>
  std::span<const T> row_in_place(Py_ssize_t i) const {
    const auto width = static_cast<size_t>(view_.shape[1]);
    return {static_cast<const T*>(view_.buf) + static_cast<size_t>(i) * width, width};
  }

 private:
  nb::object object_;
  Py_buffer view_{};
  // The buffer's format as taken, for check_unchanged.
  std::string format_text_;
  bool is_buffer_ = false;
  char format_ = 0;
  // The buffer as a list of its rows, made on first need: rows of a format the buffer
  // path leaves to the element path (floats for u64, other byte orders).
  nb::object rows_;
};

template <class T>
nb::list vector_to_python(std::span<const T> v);
nb::list ids_to_python(const std::vector<uint64_t>& ids);

}  // namespace ruzorira::py
