// Readiness flags shared between tasks, with a polling wait.
#pragma once

#include <chrono>
#include <map>
#include <shared_mutex>
#include <stop_token>

namespace q9::utils {

enum Flag : int {
  VerifierDbReady = 0,
  MasterKeyReady = 1,
  DeviceStatusReady = 2,
  WebsocketConnected = 3,
  DisconnectedMock = 4,
};

class FlagWatcher {
 public:
  static constexpr std::chrono::milliseconds kPollInterval{100};

  void set(bool value, std::initializer_list<int> keys);
  [[nodiscard]] bool Get(int key) const;
  // True once the flag holds `expected`; false when `timeout` is used up (at most
  // timeout / 100 ms pauses) or `stop` is requested. A negative timeout never gives up.
  bool Wait(int key, bool expected, const std::stop_token& stop, std::chrono::milliseconds timeout) const;

 private:
  mutable std::shared_mutex mutex_;
  std::map<int, bool> flags_;
};

FlagWatcher& AgentFlags();

}  // namespace q9::utils
