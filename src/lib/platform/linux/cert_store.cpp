// Certificate stores as directories of certificate files, and a record of the users added to an
// encrypted file kept beside it (Linux has no file-encryption users of its own).
#include "platform/cert_store.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "base/json_codec.h"
#include "platform/file.h"

namespace q9::platform {

namespace {
// Each store is a subfolder of this one. StoreRoot falls back to it when the environment names no
// other folder.
constexpr const char* kDefaultStoreRoot = "/etc/velistra/certstore";
// Files larger than this are listed with their size but not read.
constexpr uint64_t kMaxReadBytes = 4ULL << 20;
constexpr std::string_view kUsersSuffix = ".efsusers";


// A snapshot taken by CertOpenStore: the paths are fixed and sorted at open, while the contents
// are read when a certificate is enumerated.
class DirectoryStore : public CertStoreHandle {
 public:
  std::vector<std::filesystem::path> files;
};

// Looked up afresh for each open. A variable that is set but empty counts as unset.
std::string StoreRoot() {
  const char* root = std::getenv("Q9_CERT_STORE_DIR");
  return root != nullptr && *root != '\0' ? root : kDefaultStoreRoot;
}

// PEM text becomes the DER of its first certificate; anything else is kept as it is.
std::string ToDer(std::string bytes) {
  if (bytes.find("-----BEGIN") == std::string::npos) return bytes;
  // The BIO reads straight from `bytes` without copying, so the string must stay alive and
  // unchanged until BIO_free.
  BIO* bio = BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size()));
  if (bio == nullptr) return bytes;
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  // PEM text without a readable certificate, such as a key alone, comes back unchanged and not as
  // an error.
  if (cert == nullptr) return bytes;
  unsigned char* der = nullptr;
  // With `der` null, i2d_X509 allocates the buffer itself, so it has to be released with
  // OPENSSL_free once copied.
  int len = i2d_X509(cert, &der);
  X509_free(cert);
  if (len <= 0) return bytes;
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return out;
}

// The record sits beside the file: "a.txt" has "a.txt.efsusers".
std::string UsersPath(const std::string& path) { return path + std::string(kUsersSuffix); }

// One line per user: the SID, the encoding type and the Base64 certificate, separated by blanks.
std::string FormatUsers(const EncryptionCertificateList& list) {
  // A user with encoding type 1 and the three bytes "MII" gives the line "S-1-22-1-1000 1 TUlJ".
  // ParseUsers reads this form back, so the two must change together.
  std::string out;
  for (const auto& user : list.PUsers) {
    out += user.PUserSid + ' ' + std::to_string(user.PCertBlob.DwCertEncodingType) + ' ' +
           json::Base64Encode(user.PCertBlob.PbData) + '\n';
  }
  return out;
}

// Reads what FormatUsers wrote. Sizes and the user count are not stored but computed again here,
// and one malformed line fails the whole record instead of dropping a user silently.
Result<EncryptionCertificateList> ParseUsers(const std::string& text) {
  EncryptionCertificateList list;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::istringstream fields(line);
    EncryptionCertificate user;
    std::string encoded;
    if (!(fields >> user.PUserSid >> user.PCertBlob.DwCertEncodingType >> encoded)) {
      return Error::New("malformed encrypted-file user record");
    }
    Result<std::string> der = json::Base64Decode(encoded);
    if (!der.ok()) return der.error();
    user.PCertBlob.PbData = std::move(*der);
    user.PCertBlob.CbData = static_cast<uint32_t>(user.PCertBlob.PbData.size());
    user.CbTotalLength = 8;
    list.PUsers.push_back(std::move(user));
  }
  list.NUsers = static_cast<uint32_t>(list.PUsers.size());
  return list;
}

Result<std::string> ReadWhole(const std::string& path) {
  Result<File> file = OpenFile(path, kRead, 0);
  if (!file.ok()) return file.error();
  return file->ReadAll();
}

// Replaces `path` as a whole: a temporary file in the same folder, synced, renamed over it.
int WriteWhole(const std::string& path, const std::string& bytes) {
  std::string tmp = path + ".tmp";
  // Mode 0600 keeps the record to its owner, O_TRUNC discards what an interrupted run left behind,
  // and O_NOFOLLOW refuses a link at the temporary name.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return errno;
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close and unlink may overwrite errno.
      int code = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return code;
    }
    // write may take fewer bytes than asked, so the loop goes on from where it stopped.
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int code = errno;
    ::unlink(tmp.c_str());
    return code;
  }
  // Renamed only after the sync, so that the final name never points at data still waiting to be
  // written; readers see the old record or the new one, each complete.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int code = errno;
    ::unlink(tmp.c_str());
    return code;
  }
  (void)SyncDirectory(std::filesystem::path(path).parent_path().string());
  return 0;
}

}  // namespace

Result<std::unique_ptr<CertStoreHandle>> CertOpenStore(uint32_t provider, uint32_t /*encoding_type*/, uint32_t flags,
                                                       const std::string& store_name) {
  // Only the system provider with the local machine flag has a counterpart here.
  if (provider != kCertStoreProvSystemW || (flags & kCertSystemStoreLocalMachine) == 0) return SystemError(ENOTSUP);
  // The name must be a single path component, since it is appended to the store root: "a/b" or
  // ".." would lead to another folder.
  if (store_name.empty() || store_name.find('/') != std::string::npos || store_name == "." || store_name == "..") {
    return SystemError(EINVAL);
  }
  auto store = std::make_unique<DirectoryStore>();
  std::filesystem::path dir = std::filesystem::path(StoreRoot()) / store_name;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) {
    // A system store that was never filled is empty.
    if (ec == std::errc::no_such_file_or_directory) return std::unique_ptr<CertStoreHandle>(std::move(store));
    return Error::New(ec.message());
  }
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return Error::New(ec.message());
    std::error_code type_ec;
    // Subfolders and other special entries are skipped; a link to a regular file counts. The
    // separate error code keeps a failed type check from ending the listing.
    if (it->is_regular_file(type_ec)) store->files.push_back(it->path());
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops normally and
  // the error has to be picked up here.
  if (ec) return Error::New(ec.message());
  // Directory order is unspecified; sorting gives each index of CertEnumCertificatesInStore a
  // predictable file.
  std::sort(store->files.begin(), store->files.end());
  return std::unique_ptr<CertStoreHandle>(std::move(store));
}

Error CertCloseStore(std::unique_ptr<CertStoreHandle> store, uint32_t /*flags*/) {
  store.reset();
  return {};
}

// Callers count `index` up from 0 until ErrCryptNotFound marks the end. The handle must come from
// CertOpenStore, because the cast below is unchecked.
Result<CertContext> CertEnumCertificatesInStore(CertStoreHandle& store, size_t index) {
  auto& dir = static_cast<DirectoryStore&>(store);
  if (index >= dir.files.size()) return Error(ErrCryptNotFound);
  CertContext cert;
  cert.CertEncodingType = kX509AsnEncoding | kPkcs7AsnEncoding;
  std::error_code ec;
  uint64_t size = std::filesystem::file_size(dir.files[index], ec);
  if (ec) return Error::New(ec.message());
  // A file of exactly 4194304 bytes is still read; one byte more returns the size with `Encoded`
  // left empty.
  if (size > kMaxReadBytes) {
    cert.EncodedSize = size;
    return cert;
  }
  Result<std::string> bytes = ReadWhole(dir.files[index].string());
  if (!bytes.ok()) return bytes.error();
  cert.Encoded = ToDer(std::move(*bytes));
  // The size of the DER form, which for a PEM file differs from the size on disk.
  cert.EncodedSize = cert.Encoded.size();
  return cert;
}

// Merges the given users into the record beside the file and rewrites that record as a whole; the
// file itself is only checked to be a regular one.
SysCallResult AddUsersToEncryptedFile(const std::string& path, const EncryptionCertificateList& list) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    int code = errno;
    return {static_cast<uint32_t>(code), SystemError(code)};
  }
  if (!S_ISREG(st.st_mode)) return {EINVAL, SystemError(EINVAL)};

  EncryptionCertificateList users;
  Result<std::string> old = ReadWhole(UsersPath(path));
  if (old.ok()) {
    Result<EncryptionCertificateList> parsed = ParseUsers(*old);
    // A record that cannot be parsed is left as it is, not overwritten.
    if (!parsed.ok()) return {EINVAL, parsed.error()};
    users = std::move(*parsed);
  }
  // Adding a user who is already there changes nothing.
  for (const auto& user : list.PUsers) {
    // A user is the pair of SID and certificate bytes, so the same SID with a second certificate
    // gets its own line. Comparing with the growing list also drops repeats within `list`.
    bool known = std::any_of(users.PUsers.begin(), users.PUsers.end(), [&](const EncryptionCertificate& u) {
      return u.PUserSid == user.PUserSid && u.PCertBlob.PbData == user.PCertBlob.PbData;
    });
    if (!known) users.PUsers.push_back(user);
  }
  users.NUsers = static_cast<uint32_t>(users.PUsers.size());
  if (int code = WriteWhole(UsersPath(path), FormatUsers(users)); code != 0) {
    return {static_cast<uint32_t>(code), SystemError(code)};
  }
  return {};
}

Result<EncryptionCertificateList> QueryUsersOnEncryptedFile(const std::string& path) {
  std::error_code ec;
  // No record means no added users. When the check itself fails, the read below reports the error.
  if (!std::filesystem::exists(UsersPath(path), ec) && !ec) return EncryptionCertificateList{};
  Result<std::string> text = ReadWhole(UsersPath(path));
  if (!text.ok()) return text.error();
  return ParseUsers(*text);
}

}  // namespace q9::platform
