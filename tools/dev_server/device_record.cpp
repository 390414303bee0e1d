/*
 * Reads the device's JSON state file into a DeviceRecord and writes one back under the same member
 * names. The two keys are raw bytes in memory and Base64 text in the file. Members absent from the
 * file take defaults, so a short hand-written file loads too.
 */
#include "device_record.h"

#include <filesystem>
#include <fstream>

#include "base/json_codec.h"

namespace q9::tools {

namespace {
using Json = nlohmann::ordered_json;
std::string B64(const std::string& bytes) { return json::Base64Encode(bytes); }
}  // namespace

Result<DeviceRecord> LoadDeviceRecord(const std::string& path) {
  std::ifstream in(path);
  if (!in) return Errorf("cannot read '{}'", path);
  // With exceptions turned off, malformed JSON yields a discarded value, which the is_object()
  // test rejects along with arrays and scalars.
  Json j = Json::parse(in, nullptr, false);
  if (!j.is_object()) return Errorf("'{}' is not a JSON object", path);
  DeviceRecord r;
  r.tenant = j.value("tenant", "");
  r.device_uuid = j.value("device_uuid", "");
  r.public_key_pem = j.value("device_public_key", "");
  auto device_key = json::Base64Decode(j.value("device_key", ""));
  auto master_key = json::Base64Decode(j.value("master_key", ""));
  if (!device_key.ok() || !master_key.ok()) return Errorf("'{}': keys must be Base64", path);
  r.device_key = *device_key;
  r.master_key = *master_key;
  r.device_status = j.value("device_status", "updated");
  if (j.contains("users") && j["users"].is_array()) r.users = j["users"];
  if (j.contains("forbidden") && j["forbidden"].is_array()) {
    for (const auto& f : j["forbidden"]) {
      // Entries that are not strings are skipped without an error: ["a", 5, "b"] loads as a and b.
      if (f.is_string()) r.forbidden.push_back(f);
    }
  }
  return r;
}

Error SaveDeviceRecord(const std::string& path, const DeviceRecord& r) {
  Json j{{"tenant", r.tenant},
         {"device_uuid", r.device_uuid},
         {"device_public_key", r.public_key_pem},
         {"device_key", B64(r.device_key)},
         {"master_key", B64(r.master_key)},
         {"device_status", r.device_status},
         {"users", r.users},
         {"forbidden", r.forbidden}};
  std::ofstream out(path, std::ios::trunc);
  out << j.dump(2) << "\n";
  // Closing flushes the buffer, so the test below catches a failed open and a late write error
  // alike.
  out.close();
  if (!out) return Errorf("cannot write '{}'", path);
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::replace);
  return {};
}

}  // namespace q9::tools
