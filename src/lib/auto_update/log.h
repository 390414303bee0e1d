/*
 * Gives all sources that include it one shared logger, bound once.
 */
#pragma once

#include "logger/logger.h"

namespace q9::auto_update {
inline logger::CLogger& log = logger::NewWithPath("lib_auto_update", "");
}  // namespace q9::auto_update
