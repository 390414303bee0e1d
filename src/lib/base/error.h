// Errors as values: a message, an optional wrapped cause and an optional sentinel identity.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace q9 {

// A named error whose identity (its address), never its text, is what callers compare.
// Declare one as `inline const Sentinel ErrX{"text"};` in a header.
class Sentinel {
 public:
  explicit constexpr Sentinel(std::string_view text) : text_(text) {}
  Sentinel(const Sentinel&) = delete;
  Sentinel& operator=(const Sentinel&) = delete;
  [[nodiscard]] constexpr std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

// An error, or no error at all (default-constructed): `if (err)` is true when something failed.
// Copies are cheap and share the same immutable state.
class [[nodiscard]] Error {
 public:
  Error() = default;
  Error(const Sentinel& sentinel);  // NOLINT(google-explicit-constructor): a sentinel is an error
  static Error New(std::string message);
  static Error Wrap(std::string message, Error cause);

  explicit operator bool() const { return state_ != nullptr; }
  [[nodiscard]] bool ok() const { return state_ == nullptr; }
  [[nodiscard]] bool has_error() const { return state_ != nullptr; }
  // The full text; empty for no error.
  [[nodiscard]] const std::string& message() const;
  [[nodiscard]] Error cause() const;
  [[nodiscard]] const Sentinel* sentinel() const;

 private:
  struct State {
    std::string message;
    std::shared_ptr<const State> cause;
    const Sentinel* sentinel = nullptr;
  };
  explicit Error(std::shared_ptr<const State> state) : state_(std::move(state)) {}
  std::shared_ptr<const State> state_;
};

// True when `err` or any error it wraps is `sentinel`.
bool Is(const Error& err, const Sentinel& sentinel);

// An error with the whole text `message` that wraps `cause`, keeping its identity (the %w of Go).
inline Error Wrap(std::string context, Error cause) { return Error::Wrap(std::move(context), std::move(cause)); }

namespace detail {
template <class T>
inline constexpr bool kIsErrorArg =
    std::is_same_v<std::remove_cvref_t<T>, Error> || std::is_same_v<std::remove_cvref_t<T>, Sentinel>;

template <class... Args>
Error FirstErrorOf(const Args&... args) {
  Error found;
  auto pick = [&found](const auto& arg) {
    if constexpr (kIsErrorArg<decltype(arg)>) {
      if (!found) found = Error(arg);
    }
  };
  (pick(args), ...);
  return found;
}
}  // namespace detail

// Formats a message with fmt placeholders. The first Error argument becomes the wrapped cause,
// so `Errorf("open '{}' ({})", path, err)` keeps `Is(result, X)` true whenever `Is(err, X)` was.
template <class... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  std::string text = fmt::format(format, std::forward<Args>(args)...);
  Error cause = detail::FirstErrorOf(args...);
  if (cause) return Error::Wrap(std::move(text), std::move(cause));
  return Error::New(std::move(text));
}

}  // namespace q9

template <>
struct fmt::formatter<q9::Error> : fmt::formatter<std::string_view> {
  auto format(const q9::Error& err, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(err.message(), ctx);
  }
};

template <>
struct fmt::formatter<q9::Sentinel> : fmt::formatter<std::string_view> {
  auto format(const q9::Sentinel& s, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(s.text(), ctx);
  }
};
