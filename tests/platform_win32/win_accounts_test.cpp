// The account binding against Wine's netapi32, wtsapi32 and advapi32: reads only. Wine cannot
// change accounts (NetUserSetInfo is a stub that ends the process), so adding, deleting,
// renaming, flag and membership changes and sign-outs are never called here; the account logic
// over the fake of this API covers them.
#include <windows.h>
// windows.h's macro would turn UserPlatform::GetComputerName into GetComputerNameW here.
#undef GetComputerName

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "platform/builtin_groups.h"
#include "platform/win32/system_function.h"
#include "platform/win_accounts.h"
#include "user/platform/user_platform.h"
#include "user/platform/utf16.h"

namespace q9::platform {
namespace {

std::u16string CurrentUser() {
  wchar_t name[257];
  DWORD size = 257;
  if (!::GetUserNameW(name, &size)) return {};
  return {reinterpret_cast<const char16_t*>(name), size - 1};  // size counts the terminator
}

bool SameName(const std::u16string& a, const std::u16string& b) {
  return a.size() == b.size() &&
         ::CompareStringOrdinal(reinterpret_cast<LPCWCH>(a.data()), static_cast<int>(a.size()),
                                reinterpret_cast<LPCWCH>(b.data()), static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

bool UnderWine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

class WinAccountsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    me_ = CurrentUser();
    ASSERT_FALSE(me_.empty());
  }
  std::unique_ptr<WinAccountApi> api_ = NewSystemWinAccountApi();
  std::u16string me_;
};

// Wine's NetUserEnum answers level 0 only (ERROR_INVALID_LEVEL for level 1, which Windows has
// and the account logic asks for); the binding copies both.
TEST_F(WinAccountsTest, NetUserEnumListsThePrefixsAccountsIncludingTheCurrentUser) {
  for (uint32_t level : {0U, 1U}) {
    SCOPED_TRACE(level);
    SysBuffer buf = 0;
    std::vector<UserInfo1> entries;
    uint32_t read = 0;
    uint32_t total = 0;
    uint32_t status =
        api_->NetUserEnum(level, kFilterNormalAccount, kMaxPreferredLength, &buf, &entries, &read, &total);
    if (level == 1 && UnderWine()) {
      EXPECT_EQ(status, static_cast<uint32_t>(ERROR_INVALID_LEVEL));
      EXPECT_EQ(buf, 0U);
      continue;
    }
    ASSERT_EQ(status, kNerrSuccess);
    ASSERT_NE(buf, 0U);
    EXPECT_EQ(entries.size(), read);
    EXPECT_EQ(read, total);
    EXPECT_TRUE(std::any_of(entries.begin(), entries.end(), [&](const UserInfo1& e) { return SameName(e.name, me_); }))
        << user::platform::FromUtf16(me_);
    EXPECT_EQ(api_->NetApiBufferFree(buf), kNerrSuccess);
  }
}

TEST_F(WinAccountsTest, NetUserGetInfoReadsTheCurrentUserAtLevelOne) {
  SysBuffer buf = 0;
  UserInfo1 info;
  ASSERT_EQ(api_->NetUserGetInfo(me_, 1, &buf, &info, nullptr), kNerrSuccess);
  ASSERT_NE(buf, 0U);
  EXPECT_TRUE(SameName(info.name, me_)) << user::platform::FromUtf16(info.name);
  EXPECT_EQ(api_->NetApiBufferFree(buf), kNerrSuccess);
}

TEST_F(WinAccountsTest, NetUserGetInfoOfAMissingAccountIsUserNotFoundWithoutABuffer) {
  SysBuffer buf = 0;
  UserInfo1 info;
  EXPECT_EQ(api_->NetUserGetInfo(u"q9-no-such-account", 1, &buf, &info, nullptr), kNerrUserNotFound);
  EXPECT_EQ(buf, 0U);
}

TEST_F(WinAccountsTest, NetUserGetLocalGroupsAnswersForTheCurrentUser) {
  SysBuffer buf = 0;
  std::vector<LocalGroupUsersInfo0> groups;
  uint32_t read = 0;
  uint32_t total = 0;
  uint32_t status =
      api_->NetUserGetLocalGroups(me_, 0, kLgIncludeIndirect, kMaxPreferredLength, &buf, &groups, &read, &total);
  ASSERT_EQ(status, kNerrSuccess);
  EXPECT_EQ(groups.size(), read);
  for (const auto& g : groups) EXPECT_FALSE(g.name.empty());
  if (buf != 0) {
    EXPECT_EQ(api_->NetApiBufferFree(buf), kNerrSuccess);
  }
}

TEST_F(WinAccountsTest, WtsSessionsAndTheirUserNamesAreReadAndFreed) {
  SysBuffer buf = 0;
  std::vector<WtsSessionInfoW> sessions;
  WinBool listed = api_->WTSEnumerateSessionsW(0, 1, &buf, &sessions);
  ASSERT_TRUE(listed.ok) << api_->ErrorText(listed.last_error);
  // Wine lists no sessions and hands back no buffer; Windows lists at least this one.
  if (!UnderWine()) {
    EXPECT_FALSE(sessions.empty());
  }
  if (buf != 0) api_->WTSFreeMemory(buf);
  buf = 0;

  DWORD session = 0;
  ASSERT_TRUE(::ProcessIdToSessionId(::GetCurrentProcessId(), &session));
  std::u16string text;
  uint32_t count = 0;
  WinBool queried = api_->WTSQuerySessionInformationW(session, kWtsUserName, &buf, &text, &count);
  ASSERT_TRUE(queried.ok) << api_->ErrorText(queried.last_error);
  ASSERT_NE(buf, 0U);
  // The text is the byte count the system reported, in UTF-16 units, its terminator included.
  EXPECT_EQ(text.size() * sizeof(char16_t), count);
  ASSERT_GT(count, 0U);
  EXPECT_EQ(text.back(), u'\0');
  api_->WTSFreeMemory(buf);
}

TEST_F(WinAccountsTest, TheBuiltInAdministratorIsFoundByItsRelativeIdentifier) {
  // Wine's account domain holds "Administrator" as relative identifier 500, as an English Windows.
  EXPECT_EQ(BuiltinAdministratorName().value_or("?"), "Administrator");
  EXPECT_EQ(api_->BuiltinAdministratorName().value_or("?"), "Administrator");
}

TEST_F(WinAccountsTest, BuiltinGroupsAreFoundByTheirWellKnownSids) {
  EXPECT_EQ(BuiltinGroupName(WellKnownGroup::kAdministrators).value_or("?"), "Administrators");
  EXPECT_EQ(BuiltinGroupName(WellKnownGroup::kUsers).value_or("?"), "Users");
  EXPECT_EQ(api_->BuiltinGroupName(WellKnownGroup::kUsers).value_or("?"), "Users");
}

TEST_F(WinAccountsTest, ErrorTextIsTheSystemsWording) {
  std::string text = api_->ErrorText(kErrorAccessDenied);
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(text.find("system error"), std::string::npos) << text;
  EXPECT_NE(text.back(), '\n');
}

TEST(SystemFunctionTest, AMissingFunctionOrLibraryIsNotImplementedAndNamed) {
  struct Case {
    const wchar_t* library;
    const char* name;
    const char* text;
  };
  const Case cases[] = {
      {L"netapi32.dll", "NetQ9NoSuchFunction", "netapi32.dll!NetQ9NoSuchFunction is not available on this system"},
      {L"q9-no-such-library.dll", "NetUserEnum", "q9-no-such-library.dll!NetUserEnum is not available on this system"},
  };
  for (const Case& c : cases) {
    win32::SystemFunction f = win32::FindSystemFunction(c.library, c.name);
    EXPECT_EQ(f.address, nullptr) << c.text;
    EXPECT_EQ(f.error, static_cast<DWORD>(ERROR_CALL_NOT_IMPLEMENTED)) << c.text;
    EXPECT_EQ(f.text, c.text);
  }
  win32::SystemFunction found = win32::FindSystemFunction(L"netapi32.dll", "NetApiBufferFree");
  EXPECT_NE(found.address, nullptr);
  EXPECT_EQ(found.error, 0U);
}

// The account logic's reads over the real binding.
TEST_F(WinAccountsTest, TheAccountLogicReadsThroughTheBinding) {
  user::platform::UserPlatform accounts(*api_);
  std::string me = user::platform::FromUtf16(me_);
  // List asks for level 1, which Wine does not have (see above).
  if (!UnderWine()) {
    Result<std::vector<std::string>> names = accounts.List();
    ASSERT_TRUE(names.ok()) << names.error().message();
    EXPECT_TRUE(
        std::any_of(names->begin(), names->end(), [&](const std::string& n) { return accounts.SameUsername(n, me); }));
  }
  EXPECT_FALSE(accounts.Logout("q9-no-such-account")) << "no session of that user: nothing to do";
  EXPECT_EQ(accounts.IsExists(me).value_or(false), true);
  EXPECT_EQ(accounts.IsExists("q9-no-such-account").value_or(true), false);
  Result<std::string> privilege = accounts.GetPrivilege(me);
  ASSERT_TRUE(privilege.ok()) << privilege.error().message();
  EXPECT_TRUE(*privilege == "administrator" || *privilege == "general") << *privilege;
  Result<std::string> computer = accounts.GetComputerName();
  ASSERT_TRUE(computer.ok()) << computer.error().message();
  EXPECT_FALSE(computer->empty());
}

}  // namespace
}  // namespace q9::platform
