// Owner-only access on Windows: a protected access list for LocalSystem, the Administrators
// group and the agent's account, and an owner among them, written through a handle opened
// without following reparse points, so that a link planted in the data folder never redirects
// the change to another file.
#include "platform/private_access.h"

#include <windows.h>

// after windows.h, which it needs
#include <aclapi.h>
#include <sddl.h>

#include "platform/win32/pipe_peer.h"
#include "platform/win32/private_dacl.h"
#include "platform/win32/security_descriptor.h"
#include "platform/win32/trusted_owner.h"
#include "platform/win32/wide.h"

namespace q9::platform {

namespace {

using win32::WinError;

// The path's owner (as SID text) and its list ("D:...", empty when it has none).
struct CurrentSecurity {
  std::string owner;
  std::string dacl;
};

Result<CurrentSecurity> ReadSecurity(HANDLE file) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD code = ::GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                       &owner, nullptr, &dacl, nullptr, &sd);
  if (code != ERROR_SUCCESS) return WinError(code);
  win32::LocalMemory owned(sd);
  CurrentSecurity current;
  current.owner = win32::SidText(owner);
  if (dacl != nullptr) current.dacl = TRY(win32::DaclText(sd));
  return current;
}

// Hands the path to the agent's account when its owner is not the system, the administrators or
// the agent: an owner may always rewrite the list, whatever the list says.
Result<bool> TakeOwnership(HANDLE file, const std::string& owner, const std::string& agent_sid) {
  if (win32::IsTrustedOwner(owner, agent_sid)) return false;
  PSID sid = nullptr;
  Result<std::wstring> text = win32::Widen(agent_sid);
  if (!text.ok()) return text.error();
  if (!::ConvertStringSidToSidW(text->c_str(), &sid)) return WinError(::GetLastError());
  win32::LocalMemory owned(sid);
  const DWORD code = ::SetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, sid, nullptr, nullptr, nullptr);
  if (code != ERROR_SUCCESS) return WinError(code);
  return true;
}

}  // namespace

Result<bool> MakePrivate(const std::string& path, const std::vector<std::string>& pass_through) {
  std::wstring wide = TRY(win32::Widen(path));
  win32::Handle file(::CreateFileW(wide.c_str(), READ_CONTROL | WRITE_DAC | WRITE_OWNER,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.valid()) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return false;
    return WinError(code);
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file.get(), &info)) return WinError(::GetLastError());
  // Links and junctions are left as they are, like anything that is not a file or a folder.
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return false;
  if (::GetFileType(file.get()) != FILE_TYPE_DISK) return false;

  win32::PrivateDaclInput input;
  CurrentSecurity current = TRY(ReadSecurity(file.get()));
  input.current = std::move(current.dacl);
  input.agent_sid = TRY(win32::OwnAccountSid());
  const bool owner_changed = TRY(TakeOwnership(file.get(), current.owner, input.agent_sid));
  input.is_folder = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (input.is_folder) {
    for (const std::string& account : pass_through) {
      // An account that does not exist as a local user (or cannot be looked up) is left out.
      Result<std::string> sid = win32::LocalUserSidText(account);
      if (sid.ok()) input.pass_through_sids.push_back(std::move(*sid));
    }
  }
  std::string wanted = TRY(win32::PrivateDacl(input));
  // Compared in the system's own spelling of the list, its protection included.
  if (win32::SameDacl(input.current, TRY(win32::CanonicalDacl(wanted)))) return owner_changed;
  win32::ParsedDacl parsed = TRY(win32::ParseDaclText(wanted));
  const DWORD code =
      ::SetSecurityInfo(file.get(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                        nullptr, nullptr, parsed.dacl, nullptr);
  if (code != ERROR_SUCCESS) return WinError(code);
  return true;
}

}  // namespace q9::platform
