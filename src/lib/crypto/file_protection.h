// Sharing a protected file with one more local account: its file-encryption certificate is added
// to the file, and an access entry for it is merged into the file's access list.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "platform/cert_store.h"
#include "platform/file_acl.h"

namespace q9::crypto {

// No certificate of the store matches the account.
inline const Sentinel ErrCertNotFound{"cert not found"};

using platform::AccessList;
using platform::ExplicitAccess;
using platform::kGenericRead;
using platform::kGenericWrite;
using platform::kGrantAccess;
using platform::kNoMultipleTrustee;
using platform::kSubContainersAndObjectsInherit;
using platform::kTrusteeIsName;
using platform::kTrusteeIsUnknown;
using platform::kTrusteeIsUser;

// The store that holds the accounts' certificates.
inline constexpr std::string_view kTrustedPeopleStore = "TrustedPeople";
// Certificates with a longer encoding are passed over.
inline constexpr uint64_t kMaxCertEncodedSize = 1048576;
// The extended key usage of file encryption (EFS).
inline constexpr std::string_view kEfsKeyUsage = "1.3.6.1.4.1.311.10.3.4";

// An object identifier as its components.
using ObjectIdentifier = std::vector<uint64_t>;
// "1.3.6.1" → {1, 3, 6, 1}; fails on anything but dot-separated decimal components.
Result<ObjectIdentifier> ParseObjectIdentifier(std::string_view dotted);
// True when `list` holds `oid`, compared component by component.
bool existsKeyUsage(const std::vector<ObjectIdentifier>& list, const ObjectIdentifier& oid);

// Whether an encoded certificate is the account's file-encryption certificate: it parses as an
// X.509 certificate, the common name of its subject equals `account` byte for byte, and its
// extended key usage lists the EFS identifier.
bool IsFileEncryptCertFor(std::string_view der, std::string_view account);

// A wrapper of the machine's certificate store "TrustedPeople".
class certStore {
 public:
  certStore() = default;
  ~certStore();
  certStore(const certStore&) = delete;
  certStore& operator=(const certStore&) = delete;

  // Closes a store already open, then opens the local machine's "TrustedPeople".
  Error Open(bool maximum_allowed);
  // Closes the store if open.
  Error Close();
  // The account's certificate with its security identifier; ErrCertNotFound when none matches.
  Result<platform::EncryptionCertificate> LookupFileEncryptCert(const std::string& account);

 private:
  std::unique_ptr<platform::CertStoreHandle> handle_;
};

// Walks the store's certificates in the store's order and calls `callback` for every one that
// matches the account (IsFileEncryptCertFor); the walk ends when the callback returns true.
// Certificates longer than kMaxCertEncodedSize or unparsable are passed over.
Error lookupFileEncryptCert(platform::CertStoreHandle& store, const std::string& account,
                            const std::function<bool(const platform::CertContext&)>& callback);

// Adds the certificate to the encrypted file's users.
Error addEncryptCertToPath(const std::string& path, const platform::EncryptionCertificate& cert);

// Adds the file-encryption certificate of `account` to the encrypted file at `path`.
Error AddCert(const std::string& path, const std::string& account);

// The file's current access list.
Result<AccessList> getACL(const std::string& path);

// Sets the file's access list: the current one with `entries` merged in (or, with `replace`,
// `entries` alone), keeping inheritance from the folder when `inherit` is true.
Error ApplyACL(const std::string& path, bool replace, bool inherit, const std::vector<ExplicitAccess>& entries);

}  // namespace q9::crypto
