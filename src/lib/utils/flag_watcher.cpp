/*
 * Holds named booleans behind a reader-writer lock and lets a task wait for one by polling.
 */
#include "utils/flag_watcher.h"

#include <mutex>

#include "base/channel.h"

namespace q9::utils {

void FlagWatcher::set(bool value, std::initializer_list<int> keys) {
  // One lock covers the whole list, so a reader never sees only some of the keys changed.
  std::unique_lock lock(mutex_);
  for (int key : keys) flags_[key] = value;
}

bool FlagWatcher::Get(int key) const {
  std::shared_lock lock(mutex_);
  auto it = flags_.find(key);
  // A key that was never set reads as false, so waiting for false on it succeeds at once.
  return it != flags_.end() && it->second;
}

bool FlagWatcher::Wait(int key, bool expected, const std::stop_token& stop, std::chrono::milliseconds timeout) const {
  const bool unlimited = timeout.count() < 0;
  const int64_t pauses = unlimited ? 0 : timeout / kPollInterval;
  // The flag is checked before each pause and once after the last: 250 ms gives 2 pauses and 3
  // checks, and a timeout of 0 gives a single check. A change that is undone between two checks
  // goes unseen.
  for (int64_t i = 0;; ++i) {
    if (Get(key) == expected) return true;
    if (!unlimited && i >= pauses) return false;
    if (!SleepFor(kPollInterval, stop)) return false;
  }
}

FlagWatcher& AgentFlags() {
  static FlagWatcher flags;
  return flags;
}

}  // namespace q9::utils
