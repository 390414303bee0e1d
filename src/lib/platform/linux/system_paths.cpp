#include <cstdlib>

#include "platform/system_paths.h"

namespace q9::platform {

Result<std::string> CommonAppDataFolder() {
  const char* override_dir = std::getenv("Q9_PROGRAMDATA");
  if (override_dir != nullptr) return std::string(override_dir);
  return std::string("/var/lib");
}

}  // namespace q9::platform
