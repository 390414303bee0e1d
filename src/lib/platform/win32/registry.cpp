#include "platform/registry.h"

#include <cstdlib>

#include "platform/win32/wide.h"

namespace q9::platform {

namespace {

// The 64-bit view, whatever the bitness of the program.
constexpr REGSAM kReadAccess = KEY_QUERY_VALUE | KEY_WOW64_64KEY;

// Text values of either type, as stored: REG_EXPAND_SZ is not expanded by the system, so that the
// agent's own expansion of %NAME% references is the only one, the same for both types.
constexpr DWORD kTextAsStored = RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND;

Error RegistryError(LSTATUS status) {
  if (status == ERROR_FILE_NOT_FOUND || status == ERROR_PATH_NOT_FOUND) return ErrRegistryNotExist;
  return win32::WinError(static_cast<DWORD>(status));
}

class OpenKey {
 public:
  OpenKey() = default;
  ~OpenKey() {
    if (key_ != nullptr) ::RegCloseKey(key_);
  }
  OpenKey(const OpenKey&) = delete;
  OpenKey& operator=(const OpenKey&) = delete;
  HKEY* out() { return &key_; }
  [[nodiscard]] HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

Result<std::string> ReadString(const std::wstring& key_path, const std::wstring& name) {
  OpenKey key;
  LSTATUS status = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, key_path.c_str(), 0, kReadAccess, key.out());
  if (status != ERROR_SUCCESS) return RegistryError(status);
  for (;;) {
    DWORD bytes = 0;
    status = ::RegGetValueW(key.get(), nullptr, name.c_str(), kTextAsStored, nullptr, nullptr, &bytes);
    if (status != ERROR_SUCCESS) return RegistryError(status);
    std::wstring value(bytes / sizeof(wchar_t) + 1, L'\0');
    bytes = static_cast<DWORD>(value.size() * sizeof(wchar_t));
    status = ::RegGetValueW(key.get(), nullptr, name.c_str(), kTextAsStored, nullptr, value.data(), &bytes);
    // The value grew between the two calls: ask again.
    if (status == ERROR_MORE_DATA) continue;
    if (status != ERROR_SUCCESS) return RegistryError(status);
    // RegGetValueW counts the terminating NUL, which it always writes.
    value.resize(bytes / sizeof(wchar_t));
    while (!value.empty() && value.back() == L'\0') value.pop_back();
    return win32::Narrow(value);
  }
}

}  // namespace

// A key holds its path below HKEY_LOCAL_MACHINE; each read opens it afresh, so that no registry
// handle outlives the call.
Result<RegistryKey> RegistryKey::OpenLocalMachine(std::string_view key_path) {
  Result<std::wstring> wide = win32::Widen(key_path);
  if (!wide.ok()) return ErrRegistryNotExist;
  OpenKey key;
  LSTATUS status = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, wide->c_str(), 0, kReadAccess, key.out());
  if (status != ERROR_SUCCESS) return RegistryError(status);
  return RegistryKey(std::string(key_path));
}

Result<std::string> RegistryKey::GetStringValue(std::string_view name) const {
  Result<std::wstring> key_path = win32::Widen(location_);
  if (!key_path.ok()) return ErrRegistryNotExist;
  Result<std::wstring> wide_name = win32::Widen(name);
  if (!wide_name.ok()) return ErrRegistryNotExist;
  return ReadString(*key_path, *wide_name);
}

Result<std::string> MachineGuid() { return ReadString(L"SOFTWARE\\Microsoft\\Cryptography", L"MachineGuid"); }

std::optional<std::string> GetEnv(const std::string& name) {
  Result<std::wstring> wide = win32::Widen(name);
  if (!wide.ok() || wide->empty()) return std::nullopt;
  DWORD n = ::GetEnvironmentVariableW(wide->c_str(), nullptr, 0);
  if (n == 0) return std::nullopt;
  std::wstring value(n, L'\0');
  n = ::GetEnvironmentVariableW(wide->c_str(), value.data(), n);
  value.resize(n);
  return win32::Narrow(value);
}

// _putenv_s changes the C runtime's copy and the process's own, which GetEnv reads.
Error SetEnv(const std::string& name, const std::string& value) {
  if (int rc = ::_putenv_s(name.c_str(), value.c_str()); rc != 0) return Errorf("set {}: error {}", name, rc);
  return {};
}

}  // namespace q9::platform
