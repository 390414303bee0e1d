// The per-component levels file "component.debug" as the `log-level` command reads and writes
// it: lines "component=level"; lines it does not change stay as they were.
#pragma once

#include <string>

#include "base/error.h"
#include "base/result.h"

namespace q9::cli {

bool IsKnownComponent(const std::string& name);
std::string UnknownComponentText(const std::string& name);

// A level by name ("debug") or number ("5"), 0 to 6.
Result<int> ParseLevel(const std::string& text);

// Every known component with its level and where the level comes from, one per line.
Result<std::string> ShowLevels(const std::string& data_folder);

// Sets `component` to `level` in the file, replaced as a whole.
Error SetLevel(const std::string& data_folder, const std::string& component, int level);

// Removes the file: every component at the default level.
Error ResetLevels(const std::string& data_folder);

}  // namespace q9::cli
