#include "user/local_accounts/local_accounts.h"
#include "user/user_interface.h"

namespace q9::user {

void InstallLocalAccounts() { SetUserInstance(nullptr); }

}  // namespace q9::user
