/*
 * Gives the store code one logger shared by every including source.
 */
#pragma once

#include "logger/logger.h"

namespace q9::db {
inline logger::CLogger& log = logger::NewWithPath("lib_db", "");
}  // namespace q9::db
