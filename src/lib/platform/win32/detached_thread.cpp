#include "platform/detached_thread.h"

#include <process.h>
#include <windows.h>

#include "platform/win32/wide.h"

namespace q9::platform::detail {

namespace {
unsigned __stdcall RunTask(void* arg) noexcept {
  std::unique_ptr<DetachedTask> task(static_cast<DetachedTask*>(arg));
  task->Run();
  return 0;
}
}  // namespace

// The C runtime's own thread start (per-thread runtime data is set up and freed), and the handle
// closed at once: the thread's end needs no one.
Error StartDetached(std::unique_ptr<DetachedTask> task) {
  const uintptr_t handle = ::_beginthreadex(nullptr, 0, RunTask, task.get(), 0, nullptr);
  if (handle == 0) return win32::WinError(::GetLastError());
  (void)task.release();
  ::CloseHandle(reinterpret_cast<HANDLE>(handle));
  return {};
}

}  // namespace q9::platform::detail
