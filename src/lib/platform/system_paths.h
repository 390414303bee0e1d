// Machine-wide folders and values that the system provides.
#pragma once

#include <string>

#include "base/result.h"

namespace q9::platform {

// The machine-wide application-data folder (/var/lib; C:\ProgramData on Windows), or
// $Q9_PROGRAMDATA when set (tests and development runs).
Result<std::string> CommonAppDataFolder();

}  // namespace q9::platform
