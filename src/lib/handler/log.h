/*
 * Defines one logger, shared by the sources that include it.
 */
#pragma once

#include "logger/logger.h"

namespace q9::handler {
inline logger::CLogger& log = logger::NewWithPath("lib_handler", "");
}  // namespace q9::handler
