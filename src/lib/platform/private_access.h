// Keeping the agent's files to the agent.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace q9::platform {

// Limits `path` (a file or a folder) to its owner, the account the agent runs as: the owner
// keeps its rights, every other party loses its own (on Linux the owning group and "other").
// Entries that name further accounts were granted on purpose and stay. `pass_through` names
// accounts that may pass through a folder to reach a file shared with them, without listing or
// reading it; an account that does not exist is left out. They are local users (on Windows this
// machine's user of the name, never a domain account or a group that has it). On Windows the list becomes protected
// (nothing inherited from the parent), LocalSystem and the Administrators group keep full control
// beside the agent's account, and entries for everybody (Everyone, Users, ...) go; an owner other
// than LocalSystem, the Administrators group, TrustedInstaller or the agent's account (an owner
// may always rewrite the list) is replaced by the agent's account.
//
// A symbolic link is never followed and, like anything other than a file or a folder, is left as
// it is. Returns whether the access list had to change; a missing path changes nothing.
Result<bool> MakePrivate(const std::string& path, const std::vector<std::string>& pass_through = {});

}  // namespace q9::platform
