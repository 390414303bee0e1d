#include "platform/package_version.h"

// clang-format off
#include <windows.h>
#include <msi.h>
#include <msiquery.h>
// clang-format on

#include "platform/win32/wide.h"

namespace q9::platform {
namespace {

// Closes a Windows Installer handle when it goes out of scope.
class MsiHandle {
 public:
  MsiHandle() = default;
  ~MsiHandle() {
    if (h_ != 0) ::MsiCloseHandle(h_);
  }
  MsiHandle(const MsiHandle&) = delete;
  MsiHandle& operator=(const MsiHandle&) = delete;
  MSIHANDLE* put() { return &h_; }
  [[nodiscard]] MSIHANDLE get() const { return h_; }

 private:
  MSIHANDLE h_ = 0;
};

}  // namespace

Result<std::string> ReadPackageVersion(const std::string& path) {
  Result<std::wstring> wide = win32::Widen(path);
  if (!wide.ok()) return Errorf("package '{}': {}", path, wide.error());
  // The package's database opened read-only: nothing of it is run, no installation session begins.
  MsiHandle database;
  UINT status = ::MsiOpenDatabaseW(wide->c_str(), MSIDBOPEN_READONLY, database.put());
  if (status != ERROR_SUCCESS) return Errorf("MsiOpenDatabaseW: {}", win32::WinError(status));
  MsiHandle view;
  status = ::MsiDatabaseOpenViewW(database.get(), L"SELECT `Value` FROM `Property` WHERE `Property` = 'ProductVersion'",
                                  view.put());
  if (status != ERROR_SUCCESS) return Errorf("MsiDatabaseOpenViewW: {}", win32::WinError(status));
  status = ::MsiViewExecute(view.get(), 0);
  if (status != ERROR_SUCCESS) return Errorf("MsiViewExecute: {}", win32::WinError(status));
  MsiHandle record;
  status = ::MsiViewFetch(view.get(), record.put());
  if (status == ERROR_NO_MORE_ITEMS) return Error::New("the package has no ProductVersion");
  if (status != ERROR_SUCCESS) return Errorf("MsiViewFetch: {}", win32::WinError(status));
  DWORD length = 0;
  wchar_t empty[1] = {L'\0'};
  status = ::MsiRecordGetStringW(record.get(), 1, empty, &length);
  if (status != ERROR_SUCCESS && status != ERROR_MORE_DATA) {
    return Errorf("MsiRecordGetStringW: {}", win32::WinError(status));
  }
  // A version is a few characters; a longer value is no version of ours.
  if (length > 64) return Error::New("the package's ProductVersion is longer than 64 characters");
  std::wstring value(length + 1, L'\0');
  DWORD size = length + 1;
  status = ::MsiRecordGetStringW(record.get(), 1, value.data(), &size);
  if (status != ERROR_SUCCESS) return Errorf("MsiRecordGetStringW: {}", win32::WinError(status));
  value.resize(size);
  return win32::Narrow(value);
}

}  // namespace q9::platform
