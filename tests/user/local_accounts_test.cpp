#include "user/local_accounts/local_accounts.h"

#include <gtest/gtest.h>

#include <memory>

#include "fakes/fake_user_table.h"

namespace q9::user {
namespace {

// What a program installs in place of the platform's accounts (the agent under Wine) is what
// the process-wide instance becomes; null is the instance that answers "not available".
TEST(LocalAccountsTest, AReplacementIsInstalledInPlaceOfThePlatformsAccounts) {
  auto table = std::make_shared<fakes::FakeUserTable>();
  SetLocalAccountsForTest([table] { return table; });
  InstallLocalAccounts();
  EXPECT_EQ(UserInstance(), table);

  SetLocalAccountsForTest([] { return std::shared_ptr<UserInterface>(); });
  InstallLocalAccounts();
  Result<std::vector<std::string>> none = UserInstance()->List();
  ASSERT_TRUE(none.has_error());
  EXPECT_EQ(none.error().message(), "local accounts are not available");

  SetLocalAccountsForTest({});
  SetUserInstance(nullptr);
}

}  // namespace
}  // namespace q9::user
