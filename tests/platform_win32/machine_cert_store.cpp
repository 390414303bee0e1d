/*
 * Adds a certificate to a named store of the local machine, or removes it, so that tests can work
 * with real entries. Each call opens and closes the store itself. Both functions answer an empty
 * string on success and otherwise a text that tells which step failed.
 */
#include "machine_cert_store.h"

#include <windows.h>
// after windows.h, which it needs
#include <fmt/format.h>
#include <wincrypt.h>

namespace q9::testing {

std::string AddToMachineStore(const std::wstring& store, const std::string& der) {
  HCERTSTORE handle = ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, store.c_str());
  if (handle == nullptr) return fmt::format("CertOpenStore: 0x{:x}", ::GetLastError());
  // CERT_STORE_ADD_NEW refuses a certificate that the store already has, so adding the same one
  // twice is reported as an error.
  const BOOL added =
      ::CertAddEncodedCertificateToStore(handle, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                                         static_cast<DWORD>(der.size()), CERT_STORE_ADD_NEW, nullptr);
  // Read before CertCloseStore, which could overwrite the thread's last error; used only when the
  // add failed.
  const DWORD code = ::GetLastError();
  ::CertCloseStore(handle, 0);
  if (!added) return fmt::format("CertAddEncodedCertificateToStore: 0x{:x}", code);
  return {};
}

std::string RemoveFromMachineStore(const std::wstring& store, const std::string& der) {
  // This context belongs to no store; it serves only as the pattern for CERT_FIND_EXISTING.
  PCCERT_CONTEXT wanted = ::CertCreateCertificateContext(X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                                                         static_cast<DWORD>(der.size()));
  if (wanted == nullptr) return fmt::format("CertCreateCertificateContext: 0x{:x}", ::GetLastError());
  HCERTSTORE handle = ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, store.c_str());
  if (handle == nullptr) {
    ::CertFreeCertificateContext(wanted);
    return fmt::format("CertOpenStore: 0x{:x}", ::GetLastError());
  }
  // Remains the answer when nothing matches, so an absent certificate is not reported as a
  // success.
  std::string result = "not in the store";
  PCCERT_CONTEXT found =
      ::CertFindCertificateInStore(handle, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, wanted, nullptr);
  if (found != nullptr) {
    // CertDeleteCertificateFromStore frees the context it is given, whatever it answers.
    result = ::CertDeleteCertificateFromStore(found) ? "" : fmt::format("CertDeleteCertificateFromStore: 0x{:x}", ::GetLastError());
  }
  ::CertFreeCertificateContext(wanted);
  ::CertCloseStore(handle, 0);
  return result;
}

}  // namespace q9::testing
