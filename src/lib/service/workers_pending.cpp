// Placeholder workers until the connection supervisor lands: each waits for the stop signal.
#include "base/channel.h"
#include "service/log.h"
#include "service/workers.h"

namespace q9::service {

namespace {
void WaitForStop(const std::stop_token& stop, const char* what) {
  LOG_ERROR(log, "{} is not available in this build", what);
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait(lock, stop, [] { return false; });
}
}  // namespace

void startIpcThread(std::stop_token stop) { WaitForStop(stop, "the pipe worker"); }
void startWebsocketThreads(std::stop_token stop) { WaitForStop(stop, "the websocket worker"); }
void startSyncThread(std::stop_token stop) { WaitForStop(stop, "the sync worker"); }

}  // namespace q9::service
