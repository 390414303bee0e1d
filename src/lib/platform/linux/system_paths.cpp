#include "platform/system_paths.h"

#include <cstdlib>

namespace q9::platform {

Result<std::string> CommonAppDataFolder() {
  const char* override_dir = std::getenv("Q9_PROGRAMDATA");
  if (override_dir != nullptr) return std::string(override_dir);
  return std::string("/var/lib");
}

Result<std::string> InstalledPublisherKeyFile() {
  // Installed by the package; /usr is read-only to the agent's own unit.
  return std::string("/usr/share/velsq9ia-service/publisher.pem");
}

}  // namespace q9::platform
