// The machine's certificate stores and file-encryption users, in the shape of the Windows calls
// (CertOpenStore, CertEnumCertificatesInStore, CertCloseStore, AddUsersToEncryptedFile).
//
// On Linux a system store is a directory of certificate files (DER or PEM), one certificate per
// file, enumerated in the order of the file names: $Q9_CERT_STORE_DIR/<store name>, by default
// /etc/velistra/certstore/<store name>. A store without a directory is empty. Users added to an
// encrypted file are recorded next to it, in "<file>.efsusers".
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace q9::platform {

inline constexpr uint32_t kCertStoreProvSystemW = 10;              // CERT_STORE_PROV_SYSTEM_W
inline constexpr uint32_t kCertSystemStoreLocalMachine = 0x20000;  // CERT_SYSTEM_STORE_LOCAL_MACHINE
inline constexpr uint32_t kCertStoreMaximumAllowedFlag = 0x1000;   // CERT_STORE_MAXIMUM_ALLOWED_FLAG
inline constexpr uint32_t kX509AsnEncoding = 0x1;                  // X509_ASN_ENCODING
inline constexpr uint32_t kPkcs7AsnEncoding = 0x10000;             // PKCS_7_ASN_ENCODING

// CRYPT_E_NOT_FOUND (0x80092004): the enumeration has passed the last certificate.
inline const Sentinel ErrCryptNotFound{"Cannot find object or property."};

// An open store (HCERTSTORE).
class CertStoreHandle {
 public:
  virtual ~CertStoreHandle() = default;
};

// CERT_CONTEXT: one certificate as the store holds it.
struct CertContext {
  uint32_t CertEncodingType = 0;
  std::string Encoded;       // the encoded certificate; empty when too large to be read
  uint64_t EncodedSize = 0;  // its length in bytes
};

// CertOpenStore(provider, encoding type, no provider handle, flags, store name).
Result<std::unique_ptr<CertStoreHandle>> CertOpenStore(uint32_t provider, uint32_t encoding_type, uint32_t flags,
                                                       const std::string& store_name);

// CertCloseStore(store, flags).
Error CertCloseStore(std::unique_ptr<CertStoreHandle> store, uint32_t flags);

// CertEnumCertificatesInStore: the certificate after position `index` - 1, in the store's
// order; ErrCryptNotFound after the last one.
Result<CertContext> CertEnumCertificatesInStore(CertStoreHandle& store, size_t index);

// EFS_CERTIFICATE_BLOB, ENCRYPTION_CERTIFICATE, ENCRYPTION_CERTIFICATE_LIST.
struct EfsCertificateBlob {
  uint32_t DwCertEncodingType = 0;
  uint32_t CbData = 0;
  std::string PbData;
};
struct EncryptionCertificate {
  uint32_t CbTotalLength = 0;
  std::string PUserSid;  // the account's security identifier as text
  EfsCertificateBlob PCertBlob;
};
struct EncryptionCertificateList {
  uint32_t NUsers = 0;
  std::vector<EncryptionCertificate> PUsers;
};

// Whether a file made beside an encrypted one is readable by its creator alone, whatever users
// the file beside it was given (EFS on Windows: new files in an encrypted folder are encrypted
// for the account that makes them). A store shared with another account must then keep no
// companion files of its own that the other account needs to read.
#if defined(_WIN32)
inline constexpr bool kNewFilesEncryptedForTheirCreatorAlone = true;
#else
inline constexpr bool kNewFilesEncryptedForTheirCreatorAlone = false;
#endif

// What a system call returned: its code (0 = success) and the system's error for it.
struct SysCallResult {
  uint32_t code = 0;
  Error err;
};

// AddUsersToEncryptedFile(path, list). The file must exist (on Windows: be encrypted).
SysCallResult AddUsersToEncryptedFile(const std::string& path, const EncryptionCertificateList& list);

// The users recorded for an encrypted file (what AddUsersToEncryptedFile added). Windows keeps
// only a hash of each user's certificate: there each blob holds that hash, not the certificate.
Result<EncryptionCertificateList> QueryUsersOnEncryptedFile(const std::string& path);

}  // namespace q9::platform
