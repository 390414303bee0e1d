/*
 * Defines the one logger that code in the linux_accounts namespace shares.
 */
#pragma once

#include "logger/logger.h"

namespace q9::user::linux_accounts {
inline logger::CLogger& log = logger::NewWithPath("lib_user_linux", "");
}  // namespace q9::user::linux_accounts
