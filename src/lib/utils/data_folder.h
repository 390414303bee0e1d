// The data folder: every persistent file of the agent lives below it.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace q9::utils {

// The data folder joined with `sub_path` (forward slashes name sub-folders), cleaned.
// With an empty sub-path, the data folder itself. The folder is not created.
Result<std::string> GetDataFolder(std::string_view sub_path = "");

}  // namespace q9::utils
