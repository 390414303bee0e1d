// Volume control requests of the system (Windows: DeviceIoControl on a volume handle).
#pragma once

#include <memory>
#include <string>

#include "base/result.h"

namespace q9::platform {

// IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS.
inline constexpr uint32_t kIoctlVolumeGetVolumeDiskExtents = 0x00560000;
// Size of the output buffer handed to the request.
inline constexpr size_t kDiskExtentsBufferSize = 4096;

class IVolumeIo {
 public:
  virtual ~IVolumeIo() = default;
  // Opens `volume_path` (no access rights, sharing read and write, existing only), asks for
  // its disk extents into a kDiskExtentsBufferSize buffer, closes it, and returns the bytes the
  // request wrote (a VOLUME_DISK_EXTENTS structure). Open and control failures are returned.
  virtual Result<std::string> VolumeDiskExtents(const std::string& volume_path) = 0;
};

#if defined(_WIN32)
std::shared_ptr<IVolumeIo> NewVolumeIo();
#endif

}  // namespace q9::platform
