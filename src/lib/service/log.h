/*
 * Gives all sources that include this header the same logger.
 */
#pragma once

#include "logger/logger.h"

namespace q9::service {
inline logger::CLogger& log = logger::NewWithPath("lib_service", "");
}  // namespace q9::service
