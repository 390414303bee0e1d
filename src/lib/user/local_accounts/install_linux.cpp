/*
 * Binds the local-accounts entry point to the Linux account implementation.
 */
#include "user/linux/linux_users.h"
#include "user/local_accounts/local_accounts.h"

namespace q9::user {

void InstallLocalAccounts() { linux_accounts::InstallUserInstance(); }

}  // namespace q9::user
