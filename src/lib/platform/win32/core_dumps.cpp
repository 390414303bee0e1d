#include "platform/core_dumps.h"

namespace q9::platform {

// What the declaration asks is already so for a LocalSystem service (see there); nothing to log.
Error DisableCoreDumps() { return {}; }

}  // namespace q9::platform
