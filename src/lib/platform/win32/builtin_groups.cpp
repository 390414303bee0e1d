#include "platform/builtin_groups.h"

#include <windows.h>

#include <algorithm>

#include "platform/win32/wide.h"

namespace q9::platform {

Result<std::string> BuiltinGroupName(WellKnownGroup group) {
  const WELL_KNOWN_SID_TYPE type =
      group == WellKnownGroup::kAdministrators ? WinBuiltinAdministratorsSid : WinBuiltinUsersSid;
  BYTE sid[SECURITY_MAX_SID_SIZE];
  DWORD sid_size = sizeof(sid);
  if (!::CreateWellKnownSid(type, nullptr, sid, &sid_size)) return win32::WinError(::GetLastError());
  std::wstring name(64, L'\0');
  std::wstring domain(64, L'\0');
  for (;;) {
    auto name_size = static_cast<DWORD>(name.size());
    auto domain_size = static_cast<DWORD>(domain.size());
    SID_NAME_USE use{};
    if (::LookupAccountSidW(nullptr, sid, name.data(), &name_size, domain.data(), &domain_size, &use)) {
      name.resize(name_size);
      return win32::Narrow(name);
    }
    DWORD error = ::GetLastError();
    // Too small: the sizes needed came back (terminators included).
    if (error != ERROR_INSUFFICIENT_BUFFER || (name_size <= name.size() && domain_size <= domain.size())) {
      return win32::WinError(error);
    }
    name.assign(std::max<size_t>(name_size, name.size()), L'\0');
    domain.assign(std::max<size_t>(domain_size, domain.size()), L'\0');
  }
}

}  // namespace q9::platform
