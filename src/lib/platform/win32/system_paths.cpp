#include "platform/system_paths.h"

#include <shlobj.h>

#include <vector>

#include "platform/file.h"
#include "platform/registry.h"
#include "platform/win32/wide.h"

namespace q9::platform {

// The machine-wide application-data folder (normally C:\ProgramData), or $Q9_PROGRAMDATA when set
// (tests and development runs, as on Linux).
Result<std::string> CommonAppDataFolder() {
  if (auto override_dir = GetEnv("Q9_PROGRAMDATA")) return *override_dir;
  wchar_t path[MAX_PATH] = {};
  HRESULT hr = ::SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, path);
  if (FAILED(hr)) return Errorf("SHGetFolderPathW: {}", SystemErrorText(static_cast<int>(hr)));
  return win32::Narrow(path);
}

// The installation puts the program and its publisher keys in one folder under Program Files.
Result<std::string> InstalledPublisherKeyFile() {
  std::vector<wchar_t> path(MAX_PATH);
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return win32::WinError(::GetLastError());
    if (n < path.size()) {
      std::wstring program(path.data(), n);
      size_t slash = program.find_last_of(L"\\/");
      if (slash == std::wstring::npos) return Errorf("the program path '{}' has no folder", win32::Narrow(program));
      return win32::Narrow(program.substr(0, slash + 1)) + "publisher.pem";
    }
    // Cut short: ERROR_INSUFFICIENT_BUFFER. Long paths reach 32767 characters.
    if (path.size() >= 32768) return win32::WinError(ERROR_INSUFFICIENT_BUFFER);
    path.resize(path.size() * 2);
  }
}

}  // namespace q9::platform
