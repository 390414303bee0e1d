// The local accounts the running agent mirrors users into, chosen for the platform it was built
// for.
#pragma once

#include <functional>
#include <memory>

#include "user/user_interface.h"

namespace q9::user {

// Installs this platform's local-accounts implementation as the process-wide UserInstance: the
// Linux accounts on Linux, the accounts of netapi32 and wtsapi32 on Windows.
void InstallLocalAccounts();

// Makes InstallLocalAccounts install what `make` returns instead (null: the instance that answers
// "local accounts are not available"); an empty function restores the platform's own. For
// programs run where the system's accounts must not be touched (the agent under Wine); call it
// before the service starts.
void SetLocalAccountsForTest(std::function<std::shared_ptr<UserInterface>()> make);

// The platform's own implementation, installed by InstallLocalAccounts.
void InstallPlatformLocalAccounts();

}  // namespace q9::user
