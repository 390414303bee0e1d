// The message routes of each connection phase.
#include <memory>

#include "handler/device_handlers.h"
#include "handler/user_sync.h"
#include "protocol/message.h"
#include "service/supervisor.h"

namespace q9::service {

// All nine channels share one Dummy object.
websocket::MessageRoute getDummyRouteMap() {
  auto dummy = std::make_shared<handler::Dummy>();
  websocket::MessageRoute route;
  for (std::string_view channel :
       {protocol::kChannelDeviceMetaKey, protocol::kChannelDeviceStatus, protocol::kChannelNotifyDevice,
        protocol::kChannelUser, protocol::kChannelUserChangedEvent, protocol::kChannelGroupChangedEvent,
        protocol::kChannelCommand, protocol::kChannelError, protocol::kChannelDeviceUpgrade}) {
    route.emplace(std::string(channel), dummy);
  }
  return route;
}

// Starts from the dummy map, so a channel the phase does not serve still has a handler. Staged
// replaces three of the nine entries and leaves six dummies; Approved replaces seven, leaving only
// the key and status channels. Handlers are made anew on each call, so two maps share none.
websocket::MessageRoute routeMapFor(Phase phase) {
  websocket::MessageRoute route = getDummyRouteMap();
  auto set = [&route](std::string_view channel, std::shared_ptr<websocket::MessageHandlerInterface> h) {
    // Assignment is needed here: emplace would keep the dummy already stored under the channel.
    route[std::string(channel)] = std::move(h);
  };
  switch (phase) {
    case Phase::KeyExchange:
      set(protocol::kChannelDeviceMetaKey, std::make_shared<handler::DeviceMetaKey>());
      break;
    case Phase::StatusExchange:
      set(protocol::kChannelDeviceStatus, std::make_shared<handler::DeviceStatus>());
      break;
    case Phase::Approved:
      set(protocol::kChannelUser, std::make_shared<handler::User>());
      set(protocol::kChannelUserChangedEvent, std::make_shared<handler::UserChange>());
      set(protocol::kChannelGroupChangedEvent, std::make_shared<handler::GroupChange>());
      set(protocol::kChannelCommand, std::make_shared<handler::Command>());
      // Approved also needs the three Staged handlers; a break here would leave notices, errors
      // and upgrades with the dummy.
      [[fallthrough]];
    case Phase::Staged:
      set(protocol::kChannelNotifyDevice, std::make_shared<handler::NotifyDevice>());
      set(protocol::kChannelError, std::make_shared<handler::ErrorHandler>());
      set(protocol::kChannelDeviceUpgrade, std::make_shared<handler::DeviceUpgrade>());
      break;
    // Nothing is replaced, so every channel stays with the dummy.
    case Phase::RebootNeeded:
      break;
  }
  return route;
}

}  // namespace q9::service
