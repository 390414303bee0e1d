#include "platform/trusted_roots.h"

#include <windows.h>
#include <wincrypt.h>

#include <openssl/err.h>

#include "platform/registry.h"
#include "platform/win32/wide.h"

namespace q9::platform {
namespace {

// Certificates that OpenSSL cannot parse, and ones already present, are passed over: one odd
// entry in the machine's store must not cost the agent every other authority.
int AddSystemStore(X509_STORE* store, const wchar_t* name) {
  HCERTSTORE system = ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                      CERT_SYSTEM_STORE_LOCAL_MACHINE | CERT_STORE_READONLY_FLAG |
                                          CERT_STORE_OPEN_EXISTING_FLAG,
                                      name);
  if (system == nullptr) return -1;
  int added = 0;
  PCCERT_CONTEXT cert = nullptr;
  while ((cert = ::CertEnumCertificatesInStore(system, cert)) != nullptr) {
    const unsigned char* der = cert->pbCertEncoded;
    X509* x509 = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded));
    if (x509 == nullptr) continue;
    if (X509_STORE_add_cert(store, x509) == 1) ++added;
    X509_free(x509);
  }
  ERR_clear_error();
  ::CertCloseStore(system, 0);
  return added;
}

}  // namespace

Error LoadTrustedRoots(X509_STORE* store) {
  if (AddSystemStore(store, L"ROOT") < 0) return Errorf("load trusted roots: CertOpenStore ROOT: {}", win32::WinError(::GetLastError()));
  if (auto file = GetEnv("SSL_CERT_FILE"); file && !file->empty()) {
    if (X509_STORE_load_file(store, file->c_str()) != 1) {
      ERR_clear_error();
      return Errorf("load trusted roots: cannot read {}", *file);
    }
  }
  return {};
}

}  // namespace q9::platform
