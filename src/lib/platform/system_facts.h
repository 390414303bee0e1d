// Facts about the machine, as the build platform gathers them natively.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "platform/net_interfaces.h"

namespace q9::platform {

// The source answered, but holds nothing for the fact asked (no instance, no such entry).
inline const Sentinel ErrNoData{"no data"};

struct CpuFacts {
  std::string brand;
  uint32_t physical_cores = 0;
  uint32_t logical_cores = 0;
};

struct HwIdFacts {
  std::string serial_number;
  std::string uuid;
};

struct OsFacts {
  std::string caption;
  std::string version;
};

struct StorageFacts {
  int64_t size = 0;
  int64_t used = 0;
};

// The inventory and status facts of the machine. Failures are returned; a fact the machine
// simply does not have is ErrNoData where noted.
class ISystemFacts {
 public:
  virtual ~ISystemFacts() = default;
  virtual std::string Platform() = 0;  // "Windows", "Linux"
  virtual std::string Arch() = 0;      // "amd64", "arm64"
  virtual Result<std::string> Hostname() = 0;
  virtual Result<CpuFacts> CpuInfo() = 0;          // ErrNoData
  virtual Result<uint64_t> Memory() = 0;           // installed memory in bytes; ErrNoData
  virtual Result<HwIdFacts> HwIdInfo() = 0;        // ErrNoData
  virtual Result<OsFacts> OsInfo() = 0;            // ErrNoData
  virtual Result<int64_t> Uptime() = 0;            // boot time, seconds since 1970 UTC; ErrNoData
  virtual Result<StorageFacts> StorageInfo() = 0;  // system drive; zeros when not found
  virtual Result<bool> IsDiskEncrypted() = 0;      // ErrNoData
  virtual Result<std::string> PrimaryIP() = 0;     // dotted IPv4, or empty
  virtual Result<std::string> GetSystemVolumeUuid() = 0;
};

// The hardware identities of the device signature.
class ISignatureFacts {
 public:
  virtual ~ISignatureFacts() = default;
  // The firmware's system UUID in lower case.
  virtual Result<std::string> GetBiosUuid() = 0;
  // The serial number of the disk that holds the system volume, as the system reports it.
  virtual Result<std::string> GetSystemVolumeDiskUuid() = 0;
  // The hardware address of every interface that has one, in the system's interface order.
  virtual Result<std::vector<std::string>> GetMacAddrs() = 0;
};

#if defined(_WIN32)
// The computer's DNS host name (GetComputerNameExW, ComputerNamePhysicalDnsHostname).
Result<std::string> PhysicalDnsHostname();
#else
// The root below which system files are read: $Q9_SYSROOT, or "/".
std::string SystemRoot();

// The native gatherers, reading every system file below `sysroot`; `interfaces` lists the
// network interfaces (the live list unless a test substitutes one).
std::shared_ptr<ISystemFacts> NewNativeSystemFacts(const std::string& sysroot,
                                                   InterfaceLister interfaces = ListInterfaces);
std::shared_ptr<ISignatureFacts> NewNativeSignatureFacts(const std::string& sysroot,
                                                         InterfaceLister interfaces = ListInterfaces);
#endif

}  // namespace q9::platform
