// The websocket worker's connection supervisor: dialling with back-off, the initial exchange
// (master key, device status), the message routes of each phase, and the per-connection tasks.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "base/channel.h"
#include "base/error.h"
#include "base/result.h"
#include "websocket/connection_interface.h"
#include "websocket/conversation.h"

namespace q9::service {

// The wait before an attempt after `failures` consecutive failed attempts: the whole seconds of
// min(2^failures - 1, 10), so 0, 1, 3, 7, then 10 s.
std::chrono::seconds backoffFor(int failures);

// The report period and the sync period: the configured whole seconds, or the default when the
// value is below 5 or not a number.
int64_t periodFromConfig(const std::string& key, int64_t fallback);
inline constexpr int64_t kDefaultReportPeriod = 3600;
inline constexpr int64_t kDefaultSyncPeriod = 43200;

// The phases of one connection, each with its own route map.
enum class Phase { KeyExchange, StatusExchange, Staged, Approved, RebootNeeded };

// Every inbound channel mapped to the Dummy handler.
websocket::MessageRoute getDummyRouteMap();
// The dummy map with the working handlers of `phase` in place.
websocket::MessageRoute routeMapFor(Phase phase);

struct ConnectionInfo {
  std::string tenant;
  std::string domain;
  std::string privateKey;
};
// Reads "tenant" and "domain" and the device's private key; each failure is logged.
Result<ConnectionInfo> collectConnectionInfo();

// How long the initial exchange waits for the master key and for the device status.
inline constexpr std::chrono::seconds kInitInfoWait{30};

// The initial exchange of one connection: the master key while none is held (and with it the
// verifier store), then the device status. Each wait ends early when `abort` is requested.
Error getInitInfo(const std::stop_token& abort);
Error getMasterKey();
Error updateDeviceStatus();
// The one-time report of the reboot-needed state, written directly on the armed connection.
Error rebootNeededDo();

// What the supervisor calls outside itself. The defaults are the real components; tests
// replace some of them.
struct SupervisorHooks {
  std::function<Result<ConnectionInfo>()> collect;
  std::function<Result<std::string>()> deviceId;
  std::function<Result<std::shared_ptr<websocket::ConnectionInterface>>(const std::string& device_id,
                                                                        const ConnectionInfo& info)>
      dial;
  // Sleeps for the back-off; false when `stop` ended it.
  std::function<bool(std::chrono::seconds, const std::stop_token&)> sleep;
  std::function<Error(std::stop_token abort)> initInfo;
  std::function<Error()> reportSystemInfo;
  std::function<Error()> reportSystemStatus;
  std::function<Error()> rebootNeeded;
  // One round of the activity uploader; returns the wait before the next.
  std::function<Clock::duration(const std::stop_token& abort)> uploadRound;
  std::function<Error(bool locally)> syncUser;
  std::chrono::milliseconds initWait = kInitInfoWait;
};
SupervisorHooks& supervisorHooks();
void ResetSupervisorHooks();

}  // namespace q9::service
