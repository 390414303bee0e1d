#include "platform/system_paths.h"

#include <shlobj.h>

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

}  // namespace q9::platform
