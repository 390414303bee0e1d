/*
 * Checks the two lookup tables that decide who handles an incoming message: the websocket routes
 * of each phase and the actions of the pipe. Handlers are compared by their concrete type rather
 * than called, so no server or device state is needed. Both tests compare table sizes as well as
 * entries, so an added entry fails them just as a missing one does.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <typeinfo>

#include "handler/device_handlers.h"
#include "handler/user_sync.h"
#include "service/pipe_worker.h"
#include "service/supervisor.h"

namespace q9::service {
namespace {

// The handler type behind each channel, by name.
std::map<std::string, std::string> Kinds(const websocket::MessageRoute& route) {
  std::map<std::string, std::string> out;
  for (const auto& [channel, h] : route) {
    // Through this reference typeid yields the handler's dynamic type. The match is exact: a class
    // derived from one of those below would come out as "?".
    const auto& r = *h;
    if (typeid(r) == typeid(handler::Dummy))
      out[channel] = "dummy";
    else if (typeid(r) == typeid(handler::DeviceMetaKey))
      out[channel] = "DeviceMetaKey";
    else if (typeid(r) == typeid(handler::DeviceStatus))
      out[channel] = "DeviceStatus";
    else if (typeid(r) == typeid(handler::NotifyDevice))
      out[channel] = "NotifyDevice";
    else if (typeid(r) == typeid(handler::User))
      out[channel] = "User";
    else if (typeid(r) == typeid(handler::UserChange))
      out[channel] = "UserChange";
    else if (typeid(r) == typeid(handler::GroupChange))
      out[channel] = "GroupChange";
    else if (typeid(r) == typeid(handler::Command))
      out[channel] = "Command";
    else if (typeid(r) == typeid(handler::ErrorHandler))
      out[channel] = "Error";
    else if (typeid(r) == typeid(handler::DeviceUpgrade))
      out[channel] = "DeviceUpgrade";
    else
      out[channel] = "?";
  }
  return out;
}

// Pins down which channels are live in each phase. A channel that a phase does not serve must
// still be present with a dummy handler, so each map has all nine entries.
TEST(RouteMaps, EachPhaseRoutesItsHandlers) {
  const std::vector<std::string> channels = {"deviceMetaKey",    "deviceStatus",      "notifyDevice", "user",
                                             "userChangedEvent", "groupChangedEvent", "command",      "error",
                                             "deviceUpgrade"};
  struct Case {
    Phase phase;
    std::vector<std::string> kinds;  // in the order of `channels`
  };
  const Case cases[] = {
      {Phase::KeyExchange, {"DeviceMetaKey", "dummy", "dummy", "dummy", "dummy", "dummy", "dummy", "dummy", "dummy"}},
      {Phase::StatusExchange, {"dummy", "DeviceStatus", "dummy", "dummy", "dummy", "dummy", "dummy", "dummy", "dummy"}},
      {Phase::Staged, {"dummy", "dummy", "NotifyDevice", "dummy", "dummy", "dummy", "dummy", "Error", "DeviceUpgrade"}},
      {Phase::Approved,
       {"dummy", "dummy", "NotifyDevice", "User", "UserChange", "GroupChange", "Command", "Error", "DeviceUpgrade"}},
      {Phase::RebootNeeded, {"dummy", "dummy", "dummy", "dummy", "dummy", "dummy", "dummy", "dummy", "dummy"}},
  };
  for (const Case& c : cases) {
    auto kinds = Kinds(routeMapFor(c.phase));
    // Checked first because the `[]` lookup below inserts an empty string for a missing channel.
    // With nine entries on both sides and all nine names matched, there is no room for an
    // unexpected channel.
    ASSERT_EQ(kinds.size(), channels.size()) << static_cast<int>(c.phase);
    for (size_t i = 0; i < channels.size(); ++i) {
      EXPECT_EQ(kinds[channels[i]], c.kinds[i]) << "phase " << static_cast<int>(c.phase) << " " << channels[i];
    }
  }
  // This compares handler types by channel, not the handler objects themselves.
  EXPECT_EQ(Kinds(getDummyRouteMap()), Kinds(routeMapFor(Phase::RebootNeeded)));
}

TEST(ActionTable, OnlyTheKeysNeedAnAuthenticatedChannel) {
  ipc::Router router = buildActionTable();
  const std::map<std::string, bool> expected = {
      {"get_random_key", true}, {"check_websocket_connected", false}, {"check_master_key", false},
      {"set_connected", false}, {"check_login", false},               {"add_activity", false},
      {"get_totp_key", true}};
  // Equal sizes, together with the lookup of each expected name, mean that the table holds exactly
  // these seven actions. A new action has to be added here with its authentication rule.
  ASSERT_EQ(router.size(), expected.size());
  for (const auto& [action, auth] : expected) {
    ASSERT_TRUE(router.count(action)) << action;
    EXPECT_EQ(router.at(action).NeedAuthenticated, auth) << action;
    // An entry whose handler was left empty would pass the lookup, so the handler is tested on its
    // own.
    EXPECT_TRUE(router.at(action).Handler) << action;
  }
  EXPECT_FALSE(router.count("auth"));
}

}  // namespace
}  // namespace q9::service
