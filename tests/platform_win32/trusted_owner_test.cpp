// Which owners of a folder leave it to the system and the agent alone.
#include "platform/win32/trusted_owner.h"

#include <gtest/gtest.h>

#include <string>

namespace q9::platform::win32 {
namespace {

TEST(TrustedOwner, OnlyTheSystemsAccountsAndTheAgentsOwn) {
  const std::string own = "S-1-5-21-1004336348-1177238915-682003330-500";
  struct Case {
    std::string owner;
    bool trusted;
  } cases[] = {
      {"S-1-5-18", true},                                                          // LocalSystem
      {"S-1-5-32-544", true},                                                      // Administrators
      {"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464", true},    // TrustedInstaller
      {own, true},                                                                 // the agent's account
      {"S-1-5-21-1004336348-1177238915-682003330-1001", false},                    // a user
      {"S-1-5-32-545", false},                                                     // Users
      {"S-1-1-0", false},                                                          // Everyone
      {"S-1-5-7", false},                                                          // Anonymous logon
      {"S-1-3-0", false},                                                          // Creator Owner
      {"", false},                                                                 // unknown
  };
  for (const Case& c : cases) EXPECT_EQ(IsTrustedOwner(c.owner, own), c.trusted) << c.owner;
  EXPECT_FALSE(IsTrustedOwner("", "")) << "an unknown owner is never the agent";
}

}  // namespace
}  // namespace q9::platform::win32
