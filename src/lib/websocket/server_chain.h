// The check of a TLS server's certificate chain: OpenSSL's, with the machine's roots, and where
// OpenSSL found no root for the chain, the system's own chain building (Windows fetches roots on
// demand: a root it trusts may not be in its store yet).
#pragma once

#include <openssl/x509.h>

#include "platform/trusted_roots.h"

namespace q9::websocket {

// Whether the system's answer lets the agent trust the chain: it was built, with no trust
// error, and the TLS server policy passed for the name.
bool SystemTrustsChain(const platform::SystemChainAnswer& answer);

// The certificate-verification callback of a TLS client context (SSL_CTX_set_cert_verify_callback):
// 1 when the chain is trusted for the name the context checks, else 0 with the store's error.
// Only a chain that lacks its root in OpenSSL's store is put to the system, and only for a server
// named by a host name; every other failure (a wrong name, an expired certificate, a bad
// signature) stands.
int CheckServerChain(X509_STORE_CTX* store, void* unused);

}  // namespace q9::websocket
