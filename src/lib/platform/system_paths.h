// Machine-wide folders and values that the system provides.
#pragma once

#include <string>

#include "base/result.h"

namespace q9::platform {

// The machine-wide application-data folder (/var/lib; C:\ProgramData on Windows), or
// $Q9_PROGRAMDATA when set (tests and development runs).
Result<std::string> CommonAppDataFolder();

// The file of the publisher's public keys, installed with the agent where only the system's
// administrators may write (never in the data folder): /usr/share/velsq9ia-service/publisher.pem;
// on Windows "publisher.pem" in the folder of the running program.
Result<std::string> InstalledPublisherKeyFile();

}  // namespace q9::platform
