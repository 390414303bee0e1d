// Start-up of the verifier store, once the master key is known: migrate, open, record the
// version, and when any of that fails, delete the file and build an empty store in its place.
#pragma once

#include "base/error.h"
#include "logger/logger.h"

namespace q9::db {

// The version of the verifier store this agent writes.
inline constexpr int kVerifierDbVersion = 3;

// Fails without touching the verifier store when the device's random key cannot be read or
// opened with the master key. Logs through `service_log`, the start-up routine's own log.
Error initializeVerifierDb(logger::CLogger& service_log);

}  // namespace q9::db
