// The initial exchange of a connection and the one-time report of the reboot-needed state.
#include "crypto/master_key.h"
#include "db/initialize_verifier_db.h"
#include "protocol/message.h"
#include "protocol/payloads.h"
#include "service/log.h"
#include "service/supervisor.h"
#include "utils/flag_watcher.h"
#include "websocket/conversation.h"

namespace q9::service {

// Success covers only the request. The key itself arrives later, and getInitInfo waits for it
// through the MasterKeyReady flag.
Error getMasterKey() {
  Error err =
      websocket::GetConversation().BufferResponse(protocol::kChannelDeviceMetaKey, protocol::GetDeviceMetaKey{});
  if (err) LOG_ERROR(log, "Failed to BufferResponse {}", err);
  return err;
}

Error updateDeviceStatus() {
  Error err = websocket::GetConversation().BufferResponse(protocol::kChannelDeviceStatus, protocol::GetDeviceStatus{});
  if (err) LOG_ERROR(log, "Failed to BufferResponse {}", err);
  return err;
}

namespace {

// The flag is set only after a successful open, since getInitInfo reads it to decide whether to
// try again.
Error openVerifierDb() {
  if (Error err = db::initializeVerifierDb(log)) return err;
  utils::AgentFlags().set(true, {utils::VerifierDbReady});
  LOG_INFO(log, "Verifier db ready");
  return {};
}

}  // namespace

Error getInitInfo(const std::stop_token& abort) {
  auto& flags = utils::AgentFlags();
  auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(supervisorHooks().initWait);
  // Cleared before anything is requested, so that a status received on an earlier connection
  // cannot satisfy the final wait.
  flags.set(false, {utils::DeviceStatusReady});
  bool need_master_key = crypto::MasterKey()->IsEmpty();
  if (need_master_key) {
    // The routes go in before the request, so that a quick answer already finds its handler.
    websocket::GetConversation().SetRouteMap(routeMapFor(Phase::KeyExchange));
    if (Error err = getMasterKey()) return err;
    if (!flags.Wait(utils::MasterKeyReady, true, abort, wait)) return Error::New("master key is not ready in time");
    // Here a failure ends the exchange. On the next connection the key is present, so the other
    // branch retries and merely logs a failure.
    if (Error err = openVerifierDb()) return err;
  } else if (!flags.Get(utils::VerifierDbReady)) {
    // The store failed to open after the key arrived. Each later connection tries again; until it
    // opens, the link goes on without it, so that the device still follows the server.
    if (Error err = openVerifierDb()) LOG_ERROR(log, "Verifier db still not ready: {}", err);
  }
  websocket::GetConversation().SetRouteMap(routeMapFor(Phase::StatusExchange));
  if (Error err = updateDeviceStatus()) return err;
  // Returns as soon as the flag is set; otherwise the exchange fails.
  if (flags.Wait(utils::DeviceStatusReady, true, abort, wait)) return {};
  return Error::New("device status is not ready in time");
}

// Tries both reports even if the first fails. The result reflects only reportSystemInfo; the other
// failures, including those of SendResponse, are just logged.
Error rebootNeededDo() {
  auto& conversation = websocket::GetConversation();
  conversation.SetRouteMap(getDummyRouteMap());
  if (Error err = supervisorHooks().reportSystemStatus()) {
    // Sent only after the report succeeded, and before the next report is made.
    LOG_ERROR(log, "reportSystemStatus failed {}", err);
  } else if (Error werr = conversation.SendResponse()) {
    LOG_ERROR(log, "SendResponse for reportSystemStatus failed {}", werr);
  }
  Error err = supervisorHooks().reportSystemInfo();
  if (err) {
    LOG_ERROR(log, "reportSystemInfo failed {}", err);
  } else if (Error werr = conversation.SendResponse()) {
    LOG_ERROR(log, "SendResponse for reportSystemInfo failed {}", werr);
  }
  return err;
}

}  // namespace q9::service
