#include "bindings/convert.h"

#include <cmath>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "bindings/py_util.h"

namespace ruzorira::py {

namespace {

// Payload member names as Python strings, made once: the hits of a search carry the same
// few names over and over, and a new string for each (decoded, hashed again on insert,
// freed with its dict) was a good part of a hit's conversion. Names are kept while
// there is room; longer or later ones are made each time. Used with the interpreter
// lock held; never freed (the strings may outlive the interpreter's teardown order).
class MemberNames {
 public:
  // A new reference to the name as a str (invalid UTF-8 replaced), or null with the
  // Python error set.
  PyObject* get(std::string_view name) {
    if (name.size() > kMaxLength) return decode(name);
    auto it = names_.find(name);
    if (it != names_.end()) {
      Py_INCREF(it->second);
      return it->second;
    }
    PyObject* s = decode(name);
    if (s == nullptr || names_.size() >= kMaxNames) return s;
    PyUnicode_InternInPlace(&s);
    names_.emplace(std::string(name), s);
    Py_INCREF(s);
    return s;
  }

 private:
  static constexpr size_t kMaxLength = 64;
  static constexpr size_t kMaxNames = 4096;
  static PyObject* decode(std::string_view name) {
    return PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), "replace");
  }
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, PyObject*, Hash, std::equal_to<>> names_;  // owned references
};

PyObject* member_name(std::string_view name) {
  static MemberNames* names = new MemberNames();
  return names->get(name);
}

// The conversions json_to_pyobject and a payload image share, so that both make the
// same objects: an unsigned above the signed range becomes a float, text with invalid
// UTF-8 is decoded with replacement, and a member that cannot be set is skipped.
nb::object unsigned_to_pyobject(uint64_t u) {
  if (u <= 9223372036854775807ULL) return nb::steal(PyLong_FromUnsignedLongLong(u));
  return nb::float_(static_cast<double>(u));
}

nb::object text_to_pyobject(std::string_view s) {
  PyObject* o = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
  if (o == nullptr) throw nb::python_error();
  return nb::steal(o);
}

void set_member(nb::dict& out, std::string_view name, const nb::object& value) {
  PyObject* key = member_name(name);
  if (key == nullptr || PyDict_SetItem(out.ptr(), key, value.ptr()) != 0) PyErr_Clear();
  Py_XDECREF(key);
}

}  // namespace

nb::object json_to_pyobject(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return nb::none();
    case Json::value_t::boolean:
      return nb::bool_(v.get<bool>());
    case Json::value_t::number_unsigned:
      return unsigned_to_pyobject(v.get<uint64_t>());
    case Json::value_t::number_integer:
      return nb::steal(PyLong_FromLongLong(v.get<int64_t>()));
    case Json::value_t::number_float:
      return nb::float_(v.get<double>());
    case Json::value_t::string:
      return text_to_pyobject(v.get_ref<const std::string&>());
    case Json::value_t::array: {
      nb::list out;
      for (const auto& e : v) out.append(json_to_pyobject(e));
      return out;
    }
    case Json::value_t::object: {
      nb::dict out;
      for (auto it = v.begin(); it != v.end(); ++it) {
        set_member(out, it.key(), json_to_pyobject(it.value()));
      }
      return out;
    }
    default:
      return nb::none();
  }
}

namespace {

// The payload image (see convert.h): a tag byte per value, then its contents.
namespace image {
constexpr char kNull = 'n', kFalse = 'f', kTrue = 't', kUnsigned = 'u', kSigned = 'i', kFloat = 'd',
               kString = 's', kArray = 'a', kObject = 'o';

// Bytes of a length or count: seven bits a byte, low first, the high bit set on all
// but the last.
size_t count_size(uint64_t n) {
  size_t b = 1;
  for (; n >= 0x80; n >>= 7) ++b;
  return b;
}

// The image's length, then the image written from `p` on: both walk the value once,
// and the hit's block is allocated at its size in between.
size_t image_size(const Json& v) {
  switch (v.type()) {
    case Json::value_t::number_unsigned:
    case Json::value_t::number_integer:
    case Json::value_t::number_float:
      return 9;
    case Json::value_t::string: {
      const size_t n = v.get_ptr<const Json::string_t*>()->size();
      return 1 + count_size(n) + n;
    }
    case Json::value_t::array: {
      const auto& a = *v.get_ptr<const Json::array_t*>();
      size_t n = 1 + count_size(a.size());
      for (const Json& e : a) n += image_size(e);
      return n;
    }
    case Json::value_t::object: {
      const auto& o = *v.get_ptr<const Json::object_t*>();
      size_t n = 1 + count_size(o.size());
      for (const auto& [name, e] : o) n += count_size(name.size()) + name.size() + image_size(e);
      return n;
    }
    default:
      return 1;
  }
}

template <class V>
char* put(char* p, V v) {
  std::memcpy(p, &v, sizeof v);
  return p + sizeof v;
}

char* put_count(char* p, uint64_t n) {
  for (; n >= 0x80; n >>= 7) *p++ = static_cast<char>((n & 0x7f) | 0x80);
  *p++ = static_cast<char>(n);
  return p;
}

char* put_text(char* p, const std::string& s) {
  p = put_count(p, s.size());
  std::memcpy(p, s.data(), s.size());
  return p + s.size();
}

char* encode(const Json& v, char* p) {
  switch (v.type()) {
    case Json::value_t::boolean:
      *p++ = *v.get_ptr<const Json::boolean_t*>() ? kTrue : kFalse;
      return p;
    case Json::value_t::number_unsigned:
      *p++ = kUnsigned;
      return put<uint64_t>(p, *v.get_ptr<const Json::number_unsigned_t*>());
    case Json::value_t::number_integer:
      *p++ = kSigned;
      return put<int64_t>(p, *v.get_ptr<const Json::number_integer_t*>());
    case Json::value_t::number_float:
      *p++ = kFloat;
      return put<double>(p, *v.get_ptr<const Json::number_float_t*>());
    case Json::value_t::string:
      *p++ = kString;
      return put_text(p, *v.get_ptr<const Json::string_t*>());
    case Json::value_t::array: {
      const auto& a = *v.get_ptr<const Json::array_t*>();
      *p++ = kArray;
      p = put_count(p, a.size());
      for (const Json& e : a) p = encode(e, p);
      return p;
    }
    case Json::value_t::object: {
      const auto& o = *v.get_ptr<const Json::object_t*>();
      *p++ = kObject;
      p = put_count(p, o.size());
      for (const auto& [name, e] : o) {
        p = put_text(p, name);
        p = encode(e, p);
      }
      return p;
    }
    default:  // null, and what json_to_pyobject makes None of
      *p++ = kNull;
      return p;
  }
}

struct Reader {
  const char* p;
  template <class V>
  V take() {
    V v;
    std::memcpy(&v, p, sizeof v);
    p += sizeof v;
    return v;
  }
  uint64_t count() {
    uint64_t n = 0;
    for (int shift = 0;; shift += 7) {
      const auto b = static_cast<unsigned char>(*p++);
      n |= static_cast<uint64_t>(b & 0x7f) << shift;
      if (b < 0x80) return n;
    }
  }
  std::string_view text() {
    const uint64_t n = count();
    std::string_view s(p, n);
    p += n;
    return s;
  }
};

// As json_to_pyobject makes the value the image was made of.
nb::object decode(Reader& r) {
  switch (*r.p++) {
    case kFalse:
      return nb::bool_(false);
    case kTrue:
      return nb::bool_(true);
    case kUnsigned:
      return unsigned_to_pyobject(r.take<uint64_t>());
    case kSigned:
      return nb::steal(PyLong_FromLongLong(r.take<int64_t>()));
    case kFloat:
      return nb::float_(r.take<double>());
    case kString:
      return text_to_pyobject(r.text());
    case kArray: {
      const uint64_t n = r.count();
      nb::list out;
      for (uint64_t i = 0; i < n; ++i) out.append(decode(r));
      return out;
    }
    case kObject: {
      const uint64_t n = r.count();
      nb::dict out;
      for (uint64_t i = 0; i < n; ++i) {
        const std::string_view name = r.text();
        set_member(out, name, decode(r));
      }
      return out;
    }
    default:
      return nb::none();
  }
}
}  // namespace image

}  // namespace

size_t payload_image_size(const Json& value) { return image::image_size(value); }

void write_payload_image(const Json& value, char* out) { image::encode(value, out); }

nb::object payload_image_to_pyobject(const char* data) {
  image::Reader r{data};
  return image::decode(r);
}

namespace {

bool is_numpy_bool(PyObject* o) {
  const char* n = Py_TYPE(o)->tp_name;
  return std::strcmp(n, "numpy.bool_") == 0 || std::strcmp(n, "numpy.bool") == 0;
}

Json to_json(PyObject* o, size_t depth) {
  if (o == Py_None) return nullptr;
  if (PyBool_Check(o)) return o == Py_True;
  if (is_numpy_bool(o)) {
    const int t = PyObject_IsTrue(o);
    if (t >= 0) return t == 1;
    PyErr_Clear();
  }
  if (PyLong_Check(o) || PyIndex_Check(o)) {
    PyObject* idx = PyNumber_Index(o);
    if (idx != nullptr) {
      int overflow = 0;
      const long long v = PyLong_AsLongLongAndOverflow(idx, &overflow);
      const bool failed = v == -1 && PyErr_Occurred();
      Py_DECREF(idx);
      if (failed) PyErr_Clear();
      if (!failed && overflow == 0) {
        if (v >= 0) return static_cast<uint64_t>(v);
        return static_cast<int64_t>(v);
      }
    } else {
      PyErr_Clear();
    }
  }
  if (!PyUnicode_Check(o) && !PyDict_Check(o) && !PyList_Check(o)) {
    const double d = PyFloat_AsDouble(o);
    if (d == -1.0 && PyErr_Occurred()) {
      PyErr_Clear();
    } else {
      if (std::isfinite(d)) return d;
      return nullptr;
    }
  }
  if (PyUnicode_Check(o)) {
    Py_ssize_t len = 0;
    const char* s = PyUnicode_AsUTF8AndSize(o, &len);
    if (s != nullptr) return std::string(s, static_cast<size_t>(len));
    PyErr_Clear();
    return nullptr;
  }
  if (PyDict_Check(o) || PyList_Check(o)) {
    if (depth >= kJsonMaxDepth) {
      raise(PyExc_ValueError, "JSON nesting deeper than " + std::to_string(kJsonMaxDepth) +
                                  " levels (a container that holds itself?)");
    }
  }
  if (PyDict_Check(o)) {
    // A snapshot: conversions below may run Python code that changes the dict.
    nb::object items = nb::steal(PyDict_Items(o));
    if (!items.is_valid()) throw nb::python_error();
    Json out = Json::object();
    const Py_ssize_t n = PyList_GET_SIZE(items.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* pair = PyList_GET_ITEM(items.ptr(), i);
      PyObject* key = PyTuple_GET_ITEM(pair, 0);
      if (!PyUnicode_Check(key)) continue;
      Py_ssize_t klen = 0;
      const char* k = PyUnicode_AsUTF8AndSize(key, &klen);
      if (k == nullptr) {
        PyErr_Clear();
        continue;
      }
      out[std::string(k, static_cast<size_t>(klen))] =
          to_json(PyTuple_GET_ITEM(pair, 1), depth + 1);
    }
    return out;
  }
  if (PyList_Check(o)) {
    nb::object copy = nb::steal(PyList_GetSlice(o, 0, PY_SSIZE_T_MAX));
    if (!copy.is_valid()) throw nb::python_error();
    Json out = Json::array();
    const Py_ssize_t n = PyList_GET_SIZE(copy.ptr());
    for (Py_ssize_t i = 0; i < n; ++i)
      out.push_back(to_json(PyList_GET_ITEM(copy.ptr(), i), depth + 1));
    return out;
  }
  return nullptr;
}

}  // namespace

Json pyobject_to_json(PyObject* object) { return to_json(object, 0); }

Filter dict_to_filter(PyObject* object) {
  auto f = Filter::from_json(pyobject_to_json(object));
  if (!f.ok()) raise(PyExc_ValueError, f.error());
  return std::move(f).value();
}

SyncMode parse_sync_mode_or_raise(std::string_view text) {
  auto m = parse_sync_mode(text);
  if (!m) {
    raise(PyExc_ValueError, "不支持的同步模式 (Unsupported sync_mode): '" + std::string(text) +
                                "'。请使用 'full', 'normal' 或 'off'");
  }
  return *m;
}

// ---- vectors ------------------------------------------------------------------------

namespace {

template <class T>
T element_from_double(double d) {
  if constexpr (std::is_same_v<T, f16>) {
    return f32_to_f16(static_cast<float>(d));
  } else {
    return static_cast<T>(static_cast<float>(d));
  }
}

template <class T>
T element_from_python(PyObject* e) {
  if constexpr (std::is_same_v<T, uint64_t>) {
    if (PyFloat_Check(e) || (!PyLong_Check(e) && !PyIndex_Check(e))) {
      raise(PyExc_TypeError,
            std::string("'") + type_name(e) + "' object cannot be interpreted as an integer");
    }
    PyObject* idx = PyNumber_Index(e);
    if (idx == nullptr) throw nb::python_error();
    const unsigned long long v = PyLong_AsUnsignedLongLong(idx);
    Py_DECREF(idx);
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw nb::python_error();
    return v;
  } else {
    const double d = PyFloat_AsDouble(e);
    if (d == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return element_from_double<T>(d);
  }
}

// The element letter of a buffer whose format is one letter in native byte order, or 0.
char native_format(const Py_buffer& view) {
  if (view.format == nullptr) return 0;
  const char* fmt = view.format;
  if (*fmt == '@' || *fmt == '=' || *fmt == '<') ++fmt;
  if (fmt[0] == '\0' || fmt[1] != '\0') return 0;
  return fmt[0];
}

// n elements of format c (itemsize bytes each) at p, converted into out exactly as the
// element-by-element path converts them. Returns false, leaving out alone, for a format
// that path must handle itself (floats for u64, which it refuses with its message).
template <class T>
bool elements_from_buffer(char c, Py_ssize_t itemsize, const char* p, size_t n,
                          std::vector<T>& out) {
  auto take = [&](auto tag) -> bool {
    using S = decltype(tag);
    if (static_cast<size_t>(itemsize) != sizeof(S)) return false;
    out.resize(n);
    for (size_t i = 0; i < n; ++i) {
      S s;
      std::memcpy(&s, p + i * sizeof(S), sizeof(S));
      if constexpr (std::is_same_v<T, uint64_t>) {
        if constexpr (std::is_signed_v<S>) {
          if (s < 0) raise(PyExc_OverflowError, "can't convert negative int to unsigned");
        }
        out[i] = static_cast<uint64_t>(s);
      } else if constexpr (std::is_same_v<S, f16>) {
        out[i] = element_from_double<T>(static_cast<double>(f16_to_f32(s)));
      } else {
        out[i] = element_from_double<T>(static_cast<double>(s));
      }
    }
    return true;
  };
  switch (c) {
    case 'b':
      return take(int8_t{});
    case 'B':
      return take(uint8_t{});
    case 'h':
      return take(int16_t{});
    case 'H':
      return take(uint16_t{});
    case 'i':
      return take(int32_t{});
    case 'I':
      return take(uint32_t{});
    case 'l':
      return itemsize == 8 ? take(int64_t{}) : take(int32_t{});
    case 'L':
      return itemsize == 8 ? take(uint64_t{}) : take(uint32_t{});
    case 'q':
      return take(int64_t{});
    case 'Q':
      return take(uint64_t{});
    default:
      break;
  }
  if constexpr (std::is_same_v<T, uint64_t>) {
    return false;  // floats are refused by the element path, with its message
  } else {
    switch (c) {
      case 'f':
        return take(float{});
      case 'd':
        return take(double{});
      case 'e':
        return take(f16{});
      default:
        return false;
    }
  }
}

// A C-contiguous buffer of o with its format, or false (no Python error set).
bool contiguous_buffer(PyObject* o, Py_buffer& view) {
  if (!PyObject_CheckBuffer(o)) return false;
  if (PyObject_GetBuffer(o, &view, PyBUF_FORMAT | PyBUF_C_CONTIGUOUS) != 0) {
    PyErr_Clear();
    return false;
  }
  return true;
}

struct BufferRelease {
  Py_buffer* v;
  ~BufferRelease() { PyBuffer_Release(v); }
};

// Where and how an object's buffer lies: equal layouts mean the memory rows were read
// from is still the object's own.
struct BufferLayout {
  const void* buf = nullptr;
  Py_ssize_t len = 0;
  Py_ssize_t itemsize = 0;
  std::vector<Py_ssize_t> shape;
  std::vector<Py_ssize_t> strides;
  std::string format;

  explicit BufferLayout(const Py_buffer& v)
      : buf(v.buf), len(v.len), itemsize(v.itemsize), format(v.format != nullptr ? v.format : "") {
    if (v.shape != nullptr) shape.assign(v.shape, v.shape + v.ndim);
    if (v.strides != nullptr) strides.assign(v.strides, v.strides + v.ndim);
  }
  bool operator==(const BufferLayout&) const = default;
};

// The layout of o's buffer now, or none (no Python error set) when it gives none.
std::optional<BufferLayout> buffer_layout(PyObject* o, int flags) {
  if (!PyObject_CheckBuffer(o)) return std::nullopt;
  Py_buffer v;
  if (PyObject_GetBuffer(o, &v, flags) != 0) {
    PyErr_Clear();
    return std::nullopt;
  }
  BufferRelease release{&v};
  return BufferLayout(v);
}

[[noreturn]] void raise_vectors_changed() {
  raise(PyExc_ValueError, "vectors changed while being read");
}

// The buffer fast path: a C-contiguous one-dimensional buffer of floats or integers in
// native byte order. Gives exactly what the element-by-element path gives. Returns
// false (with no Python error set) when the buffer does not qualify.
template <class T>
bool vector_from_buffer(PyObject* o, std::vector<T>& out) {
  Py_buffer view;
  if (!contiguous_buffer(o, view)) return false;
  BufferRelease release{&view};
  if (view.ndim != 1) return false;
  const char c = native_format(view);
  if (c == 0) return false;
  const size_t n =
      static_cast<size_t>(view.shape != nullptr ? view.shape[0] : view.len / view.itemsize);
  return elements_from_buffer<T>(c, view.itemsize, static_cast<const char*>(view.buf), n, out);
}

}  // namespace

template <class T>
std::vector<T> vector_from_python(PyObject* o) {
  if (PyUnicode_Check(o)) raise(PyExc_TypeError, "a str is not accepted as a sequence of numbers");
  std::vector<T> out;
  if (vector_from_buffer<T>(o, out)) return out;
  if (!PySequence_Check(o)) {
    raise(PyExc_TypeError,
          std::string("'") + type_name(o) + "' object cannot be converted to 'Sequence'");
  }
  nb::object seq = stable_sequence(o, "expected a sequence");
  if (!seq.is_valid()) throw nb::python_error();
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
  out.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    out.push_back(element_from_python<T>(PySequence_Fast_GET_ITEM(seq.ptr(), i)));
  }
  return out;
}

namespace {

// A numpy array of rows: its rows read straight from its buffer, as vector_from_buffer
// reads each row's own view, without the array of views the sequence path makes (a
// thousand of them for a batch of a thousand queries, on the calling thread while no
// search runs). False, with out untouched, when the object does not qualify; numpy's
// own class only, since a subclass may give other rows.
template <class T>
bool vectors_from_numpy_rows(PyObject* o, std::vector<std::vector<T>>& out) {
  if (std::strcmp(Py_TYPE(o)->tp_name, "numpy.ndarray") != 0) return false;
  Py_buffer view;
  if (!contiguous_buffer(o, view)) return false;
  BufferRelease release{&view};
  if (view.ndim != 2 || view.shape == nullptr) return false;
  const char c = native_format(view);
  if (c == 0) return false;
  const auto rows = static_cast<size_t>(view.shape[0]);
  const auto width = static_cast<size_t>(view.shape[1]);
  const auto row_bytes = width * static_cast<size_t>(view.itemsize);
  std::vector<std::vector<T>> got(rows);
  for (size_t i = 0; i < rows; ++i) {
    const char* p = static_cast<const char*>(view.buf) + i * row_bytes;
    if (!elements_from_buffer<T>(c, view.itemsize, p, width, got[i])) return false;
  }
  out = std::move(got);
  return true;
}

}  // namespace

template <class T>
std::vector<std::vector<T>> vectors_from_python(PyObject* o) {
  if (PyUnicode_Check(o)) raise(PyExc_TypeError, "a str is not accepted as a sequence of vectors");
  std::vector<std::vector<T>> rows;
  if (vectors_from_numpy_rows<T>(o, rows)) return rows;
  if (!PySequence_Check(o)) {
    raise(PyExc_TypeError,
          std::string("'") + type_name(o) + "' object cannot be converted to 'Sequence'");
  }
  // The rows of an array are views of its memory: converting one row may run code
  // (an element's __float__) that resizes the array and frees that memory, so each
  // further row is read only while the array's buffer is still the one it was.
  constexpr int kLayoutFlags = PyBUF_RECORDS_RO;
  const std::optional<BufferLayout> layout = buffer_layout(o, kLayoutFlags);
  nb::object seq = stable_sequence(o, "expected a sequence");
  if (!seq.is_valid()) throw nb::python_error();
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
  std::vector<std::vector<T>> out;
  out.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (layout && i > 0 && buffer_layout(o, kLayoutFlags) != layout) raise_vectors_changed();
    out.push_back(vector_from_python<T>(PySequence_Fast_GET_ITEM(seq.ptr(), i)));
  }
  return out;
}

BatchVectors::BatchVectors(PyObject* o, const char* name) : object_(nb::borrow(o)) {
  if (PyList_Check(o)) return;
  if (contiguous_buffer(o, view_)) {
    if (view_.ndim == 2 && view_.shape != nullptr) {
      is_buffer_ = true;
      format_ = native_format(view_);
      format_text_ = view_.format != nullptr ? view_.format : "";
      return;
    }
    PyBuffer_Release(&view_);
  }
  raise(PyExc_TypeError,
        std::string("argument '") + name + "': '" + type_name(o) + "' object is not a list");
}

BatchVectors::~BatchVectors() {
  if (is_buffer_) PyBuffer_Release(&view_);
}

Py_ssize_t BatchVectors::size() const {
  return is_buffer_ ? view_.shape[0] : PyList_GET_SIZE(object_.ptr());
}

void BatchVectors::check_unchanged() const {
  if (!is_buffer_) return;
  const std::optional<BufferLayout> now =
      buffer_layout(object_.ptr(), PyBUF_FORMAT | PyBUF_C_CONTIGUOUS);
  // The layout taken at construction, rebuilt from the view this object holds.
  Py_buffer taken = view_;
  taken.format = const_cast<char*>(format_text_.c_str());
  if (!now || *now != BufferLayout(taken)) raise_vectors_changed();
}

template <class T>
std::vector<T> BatchVectors::row(Py_ssize_t i) {
  // Converting the payloads (and the elements of earlier rows) runs Python code.
  if (i > 0) check_unchanged();
  if (is_buffer_ && !rows_.is_valid()) {
    const auto width = static_cast<size_t>(view_.shape[1]);
    const char* p = static_cast<const char*>(view_.buf) +
                    static_cast<size_t>(i) * width * static_cast<size_t>(view_.itemsize);
    std::vector<T> out;
    if (format_ != 0 && elements_from_buffer<T>(format_, view_.itemsize, p, width, out)) return out;
    rows_ = nb::steal(PySequence_List(object_.ptr()));
    if (!rows_.is_valid()) throw nb::python_error();
  }
  PyObject* list = rows_.is_valid() ? rows_.ptr() : object_.ptr();
  if (i >= PyList_GET_SIZE(list)) raise(PyExc_ValueError, "vectors changed while being read");
  nb::object v = nb::borrow(PyList_GET_ITEM(list, i));
  return vector_from_python<T>(v.ptr());
}

template <class T>
bool BatchVectors::rows_in_place() const {
  if (!is_buffer_ || static_cast<size_t>(view_.itemsize) != sizeof(T) ||
      reinterpret_cast<uintptr_t>(view_.buf) % alignof(T) != 0) {
    return false;
  }
  // The formats elements_from_buffer copies unchanged (a float through a double and
  // back is itself; a NaN is refused at commit either way).
  if constexpr (std::is_same_v<T, float>) return format_ == 'f';
  if constexpr (std::is_same_v<T, uint64_t>) return format_ == 'Q' || format_ == 'L';
  return false;
}

template <class T>
nb::list vector_to_python(std::span<const T> v) {
  nb::list out;
  for (const T& x : v) {
    if constexpr (std::is_same_v<T, uint64_t>) {
      out.append(nb::steal(PyLong_FromUnsignedLongLong(x)));
    } else if constexpr (std::is_same_v<T, f16>) {
      out.append(nb::float_(static_cast<double>(f16_to_f32(x))));
    } else {
      out.append(nb::float_(static_cast<double>(x)));
    }
  }
  return out;
}

nb::list ids_to_python(const std::vector<uint64_t>& ids) {
  nb::list out;
  for (uint64_t id : ids) out.append(nb::steal(PyLong_FromUnsignedLongLong(id)));
  return out;
}

#define RZ_INSTANCE(T)                                                    \
  template std::vector<T> vector_from_python<T>(PyObject*);               \
  template std::vector<std::vector<T>> vectors_from_python<T>(PyObject*); \
  template std::vector<T> BatchVectors::row<T>(Py_ssize_t);               \
  template bool BatchVectors::rows_in_place<T>() const;                   \
  template nb::list vector_to_python<T>(std::span<const T>);
RZ_FOR_EACH_ELEMENT(RZ_INSTANCE)
#undef RZ_INSTANCE

}  // namespace ruzorira::py
