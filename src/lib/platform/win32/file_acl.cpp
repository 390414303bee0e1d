// Access lists of files through advapi32. The text form of a list is the SDDL of a security
// descriptor that holds only that list ("D:..."), as ConvertSecurityDescriptorToString gives it.
#include "platform/file_acl.h"

#include <windows.h>
// after windows.h, which they need
#include <aclapi.h>
#include <sddl.h>

#include <vector>

#include "platform/win32/security_descriptor.h"
#include "platform/win32/wide.h"

// <windows.h> maps these names onto their A/W functions; here they are the seam's.
#undef SetEntriesInAcl
#undef LookupAccountSid

namespace q9::platform {

namespace {

using win32::LocalMemory;
using win32::WinError;

// The system's error of `code`, with the seam's sentinels for the codes callers tell apart.
Error AclError(DWORD code) {
  if (code == ERROR_NONE_MAPPED) return ErrNoneMapped;
  if (code == ERROR_OBJECT_NOT_FOUND) return ErrObjectNotFound;
  return WinError(code);
}

// An EXPLICIT_ACCESS_W whose trustee is always a SID, held here.
struct NativeEntry {
  LocalMemory converted_sid;
  std::vector<BYTE> looked_up_sid;
  EXPLICIT_ACCESS_W access{};
};

// The SID of an account name on the local machine, and what kind of account it is.
Result<std::vector<BYTE>> AccountSid(const std::wstring& name, SID_NAME_USE* use) {
  DWORD sid_size = 0;
  DWORD domain_size = 0;
  (void)::LookupAccountNameW(nullptr, name.c_str(), nullptr, &sid_size, nullptr, &domain_size, use);
  const DWORD code = ::GetLastError();
  if (code != ERROR_INSUFFICIENT_BUFFER) return AclError(code);
  std::vector<BYTE> sid(sid_size);
  std::wstring domain(domain_size, L'\0');
  if (!::LookupAccountNameW(nullptr, name.c_str(), sid.data(), &sid_size, domain.data(), &domain_size, use)) {
    return AclError(::GetLastError());
  }
  return sid;
}

Result<std::vector<BYTE>> AccountSid(const std::wstring& name) {
  SID_NAME_USE use{};
  return AccountSid(name, &use);
}

// A bare name would also find a domain account or a group of that name, searched in a fixed order
// (well-known, built-in, this machine, the domain): qualified, it is this machine's account.
Result<std::vector<BYTE>> LocalUserSid(const std::wstring& user) {
  if (user.empty() || user.find(L'\\') != std::wstring::npos) return AclError(ERROR_NONE_MAPPED);
  wchar_t computer[MAX_COMPUTERNAME_LENGTH + 1];
  DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
  if (!::GetComputerNameW(computer, &size)) return WinError(::GetLastError());
  SID_NAME_USE use{};
  std::vector<BYTE> sid = TRY(AccountSid(std::wstring(computer, size) + L'\\' + user, &use));
  if (use != SidTypeUser) return AclError(ERROR_NONE_MAPPED);
  return sid;
}

// A trustee named by account is looked up here rather than by SetEntriesInAclW, so that an
// unknown name fails with ERROR_NONE_MAPPED on every system (Wine answers "invalid parameter").
Error Convert(const ExplicitAccess& from, NativeEntry& to) {
  to.access.grfAccessPermissions = from.AccessPermissions;
  to.access.grfAccessMode = static_cast<ACCESS_MODE>(from.AccessMode);
  to.access.grfInheritance = from.Inheritance;
  TRUSTEE_W& trustee = to.access.Trustee;
  trustee.pMultipleTrustee = nullptr;
  trustee.MultipleTrusteeOperation = static_cast<MULTIPLE_TRUSTEE_OPERATION>(from.Trustee.MultipleTrusteeOperation);
  trustee.TrusteeType = static_cast<TRUSTEE_TYPE>(from.Trustee.TrusteeType);
  trustee.TrusteeForm = TRUSTEE_IS_SID;
  std::wstring name = TRY(win32::Widen(from.Trustee.Name));
  if (from.Trustee.TrusteeForm == kTrusteeIsSid) {
    PSID sid = nullptr;
    if (!::ConvertStringSidToSidW(name.c_str(), &sid)) return AclError(::GetLastError());
    to.converted_sid.reset(sid);
    trustee.ptstrName = static_cast<LPWSTR>(sid);
    return {};
  }
  if (from.Trustee.TrusteeForm != kTrusteeIsName) return WinError(ERROR_INVALID_PARAMETER);
  to.looked_up_sid = from.Trustee.TrusteeType == kTrusteeIsUser ? TRY(LocalUserSid(name)) : TRY(AccountSid(name));
  trustee.ptstrName = reinterpret_cast<LPWSTR>(to.looked_up_sid.data());
  return {};
}

}  // namespace

namespace win32 {

Result<std::string> AccountSidText(std::string_view account) {
  std::wstring name = TRY(Widen(account));
  std::vector<BYTE> sid = TRY(AccountSid(name));
  return SidText(sid.data());
}

Result<std::string> LocalUserSidText(std::string_view user) {
  std::wstring name = TRY(Widen(user));
  std::vector<BYTE> sid = TRY(LocalUserSid(name));
  return SidText(sid.data());
}

}  // namespace win32

Result<std::optional<AccessList>> GetFileDacl(const std::string& path) {
  std::wstring wide = TRY(win32::Widen(path));
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD code = ::GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                             &dacl, nullptr, &sd);
  if (code != ERROR_SUCCESS) return AclError(code);
  LocalMemory owned(sd);
  if (dacl == nullptr) return std::optional<AccessList>();
  std::string text = TRY(win32::DaclText(sd));
  return std::optional<AccessList>(AccessList{std::move(text)});
}

Result<AccessList> SetEntriesInAcl(const std::vector<ExplicitAccess>& entries, const std::optional<AccessList>& old) {
  win32::ParsedDacl old_dacl;
  if (old) old_dacl = TRY(win32::ParseDaclText(old->text));
  std::vector<NativeEntry> native(entries.size());
  std::vector<EXPLICIT_ACCESS_W> list;
  for (size_t i = 0; i < entries.size(); ++i) {
    TRY(Convert(entries[i], native[i]));
    list.push_back(native[i].access);
  }
  PACL merged = nullptr;
  const DWORD code =
      ::SetEntriesInAclW(static_cast<ULONG>(list.size()), list.empty() ? nullptr : list.data(), old_dacl.dacl, &merged);
  if (code != ERROR_SUCCESS) return AclError(code);
  LocalMemory owned(merged);
  std::string text = TRY(win32::DaclText(merged));
  return AccessList{std::move(text)};
}

Error SetFileDacl(const std::string& path, uint32_t security_information, const AccessList& list) {
  std::wstring wide = TRY(win32::Widen(path));
  win32::ParsedDacl dacl = TRY(win32::ParseDaclText(list.text));
  const DWORD code =
      ::SetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT, security_information, nullptr, nullptr, dacl.dacl, nullptr);
  if (code != ERROR_SUCCESS) return AclError(code);
  return {};
}

Result<std::string> LookupAccountSid(const std::string& account) { return win32::AccountSidText(account); }

Result<std::string> LookupLocalUserSid(const std::string& user) { return win32::LocalUserSidText(user); }

// Windows has one account database.
void SetAccountDatabaseRoot(std::string /*root*/) {}  // NOLINT(performance-unnecessary-value-param)

}  // namespace q9::platform
