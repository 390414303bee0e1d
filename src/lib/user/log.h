/*
 * Defines the logger shared by code in the q9::user namespace.
 */
#pragma once

#include "logger/logger.h"

namespace q9::user {
inline logger::CLogger& log = logger::NewWithPath("lib_user", "");
}  // namespace q9::user
