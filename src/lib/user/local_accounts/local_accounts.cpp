/*
 * Chooses where the process-wide UserInstance comes from: a replacement factory when one is set,
 * else the platform.
 */
#include "user/local_accounts/local_accounts.h"

#include <utility>

namespace q9::user {
namespace {

// Built on first use, so setting it does not depend on initialisation order between files.
std::function<std::shared_ptr<UserInterface>()>& Replacement() {
  static std::function<std::shared_ptr<UserInterface>()> make;
  return make;
}

}  // namespace

void SetLocalAccountsForTest(std::function<std::shared_ptr<UserInterface>()> make) { Replacement() = std::move(make); }

void InstallLocalAccounts() {
  // An empty function counts as no replacement.
  if (Replacement()) {
    SetUserInstance(Replacement()());
    return;
  }
  InstallPlatformLocalAccounts();
}

}  // namespace q9::user
