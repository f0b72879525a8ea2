#pragma once

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"

namespace zelk {

// Either a value or an error. A small stand-in for std::expected that also
// builds with the clang used for fuzzing, whose library lacks <expected>.
template <class T>
class [[nodiscard]] Result {
 public:
  using value_type = T;

  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {  // NOLINT
    assert(!std::get<1>(state_).ok());
  }
  template <class U = T>
    requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::remove_cvref_t<U>, Result> &&
             !std::is_same_v<std::remove_cvref_t<U>, Error>)
  Result(U&& value) : state_(std::in_place_index<0>, std::forward<U>(value)) {}  // NOLINT

  bool ok() const { return state_.index() == 0; }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& { return std::get<1>(state_); }
  Error error() && { return std::get<1>(std::move(state_)); }

 private:
  std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;

  Result() = default;
  Result(Error error) : error_(std::move(error)) {}  // NOLINT: an empty handle means success

  bool ok() const { return error_.ok(); }
  void value() const {}
  const Error& error() const& { return error_; }
  Error error() && { return std::move(error_); }

 private:
  Error error_;
};

using Status = Result<void>;

inline Status Ok() { return Status(); }

// Joins errors into one whose message has one line per error. Empty
// handles are dropped; joining nothing succeeds.
Status Join(const std::vector<Error>& errors);
template <class... E>
Status Join(const Error& first, const E&... rest) {
  return Join(std::vector<Error>{first, rest...});
}

}  // namespace zelk

// Evaluates a Result; on error returns the error from the enclosing
// function, otherwise yields the value.
#define ZELK_TRY(expr)                                         \
  ({                                                           \
    auto&& zelk_try_result_ = (expr);                          \
    if (!zelk_try_result_.ok()) return std::move(zelk_try_result_).error(); \
    std::move(zelk_try_result_).value();                       \
  })
