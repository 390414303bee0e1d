// The diagnostics archive of the `collect` command.
#pragma once

#include <string>

#include "base/result.h"

namespace q9::cli {

// Writes a gzip-compressed tar archive of the data folder's logs, its non-secret configuration
// keys and device status, the status report and the versions to `archive` (a name with the time
// in the working folder when empty), readable by its owner only. The archive is created by this
// call: a file or link that already has the name is left untouched and the call fails. Keys,
// secrets and the stores never go in. Returns the archive's path.
Result<std::string> CollectDiagnostics(const std::string& data_folder, std::string archive);

}  // namespace q9::cli
