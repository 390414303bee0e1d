/*
 * Provides the one logger that the crypto sources share, "lib_crypto".
 */
#pragma once

#include "logger/logger.h"

namespace q9::crypto {
inline logger::CLogger& log = logger::NewWithPath("lib_crypto", "");
}  // namespace q9::crypto
