// What the exit status of Windows Installer (msiexec) says about an upgrade.
#pragma once

#include <string>

#include "base/error.h"

namespace q9::auto_update {

// 0 and 3010 (done, the PC must restart to finish; logged as a warning) are an upgrade made;
// every other status (1638: another version of the product is installed, which is how the
// package refuses an older one; 1603: a fatal error; ...) is a failed upgrade, whose error names
// the status, its meaning where known, and the installer's log file.
Error InstallerOutcome(int status, const std::string& log_file);

}  // namespace q9::auto_update
