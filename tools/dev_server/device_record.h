// The development server's record of the one device it accepts, and its JSON state file, which
// the provisioning tool writes.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/result.h"

namespace q9::tools {

// What the server knows about the one device it accepts (written by the provisioning tool).
struct DeviceRecord {
  std::string tenant;                     // expected "tenant" of the client-info header; empty accepts any
  std::string device_uuid;                // expected "uuid"; empty accepts any
  std::string public_key_pem;             // the device's public key (SubjectPublicKeyInfo PEM)
  std::string device_key;                 // the device key ("k2"), raw bytes
  std::string master_key;                 // the master key, raw bytes
  std::string device_status = "updated";  // answered to "deviceStatus"
  nlohmann::ordered_json users = nlohmann::ordered_json::array();  // UserInfo records
  std::vector<std::string> forbidden;                              // ids or names refused
};

// Reads and writes the JSON state file: keys are Base64 where they are bytes.
Result<DeviceRecord> LoadDeviceRecord(const std::string& path);
Error SaveDeviceRecord(const std::string& path, const DeviceRecord& record);

}  // namespace q9::tools
