// Owner-only access on Windows: a protected access list for LocalSystem, the Administrators
// group and the agent's account, written through a handle opened without following reparse
// points, so that a link planted in the data folder never redirects the change to another file.
#include "platform/private_access.h"

#include <windows.h>

// after windows.h, which it needs
#include <aclapi.h>

#include "platform/win32/pipe_peer.h"
#include "platform/win32/private_dacl.h"
#include "platform/win32/security_descriptor.h"
#include "platform/win32/wide.h"

namespace q9::platform {

namespace {

using win32::WinError;

Result<std::string> CurrentDacl(HANDLE file) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD code =
      ::GetSecurityInfo(file, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &sd);
  if (code != ERROR_SUCCESS) return WinError(code);
  win32::LocalMemory owned(sd);
  if (dacl == nullptr) return std::string();
  return win32::DaclText(sd);
}

}  // namespace

Result<bool> MakePrivate(const std::string& path, const std::vector<std::string>& pass_through) {
  std::wstring wide = TRY(win32::Widen(path));
  win32::Handle file(::CreateFileW(wide.c_str(), READ_CONTROL | WRITE_DAC,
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
  input.current = TRY(CurrentDacl(file.get()));
  input.agent_sid = TRY(win32::OwnAccountSid());
  input.is_folder = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (input.is_folder) {
    for (const std::string& account : pass_through) {
      // An account that does not exist as a local user (or cannot be looked up) is left out.
      Result<std::string> sid = win32::LocalUserSidText(account);
      if (sid.ok()) input.pass_through_sids.push_back(std::move(*sid));
    }
  }
  std::string wanted = TRY(win32::PrivateDacl(input));
  win32::ParsedDacl parsed = TRY(win32::ParseDaclText(wanted));
  // Compared in the system's own spelling of the list.
  std::string canonical = TRY(win32::DaclText(parsed.dacl));
  if (win32::SameDacl(input.current, canonical)) return false;
  const DWORD code =
      ::SetSecurityInfo(file.get(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                        nullptr, nullptr, parsed.dacl, nullptr);
  if (code != ERROR_SUCCESS) return WinError(code);
  return true;
}

}  // namespace q9::platform
