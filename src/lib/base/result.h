// Result<T>: a value or an error, and TRY to pass an error up from a call site.
#pragma once

#include <cassert>
#include <utility>
#include <variant>

#include "base/error.h"

namespace q9 {

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {  // NOLINT(google-explicit-constructor)
    assert(std::get<1>(state_) && "a Result error must be an error");
  }
  Result(const Sentinel& sentinel) : Result(Error(sentinel)) {}  // NOLINT(google-explicit-constructor)

  [[nodiscard]] bool ok() const { return state_.index() == 0; }
  [[nodiscard]] bool has_error() const { return state_.index() == 1; }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  // The error, or no error when a value is held.
  [[nodiscard]] Error error() const { return has_error() ? std::get<1>(state_) : Error(); }

  T value_or(T fallback) const& { return ok() ? std::get<0>(state_) : std::move(fallback); }

 private:
  std::variant<T, Error> state_;
};

namespace detail {
inline bool Failed(const Error& e) { return static_cast<bool>(e); }
template <class T>
bool Failed(const Result<T>& r) {
  return r.has_error();
}
inline Error TakeError(const Error& e) { return e; }
template <class T>
Error TakeError(const Result<T>& r) {
  return r.error();
}
inline void TakeValue(Error&& /*unused*/) {}
template <class T>
T TakeValue(Result<T>&& r) {
  return std::move(r).value();
}
}  // namespace detail

}  // namespace q9

// Evaluates an expression yielding Error or Result<T>; on failure returns the error from the
// enclosing function, otherwise yields the value (nothing for Error).
#define TRY(expr)                                                                  \
  ({                                                                               \
    auto _q9_try_result = (expr);                                                  \
    if (::q9::detail::Failed(_q9_try_result)) return ::q9::detail::TakeError(_q9_try_result); \
    ::q9::detail::TakeValue(std::move(_q9_try_result));                            \
  })
