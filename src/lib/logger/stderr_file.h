// The standard-error file "stderr.txt": crash output of the process lands there.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace q9::logger {

// Opens (appending, creating with mode 0644, never through a link at the path) the file, writes
// the "Init at" line and makes the file the process's standard error.
Error InitStdErrFile(const std::string& path);

// Writes `text` and CR LF to the standard-error file (standard error before it is set up).
void WriteStderrFile(std::string_view text);

}  // namespace q9::logger
