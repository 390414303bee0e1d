// The local groups every Windows machine has, found by their well-known SIDs: their names are
// translated with the system's language ("Administratoren", "Utilisateurs"), so a name written
// into the program would miss them on most of the world's machines.
#pragma once

#include <string>

#include "base/result.h"

namespace q9::platform {

enum class WellKnownGroup {
  kAdministrators,  // S-1-5-32-544
  kUsers,           // S-1-5-32-545
};

// The group's name on this machine (LookupAccountSidW on Windows); the English name elsewhere.
Result<std::string> BuiltinGroupName(WellKnownGroup group);

// The name of the machine's built-in administrator account, which may be renamed or translated:
// on Windows the account of relative identifier 500 in the machine's account domain (its SID from
// LsaQueryInformationPolicy(PolicyAccountDomainInformation), the name from LookupAccountSidW); the
// English name elsewhere.
Result<std::string> BuiltinAdministratorName();

}  // namespace q9::platform
