// Who may serve the agent's endpoint: the decision the Linux and Windows bindings ask, over the
// identities they read (a socket's peer uid, a pipe server's token SID).
#include "signin/trusted_server.h"

#include <gtest/gtest.h>

namespace q9::signin {
namespace {

TEST(TrustedServer, OnlyTheSystemOrWhenAskedTheCallersOwnAccountServesTheAgent) {
  struct Case {
    uint32_t server;
    uint32_t own;
    TrustedServer trust;
    bool trusted;
  } cases[] = {
      {0, 1000, TrustedServer::kSystem, true},      // root serves: the agent
      {1000, 1000, TrustedServer::kSystem, false},  // the caller's own account, not asked for
      {1000, 1000, TrustedServer::kSystemOrSelf, true},
      {1001, 1000, TrustedServer::kSystemOrSelf, false},  // another ordinary user
      {65534, 0, TrustedServer::kSystemOrSelf, false},    // root's client, nobody's server
      {0, 0, TrustedServer::kSystemOrSelf, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TrustsSocketServer(c.server, c.own, c.trust), c.trusted) << c.server << " for " << c.own;
  }
}

TEST(TrustedServer, APipeServedByLocalSystemOrWhenAskedByTheCallersOwnSid) {
  const std::string user = "S-1-5-21-1004336348-1177238915-682003330-1001";
  struct Case {
    std::string server;
    std::string own;
    TrustedServer trust;
    bool trusted;
  } cases[] = {
      {"S-1-5-18", user, TrustedServer::kSystem, true},  // LocalSystem
      {"s-1-5-18", user, TrustedServer::kSystem, true},
      {"S-1-5-19", user, TrustedServer::kSystem, false},      // LocalService
      {"S-1-5-20", user, TrustedServer::kSystem, false},      // NetworkService
      {"S-1-5-32-544", user, TrustedServer::kSystem, false},  // the Administrators group is no user
      {"S-1-5-18-1", user, TrustedServer::kSystem, false},
      {"S-1-5-1", user, TrustedServer::kSystem, false},
      {user, user, TrustedServer::kSystem, false},
      {user, user, TrustedServer::kSystemOrSelf, true},
      {user + "0", user, TrustedServer::kSystemOrSelf, false},
      {"S-1-5-21-1004336348-1177238915-682003330-1002", user, TrustedServer::kSystemOrSelf, false},
      {"", "", TrustedServer::kSystemOrSelf, false},
      {"", user, TrustedServer::kSystemOrSelf, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TrustsPipeServer(c.server, c.own, c.trust), c.trusted) << c.server << " for " << c.own;
  }
}

}  // namespace
}  // namespace q9::signin
