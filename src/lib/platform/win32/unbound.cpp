// Seam functions whose Win32 binding is not written yet: WMI (COM) and volume control requests.
// They exist so that the portable code above them, tested over fakes, links into Windows programs;
// every call fails with an error that says so, nothing pretends to answer.
#include "base/error.h"
#include "platform/volume_io.h"
#include "platform/wmi.h"

namespace q9::platform {

namespace {

class UnboundWmi final : public IWmi {
 public:
  Result<std::vector<WmiRow>> Query(const std::string& /*wql*/, const std::string& /*namespace_path*/) override {
    return Error::New("WMI is not available in this build");
  }
};

class UnboundVolumeIo final : public IVolumeIo {
 public:
  Result<std::string> VolumeDiskExtents(const std::string& /*volume_path*/) override {
    return Error::New("volume control requests are not available in this build");
  }
};

}  // namespace

std::shared_ptr<IWmi> NewWmi() { return std::make_shared<UnboundWmi>(); }

std::shared_ptr<IVolumeIo> NewVolumeIo() { return std::make_shared<UnboundVolumeIo>(); }

}  // namespace q9::platform
