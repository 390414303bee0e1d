/*
 * Gives the login manager's code its own named logger.
 */
#pragma once

#include "logger/logger.h"

namespace q9::login_manager {
inline logger::CLogger& log = logger::NewWithPath("lib_login_manager", "");
}  // namespace q9::login_manager
