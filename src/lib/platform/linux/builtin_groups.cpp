#include "platform/builtin_groups.h"

namespace q9::platform {

// No such groups here; the English names are what the account logic compares with elsewhere.
Result<std::string> BuiltinGroupName(WellKnownGroup group) {
  switch (group) {
    case WellKnownGroup::kAdministrators:
      return std::string("Administrators");
    case WellKnownGroup::kUsers:
      return std::string("Users");
  }
  return Error::New("unknown well-known group");
}

Result<std::string> BuiltinAdministratorName() { return std::string("Administrator"); }

}  // namespace q9::platform
