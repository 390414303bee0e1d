// The sync worker: the periodic full user sync while approved, and log reports when due.
#include <chrono>
#include <filesystem>

#include "base/channel.h"
#include "logger/error_report.h"
#include "protocol/message.h"
#include "protocol/payloads.h"
#include "service/keep_alive.h"
#include "service/log.h"
#include "service/supervisor.h"
#include "service/workers.h"
#include "utils/data_folder.h"
#include "utils/device_status.h"
#include "utils/flag_watcher.h"
#include "websocket/conversation.h"

namespace q9::service {

namespace {

// Each entry from CollectLogs becomes its own message on the device log channel; the report time
// is stamped after the loop.
void sendLogReport() {
  LOG_INFO(log, "!!!!!!!! really send log report once");
  Result<std::string> folder = utils::GetDataFolder("log");
  if (folder.ok()) {
    for (auto& [file, lines] : logger::CollectLogs(*folder)) {
      protocol::DeviceLogMessage msg;
      msg.file = file;
      msg.logs = std::move(lines);
      (void)websocket::GetConversation().BufferResponse(protocol::kChannelDeviceLog, msg);
    }
  }
  logger::SetLastErrorSent(std::chrono::system_clock::now());
}

}  // namespace

// One thread serves keep-alive, sync and log reports by waking about once a second. The sync
// period is measured against last_sync rather than slept through, so a stop request need not wait
// out a long period.
void startSyncThread(const std::stop_token& stop) {
  using namespace std::chrono_literals;
  LOG_INFO(log, "[syncThread] start");
  // Counting from the start puts the first sync a full period later, not at once.
  auto last_sync = Clock::now();
  const int64_t period_seconds = periodFromConfig("2way_sync_period", kDefaultSyncPeriod);
  const auto period = std::chrono::seconds(period_seconds);
  LOG_INFO(log, "Sync period: {}", period_seconds);
  auto& flags = utils::AgentFlags();
  while (SleepFor(1s, stop)) {
    KeepAlive();
    // While the device is not ready or not approved, last_sync stays as it is, so an overdue sync
    // runs on the first tick that finds both conditions met.
    if (Clock::now() - last_sync >= period && flags.Get(utils::DeviceStatusReady) &&
        utils::GetDeviceStatus() == utils::kStatusApproved) {
      if (Error err = supervisorHooks().syncUser(true)) LOG_ERROR(log, "SyncUser failed: {}", err);
      // Restarted after a failed sync too, so the next try waits a full period instead of coming a
      // second later.
      last_sync = Clock::now();
    }
    if (flags.Get(utils::WebsocketConnected) && logger::NeedReport()) sendLogReport();
  }
  LOG_INFO(log, "[syncThread] stopped");
}

}  // namespace q9::service
