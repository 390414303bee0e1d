// The device signature: three hardware identities of the machine, stored as JSON in the data
// folder and compared with a freshly collected one at every start.
#pragma once

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_codec.h"
#include "base/result.h"

namespace q9::device_uuid {

// The signature file in the data folder.
inline constexpr const char* kSignatureFile = "device_signature";

struct DeviceSignature {
  // The firmware's system UUID in lower case, or the UUID derived from it with the custom prefix.
  std::string BiosUuid;
  // The serial number of the disk that holds the system volume, untrimmed.
  std::vector<std::string> DiskUuids;
  // Hardware addresses of the network interfaces, "00:1a:2b:3c:4d:5e", in interface order.
  std::vector<std::string> MacAddrs;
  bool operator==(const DeviceSignature&) const = default;
};
Q9_JSON_FIELDS(DeviceSignature, Q9_FIELD("bios_uuid", BiosUuid), Q9_FIELD("disk_uuids", DiskUuids),
               Q9_FIELD("mac_addrs", MacAddrs))

// The elements of `a`, in order, that occur in `b` (exact text); repeated elements of `a` are
// kept each time.
std::vector<std::string> intersection(const std::vector<std::string>& a, const std::vector<std::string>& b);

// Whether the machine counts as another one: 50 points for the same BIOS UUID, 25 for a common
// hardware address, 25 for a common disk serial; 50 or less is a change.
bool CompareSignature(const DeviceSignature& old_sig, const DeviceSignature& new_sig);

// Writes the signature as JSON, readable by the owner only.
Error SaveToFile(const std::string& path, const DeviceSignature& sig);
// Reads a signature; null lists read as empty.
Result<DeviceSignature> LoadFromFile(const std::string& path);

// The 128-bit FNV-1 hash of `data`, most significant byte first.
std::array<uint8_t, 16> Fnv1Hash128(std::string_view data);

// The device identifier under a custom prefix: FNV-1 128 of prefix + "--" + system UUID, written
// as a lower-case 8-4-4-4-12 UUID (version and variant bits as the hash left them).
std::string DeriveBiosUuid(std::string_view prefix, std::string_view system_uuid);

}  // namespace q9::device_uuid

// Prints like a plain record: {bios [disk] [mac1 mac2]}.
template <>
struct fmt::formatter<q9::device_uuid::DeviceSignature> : fmt::formatter<std::string_view> {
  auto format(const q9::device_uuid::DeviceSignature& s, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{{{} [{}] [{}]}}", s.BiosUuid, fmt::join(s.DiskUuids, " "),
                          fmt::join(s.MacAddrs, " "));
  }
};
