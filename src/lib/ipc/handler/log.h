#pragma once

#include "logger/logger.h"

namespace q9::ipc::handler {
// The actions log under the pipe server's component name.
inline logger::CLogger& log = logger::NewWithPath("lib_ipc", "");
}  // namespace q9::ipc::handler
