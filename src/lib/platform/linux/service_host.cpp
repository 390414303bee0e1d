#include "platform/service_host.h"

#include <malloc.h>
#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <cstdlib>

#include "platform/file.h"

namespace q9::platform {

Error RunServiceHost(const ServiceIdentity& /*identity*/, const std::function<void()>& start,
                     const std::function<void()>& stop) {
  // A dozen mostly idle threads: one malloc arena per thread would keep each one's freed memory
  // resident for nothing. Two arenas serve the two busiest threads at a time.
  mallopt(M_ARENA_MAX, 2);
  // Block the stop signals in every thread started from here on, and wait for them here.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  if (int rc = pthread_sigmask(SIG_BLOCK, &signals, nullptr); rc != 0) return Error::New(SystemErrorText(rc));
  start();
  int received = 0;
  while (sigwait(&signals, &received) != 0) {
  }
  stop();
  return {};
}

bool RunByServiceManager() {
  const char* invocation = std::getenv("INVOCATION_ID");  // NOLINT(concurrency-mt-unsafe): read only
  return invocation != nullptr && *invocation != '\0';
}

Error EnsureRestartAfterFailure(const std::string& /*service_name*/) { return {}; }

}  // namespace q9::platform
