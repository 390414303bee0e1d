// The chain check of a TLS client when the machine trusts a root that OpenSSL's copy of its store
// lacks (Windows installs roots on demand): the system's chain building decides.
#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>

#include <memory>
#include <string>

#include "platform_win32/machine_cert_store.h"
#include "support/test_chain.h"
#include "websocket/server_chain.h"

namespace q9::websocket {
namespace {

int CheckWithEmptyStore(const testing::TestChain& chain, const std::string& host, int* error) {
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(), X509_STORE_CTX_free);
  X509_STORE_CTX_init(ctx.get(), store.get(), chain.leaf(), nullptr);
  X509_VERIFY_PARAM_set1_host(X509_STORE_CTX_get0_param(ctx.get()), host.c_str(), host.size());
  const int result = CheckServerChain(ctx.get(), nullptr);
  *error = X509_STORE_CTX_get_error(ctx.get());
  return result;
}

// One process per case (the machine's chain engine reads the ROOT store once per process).
TEST(ServerChainWindows, ARootOnlyTheMachinesChainBuildingFindsIsTrustedForTheRightNameOnly) {
  const testing::TestChain chain("agent.test");
  ASSERT_EQ(testing::AddToMachineStore(L"ROOT", chain.CaDer()), "");
  int error = -1;
  const int right = CheckWithEmptyStore(chain, "agent.test", &error);
  const int right_error = error;
  const int wrong = CheckWithEmptyStore(chain, "other.test", &error);
  EXPECT_EQ(testing::RemoveFromMachineStore(L"ROOT", chain.CaDer()), "");
  EXPECT_EQ(right, 1);
  EXPECT_EQ(right_error, X509_V_OK);
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(error, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
}

}  // namespace
}  // namespace q9::websocket
