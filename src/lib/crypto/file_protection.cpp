/*
 * Gives a further local account access to an encrypted file, in two independent parts. AddCert
 * opens the machine's store, walks it for the account's first file-encryption certificate and
 * hands that, with the account's SID, to the system; IsFileEncryptCertFor decides the match from
 * the encoded bytes alone. ApplyACL works on the access list and touches no certificate. A
 * certStore must be opened before a lookup, and its destructor closes what is still open.
 */
#include "crypto/file_protection.h"

#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <charconv>

namespace q9::crypto {

namespace {

struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct EkuFree {
  void operator()(EXTENDED_KEY_USAGE* p) const { EXTENDED_KEY_USAGE_free(p); }
};

// The subject's common name as UTF-8; with several, the last one counts.
std::optional<std::string> SubjectCommonName(X509* cert) {
  // The name belongs to the certificate and must not be freed here.
  X509_NAME* subject = X509_get_subject_name(cert);
  if (subject == nullptr) return std::nullopt;
  int found = -1;
  // Each search resumes after the index it is given, so -1 starts at the first entry and the loop
  // ends with the last match in `found`.
  for (int i = X509_NAME_get_index_by_NID(subject, NID_commonName, -1); i >= 0;
       i = X509_NAME_get_index_by_NID(subject, NID_commonName, i)) {
    found = i;
  }
  if (found < 0) return std::nullopt;
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, found));
  unsigned char* utf8 = nullptr;
  int len = ASN1_STRING_to_UTF8(&utf8, data);
  if (len < 0) return std::nullopt;
  std::string name(reinterpret_cast<char*>(utf8), static_cast<size_t>(len));
  // The conversion allocates its output, which the caller has to free; on failure above there is
  // nothing to free.
  OPENSSL_free(utf8);
  return name;
}

// The identifiers of the extended key usage extension; none when it is absent or unreadable.
std::vector<ObjectIdentifier> ExtendedKeyUsages(X509* cert) {
  std::vector<ObjectIdentifier> usages;
  int critical = 0;
  std::unique_ptr<EXTENDED_KEY_USAGE, EkuFree> eku(
      static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(cert, NID_ext_key_usage, &critical, nullptr)));
  if (!eku) return usages;
  for (int i = 0; i < sk_ASN1_OBJECT_num(eku.get()); ++i) {
    char text[256];
    // The last argument asks for the dotted form even where OpenSSL knows a name, since the parser
    // below takes numbers only.
    int len = OBJ_obj2txt(text, sizeof text, sk_ASN1_OBJECT_value(eku.get(), i), 1);
    // The returned length is that of the full text, so one of 256 or more means it was cut off.
    // Such an identifier is skipped rather than compared in part.
    if (len <= 0 || static_cast<size_t>(len) >= sizeof text) continue;
    Result<ObjectIdentifier> oid = ParseObjectIdentifier(std::string_view(text, static_cast<size_t>(len)));
    if (oid.ok()) usages.push_back(std::move(*oid));
  }
  return usages;
}

}  // namespace

Result<ObjectIdentifier> ParseObjectIdentifier(std::string_view dotted) {
  ObjectIdentifier oid;
  size_t pos = 0;
  while (true) {
    size_t dot = dotted.find('.', pos);
    std::string_view part = dotted.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    // Refuses empty parts ("1..3", "1."), signs, trailing characters and components that overflow
    // 64 bits.
    if (part.empty() || ec != std::errc() || end != part.data() + part.size()) {
      return Errorf("invalid object identifier {}", dotted);
    }
    oid.push_back(value);
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  return oid;
}

bool existsKeyUsage(const std::vector<ObjectIdentifier>& list, const ObjectIdentifier& oid) {
  for (const auto& item : list) {
    if (item == oid) return true;
  }
  return false;
}

bool IsFileEncryptCertFor(std::string_view der, std::string_view account) {
  // Checked before parsing, which also keeps the size well within the `long` that OpenSSL takes.
  if (der.size() > kMaxCertEncodedSize) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  // d2i_X509 moves `p` past what it has read, which makes the check for leftover bytes possible.
  std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // Bytes after the certificate make the encoding invalid as a whole.
  if (!cert || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) return false;
  std::optional<std::string> name = SubjectCommonName(cert.get());
  if (!name || *name != account) return false;
  // Parsed once, on the first call that gets this far; the text is a constant in valid dotted
  // form.
  static const ObjectIdentifier kEfs = *ParseObjectIdentifier(kEfsKeyUsage);
  return existsKeyUsage(ExtendedKeyUsages(cert.get()), kEfs);
}

Error lookupFileEncryptCert(platform::CertStoreHandle& store, const std::string& account,
                            const std::function<bool(const platform::CertContext&)>& callback) {
  for (size_t index = 0;; ++index) {
    Result<platform::CertContext> cert = platform::CertEnumCertificatesInStore(store, index);
    if (!cert.ok()) {
      // Running past the last certificate is the normal end of the walk, so it counts as success
      // even when nothing matched. Any other failure is handed to the caller.
      if (Is(cert.error(), platform::ErrCryptNotFound)) return {};
      return cert.error();
    }
    // An entry whose stated size disagrees with the bytes it holds is passed over like an
    // oversized one.
    if (cert->EncodedSize > kMaxCertEncodedSize || cert->Encoded.size() != cert->EncodedSize) continue;
    if (!IsFileEncryptCertFor(cert->Encoded, account)) continue;
    if (callback(*cert)) return {};
  }
}

certStore::~certStore() { (void)Close(); }

Error certStore::Open(bool maximum_allowed) {
  // A failure to close the earlier store is ignored, so that it does not prevent the new one from
  // opening.
  if (handle_) (void)platform::CertCloseStore(std::move(handle_), 0);
  uint32_t flags = platform::kCertSystemStoreLocalMachine;
  if (maximum_allowed) flags |= platform::kCertStoreMaximumAllowedFlag;
  auto store = platform::CertOpenStore(platform::kCertStoreProvSystemW, 0, flags, std::string(kTrustedPeopleStore));
  if (!store.ok()) return store.error();
  handle_ = std::move(*store);
  return {};
}

Error certStore::Close() {
  if (!handle_) return {};
  return platform::CertCloseStore(std::move(handle_), 0);
}

Result<platform::EncryptionCertificate> certStore::LookupFileEncryptCert(const std::string& account) {
  if (!handle_) return Error::New("cert store is not open");
  // Resolved before the walk, so an account without a SID fails without the store being searched.
  Result<std::string> sid = platform::LookupLocalUserSid(account);
  if (!sid.ok()) return sid.error();
  std::optional<platform::CertContext> kept;
  TRY(lookupFileEncryptCert(*handle_, account, [&kept](const platform::CertContext& cert) {
    // Copied because the certificate passed in lives only for one step of the walk. Returning true
    // ends it, so the first match in store order wins.
    kept = cert;
    return true;
  }));
  // The walk reports success without a match, so the empty optional is what tells the two apart.
  if (!kept) return Error(ErrCertNotFound);
  platform::EncryptionCertificate out;
  out.CbTotalLength = 8;
  out.PUserSid = std::move(*sid);
  out.PCertBlob.DwCertEncodingType = kept->CertEncodingType;
  // The size must be read before the bytes are moved out on the next line. It fits 32 bits, as the
  // walk passes over anything above kMaxCertEncodedSize.
  out.PCertBlob.CbData = static_cast<uint32_t>(kept->Encoded.size());
  out.PCertBlob.PbData = std::move(kept->Encoded);
  return out;
}

Error addEncryptCertToPath(const std::string& path, const platform::EncryptionCertificate& cert) {
  // A path with a NUL cannot be passed to the system as a wide string.
  if (path.find('\0') != std::string::npos) return Error::New("Encode path to utf16 failed");
  platform::EncryptionCertificateList list;
  list.NUsers = 1;
  list.PUsers.push_back(cert);
  platform::SysCallResult r = platform::AddUsersToEncryptedFile(path, list);
  if (r.code != 0) return Errorf("Add cert failed({}, {})", r.code, r.err);
  return {};
}

Error AddCert(const std::string& path, const std::string& account) {
  certStore store;
  if (Error err = store.Open(false)) return Errorf("Unable to open cert store ({})", err);
  Result<platform::EncryptionCertificate> cert = store.LookupFileEncryptCert(account);
  // Collected instead of returned at once, so that both outcomes pass through the Close below.
  Error result;
  if (!cert.ok()) {
    result = Errorf("Unable to find cert for '{}' ({})", account, cert.error());
  } else {
    result = addEncryptCertToPath(path, *cert);
  }
  (void)store.Close();
  return result;
}

Result<AccessList> getACL(const std::string& path) {
  Result<std::optional<AccessList>> dacl = platform::GetFileDacl(path);
  if (!dacl.ok()) return dacl.error();
  // A file without an access list is an error here, not an empty list: Windows lets everyone in
  // without a list, but nobody with an empty one.
  if (!dacl->has_value()) return Error(platform::ErrObjectNotFound);
  return std::move(**dacl);
}

Error ApplyACL(const std::string& path, bool replace, bool inherit, const std::vector<ExplicitAccess>& entries) {
  std::optional<AccessList> old;
  // With `replace` the current list is not read, so this also works on a file that has none;
  // merging fails there with ErrObjectNotFound.
  if (!replace) old = TRY(getACL(path));
  AccessList merged = TRY(platform::SetEntriesInAcl(entries, old));
  // Exactly one of the two inheritance flags is sent: unprotected lets the folder's inheritable
  // entries apply, protected shuts them out.
  uint32_t info = platform::kDaclSecurityInformation | (inherit ? platform::kUnprotectedDaclSecurityInformation
                                                                : platform::kProtectedDaclSecurityInformation);
  return platform::SetFileDacl(path, info, merged);
}

}  // namespace q9::crypto
