// The system's own chain building, as the agent asks it about a TLS server whose root OpenSSL's
// copy of the machine's store lacks (Windows installs roots on demand).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "machine_cert_store.h"
#include "platform/trusted_roots.h"
#include "support/test_chain.h"

namespace q9::platform {
namespace {

constexpr uint32_t kNameMismatch = 0x800B010F;  // CERT_E_CN_NO_MATCH

// Each case runs in a process of its own: the machine's chain engine reads the ROOT store once
// per process (Wine's never again), so the authority goes in before the first question.
TEST(SystemServerChain, ARootTheMachineTrustsOnlyInItsOwnStoreIsFoundByItsChainBuilding) {
  const testing::TestChain chain("agent.test");
  const std::vector<std::string> sent{chain.LeafDer()};
  ASSERT_EQ(testing::AddToMachineStore(L"ROOT", chain.CaDer()), "");
  SystemChainAnswer trusted = AskSystemAboutServerChain(sent, "agent.test");
  SystemChainAnswer other_name = AskSystemAboutServerChain(sent, "other.test");
  EXPECT_EQ(testing::RemoveFromMachineStore(L"ROOT", chain.CaDer()), "");

  EXPECT_TRUE(trusted.built);
  EXPECT_EQ(trusted.trust_errors, 0U);
  EXPECT_EQ(trusted.policy_error, 0U);
  EXPECT_TRUE(other_name.built);
  EXPECT_EQ(other_name.policy_error, kNameMismatch);
}

TEST(SystemServerChain, AnAuthorityTheMachineDoesNotTrustLeavesTheChainUntrusted) {
  const testing::TestChain chain("agent.test");
  SystemChainAnswer answer = AskSystemAboutServerChain({chain.LeafDer(), chain.CaDer()}, "agent.test");
  EXPECT_TRUE(answer.built);
  EXPECT_NE(answer.trust_errors, 0U);
}

TEST(SystemServerChain, NothingToAskAboutIsNotBuilt) {
  EXPECT_FALSE(AskSystemAboutServerChain({}, "agent.test").built);
  EXPECT_FALSE(AskSystemAboutServerChain({"not a certificate"}, "agent.test").built);
  const testing::TestChain chain("agent.test");
  EXPECT_FALSE(AskSystemAboutServerChain({chain.LeafDer()}, "").built);
}

}  // namespace
}  // namespace q9::platform
