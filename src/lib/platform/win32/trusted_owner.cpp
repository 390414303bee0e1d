/*
 * Compares SIDs as exact text; the early empty check keeps an unknown owner from matching an empty
 * `own_sid`.
 */
#include "platform/win32/trusted_owner.h"

#include "platform/win32/pipe_peer.h"

namespace q9::platform::win32 {

bool IsTrustedOwner(std::string_view owner_sid, std::string_view own_sid) {
  if (owner_sid.empty()) return false;
  return owner_sid == kLocalSystemSid || owner_sid == kAdministratorsSid || owner_sid == kTrustedInstallerSid ||
         owner_sid == own_sid;
}

}  // namespace q9::platform::win32
