// Who controls an entry on Windows: a reparse point at the path, else the owner of its security
// descriptor (an owner may always rewrite the access list, whatever it says).
#include "platform/entry_control.h"

#include <windows.h>

#include <string_view>

// after windows.h, which they need
#include <aclapi.h>
#include <sddl.h>

#include "platform/win32/pipe_peer.h"
#include "platform/win32/security_descriptor.h"
#include "platform/win32/trusted_owner.h"
#include "platform/win32/wide.h"

namespace q9::platform {

namespace {

using win32::WinError;

// "S-1-5-21-...-1001 (PC\eve)", or the SID alone when the account cannot be looked up.
std::string OwnerText(PSID owner, const std::string& sid) {
  wchar_t name[256];
  wchar_t domain[256];
  DWORD name_size = ARRAYSIZE(name);
  DWORD domain_size = ARRAYSIZE(domain);
  SID_NAME_USE use{};
  if (!::LookupAccountSidW(nullptr, owner, name, &name_size, domain, &domain_size, &use)) return sid;
  std::wstring account = domain_size > 0 ? std::wstring(domain, domain_size) + L"\\" : std::wstring();
  account.append(name, name_size);
  return sid + " (" + win32::Narrow(account) + ")";
}

// "C:\": the volume itself, which only an administrator can mount elsewhere. Wine shows its drive
// roots, links into the Unix tree, as reparse points; Windows never does.
bool IsDriveRoot(std::string_view path) {
  return path.size() == 3 && ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) &&
         path[1] == ':' && (path[2] == '\\' || path[2] == '/');
}

class WindowsEntryControl final : public IEntryControl {
 public:
  Result<EntryControl> ControlOf(const std::string& path) override {
    std::wstring wide = TRY(win32::Widen(path));
    const DWORD attributes = ::GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
      const DWORD code = ::GetLastError();
      if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return EntryControl{Control::kMissing, {}};
      return WinError(code);
    }
    // A junction or symbolic link names another place; it is not followed to ask about that.
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && !IsDriveRoot(path))
      return EntryControl{Control::kLink, "a reparse point"};
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    const DWORD code = ::GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                                               nullptr, nullptr, nullptr, &sd);
    if (code != ERROR_SUCCESS) return WinError(code);
    win32::LocalMemory owned(sd);
    const std::string sid = win32::SidText(owner);
    const std::string own = TRY(win32::OwnAccountSid());
    if (win32::IsTrustedOwner(sid, own)) return EntryControl{Control::kTrusted, sid};
    return EntryControl{Control::kOtherOwner, owner != nullptr ? OwnerText(owner, sid) : "no owner"};
  }
};

}  // namespace

std::shared_ptr<IEntryControl> NewEntryControl() { return std::make_shared<WindowsEntryControl>(); }

}  // namespace q9::platform
