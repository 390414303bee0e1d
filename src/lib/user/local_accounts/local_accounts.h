// The local accounts the running agent mirrors users into, chosen for the platform it was built
// for.
#pragma once

namespace q9::user {

// Installs this platform's local-accounts implementation as the process-wide UserInstance: the
// Linux accounts on Linux, the accounts of netapi32 and wtsapi32 on Windows.
void InstallLocalAccounts();

}  // namespace q9::user
