/*
 * Defines the one logger object that the including files share.
 */
#pragma once

#include "logger/logger.h"

namespace q9::websocket {
inline logger::CLogger& log = logger::NewWithPath("lib_websocket", "");
}  // namespace q9::websocket
