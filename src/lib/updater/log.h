/*
 * Gives the updater sources one shared log reference, initialised once per program.
 */
#pragma once

#include "logger/logger.h"

namespace q9::updater {
inline logger::CLogger& log = logger::NewWithPath("lib_updater", "");
}  // namespace q9::updater
