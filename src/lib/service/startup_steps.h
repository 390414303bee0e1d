// The steps of start-up that other packages provide, gathered in one place.
#pragma once

#include "base/error.h"
#include "base/result.h"

namespace q9::service {

// Binds the machine's facts where other packages need them (the device key's volume identifier).
void BindSystemFacts();
// Makes the machine's own local accounts the ones every component changes.
void InstallLocalAccounts();
// True when the machine's hardware signature changed since the last start.
Result<bool> CheckDeviceSignature();
// Hands the PC back to its local administrators.
void HandBackDevice();
Error InitRandomDb();
Error InitActivityDb();
// Records an agent-upgraded activity when the stored agent version differs from this build.
void RecordAgentUpgrade();

}  // namespace q9::service
