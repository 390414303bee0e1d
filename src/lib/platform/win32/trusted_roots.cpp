/*
 * Fills an OpenSSL store with the machine's ROOT certificates plus those in the file SSL_CERT_FILE
 * names, and separately asks Windows for its own verdict on a server's chain. The two paths share
 * no state. Loading reports an error when the ROOT store or the named file cannot be read; the
 * question to Windows has no error return and leaves the answer at its defaults when no chain
 * could be built.
 */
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
  // Each call frees the context passed in as the previous one, so neither `continue` nor the end
  // of the loop leaves one to free.
  while ((cert = ::CertEnumCertificatesInStore(system, cert)) != nullptr) {
    // d2i_X509 advances the pointer it is given, so it gets a copy.
    const unsigned char* der = cert->pbCertEncoded;
    X509* x509 = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded));
    if (x509 == nullptr) continue;
    // The store takes a reference of its own, so ours is released whether or not the add
    // succeeded.
    if (X509_STORE_add_cert(store, x509) == 1) ++added;
    X509_free(x509);
  }
  // Skipped certificates leave entries in the thread's OpenSSL error queue, where a later call
  // could take them for its own failure.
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

SystemChainAnswer AskSystemAboutServerChain(const std::vector<std::string>& chain, const std::string& host) {
  SystemChainAnswer answer;
  Result<std::wstring> name = win32::Widen(host);
  if (chain.empty() || !name.ok() || name->empty()) return answer;
  HCERTSTORE sent = ::CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  if (sent == nullptr) return answer;
  // chain[0] is the leaf; of three certificates, 1 and 2 go into the memory store as candidates
  // for the chain. Being there makes none of them a trusted root.
  for (size_t i = 1; i < chain.size(); ++i) {
    (void)::CertAddEncodedCertificateToStore(sent, X509_ASN_ENCODING,
                                             reinterpret_cast<const BYTE*>(chain[i].data()),
                                             static_cast<DWORD>(chain[i].size()), CERT_STORE_ADD_ALWAYS, nullptr);
  }
  PCCERT_CONTEXT leaf = ::CertCreateCertificateContext(
      X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(chain[0].data()), static_cast<DWORD>(chain[0].size()));
  if (leaf != nullptr) {
    LPSTR usages[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    para.RequestedUsage.Usage.cUsageIdentifier = 1;
    para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
    PCCERT_CHAIN_CONTEXT built = nullptr;
    // Success means only that a chain was built; what is wrong with it is in the trust status.
    if (::CertGetCertificateChain(HCCE_LOCAL_MACHINE, leaf, nullptr, sent, &para, 0, nullptr, &built)) {
      answer.built = true;
      answer.trust_errors = built->TrustStatus.dwErrorStatus;
      SSL_EXTRA_CERT_CHAIN_POLICY_PARA server{};
      server.cbSize = sizeof server;
      server.dwAuthType = AUTHTYPE_SERVER;
      server.pwszServerName = name->data();
      CERT_CHAIN_POLICY_PARA policy{};
      policy.cbSize = sizeof policy;
      policy.pvExtraPolicyPara = &server;
      CERT_CHAIN_POLICY_STATUS status{};
      status.cbSize = sizeof status;
      // TRUE means the policy could be checked; the verdict, host name included, is in
      // status.dwError.
      if (::CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, built, &policy, &status)) {
        answer.policy_error = status.dwError;
      } else {
        // The check itself failed: a nonzero code keeps this from reading as a pass.
        answer.policy_error = ::GetLastError() != 0 ? ::GetLastError() : static_cast<uint32_t>(E_FAIL);
      }
      ::CertFreeCertificateChain(built);
    }
    ::CertFreeCertificateContext(leaf);
  }
  ::CertCloseStore(sent, 0);
  return answer;
}

}  // namespace q9::platform
