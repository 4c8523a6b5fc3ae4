/*
 * Carries either a value or a failure text as a return value. Both convert implicitly, so a
 * function can return a plain value or fail(...), and its caller tests ok() before reading either
 * side. The void form has no value to hold and keeps a flag beside the text.
 */
#pragma once
// A value or a failure text. Failures in this program are values (user-facing texts), not exceptions.
#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace vornale {

struct Failure {
  std::string message;
};

inline Failure fail(std::string message) { return Failure{std::move(message)}; }

template <class T>
class [[nodiscard]] Result {
 public:
  // Index 0 is the value and index 1 the failure; ok() relies on this order.
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Failure failure) : v_(std::in_place_index<1>, std::move(failure)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // Where asserts are compiled out, std::get still throws std::bad_variant_access if this holds a
  // failure.
  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const std::string& error() const { assert(!ok()); return std::get<1>(v_).message; }
  // Lets a caller pass a failure on as a Result of another type, as in "return r.failure();".
  Failure failure() const { return std::get<1>(v_); }

 private:
  std::variant<T, Failure> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  // A default-constructed result is a success, so "return {};" reports one.
  Result() = default;
  Result(Failure failure) : failure_(std::move(failure)), ok_(false) {}  // NOLINT
  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const std::string& error() const { assert(!ok_); return failure_.message; }
  Failure failure() const { return failure_; }

 private:
  Failure failure_;
  bool ok_ = true;
};

}  // namespace vornale
