/*
 * Gathers the machine's hardware identities from WMI, the volume query and the interface list, all
 * handed in at construction. The disk serial takes the longest path: the system root gives a
 * volume name, the volume's raw answer is decoded into extents, and the disk number of the first
 * extent picks the matching drive from WMI's list. The other two identities come from a single
 * query or listing each. Nothing is cached between calls, and a failing source ends the method
 * with its error.
 */
#include "device_uuid/wmi_signature.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace q9::device_uuid {

namespace {
constexpr size_t kExtentsHeader = 8;  // NumberOfDiskExtents and padding
constexpr size_t kExtentSize = 24;

// Puts the value together from the lowest byte up, so the host's own byte order does not matter:
// the bytes 01 02 00 00 give 513. The caller must have checked that `at + width` lies within
// `bytes`, and `width` may be at most 8. The cast to uint8_t keeps bytes from 0x80 up from being
// sign-extended.
uint64_t LittleEndian(std::string_view bytes, size_t at, size_t width) {
  uint64_t v = 0;
  for (size_t i = 0; i < width; ++i) v |= uint64_t{static_cast<uint8_t>(bytes[at + i])} << (8 * i);
  return v;
}
}  // namespace

Result<std::vector<DiskExtent>> ParseVolumeDiskExtents(std::string_view bytes) {
  if (bytes.size() < 4) return Errorf("disk extents answer too short ({} bytes)", bytes.size());
  auto count = static_cast<uint32_t>(LittleEndian(bytes, 0, 4));
  // A count of zero needs no entries, so four bytes are enough here and the header length is not
  // checked.
  if (count == 0) return std::vector<DiskExtent>{};
  // The size is compared first because the unsigned subtraction would wrap for 4 to 7 bytes.
  // Dividing the bytes instead of multiplying the count avoids overflow and also bounds the
  // reserve below. For example, 56 bytes hold (56 - 8) / 24 = 2 extents, so a count of 3 is
  // refused.
  if (bytes.size() < kExtentsHeader || (bytes.size() - kExtentsHeader) / kExtentSize < count) {
    return Errorf("disk extents answer holds {} bytes, too few for {} extents", bytes.size(), count);
  }
  std::vector<DiskExtent> out;
  out.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    size_t at = kExtentsHeader + size_t{i} * kExtentSize;
    DiskExtent e;
    e.DiskNumber = static_cast<uint32_t>(LittleEndian(bytes, at, 4));
    e.StartingOffset = static_cast<int64_t>(LittleEndian(bytes, at + 8, 8));
    e.ExtentLength = static_cast<int64_t>(LittleEndian(bytes, at + 16, 8));
    out.push_back(e);
  }
  return out;
}

Result<std::vector<DiskExtent>> GetVolumeDiskExtents(platform::IVolumeIo& io, const std::string& path) {
  std::string bytes = TRY(io.VolumeDiskExtents(path));
  return ParseVolumeDiskExtents(bytes);
}

std::string VolumeName(std::string_view path) {
  // isalpha is undefined for negative values, hence the cast to unsigned char.
  if (path.size() >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0]))) {
    return std::string(path.substr(0, 2));
  }
  auto is_sep = [](char c) { return c == '\\' || c == '/'; };
  // \\server\share
  if (path.size() >= 5 && is_sep(path[0]) && is_sep(path[1]) && !is_sep(path[2])) {
    size_t server_end = 2;
    while (server_end < path.size() && !is_sep(path[server_end])) ++server_end;
    // A share name must follow the server: `\\srv\` alone yields an empty name. For `\\srv\data\x`
    // the server ends at 5 and the share at 10, which gives `\\srv\data`.
    if (server_end + 1 < path.size() && !is_sep(path[server_end + 1])) {
      size_t share_end = server_end + 1;
      while (share_end < path.size() && !is_sep(path[share_end])) ++share_end;
      return std::string(path.substr(0, share_end));
    }
  }
  return {};
}

WmiSignatureFacts::WmiSignatureFacts(std::shared_ptr<platform::IWmi> wmi, std::shared_ptr<platform::IVolumeIo> io,
                                     platform::InterfaceLister interfaces, EnvLookup env)
    : wmi_(std::move(wmi)), io_(std::move(io)), interfaces_(std::move(interfaces)), env_(std::move(env)) {}

Result<std::string> WmiSignatureFacts::GetBiosUuid() {
  std::vector<platform::WmiRow> rows =
      TRY(wmi_->Query("SELECT Caption, Description, IdentifyingNumber, Name, SKUNumber, Vendor, Version, UUID FROM "
                      "Win32_ComputerSystemProduct",
                      ""));
  // Also guards the call to front() below, as only the first row is used.
  if (rows.empty()) return Error::New("Wmi query Win32_ComputerSystemProduct return empty array");
  std::string uuid = platform::WmiString(rows.front(), "UUID");
  std::transform(uuid.begin(), uuid.end(), uuid.begin(), [](unsigned char c) { return std::tolower(c); });
  return uuid;
}

Result<std::string> WmiSignatureFacts::GetSystemVolumeDiskUuid() {
  // A SYSTEMROOT of `C:\Windows` gives `\\?\C:`, with no trailing backslash. When the variable is
  // unset, only the prefix `\\?\` remains.
  std::string path = "\\\\?\\" + VolumeName(env_("SYSTEMROOT").value_or(""));
  std::vector<DiskExtent> extents = TRY(GetVolumeDiskExtents(*io_, path));
  if (extents.empty()) return Errorf("Volume '{}' has no disk extents", path);
  std::vector<platform::WmiRow> drives =
      TRY(wmi_->Query("SELECT Caption, DeviceID, Model, Partitions, Size, SerialNumber FROM Win32_DiskDrive", ""));
  // For a volume spread over several disks only the first extent counts. Disk number 0 gives
  // `\\.\PHYSICALDRIVE0`, which must equal the DeviceID exactly, letter case included.
  std::string device = fmt::format("\\\\.\\PHYSICALDRIVE{}", extents.front().DiskNumber);
  for (const platform::WmiRow& drive : drives) {
    // The serial exactly as reported, leading spaces included.
    if (platform::WmiString(drive, "DeviceID") == device) return platform::WmiString(drive, "SerialNumber");
  }
  return Errorf("Cannot find disk {}", device);
}

Result<std::vector<std::string>> WmiSignatureFacts::GetMacAddrs() {
  std::vector<platform::NetInterface> interfaces = TRY(interfaces_());
  std::vector<std::string> out;
  for (const platform::NetInterface& iface : interfaces) {
    // Interfaces that report no hardware address are left out, so the list can be empty without an
    // error.
    if (!iface.hardware_addr.empty()) out.push_back(platform::FormatHardwareAddr(iface.hardware_addr));
  }
  return out;
}

}  // namespace q9::device_uuid
