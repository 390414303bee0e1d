// The certificate authorities this machine trusts for TLS.
#pragma once

#include <openssl/x509.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace q9::platform {

// Adds the machine's trusted root certificates to `store`: OpenSSL's default locations on Linux
// (SSL_CERT_FILE and SSL_CERT_DIR honoured), the local machine's "ROOT" store on Windows, where a
// file named by SSL_CERT_FILE is added too (development servers with their own authority).
Error LoadTrustedRoots(X509_STORE* store);

// What the system's own chain building said of a TLS server's certificate chain.
struct SystemChainAnswer {
  bool built = false;         // a chain was built and checked
  uint32_t trust_errors = 0;  // the chain's trust errors (CERT_TRUST_STATUS.dwErrorStatus)
  uint32_t policy_error = 0;  // the TLS server policy's verdict for the name: 0 when it passed
};

// Asks the system's own chain building about `chain` (DER: the server's certificate, then the
// ones it sent with it) for a TLS server named `host`. On Windows, CryptoAPI builds the chain
// with the local machine's engine, which fetches a root it does not hold yet (Windows installs
// roots on demand, and only its chain building asks for them), and checks it with the SSL
// policy for the name. On Linux the machine's roots are all in OpenSSL's store already: nothing
// is built.
SystemChainAnswer AskSystemAboutServerChain(const std::vector<std::string>& chain, const std::string& host);

}  // namespace q9::platform
