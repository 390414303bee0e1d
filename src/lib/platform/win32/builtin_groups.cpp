/*
 * Finds the names this machine gives to its built-in groups and administrator account, which may
 * be localized or changed, by making the account's SID and looking its name up. Both public
 * functions end in AccountName and differ in how they get the SID. The group SIDs need no domain,
 * while the administrator's is built on the account domain SID read from the local security
 * policy.
 */
#include "platform/builtin_groups.h"

#include <windows.h>
// after windows.h, which they need
#include <ntsecapi.h>

#include <algorithm>

#include "platform/win32/wide.h"

namespace q9::platform {

namespace {

// The local name of the account of `sid`.
Result<std::string> AccountName(PSID sid) {
  std::wstring name(64, L'\0');
  std::wstring domain(64, L'\0');
  // A retry always has a larger buffer, because an error that asks for no more room than was given
  // is returned.
  for (;;) {
    auto name_size = static_cast<DWORD>(name.size());
    auto domain_size = static_cast<DWORD>(domain.size());
    SID_NAME_USE use{};
    if (::LookupAccountSidW(nullptr, sid, name.data(), &name_size, domain.data(), &domain_size, &use)) {
      // On success the size excludes the terminator, so this cuts the padding.
      name.resize(name_size);
      return win32::Narrow(name);
    }
    DWORD error = ::GetLastError();
    // Too small: the sizes needed came back (terminators included).
    if (error != ERROR_INSUFFICIENT_BUFFER || (name_size <= name.size() && domain_size <= domain.size())) {
      return win32::WinError(error);
    }
    // A buffer that was large enough keeps its size: needs of 80 and 10 give 80 and 64.
    name.assign(std::max<size_t>(name_size, name.size()), L'\0');
    domain.assign(std::max<size_t>(domain_size, domain.size()), L'\0');
  }
}

}  // namespace

Result<std::string> BuiltinGroupName(WellKnownGroup group) {
  const WELL_KNOWN_SID_TYPE type =
      group == WellKnownGroup::kAdministrators ? WinBuiltinAdministratorsSid : WinBuiltinUsersSid;
  BYTE sid[SECURITY_MAX_SID_SIZE];
  DWORD sid_size = sizeof(sid);
  if (!::CreateWellKnownSid(type, nullptr, sid, &sid_size)) return win32::WinError(::GetLastError());
  return AccountName(sid);
}

Result<std::string> BuiltinAdministratorName() {
  LSA_OBJECT_ATTRIBUTES attributes{};
  LSA_HANDLE policy = nullptr;
  NTSTATUS status = ::LsaOpenPolicy(nullptr, &attributes, POLICY_VIEW_LOCAL_INFORMATION, &policy);
  if (status != 0) return win32::WinError(::LsaNtStatusToWinError(status));
  PVOID info = nullptr;
  status = ::LsaQueryInformationPolicy(policy, PolicyAccountDomainInformation, &info);
  ::LsaClose(policy);
  if (status != 0) return win32::WinError(::LsaNtStatusToWinError(status));
  // The machine's account domain SID with relative identifier 500 (DOMAIN_USER_RID_ADMIN).
  BYTE sid[SECURITY_MAX_SID_SIZE];
  DWORD sid_size = sizeof(sid);
  const BOOL made =
      ::CreateWellKnownSid(WinAccountAdministratorSid, static_cast<POLICY_ACCOUNT_DOMAIN_INFO*>(info)->DomainSid, sid,
                           &sid_size);
  // Read before LsaFreeMemory, which may change the last error; DomainSid points into info, so
  // info is freed only now.
  const DWORD error = made ? 0 : ::GetLastError();
  ::LsaFreeMemory(info);
  if (!made) return win32::WinError(error);
  return AccountName(sid);
}

}  // namespace q9::platform
