// Threads that nobody joins.
#pragma once

#include <memory>
#include <utility>

#include "base/error.h"

namespace q9::platform {

namespace detail {
struct DetachedTask {
  virtual ~DetachedTask() = default;
  virtual void Run() = 0;
};
Error StartDetached(std::unique_ptr<DetachedTask> task);
}  // namespace detail

// Runs `fn` on a new thread that ends with it and is never joined; `fn` may own move-only
// state. Only a thread that cannot start is an error (then `fn` is destroyed here). An exception
// leaving `fn` ends the process, as it does on any thread. The Windows build does not detach
// threads of the C++ library there: its detach can leave the new thread unstarted for minutes or
// crash it when it exits.
template <class Fn>
Error StartDetachedThread(Fn fn) {
  struct Task final : detail::DetachedTask {
    explicit Task(Fn f) : fn(std::move(f)) {}
    void Run() override { fn(); }
    Fn fn;
  };
  return detail::StartDetached(std::make_unique<Task>(std::move(fn)));
}

}  // namespace q9::platform
