// The signature's hardware identities the Windows way: WMI for the product UUID and the disk
// serial numbers, the volume's disk extents for which disk holds the system volume.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/net_interfaces.h"
#include "platform/system_facts.h"
#include "platform/volume_io.h"
#include "platform/wmi.h"

namespace q9::device_uuid {

// One DISK_EXTENT of a VOLUME_DISK_EXTENTS answer.
struct DiskExtent {
  uint32_t DiskNumber = 0;
  int64_t StartingOffset = 0;
  int64_t ExtentLength = 0;
  bool operator==(const DiskExtent&) const = default;
};

// Decodes VOLUME_DISK_EXTENTS: a 32-bit count, then from byte 8 on 24-byte DISK_EXTENT entries
// (32-bit disk number, padding, 64-bit start and length), little-endian. A count that the bytes
// do not hold is an error.
Result<std::vector<DiskExtent>> ParseVolumeDiskExtents(std::string_view bytes);

// The disk extents of a volume path such as \\?\C:.
Result<std::vector<DiskExtent>> GetVolumeDiskExtents(platform::IVolumeIo& io, const std::string& path);

// The volume name at the start of a path: "C:" for C:\Windows, "\\server\share" for a UNC path.
std::string VolumeName(std::string_view path);

class WmiSignatureFacts final : public platform::ISignatureFacts {
 public:
  using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;

  WmiSignatureFacts(std::shared_ptr<platform::IWmi> wmi, std::shared_ptr<platform::IVolumeIo> io,
                    platform::InterfaceLister interfaces, EnvLookup env);

  Result<std::string> GetBiosUuid() override;
  Result<std::string> GetSystemVolumeDiskUuid() override;
  Result<std::vector<std::string>> GetMacAddrs() override;

 private:
  std::shared_ptr<platform::IWmi> wmi_;
  std::shared_ptr<platform::IVolumeIo> io_;
  platform::InterfaceLister interfaces_;
  EnvLookup env_;
};

}  // namespace q9::device_uuid
