/*
 * Decides whether a TLS server's certificate chain is trusted, asking OpenSSL first and the
 * operating system second. CheckServerChain passes on to the system only chains whose failure
 * RootIsMissing accepts, with each certificate encoded by Der.
 */
#include "websocket/server_chain.h"

#include <string>
#include <vector>

namespace q9::websocket {
namespace {

std::string Der(X509* cert) {
  // With a null pointer i2d_X509 allocates the buffer itself, so it must be freed here.
  unsigned char* bytes = nullptr;
  const int n = i2d_X509(cert, &bytes);
  if (n <= 0) return {};
  std::string out(reinterpret_cast<const char*>(bytes), static_cast<size_t>(n));
  OPENSSL_free(bytes);
  return out;
}

bool RootIsMissing(int error) {
  return error == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY || error == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT ||
         error == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN;
}

}  // namespace

bool SystemTrustsChain(const platform::SystemChainAnswer& answer) {
  return answer.built && answer.trust_errors == 0 && answer.policy_error == 0;
}

int CheckServerChain(X509_STORE_CTX* store, void* /*unused*/) {
  if (X509_verify_cert(store) == 1) return 1;
  if (!RootIsMissing(X509_STORE_CTX_get_error(store))) return 0;
  // The name OpenSSL was told to check; a server named by its address is not put to the system.
  const char* host = X509_VERIFY_PARAM_get0_host(X509_STORE_CTX_get0_param(store), 0);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  if (host == nullptr || *host == '\0' || leaf == nullptr) return 0;
  std::vector<std::string> chain{Der(leaf)};
  STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(store);
  for (int i = 0; i < sk_X509_num(sent); ++i) {
    X509* cert = sk_X509_value(sent, i);
    // The sent certificates can include the leaf, which already stands first.
    if (X509_cmp(cert, leaf) != 0) chain.push_back(Der(cert));
  }
  for (const std::string& der : chain) {
    // Der returns an empty string on failure; an incomplete chain is not put to the system.
    if (der.empty()) return 0;
  }
  if (!SystemTrustsChain(platform::AskSystemAboutServerChain(chain, host))) return 0;
  // Clears the earlier failure, which would otherwise remain as the verification result.
  X509_STORE_CTX_set_error(store, X509_V_OK);
  return 1;
}

}  // namespace q9::websocket
