// The machine GUID and the administrator's custom prefix of the BIOS UUID.
#pragma once

#include <string>

#include "base/result.h"

namespace q9::utils {

Result<std::string> GetMachineGuid();

// The value "CustomUUIDPrefix" of "SOFTWARE\Velistra\Q9IdentityAgentCustom", with %NAME%
// references expanded; "%VELSMACHINEGUID%" in any case gives the machine GUID. Empty on any failure.
std::string GetCustomBiosUUIDPrefix();

// Replaces each %NAME% whose variable is set with its value; other text stays as written.
std::string ExpandEnvironmentReferences(const std::string& text);

}  // namespace q9::utils
