/*
 * Builds errors as nodes of immutable shared state and walks them again: Is follows the causes
 * from the outermost error inward and compares sentinel addresses, so two sentinels with the same
 * text stay distinct.
 */
#include "base/error.h"

namespace q9 {

namespace {
// message() returns a reference, so the no-error case needs a string that outlives the call.
const std::string& EmptyText() {
  static const std::string empty;
  return empty;
}
}  // namespace

Error::Error(const Sentinel& sentinel)
    : state_(std::make_shared<const State>(State{std::string(sentinel.text()), nullptr, &sentinel})) {}

Error Error::New(std::string message) {
  return Error(std::make_shared<const State>(State{std::move(message), nullptr, nullptr}));
}

Error Error::Wrap(std::string message, Error cause) {
  return Error(std::make_shared<const State>(State{std::move(message), std::move(cause.state_), nullptr}));
}

const std::string& Error::message() const { return state_ ? state_->message : EmptyText(); }

Error Error::cause() const { return state_ ? Error(state_->cause) : Error(); }

const Sentinel* Error::sentinel() const { return state_ ? state_->sentinel : nullptr; }

bool Is(const Error& err, const Sentinel& sentinel) {
  for (Error e = err; e; e = e.cause()) {
    if (e.sentinel() == &sentinel) return true;
  }
  return false;
}

}  // namespace q9
