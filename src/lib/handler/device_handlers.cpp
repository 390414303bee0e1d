/*
 * Turns the server's device messages into changes of the stored status, the agent's flags and the
 * running process. A handler with a payload decodes it first; if that fails, it logs the error and
 * does nothing more. Work in other components goes through the deviceActions() table, while status
 * and flags are set directly through utils. A ready flag is set only after the step it stands for
 * has succeeded.
 */
#include "handler/device_handlers.h"

#include "handler/log.h"
#include "protocol/message.h"
#include "utils/device_status.h"
#include "utils/flag_watcher.h"

namespace q9::handler {
namespace {

constexpr const char* kUpdated = "updated";
constexpr const char* kNonUpdated = "non-updated";
constexpr const char* kConsoleRemoved = "console-removed";

// Server error codes that end the enrolment.
constexpr int kErrorDeviceRemoved = 3;
constexpr int kErrorDeviceUuidDuplicated = 4;

}  // namespace

void DeviceMetaKey::Handle(const json::Raw& data) {
  protocol::DeviceMetaKeyMessage msg;
  if (Error err = protocol::DecodePayload(data, msg)) {
    LOG_ERROR(log, "Fail to parse device meta key: {}", err);
    return;
  }
  // A key that cannot be decrypted leaves the flag as it was, so MasterKeyReady is not raised by a
  // failed attempt.
  if (Error err = deviceActions().decryptMasterKey(msg.key)) {
    LOG_ERROR(log, "DecryptMasterKey failed: {}", err);
    return;
  }
  utils::AgentFlags().set(true, {utils::MasterKeyReady});
  LOG_INFO(log, "master key ready");
}

void DeviceStatus::Handle(const json::Raw& data) {
  protocol::DeviceStatusMessage msg;
  if (Error err = protocol::DecodePayload(data, msg)) {
    LOG_ERROR(log, "Fail to parse device status: {}", err);
    return;
  }
  // Read before the new status overwrites it, because the approval below is recorded only on the
  // change to approved. A repeated "updated" message finds the approved status stored and records
  // nothing.
  const std::string stored = utils::GetDeviceStatus();
  // A status that matches neither branch below is stored just as the server sent it.
  std::string next = msg.status;
  if (msg.status == kUpdated || msg.status == kNonUpdated) {
    if (stored != utils::kStatusApproved) deviceActions().addAgentApproved();
    // A tracking failure is only logged; the device still becomes approved.
    if (Error err = deviceActions().track()) LOG_ERROR(log, "quit_manager.Track failed {}", err);
    next = utils::kStatusApproved;
  } else if (msg.status == kConsoleRemoved) {
    deviceActions().doQuit();
    next = utils::kStatusRemoved;
  }
  // When the status cannot be stored, DeviceStatusReady is not set by this message. The actions
  // above have already run and are not undone.
  if (Error err = utils::SetDeviceStatus(next)) {
    LOG_ERROR(log, "Fail to SetDeviceStatus: {}", err);
    return;
  }
  utils::AgentFlags().set(true, {utils::DeviceStatusReady});
}

void ErrorHandler::Handle(const json::Raw& data) {
  protocol::ErrorMessage msg;
  if (Error err = protocol::DecodePayload(data, msg)) {
    LOG_ERROR(log, "Fail to parse error: {}", err);
    return;
  }
  const char* status = nullptr;
  if (msg.code == kErrorDeviceRemoved) status = utils::kStatusRemoved;
  if (msg.code == kErrorDeviceUuidDuplicated) status = utils::kStatusDeviceUuidDuplicated;
  // Other error codes have no effect here, not even a log line.
  if (status == nullptr) return;
  // A failure to store the status does not stop the rest: the connection is still closed and the
  // quit still runs.
  if (Error err = utils::SetDeviceStatus(status)) LOG_ERROR(log, "set device status failed: {}", err);
  (void)deviceActions().closeConnection();
  deviceActions().doQuit();
}

void NotifyDevice::Handle(const json::Raw& data) {
  protocol::NotifyDeviceMessage msg;
  if (Error err = protocol::DecodePayload(data, msg)) {
    LOG_ERROR(log, "Fail to parse notify device: {}", err);
    return;
  }
  // Passing false makes the sync ask the server for the users' records instead of working from the
  // local stores alone. Actions other than these three are ignored silently.
  if (msg.action == "fullsync") {
    if (Error err = deviceActions().syncUser(false)) LOG_ERROR(log, "Fail to do Sync3, {}", err);
  } else if (msg.action == "approve" || msg.action == "remove") {
    (void)deviceActions().closeConnection();
  }
}

void DeviceUpgrade::Handle(const json::Raw& data) {
  protocol::DeviceUpgrade msg;
  if (Error err = protocol::DecodePayload(data, msg)) {
    LOG_ERROR(log, "Fail to parse device upgrade: {}", err);
    return;
  }
  if (Error err = deviceActions().update(msg)) LOG_ERROR(log, "Failed to update, {}", err);
}

void Command::Handle(const json::Raw& data) {
  protocol::CommandMessage msg;
  if (Error err = protocol::DecodePayload(data, msg)) LOG_ERROR(log, "Fail to parse command: {}", err);
}

void Dummy::Handle(const json::Raw& /*data*/) { LOG_DEBUG(log, "Handle Dummy"); }

}  // namespace q9::handler
