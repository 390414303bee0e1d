// The device status: one word in memory and in the file "device_status".
#pragma once

#include <string>

#include "base/error.h"

namespace q9::utils {

inline constexpr const char* kStatusNewlyInstalled = "newly_installed";
inline constexpr const char* kStatusRebootNeeded = "reboot_needed";
inline constexpr const char* kStatusInit = "init";
inline constexpr const char* kStatusStaged = "staged";
inline constexpr const char* kStatusApproved = "approved";
inline constexpr const char* kStatusRemoved = "removed";
inline constexpr const char* kStatusDeviceSignatureChanged = "device_signature_changed";
inline constexpr const char* kStatusDeviceUuidDuplicated = "device_uuid_duplicated";

// A status the device does not leave by itself: it has left the service or lost its identity,
// and the agent stays idle.
inline bool IsTerminalStatus(const std::string& status) {
  return status == kStatusRemoved || status == kStatusDeviceSignatureChanged || status == kStatusDeviceUuidDuplicated;
}

// The value in memory ("init" before the file was read). Never touches the file.
std::string GetDeviceStatus();
// Reads the file into memory; on failure the value in memory stays.
Error ReloadDeviceStatus();
// Writes the file, then the value in memory; on failure the old value stays.
Error SetDeviceStatus(const std::string& status);
// Sets the value in memory back to "init" (tests only).
void ResetDeviceStatusForTest();

}  // namespace q9::utils
