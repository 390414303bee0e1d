#include <memory>
#include <utility>

#include "platform/win_accounts.h"
#include "user/local_accounts/local_accounts.h"
#include "user/platform/user_platform.h"
#include "user/user_interface.h"

namespace q9::user {
namespace {

// The accounts and the system binding they call, released together: the instance keeps its
// binding for as long as anyone holds it.
struct SystemAccounts {
  explicit SystemAccounts(std::unique_ptr<q9::platform::WinAccountApi> a) : api(std::move(a)), accounts(*api) {}
  std::unique_ptr<q9::platform::WinAccountApi> api;
  platform::UserPlatform accounts;
};

}  // namespace

void InstallLocalAccounts() {
  auto bound = std::make_shared<SystemAccounts>(q9::platform::NewSystemWinAccountApi());
  SetUserInstance(std::shared_ptr<UserInterface>(bound, &bound->accounts));
}

}  // namespace q9::user
