// The machine's facts the Windows way: WMI queries, each limited in time, and the interface list.
// Written over the WMI facade so that its rules can be checked against rows that answer as
// Windows does.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "platform/net_interfaces.h"
#include "platform/system_facts.h"
#include "platform/wmi.h"

namespace q9::system {

// A query that did not answer within its limit.
inline const Sentinel ErrWmiQueryTimeout{"wmi query timeout"};

// How long a query may take before its caller gives up on it.
inline constexpr std::chrono::milliseconds kWmiQueryLimit{std::chrono::seconds(60)};

// The namespace of Win32_EncryptableVolume.
inline constexpr const char* kVolumeEncryptionNamespace = R"(\\.\ROOT\CIMV2\Security\MicrosoftVolumeEncryption)";

// The drive used when the operating system reports none.
inline constexpr const char* kDefaultSystemDrive = "C:";

// Runs one query on a task of its own and waits at most `limit` for its rows. When the time is
// up it returns ErrWmiQueryTimeout; the query goes on alone and its result is discarded.
Result<std::vector<platform::WmiRow>> TimedQuery(const std::shared_ptr<platform::IWmi>& wmi, std::string wql,
                                                 std::string namespace_path, std::chrono::milliseconds limit);

class WmiSystemFacts final : public platform::ISystemFacts {
 public:
  using HostnameSource = std::function<Result<std::string>()>;

  WmiSystemFacts(std::shared_ptr<platform::IWmi> wmi, platform::InterfaceLister interfaces, HostnameSource hostname,
                 std::chrono::milliseconds limit = kWmiQueryLimit);

  std::string Platform() override { return "Windows"; }
  std::string Arch() override { return "amd64"; }
  Result<std::string> Hostname() override;
  Result<platform::CpuFacts> CpuInfo() override;
  Result<uint64_t> Memory() override;
  Result<platform::HwIdFacts> HwIdInfo() override;
  Result<platform::OsFacts> OsInfo() override;
  Result<int64_t> Uptime() override;
  Result<platform::StorageFacts> StorageInfo() override;
  Result<bool> IsDiskEncrypted() override;
  Result<std::string> PrimaryIP() override;
  Result<std::string> GetSystemVolumeUuid() override;

 private:
  Result<std::vector<platform::WmiRow>> query(std::string wql, std::string namespace_path = "");
  Result<std::string> getSystemDrive();

  std::shared_ptr<platform::IWmi> wmi_;
  platform::InterfaceLister interfaces_;
  HostnameSource hostname_;
  std::chrono::milliseconds limit_;
};

}  // namespace q9::system
