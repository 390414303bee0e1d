#include "platform/system_paths.h"

#include <shlobj.h>

#include "platform/file.h"
#include "platform/win32/wide.h"

namespace q9::platform {

// The machine-wide application-data folder (normally C:\ProgramData).
Result<std::string> CommonAppDataFolder() {
  wchar_t path[MAX_PATH] = {};
  HRESULT hr = ::SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, path);
  if (FAILED(hr)) return Errorf("SHGetFolderPathW: {}", SystemErrorText(static_cast<int>(hr)));
  return win32::Narrow(path);
}

}  // namespace q9::platform
