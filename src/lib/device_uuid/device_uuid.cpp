/*
 * Collects the machine's firmware UUID, system disk and network addresses from a replaceable
 * source, and compares them at start with the signature kept on disk. One mutex guards both the
 * replacement source and the last collected signature. It is held just long enough to copy or set
 * them, so slow hardware queries never block CurrentSignature.
 */
#include "device_uuid/device_uuid.h"

#include <algorithm>
#include <cctype>
#include <mutex>

#include "device_uuid/log.h"
#include "utils/data_folder.h"
#include "utils/registry.h"

#if defined(_WIN32)
#include "device_uuid/wmi_signature.h"
#include "platform/registry.h"
#include "platform/volume_io.h"
#include "platform/wmi.h"
#endif

namespace q9::device_uuid {

namespace {
std::mutex state_mutex;
std::shared_ptr<platform::ISignatureFacts> facts_override;  // guarded by state_mutex
DeviceSignature current_signature;                          // guarded by state_mutex

std::shared_ptr<platform::ISignatureFacts> Facts() {
  {
    // The returned pointer shares ownership, so a source stays alive for its user even if
    // SetSignatureFacts replaces it meanwhile.
    std::lock_guard guard(state_mutex);
    if (facts_override) return facts_override;
  }
  return NativeSignatureFacts();
}

void SetCurrentSignature(const DeviceSignature& sig) {
  std::lock_guard guard(state_mutex);
  current_signature = sig;
}

// Fills `sig` step by step; on failure it holds what was collected before.
Error CollectInto(DeviceSignature& sig) {
  // Taken once, so that all three identities come from the same source.
  std::shared_ptr<platform::ISignatureFacts> facts = Facts();
  Result<std::string> bios = facts->GetBiosUuid();
  if (!bios.ok()) return bios.error();
  std::string system_uuid = *bios;
  // Must precede the derivation, which hashes bytes: "AB" and "ab" would give different UUIDs. The
  // unsigned parameter keeps std::tolower defined for bytes above 127.
  std::transform(system_uuid.begin(), system_uuid.end(), system_uuid.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  std::string prefix = utils::GetCustomBiosUUIDPrefix();
  sig.BiosUuid = prefix.empty() ? system_uuid : DeriveBiosUuid(prefix, system_uuid);

  Result<std::string> disk = facts->GetSystemVolumeDiskUuid();
  if (!disk.ok()) return disk.error();
  sig.DiskUuids = {*disk};

  Result<std::vector<std::string>> macs = facts->GetMacAddrs();
  if (!macs.ok()) return macs.error();
  sig.MacAddrs = std::move(macs).value();
  return {};
}
}  // namespace

std::shared_ptr<platform::ISignatureFacts> NativeSignatureFacts() {
#if defined(_WIN32)
  return std::make_shared<WmiSignatureFacts>(platform::NewWmi(), platform::NewVolumeIo(), platform::ListInterfaces,
                                             platform::GetEnv);
#else
  return platform::NewNativeSignatureFacts(platform::SystemRoot());
#endif
}

void SetSignatureFacts(std::shared_ptr<platform::ISignatureFacts> facts) {
  std::lock_guard guard(state_mutex);
  facts_override = std::move(facts);
}

// Passes on the source's value; a custom prefix is applied in CollectInto alone.
Result<std::string> GetBiosUuid() { return Facts()->GetBiosUuid(); }

Result<std::string> GetSystemVolumeDiskUuid() { return Facts()->GetSystemVolumeDiskUuid(); }

Result<std::vector<std::string>> GetMacAddrs() { return Facts()->GetMacAddrs(); }

Result<DeviceSignature> CollectDeviceSignature() {
  DeviceSignature sig;
  if (Error err = CollectInto(sig)) return err;
  return sig;
}

Result<bool> checkDeviceSignature() {
  std::string path = TRY(utils::GetDataFolder(kSignatureFile));
  DeviceSignature current;
  Error collected = CollectInto(current);
  // Published before the error is looked at: if the disk query fails, CurrentSignature still gives
  // the UUID, with both lists empty. The return that follows leaves the stored file as it was.
  SetCurrentSignature(current);
  if (collected) return collected;

  DeviceSignature stored = TRY(LoadFromFile(path));
  // Has to run before the save overwrites the file. Since the new signature is then stored, a
  // change is reported once and the next start compares against the changed machine.
  bool changed = CompareSignature(stored, current);
  TRY(SaveToFile(path, current));
  return changed;
}

DeviceSignature CurrentSignature() {
  std::lock_guard guard(state_mutex);
  return current_signature;
}

}  // namespace q9::device_uuid
