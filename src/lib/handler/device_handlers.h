// Handlers of the server's device-lifecycle messages. Each is stateless; the conversation calls
// Handle on its one message task, one message at a time. Problems are only logged; nothing is
// ever answered to the server from here.
#pragma once

#include <functional>
#include <string_view>

#include "base/error.h"
#include "base/json_codec.h"
#include "protocol/payloads.h"
#include "websocket/conversation.h"

namespace q9::handler {

// "deviceMetaKey": installs the master key and sets MasterKeyReady.
class DeviceMetaKey final : public websocket::MessageHandlerInterface {
 public:
  void Handle(const json::Raw& data) override;
};

// "deviceStatus": stores the device status, tracks or hands back the PC, sets DeviceStatusReady.
class DeviceStatus final : public websocket::MessageHandlerInterface {
 public:
  void Handle(const json::Raw& data) override;
};

// "error": codes 3 and 4 end the enrolment. (Named ErrorHandler so as not to hide q9::Error.)
class ErrorHandler final : public websocket::MessageHandlerInterface {
 public:
  void Handle(const json::Raw& data) override;
};

// "notifyDevice": a full user sync, or a reconnection.
class NotifyDevice final : public websocket::MessageHandlerInterface {
 public:
  void Handle(const json::Raw& data) override;
};

// "deviceUpgrade": starts an agent upgrade.
class DeviceUpgrade final : public websocket::MessageHandlerInterface {
 public:
  void Handle(const json::Raw& data) override;
};

// "command": decoded and otherwise ignored.
class Command final : public websocket::MessageHandlerInterface {
 public:
  void Handle(const json::Raw& data) override;
};

// Swallows messages of channels that are not active in the current phase.
class Dummy final : public websocket::MessageHandlerInterface {
 public:
  void Handle(const json::Raw& data) override;
};

// What the device handlers call in other components. The defaults are the real components;
// tests put recorders in their place.
struct DeviceActions {
  std::function<Error(std::string_view device_meta_key)> decryptMasterKey;
  std::function<Error()> track;
  std::function<void()> doQuit;
  std::function<void()> addAgentApproved;
  std::function<Error(bool locally)> syncUser;
  std::function<Error()> closeConnection;
  std::function<Error(const protocol::DeviceUpgrade& offer)> update;
};

DeviceActions& deviceActions();
// Puts the real components back.
void ResetDeviceActions();

}  // namespace q9::handler
