// System facts with values set by the test; each fact can be made to fail.
#pragma once

#include <map>
#include <string>

#include "platform/system_facts.h"

namespace q9::fakes {

// Serves system facts from public fields with ready defaults, so a test sets just the values it
// cares about. Queries that return a Result share one helper, which counts the call and lets an
// entry in the failure map override the value.
class FakeSystemFacts : public platform::ISystemFacts {
 public:
  std::string platform = "Linux";
  std::string arch = "amd64";
  std::string hostname = "pc-17";
  platform::CpuFacts cpu{"Test CPU @ 3.0GHz", 4, 8};
  // 8 * 2^30 bytes, that is 8 GiB.
  uint64_t memory = 8589934592ULL;
  platform::HwIdFacts hwid{"SN-1", "4c4c4544-0042-3510-8052-b4c04f564433"};
  platform::OsFacts os{"Debian GNU/Linux 12 (bookworm)", "6.1.0-18-amd64"};
  // A moment in Unix seconds, not a duration: read as a duration it would be about 54 years.
  int64_t uptime = 1710401415;
  platform::StorageFacts storage{100000, 1000};
  bool encrypted = false;
  std::string primary_ip = "10.0.0.7";
  std::string volume = "0b7e4c1a-5f0d-4e3a-9a55-3c2d1e0f9a8b";
  // Operation name ("Uptime", "CpuInfo", ...) to the error it returns.
  std::map<std::string, Error> failures;
  int calls = 0;

  // Platform and Arch return plain strings, so they cannot be made to fail and do not add to the
  // call count.
  std::string Platform() override { return platform; }
  std::string Arch() override { return arch; }
  Result<std::string> Hostname() override { return answer("Hostname", hostname); }
  Result<platform::CpuFacts> CpuInfo() override { return answer("CpuInfo", cpu); }
  Result<uint64_t> Memory() override { return answer("Memory", memory); }
  Result<platform::HwIdFacts> HwIdInfo() override { return answer("HwIdInfo", hwid); }
  Result<platform::OsFacts> OsInfo() override { return answer("OsInfo", os); }
  Result<int64_t> Uptime() override { return answer("Uptime", uptime); }
  Result<platform::StorageFacts> StorageInfo() override { return answer("StorageInfo", storage); }
  Result<bool> IsDiskEncrypted() override { return answer("IsDiskEncrypted", encrypted); }
  Result<std::string> PrimaryIP() override { return answer("PrimaryIP", primary_ip); }
  Result<std::string> GetSystemVolumeUuid() override { return answer("GetSystemVolumeUuid", volume); }

 private:
  template <class T>
  Result<T> answer(const std::string& op, const T& value) {
    ++calls;
    // The entry stays in the map, so the operation keeps failing until the test erases it.
    if (auto it = failures.find(op); it != failures.end()) return it->second;
    return value;
  }
};

}  // namespace q9::fakes
