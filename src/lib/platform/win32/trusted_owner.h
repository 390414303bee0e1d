// Which owners of a file or folder leave it to the system and the agent alone, by SID.
#pragma once

#include <string_view>

namespace q9::platform::win32 {

inline constexpr std::string_view kAdministratorsSid = "S-1-5-32-544";
// NT SERVICE\TrustedInstaller, the owner of the system's own folders (the root of C: among them).
inline constexpr std::string_view kTrustedInstallerSid = "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

// True for LocalSystem, the Administrators group, TrustedInstaller and `own_sid` (the account the
// agent runs as); false for everyone else and for an empty (unknown) SID.
bool IsTrustedOwner(std::string_view owner_sid, std::string_view own_sid);

}  // namespace q9::platform::win32
