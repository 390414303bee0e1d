/*
 * One logger reference, shared by all sources that include this header.
 */
#pragma once

#include "logger/logger.h"

namespace q9::quit_manager {
inline logger::CLogger& log = logger::NewWithPath("lib_quit_manager", "");
}  // namespace q9::quit_manager
