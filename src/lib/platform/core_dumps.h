// Keeping the agent's memory out of core files.
#pragma once

#include "base/error.h"

namespace q9::platform {

// From now on no crash of this process writes its memory to a core file, and no unprivileged
// debugger may read it: the agent holds keys and verifiers in memory. Called once, first thing
// at start; it covers all threads, and programs the agent starts inherit the zero core size.
Error DisableCoreDumps();

}  // namespace q9::platform
