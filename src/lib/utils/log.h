/*
 * Binds the logger "lib_utils" to one reference shared by all includers.
 */
#pragma once

#include "logger/logger.h"

namespace q9::utils {
inline logger::CLogger& log = logger::NewWithPath("lib_utils", "");
}  // namespace q9::utils
