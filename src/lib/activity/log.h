/*
 * Gives the activity sources one logger, shared through an inline reference.
 */
#pragma once

#include "logger/logger.h"

namespace q9::activity {
inline logger::CLogger& log = logger::NewWithPath("lib_activity_service", "");
}  // namespace q9::activity
