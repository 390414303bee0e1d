/*
 * Gives all sources that include it one shared logger.
 */
#pragma once

#include "logger/logger.h"

namespace q9::device_uuid {
inline logger::CLogger& log = logger::NewWithPath("lib_device_uuid", "");
}  // namespace q9::device_uuid
