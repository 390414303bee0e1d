#include "websocket/server_chain.h"

#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>

#include <memory>
#include <string>

#include "support/test_chain.h"

namespace q9::websocket {
namespace {

// The system's answers as CryptoAPI gives them (CERT_TRUST_IS_UNTRUSTED_ROOT, CERT_E_CN_NO_MATCH).
constexpr uint32_t kUntrustedRoot = 0x20;
constexpr uint32_t kNameMismatch = 0x800B010F;

TEST(ServerChain, TheSystemsAnswerTrustsOnlyABuiltChainWithoutErrors) {
  struct Case {
    const char* what;
    platform::SystemChainAnswer answer;
    bool trusted;
  };
  const Case cases[] = {
      {"nothing built (Linux, or no chain at all)", {false, 0, 0}, false},
      {"built, trusted, the policy passed", {true, 0, 0}, true},
      {"built up to a root the system does not trust", {true, kUntrustedRoot, 0}, false},
      {"trusted, but for another name", {true, 0, kNameMismatch}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(SystemTrustsChain(c.answer), c.trusted) << c.what;
}

// OpenSSL's check through the callback, as a TLS client context runs it: the authority in the
// store or not, the right name or another.
struct Outcome {
  int result;
  int error;
};
Outcome Check(const testing::TestChain& chain, bool authority_in_store, const std::string& host) {
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
  if (authority_in_store) X509_STORE_add_cert(store.get(), chain.ca());
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(), X509_STORE_CTX_free);
  X509_STORE_CTX_init(ctx.get(), store.get(), chain.leaf(), nullptr);
  X509_VERIFY_PARAM_set1_host(X509_STORE_CTX_get0_param(ctx.get()), host.c_str(), host.size());
  const int result = CheckServerChain(ctx.get(), nullptr);
  return {result, X509_STORE_CTX_get_error(ctx.get())};
}

TEST(ServerChain, OpenSslsVerdictStandsWhereTheSystemDoesNotKnowTheRoot) {
  const testing::TestChain chain("agent.test");
  Outcome trusted = Check(chain, true, "agent.test");
  EXPECT_EQ(trusted.result, 1);
  EXPECT_EQ(trusted.error, X509_V_OK);

  Outcome other_name = Check(chain, true, "other.test");
  EXPECT_EQ(other_name.result, 0);
  EXPECT_EQ(other_name.error, X509_V_ERR_HOSTNAME_MISMATCH);

  // Neither OpenSSL's store nor the machine's (on Windows: its ROOT store) has this authority.
  Outcome unknown = Check(chain, false, "agent.test");
  EXPECT_EQ(unknown.result, 0);
  EXPECT_EQ(unknown.error, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
}

}  // namespace
}  // namespace q9::websocket
