// The real components behind the supervisor's hooks, and the connection inputs.
#include "activity/uploader.h"
#include "base/channel.h"
#include "crypto/private_key.h"
#include "device_uuid/device_uuid.h"
#include "handler/user_sync.h"
#include "service/log.h"
#include "service/supervisor.h"
#include "system/report.h"
#include "utils/agent_state.h"
#include "utils/config.h"
#include "websocket/connection.h"

namespace q9::service {

// Stops at the first input that cannot be read, so a successful result has had all three read. The
// supervisor calls this before each dial and counts an error as a failed attempt, which lengthens
// the next back-off.
Result<ConnectionInfo> collectConnectionInfo() {
  ConnectionInfo info;
  Result<std::string> tenant = utils::GetConfig("tenant");
  if (!tenant.ok()) {
    LOG_ERROR(log, "GetConfig for tenant failed {}", tenant.error());
    return tenant.error();
  }
  info.tenant = *tenant;
  Result<std::string> domain = utils::GetConfig("domain");
  if (!domain.ok()) {
    LOG_ERROR(log, "GetConfig for domain failed {}", domain.error());
    return domain.error();
  }
  info.domain = *domain;
  Result<std::string> key = crypto::GetPrivateKey();
  if (!key.ok()) {
    LOG_ERROR(log, "GetPrivateKey failed {}", key.error());
    return key.error();
  }
  info.privateKey = std::move(*key);
  return info;
}

namespace {

SupervisorHooks RealHooks() {
  SupervisorHooks h;
  h.collect = collectConnectionInfo;
  h.deviceId = []() -> Result<std::string> { return device_uuid::CurrentSignature().BiosUuid; };
  // Runs on the detached dial task, which can outlive the supervisor's wait, so it captures
  // nothing and uses only its arguments.
  h.dial = [](const std::string& device_id, const ConnectionInfo& info) {
    return websocket::GetConnection(device_id, info.tenant, info.domain, info.privateKey);
  };
  h.sleep = [](std::chrono::seconds d, const std::stop_token& stop) { return SleepFor(d, stop); };
  h.initInfo = getInitInfo;
  h.reportSystemInfo = [] { return system::reportSystemInfo(); };
  h.reportSystemStatus = [] { return system::reportSystemStatus(); };
  h.rebootNeeded = rebootNeededDo;
  h.uploadRound = [](const std::stop_token& abort) { return activity::UploadRound(abort); };
  // Records success and failure alike before handing the outcome back, since the supervisor only
  // logs an error and carries on.
  h.syncUser = [](bool locally) {
    Error outcome = handler::SyncUser(locally);
    utils::RecordSync(outcome);
    return outcome;
  };
  return h;
}

}  // namespace

// Built on first use and shared by the supervisor, dial and first-report tasks. No lock guards the
// members, so replace hooks only while none of these tasks runs.
SupervisorHooks& supervisorHooks() {
  static SupervisorHooks hooks = RealHooks();
  return hooks;
}

// Assigns into the same object, so references already held stay valid; initWait returns to its
// default too.
void ResetSupervisorHooks() { supervisorHooks() = RealHooks(); }

}  // namespace q9::service
