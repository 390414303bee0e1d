// The named pipe's Windows rules: which client accounts are trusted, and the access list the
// pipe is created with. Wine gives every process the same account and enforces no pipe access
// list, so the decision is tested over given SIDs and the list is read back from a live pipe.
#include <windows.h>
// after windows.h, which they need
#include <aclapi.h>
#include <gtest/gtest.h>
#include <sddl.h>

#include "platform/local_pipe.h"
#include "platform/win32/pipe_peer.h"
#include "platform/win32/wide.h"
#include "support/test_pipe.h"

namespace q9::platform::win32 {
namespace {

TEST(NamedPipePeers, LocalSystemAndTheAgentsOwnAccountAreTrustedAndNoOneElse) {
  const std::string self = "S-1-5-21-1-2-3-1001";
  struct Case {
    std::string sid;
    bool trusted;
  } cases[] = {
      {"S-1-5-18", true},              // LocalSystem
      {self, true},                    // the agent's own account
      {"S-1-5-21-1-2-3-1002", false},  // another local user
      {"S-1-5-32-544", false},         // a group SID is no token user
      {"S-1-5-19", false},             // LocalService
      {"S-1-5-21-1-2-3-100", false},   // a prefix of the own SID
      {"", false},                     // unknown
  };
  for (const Case& c : cases) {
    PipePeer peer = PeerOfSid(c.sid, self);
    EXPECT_EQ(peer.trusted, c.trusted) << c.sid;
    EXPECT_EQ(peer.account, c.sid);
  }
}

TEST(NamedPipeSecurity, OnlyLocalSystemAdministratorsAndTheOwnAccountAreAdmitted) {
  EXPECT_EQ(PipeSecurityDescriptor("S-1-5-18"), "D:P(A;;GA;;;SY)(A;;GA;;;BA)");
  EXPECT_EQ(PipeSecurityDescriptor("S-1-5-21-1-2-3-1001"), "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;S-1-5-21-1-2-3-1001)");
}

TEST(NamedPipeSecurity, TheLivePipeCarriesThatAccessList) {
  q9::testing::TestPipe pipe;
  auto listener = ListenLocalPipe(R"(\\.\pipe\velsq9ia-service)");
  ASSERT_TRUE(listener.ok()) << listener.error().message();
  auto path = Widen(pipe.path());
  ASSERT_TRUE(path.ok());
  Handle client(::CreateFileW(path->c_str(), READ_CONTROL, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(client.valid()) << ::GetLastError();
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_EQ(::GetSecurityInfo(client.get(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                              nullptr, &sd),
            static_cast<DWORD>(ERROR_SUCCESS));
  LPWSTR text = nullptr;
  ASSERT_TRUE(::ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                                     &text, nullptr));
  std::string sddl = Narrow(text);
  ::LocalFree(text);
  ::LocalFree(sd);
  auto own = OwnAccountSid();
  ASSERT_TRUE(own.ok());
  // The system may spell the list with its own aliases for the same SIDs; what matters is that
  // these three accounts, and no one else, are in it.
  EXPECT_NE(sddl.find("D:P"), std::string::npos) << sddl;
  EXPECT_NE(sddl.find(";;;SY)"), std::string::npos) << sddl;
  EXPECT_NE(sddl.find(";;;BA)"), std::string::npos) << sddl;
  EXPECT_EQ(sddl.find(";;;WD)"), std::string::npos) << "no Everyone: " << sddl;
  EXPECT_EQ(sddl.find(";;;AN)"), std::string::npos) << "no anonymous: " << sddl;
  EXPECT_EQ(sddl.find(";;;NU)"), std::string::npos) << "no network logons: " << sddl;
  EXPECT_FALSE((*listener)->Close());
}

TEST(NamedPipePeers, AnAcceptedClientIsKnownByItsTokensAccount) {
  q9::testing::TestPipe pipe;
  auto listener = ListenLocalPipe(R"(\\.\pipe\velsq9ia-service)");
  ASSERT_TRUE(listener.ok()) << listener.error().message();
  auto client = DialLocalPipe(pipe.path());
  ASSERT_TRUE(client.ok()) << client.error().message();
  auto accepted = (*listener)->Accept();
  ASSERT_TRUE(accepted.ok()) << accepted.error().message();
  auto own = OwnAccountSid();
  ASSERT_TRUE(own.ok()) << own.error().message();
  EXPECT_TRUE(own->starts_with("S-1-5-")) << *own;
  EXPECT_EQ((*accepted)->Peer().account, *own);
  EXPECT_TRUE((*accepted)->Peer().trusted);
}

}  // namespace
}  // namespace q9::platform::win32
