#pragma once

#include "logger/logger.h"

namespace q9::logger {
// The unnamed main logger of the entry point.
inline CLogger& main_log = NewWithPath("", "");
}  // namespace q9::logger
