// The device key: the raw content of the data folder's "k2" file when it exists, otherwise the
// MD5 digest of a build-time prefix, the system volume's identifier and a build-time suffix.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"

namespace q9::crypto {

// The identifier of the volume the operating system boots from: the 36-character GUID of its
// device name, hyphenated, without braces, letter case as the system reports it.
class ISystemVolumeUuid {
 public:
  virtual ~ISystemVolumeUuid() = default;
  virtual Result<std::string> GetSystemVolumeUuid() = 0;
};

// Binds the provider of the volume identifier (the system-information provider in the agent, a
// fake in tests). Until bound, deriving the device key fails.
void SetSystemVolumeUuid(std::shared_ptr<ISystemVolumeUuid> provider);

// The device key, read or derived anew on every call (never cached).
Result<std::string> GetKey2();

// The derivation's fixed texts, as set at build time (24 and 9 ASCII characters).
std::string_view Key2Prefix();
std::string_view Key2Suffix();

}  // namespace q9::crypto
