/*
 * Asks a volume for its disk extents and hands back the raw bytes of the system's answer,
 * undecoded. Each request opens the volume and closes it on return, so the object keeps no state
 * between calls.
 */
#include "platform/volume_io.h"

#include <windows.h>
// After windows.h, which it builds on.
#include <winioctl.h>

#include "platform/win32/wide.h"

namespace q9::platform {

namespace {

static_assert(kIoctlVolumeGetVolumeDiskExtents == IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS);

class Win32VolumeIo final : public IVolumeIo {
 public:
  Result<std::string> VolumeDiskExtents(const std::string& volume_path) override {
    const std::wstring path = TRY(win32::Widen(volume_path));
    // No access rights: enough for this request, and open to every caller.
    win32::Handle volume(
        ::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr));
    if (!volume.valid()) return win32::WinError(::GetLastError());
    // An answer that does not fit makes the request fail, so the caller gets an error and not a
    // partial list.
    std::string out(kDiskExtentsBufferSize, '\0');
    DWORD written = 0;
    if (!::DeviceIoControl(volume.get(), IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, out.data(),
                           static_cast<DWORD>(out.size()), &written, nullptr)) {
      return win32::WinError(::GetLastError());
    }
    // Drops the zeros behind the bytes actually written.
    out.resize(written);
    return out;
  }
};

}  // namespace

std::shared_ptr<IVolumeIo> NewVolumeIo() { return std::make_shared<Win32VolumeIo>(); }

}  // namespace q9::platform
