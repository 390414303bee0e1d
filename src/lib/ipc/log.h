/*
 * Gives the ipc sources one shared logger, registered as lib_ipc.
 */
#pragma once

#include "logger/logger.h"

namespace q9::ipc {
inline logger::CLogger& log = logger::NewWithPath("lib_ipc", "");
}  // namespace q9::ipc
