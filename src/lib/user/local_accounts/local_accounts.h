// The local accounts the running agent mirrors users into, chosen for the platform it was built
// for.
#pragma once

namespace q9::user {

// Installs this platform's local-accounts implementation as the process-wide UserInstance: the
// Linux accounts on Linux. The Windows build has none bound yet and leaves the one in place that
// answers "local accounts are not available".
void InstallLocalAccounts();

}  // namespace q9::user
