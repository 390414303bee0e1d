/*
 * Builds two plain sleeps on WaitUntil with a condition that never holds, so only the stop token
 * or, in SleepFor, the deadline ends them.
 */
#include "base/channel.h"

namespace q9 {

bool SleepFor(Clock::duration d, const std::stop_token& stop) {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock lock(mutex);
  (void)detail::WaitUntil(cv, lock, stop, Clock::now() + d, [] { return false; });
  // The token decides, so a stop arriving just as the time runs out still gives false.
  return !stop.stop_requested();
}

namespace detail {
void WaitForStop(const std::stop_token& stop) {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock lock(mutex);
  (void)WaitUntil(cv, lock, stop, kNoDeadline, [] { return false; });
}
}  // namespace detail

}  // namespace q9
