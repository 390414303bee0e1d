// The system-information provider: the facts the inventory and status reports are made of, and
// the system volume's identifier. Stateless; every call asks the machine afresh.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/result.h"
#include "crypto/keys.h"
#include "platform/system_facts.h"

namespace q9::system {

using CpuInfoResult = platform::CpuFacts;
using HwIdInfoResult = platform::HwIdFacts;
using OsInfoResult = platform::OsFacts;
using StorageInfoResult = platform::StorageFacts;

// Also the provider of the system volume's identifier from which the device key is derived.
class Manager : public crypto::ISystemVolumeUuid {
 public:
  // Asks the machine through the build platform's own source of facts.
  Manager();
  explicit Manager(std::shared_ptr<platform::ISystemFacts> facts);

  Result<std::string> Hostname();
  // "Windows" on Windows, "Linux" on Linux.
  std::string Platform();
  // The build's architecture ("amd64", "arm64").
  std::string Arch();
  // Brand, physical cores and logical processors of the first processor.
  Result<CpuInfoResult> CpuInfo();
  // Installed physical memory in bytes.
  Result<uint64_t> Memory();
  // Serial number and UUID of the system product.
  Result<HwIdInfoResult> HwIdInfo();
  // Caption and version of the operating system.
  Result<OsInfoResult> OsInfo();
  // The last boot time in whole seconds since 1970-01-01 UTC.
  Result<int64_t> Uptime();
  // Size and used bytes of the system drive; zeros when it is not found.
  Result<StorageInfoResult> StorageInfo();
  Result<bool> IsDiskEncrypted();
  // The primary IPv4 address as dotted text, or empty.
  Result<std::string> PrimaryIP();
  // The identifier of the system volume (36 characters on Windows).
  Result<std::string> GetSystemVolumeUuid() override;

 private:
  std::shared_ptr<platform::ISystemFacts> facts_;
};

// The build platform's source of facts: WMI on Windows, the native gatherers below
// platform::SystemRoot() elsewhere.
std::shared_ptr<platform::ISystemFacts> NativeSystemFacts();

}  // namespace q9::system
