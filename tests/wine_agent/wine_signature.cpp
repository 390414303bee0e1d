// Linked into the agent and the provisioning tool built for runs under Wine, and nowhere else.
// Wine's volumes report no disk extents, so the system disk's serial cannot be found there and
// every start would end at the device-signature check. These programs read the firmware UUID
// and the network addresses for real and stand in for the disk's serial with the one Wine gives
// every drive.
#include <memory>

#include "device_uuid/device_uuid.h"

namespace {

class WineSignatureFacts final : public q9::platform::ISignatureFacts {
 public:
  explicit WineSignatureFacts(std::shared_ptr<q9::platform::ISignatureFacts> real) : real_(std::move(real)) {}
  q9::Result<std::string> GetBiosUuid() override { return real_->GetBiosUuid(); }
  q9::Result<std::string> GetSystemVolumeDiskUuid() override { return std::string("WINEHDISK"); }
  q9::Result<std::vector<std::string>> GetMacAddrs() override { return real_->GetMacAddrs(); }

 private:
  std::shared_ptr<q9::platform::ISignatureFacts> real_;
};

// Installed before main runs.
const bool installed = [] {
  q9::device_uuid::SetSignatureFacts(std::make_shared<WineSignatureFacts>(q9::device_uuid::NativeSignatureFacts()));
  return true;
}();

}  // namespace
