// Result<T, E>: the engine's error-as-value type.
//
// Every fallible engine operation returns Result<T, E> where E is the error
// enum-like type of its layer (StorageError, SqlError, ...). Errors of an
// inner layer convert into the outer layer's error through a converting
// constructor of the outer type, so VIDU_TRY propagates across layers.
//
//   Result<int, StorageError> f();
//   Result<void, SqlError> g() {
//     int x = VIDU_TRY(f());      // returns Err{SqlError(storage_error)} on failure
//     if (x < 0) return Err{SqlError::invalid_value("negative")};
//     return {};                  // success of a void result
//   }
#pragma once

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "common/panic.hpp"

namespace viduvurar {

// Wraps an error value so that it can be returned where a Result is expected.
template <class E>
struct Err {
  E error;
};
template <class E>
Err(E) -> Err<E>;

template <class T, class E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  Result() requires std::is_default_constructible_v<T> : v_(std::in_place_index<0>) {}

  template <class U = T>
  requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::remove_cvref_t<U>, Result> &&
           !std::is_same_v<std::remove_cvref_t<U>, std::in_place_t>) Result(U&& value)
      : v_(std::in_place_index<0>, std::forward<U>(value)) {}  // NOLINT implicit

  template <class... A>
  explicit Result(std::in_place_t, A&&... a) : v_(std::in_place_index<0>, std::forward<A>(a)...) {}

  template <class F>
  requires std::is_constructible_v<E, F&&> Result(Err<F>&& e)
      : v_(std::in_place_index<1>, std::move(e.error)) {}  // NOLINT implicit

  template <class F>
  requires std::is_constructible_v<E, const F&> Result(const Err<F>& e)
      : v_(std::in_place_index<1>, e.error) {}  // NOLINT implicit

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & {
    check_ok();
    return *std::get_if<0>(&v_);
  }
  const T& value() const& {
    check_ok();
    return *std::get_if<0>(&v_);
  }
  T&& value() && {
    check_ok();
    return std::move(*std::get_if<0>(&v_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  template <class U>
  T value_or(U&& fallback) const& {
    return ok() ? *std::get_if<0>(&v_) : static_cast<T>(std::forward<U>(fallback));
  }

  E& error() & {
    check_err();
    return *std::get_if<1>(&v_);
  }
  const E& error() const& {
    check_err();
    return *std::get_if<1>(&v_);
  }
  E&& error() && {
    check_err();
    return std::move(*std::get_if<1>(&v_));
  }

 private:
  void check_ok() const {
    if (!ok()) panic("Result::value() called on an error");
  }
  void check_err() const {
    if (ok()) panic("Result::error() called on a success");
  }
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  template <class F>
  requires std::is_constructible_v<E, F&&> Result(Err<F>&& e)
      : e_(std::in_place, std::move(e.error)) {}  // NOLINT implicit
  template <class F>
  requires std::is_constructible_v<E, const F&> Result(const Err<F>& e)
      : e_(std::in_place, e.error) {}  // NOLINT implicit

  bool ok() const noexcept { return !e_.has_value(); }
  explicit operator bool() const noexcept { return ok(); }
  void value() const {
    if (!ok()) panic("Result::value() called on an error");
  }
  E& error() & {
    if (ok()) panic("Result::error() called on a success");
    return *e_;
  }
  const E& error() const& {
    if (ok()) panic("Result::error() called on a success");
    return *e_;
  }
  E&& error() && {
    if (ok()) panic("Result::error() called on a success");
    return std::move(*e_);
  }

 private:
  std::optional<E> e_;
};

}  // namespace viduvurar

// Evaluates a Result expression; on error returns the error from the
// enclosing function (converted to its error type), otherwise yields the value.
#define VIDU_TRY(...)                                                               \
  ({                                                                                \
    auto&& vidu_try_r_ = (__VA_ARGS__);                                             \
    if (!vidu_try_r_.ok()) return ::viduvurar::Err{std::move(vidu_try_r_).error()}; \
    std::move(vidu_try_r_).value();                                                 \
  })
