// Users of an EFS-encrypted file through advapi32, looked up when called: systems without EFS
// (Wine among them) lack the functions, and the agent must still start there.
#include <windows.h>
// after windows.h, which they need
#include <sddl.h>
#include <winefs.h>

#include <vector>

#include "platform/cert_store.h"
#include "platform/unavailable.h"
#include "platform/win32/efs_certificates.h"
#include "platform/win32/security_descriptor.h"
#include "platform/win32/wide.h"

namespace q9::platform {

namespace {

using win32::WinError;

using AddUsersFn = DWORD(WINAPI*)(LPCWSTR, PENCRYPTION_CERTIFICATE_LIST);
using QueryUsersFn = DWORD(WINAPI*)(LPCWSTR, PENCRYPTION_CERTIFICATE_HASH_LIST*);
using FreeHashListFn = VOID(WINAPI*)(PENCRYPTION_CERTIFICATE_HASH_LIST);

// The address of `name` in advapi32, or null when this system does not have it.
FARPROC Advapi32Function(const char* name) {
  // advapi32 stays loaded for the life of the process once loaded: the handle is never freed.
  static HMODULE module = ::LoadLibraryW(L"advapi32.dll");
  if (module == nullptr) return nullptr;
  return ::GetProcAddress(module, name);
}

template <class Fn>
Fn Lookup(const char* name) {
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(Advapi32Function(name)));
}

Error Missing(const char* function) {
  return Wrap(fmt::format("{} is not available on this system", function), ErrUnavailable);
}

}  // namespace

namespace win32 {

SysCallResult NativeCertificateList::Fill(const EncryptionCertificateList& list) {
  users_ = std::vector<User>(list.PUsers.size());
  pointers_.clear();
  for (size_t i = 0; i < list.PUsers.size(); ++i) {
    const EncryptionCertificate& from = list.PUsers[i];
    User& to = users_[i];
    Result<std::wstring> sid_text = Widen(from.PUserSid);
    if (!sid_text.ok()) return {ERROR_INVALID_SID, sid_text.error()};
    PSID sid = nullptr;
    if (!::ConvertStringSidToSidW(sid_text->c_str(), &sid)) {
      const DWORD code = ::GetLastError();
      return {code, WinError(code)};
    }
    to.sid.reset(sid);
    to.blob.dwCertEncodingType = from.PCertBlob.DwCertEncodingType;
    // The length of the bytes actually passed, never a larger CbData.
    to.blob.cbData = static_cast<DWORD>(from.PCertBlob.PbData.size());
    to.blob.pbData = reinterpret_cast<BYTE*>(const_cast<char*>(from.PCertBlob.PbData.data()));
    // Windows takes the size of the record itself here.
    to.cert.cbTotalLength = sizeof(ENCRYPTION_CERTIFICATE);
    to.cert.pUserSid = static_cast<SID*>(to.sid.get());
    to.cert.pCertBlob = &to.blob;
    pointers_.push_back(&to.cert);
  }
  native_.nUsers = static_cast<DWORD>(pointers_.size());
  native_.pUsers = pointers_.data();
  return {};
}

}  // namespace win32

namespace {}  // namespace

SysCallResult AddUsersToEncryptedFile(const std::string& path, const EncryptionCertificateList& list) {
  auto add_users = Lookup<AddUsersFn>("AddUsersToEncryptedFile");
  if (add_users == nullptr) return {ERROR_PROC_NOT_FOUND, Missing("AddUsersToEncryptedFile")};
  Result<std::wstring> wide = win32::Widen(path);
  if (!wide.ok()) return {ERROR_INVALID_PARAMETER, wide.error()};

  win32::NativeCertificateList native;
  if (SysCallResult converted = native.Fill(list); converted.code != 0) return converted;
  const DWORD code = add_users(wide->c_str(), native.get());
  if (code != ERROR_SUCCESS) return {code, WinError(code)};
  return {};
}

// Windows keeps a hash of each user's certificate, not the certificate: the blob of each user
// carries that hash (SHA-1 thumbprint) with encoding type 0.
Result<EncryptionCertificateList> QueryUsersOnEncryptedFile(const std::string& path) {
  auto query = Lookup<QueryUsersFn>("QueryUsersOnEncryptedFile");
  auto release = Lookup<FreeHashListFn>("FreeEncryptionCertificateHashList");
  if (query == nullptr || release == nullptr) return Missing("QueryUsersOnEncryptedFile");
  std::wstring wide = TRY(win32::Widen(path));
  PENCRYPTION_CERTIFICATE_HASH_LIST hashes = nullptr;
  const DWORD code = query(wide.c_str(), &hashes);
  if (code != ERROR_SUCCESS) return WinError(code);
  EncryptionCertificateList list;
  for (DWORD i = 0; hashes != nullptr && i < hashes->nCert_Hash; ++i) {
    const ENCRYPTION_CERTIFICATE_HASH* user = hashes->pUsers[i];
    EncryptionCertificate out;
    out.CbTotalLength = 8;
    out.PUserSid = win32::SidText(user->pUserSid);
    if (user->pHash != nullptr && user->pHash->pbData != nullptr) {
      out.PCertBlob.PbData.assign(reinterpret_cast<const char*>(user->pHash->pbData), user->pHash->cbData);
    }
    out.PCertBlob.CbData = static_cast<uint32_t>(out.PCertBlob.PbData.size());
    list.PUsers.push_back(std::move(out));
  }
  if (hashes != nullptr) release(hashes);
  list.NUsers = static_cast<uint32_t>(list.PUsers.size());
  return list;
}

}  // namespace q9::platform
