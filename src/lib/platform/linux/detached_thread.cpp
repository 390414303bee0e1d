/*
 * Runs a task on a detached thread that owns it; a thread that cannot start is reported as an
 * error.
 */
#include "platform/detached_thread.h"

#include <system_error>
#include <thread>

namespace q9::platform::detail {

Error StartDetached(std::unique_ptr<DetachedTask> task) {
  try {
    std::thread([task = std::move(task)]() noexcept { task->Run(); }).detach();
  } catch (const std::system_error& e) {
    return Error::New(e.what());
  }
  return {};
}

}  // namespace q9::platform::detail
