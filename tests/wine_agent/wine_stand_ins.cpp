// Linked into the agent and the provisioning tool built for runs under Wine, and nowhere else:
// what Wine cannot do is stood in for, so that the rest of the agent runs for real.
// - Wine's volumes report no disk extents, so the system disk's serial cannot be found and every
//   start would end at the device-signature check: the firmware UUID and the network addresses
//   are read for real, the disk's serial is the one Wine gives every drive.
// - Wine has no AddUsersToEncryptedFile and no account "velsq9iaaccount", so the verifier store
//   could never be shared with that account and would never open: it opens without that sharing
//   (which the tests over the fakes cover).
#include <memory>

#include "db/verifier_db.h"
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
  q9::db::SetProxyPermissionsForTest([](const std::string&) { return q9::Error(); });
  return true;
}();

}  // namespace
