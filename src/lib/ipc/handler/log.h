#pragma once

// The actions log under the pipe server's component, "lib_ipc": q9::ipc::log.
#include "ipc/log.h"
