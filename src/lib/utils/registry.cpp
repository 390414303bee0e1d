/*
 * Reads an optional identity prefix from the registry and turns it into its final text. The value
 * is either one special token, which is replaced by the machine GUID, or free text whose %NAME%
 * references are expanded from the environment. Problems are logged here and not passed on, so a
 * caller cannot tell an absent setting from a failed read.
 */
#include "utils/registry.h"

#include <algorithm>
#include <cctype>

#include "platform/registry.h"
#include "utils/log.h"

namespace q9::utils {

Result<std::string> GetMachineGuid() { return platform::MachineGuid(); }

// Scans from one % to the next and never rescans an inserted value. With X unset and Y=7,
// "A%X%B%Y%" copies "A%X", then "%B", then replaces %Y%, giving "A%X%B7".
std::string ExpandEnvironmentReferences(const std::string& text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t open = text.find('%', i);
    if (open == std::string::npos) break;
    size_t close = text.find('%', open + 1);
    if (close == std::string::npos) break;
    out.append(text, i, open - i);
    std::string name = text.substr(open + 1, close - open - 1);
    // An empty name, as in "%%", counts as unknown, so both signs are kept.
    std::optional<std::string> value = name.empty() ? std::nullopt : platform::GetEnv(name);
    if (value) {
      out += *value;
      i = close + 1;
    } else {
      // An unknown reference stays as written; its closing % may open the next one.
      out.append(text, open, close - open);
      i = close;
    }
  }
  out.append(text, i, std::string::npos);
  return out;
}

std::string GetCustomBiosUUIDPrefix() {
  Result<platform::RegistryKey> key = platform::RegistryKey::OpenLocalMachine("SOFTWARE\\Velistra\\Q9IdentityAgentCustom");
  if (!key.ok()) {
    // A missing key is the normal case without customisation, so it is logged as information, not
    // as an error.
    if (Is(key.error(), platform::ErrRegistryNotExist)) {
      LOG_INFO(log, "Registry Q9IdentityAgentCustom does not exists");
    } else {
      LOG_ERROR(log, "reg.OpenKey failed, {}", key.error());
    }
    return "";
  }
  Result<std::string> value = key->GetStringValue("CustomUUIDPrefix");
  key->Close();
  if (!value.ok()) {
    if (Is(value.error(), platform::ErrRegistryNotExist)) {
      LOG_INFO(log, "Key CustomUUIDPrefix does not exists");
    } else {
      LOG_ERROR(log, "reg.GetStringValue failed, {}", value.error());
    }
    return "";
  }
  // The upper-case copy serves the comparison only; the expansion below works on the value as it
  // was written.
  std::string upper = *value;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  if (upper == "%VELSMACHINEGUID%") {
    Result<std::string> guid = GetMachineGuid();
    if (!guid.ok()) {
      LOG_ERROR(log, "getMachineGuid failed, {}", guid.error());
      return "";
    }
    return *guid;
  }
  return ExpandEnvironmentReferences(*value);
}

}  // namespace q9::utils
