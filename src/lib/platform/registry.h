// Machine-wide settings that Windows keeps in the registry under HKEY_LOCAL_MACHINE.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace q9::platform {

// A key or value that does not exist (Windows system error 2).
inline const Sentinel ErrRegistryNotExist{"The system cannot find the file specified."};

// An open registry key. On Linux a key is a folder below $Q9_REGISTRY_ROOT (default
// /etc/velistra/registry) mirroring the key path, and a string value is a file in it.
class RegistryKey {
 public:
  static Result<RegistryKey> OpenLocalMachine(std::string_view key_path);
  // A text value (Windows: REG_SZ or REG_EXPAND_SZ, returned as stored, references unexpanded).
  Result<std::string> GetStringValue(std::string_view name) const;
  void Close() {}

 private:
  explicit RegistryKey(std::string location) : location_(std::move(location)) {}
  std::string location_;
};

// The system's machine GUID, as 8-4-4-4-12 hexadecimal text.
Result<std::string> MachineGuid();

// The value of an environment variable, if set.
std::optional<std::string> GetEnv(const std::string& name);

// Sets an environment variable of this process (for the development tools, which pass settings
// such as the data folder's root on to the agent's code this way).
Error SetEnv(const std::string& name, const std::string& value);

}  // namespace q9::platform
