/*
 * Defines the logger shared by code in the user::platform namespace.
 */
#pragma once

#include "logger/logger.h"

namespace q9::user::platform {
inline logger::CLogger& log = logger::NewWithPath("lib_user_platform", "");
}  // namespace q9::user::platform
