/*
 * Points an OpenSSL store at the library's default certificate locations and turns a failure into
 * an Error with OpenSSL's text.
 */
#include "platform/trusted_roots.h"

#include <openssl/err.h>

namespace q9::platform {

Error LoadTrustedRoots(X509_STORE* store) {
  if (X509_STORE_set_default_paths(store) != 1) {
    unsigned long code = ERR_get_error();
    char text[256] = "unknown error";
    if (code != 0) ERR_error_string_n(code, text, sizeof text);
    // Drops entries still queued on this thread, lest later OpenSSL checks report them.
    ERR_clear_error();
    return Errorf("load trusted roots: {}", text);
  }
  return {};
}

SystemChainAnswer AskSystemAboutServerChain(const std::vector<std::string>& /*chain*/, const std::string& /*host*/) {
  return {};
}

}  // namespace q9::platform
