/*
 * Gives the code of this namespace one shared logger, "lib_system".
 */
#pragma once

#include "logger/logger.h"

namespace q9::system {
inline logger::CLogger& log = logger::NewWithPath("lib_system", "");
}  // namespace q9::system
