// Machine-wide folders and values that the system provides.
#pragma once

#include <string>

#include "base/result.h"

namespace q9::platform {

// The machine-wide application-data folder: /var/lib, or $Q9_PROGRAMDATA when set.
Result<std::string> CommonAppDataFolder();

}  // namespace q9::platform
