// Result<T>: a value or an Error. The project's stand-in for std::expected (not in libstdc++ 12).
#pragma once

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/error.hpp"

namespace ferrox {

template <typename T>
class [[nodiscard]] Result {
  static_assert(!std::is_same_v<std::decay_t<T>, Error>, "Result<Error> is ambiguous");

 public:
  Result() requires std::is_default_constructible_v<T> : v_(std::in_place_index<0>) {}
  Result(const T& value) : v_(std::in_place_index<0>, value) {}  // NOLINT: implicit by design
  Result(T&& value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  template <typename U>
    // The constructibility check comes last: asked of a Result itself (T = std::optional<std::any>
    // is one way) it would recurse into this constructor.
    requires(!std::is_same_v<std::decay_t<U>, Error> && !std::is_same_v<std::decay_t<U>, Result<T>> &&
             !std::is_same_v<std::decay_t<U>, T> && std::is_constructible_v<T, U&&>)
  Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}  // NOLINT
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {  // NOLINT
    assert(std::get<1>(v_) && "Result built from an empty Error");
  }

  bool has_value() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }

  // The error, or the empty Error when this holds a value.
  Error error() const { return has_value() ? Error{} : std::get<1>(v_); }

  template <typename U>
  T value_or(U&& fallback) const& {
    return has_value() ? value() : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : err_(std::move(error)) {}  // NOLINT: implicit by design

  bool has_value() const noexcept { return !err_; }
  explicit operator bool() const noexcept { return has_value(); }
  void value() const { assert(has_value()); }
  Error error() const { return err_; }

 private:
  Error err_;
};

using Status = Result<void>;

}  // namespace ferrox

// TRY(expr): evaluates a Result; returns its error from the enclosing function, or yields its value.
// (A GNU statement expression: both g++ and clang accept it. Not for coroutines: use CO_TRY.)
#define FERROX_CONCAT_INNER(a, b) a##b
#define FERROX_CONCAT(a, b) FERROX_CONCAT_INNER(a, b)

#define TRY(expr)                                                   \
  ({                                                                \
    auto&& _ferrox_try = (expr);                                    \
    if (!_ferrox_try.has_value()) return _ferrox_try.error();       \
    std::move(_ferrox_try).value();                                 \
  })

// TRY_VOID(expr): for Result<void> / Status in plain functions.
#define TRY_VOID(expr)                                                  \
  do {                                                                  \
    auto&& _ferrox_try = (expr);                                        \
    if (!_ferrox_try.has_value()) return _ferrox_try.error();           \
  } while (0)

// CO_TRY(decl, expr): in a coroutine, `decl` receives the value of the Result `expr` (which may
// contain co_await), or the coroutine co_returns its error. Example:
//   CO_TRY(auto conn, co_await dialer.Dial(ctx, addr));
#define CO_TRY(decl, expr)                                                              \
  auto&& FERROX_CONCAT(_ferrox_co_try_, __LINE__) = (expr);                            \
  if (!FERROX_CONCAT(_ferrox_co_try_, __LINE__).has_value())                            \
    co_return FERROX_CONCAT(_ferrox_co_try_, __LINE__).error();                         \
  decl = std::move(FERROX_CONCAT(_ferrox_co_try_, __LINE__)).value()

// CO_TRY_VOID(expr): the same for Result<void> / Status.
#define CO_TRY_VOID(expr)                                                               \
  do {                                                                                  \
    auto&& _ferrox_co_try = (expr);                                                     \
    if (!_ferrox_co_try.has_value()) co_return _ferrox_co_try.error();                  \
  } while (0)
