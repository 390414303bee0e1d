// The certificate authorities this machine trusts for TLS.
#pragma once

#include <openssl/x509.h>

#include "base/error.h"

namespace q9::platform {

// Adds the machine's trusted root certificates to `store`: OpenSSL's default locations on Linux
// (SSL_CERT_FILE and SSL_CERT_DIR honoured), the local machine's "ROOT" store on Windows, where a
// file named by SSL_CERT_FILE is added too (development servers with their own authority).
Error LoadTrustedRoots(X509_STORE* store);

}  // namespace q9::platform
