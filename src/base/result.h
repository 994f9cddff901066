/*
 * Holds a value or an error and throws InvariantViolation when the wrong side is read. A function
 * returns a plain value, an E, or unexpected(e) when the error type has to be converted, and the
 * constructors pick the side. The macros at the end test a result and, on failure, move its error
 * into an Unexpected, which the enclosing function's own Result type then takes in.
 */
#pragma once
// Result<T, E>: a value or an error, the return type of every fallible operation.
// (g++ 12 has no std::expected.)

#include <type_traits>
#include <utility>
#include <variant>

#include "base/error.h"

namespace ruzorira {

// Marks an error on its way out, so that a Result with another value type, or with an error type
// constructible from E, can take it.
template <class E>
struct Unexpected {
  E error;
};
template <class E>
Unexpected<std::decay_t<E>> unexpected(E&& e) {
  return {std::forward<E>(e)};
}

template <class T, class E = OrvaneError>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  // Result itself is excluded so that copies and moves keep to their own constructors, and E so
  // that a bare error lands on the error side even where T could be built from it.
  template <class U = T, std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                              !std::is_same_v<std::decay_t<U>, Result> &&
                                              !std::is_same_v<std::decay_t<U>, E>,
                                          int> = 0>
  Result(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}
  Result(E e) : v_(std::in_place_index<1>, std::move(e)) {}
  template <class F, std::enable_if_t<std::is_constructible_v<E, F&&>, int> = 0>
  Result(Unexpected<F> u) : v_(std::in_place_index<1>, E(std::move(u.error))) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return check_value(), std::get<0>(v_); }
  const T& value() const& { return check_value(), std::get<0>(v_); }
  T&& value() && { return check_value(), std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { return check_error(), std::get<1>(v_); }
  const E& error() const& { return check_error(), std::get<1>(v_); }
  E&& error() && { return check_error(), std::get<1>(std::move(v_)); }

 private:
  void check_value() const {
    if (!ok()) throw InvariantViolation("Result::value() on an error");
  }
  void check_error() const {
    if (ok()) throw InvariantViolation("Result::error() on a value");
  }
  std::variant<T, E> v_;
};

// A variant cannot hold void, so a flag marks failure. Default construction means success, and
// err_ then holds a default E, so success needs an E that can be default-constructed.
template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;
  Result() = default;
  Result(E e) : err_(std::move(e)), has_err_(true) {}
  template <class F, std::enable_if_t<std::is_constructible_v<E, F&&>, int> = 0>
  Result(Unexpected<F> u) : err_(E(std::move(u.error))), has_err_(true) {}

  bool ok() const { return !has_err_; }
  explicit operator bool() const { return ok(); }
  void value() const {
    if (has_err_) throw InvariantViolation("Result::value() on an error");
  }
  E& error() & { return check_error(), err_; }
  const E& error() const& { return check_error(), err_; }
  E&& error() && { return check_error(), std::move(err_); }

 private:
  void check_error() const {
    if (!has_err_) throw InvariantViolation("Result::error() on a value");
  }
  E err_{};
  bool has_err_ = false;
};

template <class T>
using IoResult = Result<T, IoError>;

}  // namespace ruzorira

// The extra step lets __LINE__ expand to its number before ## joins it; pasted directly it would
// give rz_result___LINE__.
#define RZ_CONCAT_INNER(a, b) a##b
#define RZ_CONCAT(a, b) RZ_CONCAT_INNER(a, b)

// Returns the error of a Result<void>-like expression from the enclosing function.
#define RZ_TRY(expr)                                                                            \
  do {                                                                                          \
    auto&& rz_try_result_ = (expr);                                                             \
    if (!rz_try_result_.ok()) return ::ruzorira::unexpected(std::move(rz_try_result_).error()); \
  } while (0)

// `RZ_ASSIGN_OR_RETURN(auto x, f());` declares x from the value or returns the error.
#define RZ_ASSIGN_OR_RETURN(lhs, expr) \
  RZ_ASSIGN_OR_RETURN_IMPL(RZ_CONCAT(rz_result_, __LINE__), lhs, expr)
// Expands to several statements, since x must stay in scope afterwards: it cannot be the body of
// an if without braces, and two uses on one line of a scope would declare the same tmp.
#define RZ_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr)                        \
  auto tmp = (expr);                                                    \
  if (!tmp.ok()) return ::ruzorira::unexpected(std::move(tmp).error()); \
  lhs = std::move(tmp).value()
