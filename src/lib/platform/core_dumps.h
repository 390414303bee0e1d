// Keeping the agent's memory out of core files.
#pragma once

#include "base/error.h"

namespace q9::platform {

// From now on no crash of this process writes its memory to a core file, and no unprivileged
// debugger may read it: the agent holds keys and verifiers in memory. Called once, first thing
// at start; it covers all threads, and programs the agent starts inherit the zero core size.
// Windows: nothing is left to do. Windows Error Reporting writes a dump of a crashed service only
// where an administrator configured local dumps, into folders that only LocalSystem and the
// administrators read, and reading the memory of a LocalSystem process needs the debug privilege,
// which only administrators hold: the same bar as root on Linux.
Error DisableCoreDumps();

}  // namespace q9::platform
