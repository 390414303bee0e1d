// Collecting the device signature and the start-up check against the stored one.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "device_uuid/signature.h"
#include "platform/system_facts.h"

namespace q9::device_uuid {

// The firmware's system UUID in lower case.
Result<std::string> GetBiosUuid();
// The serial number of the disk that holds the system volume.
Result<std::string> GetSystemVolumeDiskUuid();
// Hardware addresses of the network interfaces, in interface order.
Result<std::vector<std::string>> GetMacAddrs();

// Builds the current signature. With a custom BIOS-UUID prefix configured, the UUID is derived
// from prefix and system UUID (DeriveBiosUuid).
Result<DeviceSignature> CollectDeviceSignature();

// The start-up check: collects the current signature (kept as the process's signature even when
// collection fails part-way), loads the stored one, compares them, and stores the current one
// whatever the comparison gave. True when the machine counts as changed. A missing signature file
// is an error: the agent never makes the first one.
Result<bool> checkDeviceSignature();

// The signature collected at start ({} before checkDeviceSignature ran).
DeviceSignature CurrentSignature();

// The source of the hardware identities; null restores the build platform's own.
void SetSignatureFacts(std::shared_ptr<platform::ISignatureFacts> facts);
std::shared_ptr<platform::ISignatureFacts> NativeSignatureFacts();

}  // namespace q9::device_uuid
