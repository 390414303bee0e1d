/*
 * Exercises UserPlatform against a fake of the Windows account, group and session calls, so
 * nothing on the real machine is read or changed. A typical test seeds the fake with accounts,
 * groups or sessions, runs one operation, then checks the returned value or error text, the state
 * left in the fake and, where order or count matters, the calls it recorded. Failures are injected
 * by call name and stay in force until cleared. The fixture also collects log lines, for outcomes
 * that are visible in the log. The UTF-16 conversion is tested at the end without the fixture.
 */
#include "user/platform/user_platform.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "fakes/fake_win_accounts.h"
#include "logger/logger.h"
#include "user/platform/utf16.h"

namespace q9::user::platform {
namespace {

using fakes::FakeWinAccounts;
namespace api = q9::platform;

class UserPlatformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The observer captures this, so it has to be detached in TearDown before the fixture and its
    // lines_ are destroyed.
    logger::SetObserver([this](std::string_view line) {
      // The same mutex is taken in CountLines, so a line logged from another thread cannot change
      // the vector while it is being read.
      std::lock_guard lock(lines_mutex_);
      lines_.emplace_back(line);
    });
  }
  void TearDown() override {
    logger::SetObserver({});
    // Every buffer the system handed out was given back, on every path the test took.
    EXPECT_EQ(db_.OutstandingBuffers(), 0U);
  }
  // Counts lines that contain the needle, not occurrences: a line holding it twice adds one.
  int CountLines(const std::string& needle) {
    std::lock_guard lock(lines_mutex_);
    int n = 0;
    for (const auto& l : lines_) n += l.find(needle) != std::string::npos ? 1 : 0;
    return n;
  }
  // Compares whole entries. Group calls are recorded with the group after a colon, so
  // "NetLocalGroupAddMembers:Users" matches while the bare function name would count 0.
  int CountCalls(const std::string& call) {
    int n = 0;
    for (const auto& c : db_.Calls()) n += c == call ? 1 : 0;
    return n;
  }

  // Members are constructed in declaration order, so db_ must stay above accounts_, which is built
  // from it.
  FakeWinAccounts db_;
  UserPlatform accounts_{db_};
  std::mutex lines_mutex_;
  std::vector<std::string> lines_;
};

TEST_F(UserPlatformTest, ListGivesNamesInDatabaseOrderAndReportsFailures) {
  db_.AddAccount("Administrator", false, "Administrators");
  db_.AddAccount("Guest", false, "");
  db_.AddAccount("alice");
  Result<std::vector<std::string>> names = accounts_.List();
  ASSERT_TRUE(names.ok()) << names.error().message();
  EXPECT_EQ(*names, (std::vector<std::string>{"Administrator", "Guest", "alice"}));

  // The error branch must be distinguishable from an empty list, so the same call that just
  // succeeded is made to fail.
  db_.FailCall("NetUserEnum", api::kErrorAccessDenied);
  names = accounts_.List();
  ASSERT_FALSE(names.ok());
  EXPECT_EQ(names.error().message(), "error fetching user entry");
}

TEST_F(UserPlatformTest, IsExistsTellsMissingAccountFromFailure) {
  db_.AddAccount("alice");
  // The account was added in lower case; lookup ignores case. An error would fall back to false
  // and fail the check too.
  EXPECT_TRUE(accounts_.IsExists("ALICE").value_or(false));
  Result<bool> missing = accounts_.IsExists("bob");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(*missing);

  // alice exists, so answering false here would be wrong; a refused query has to surface as an
  // error and not as a missing account.
  db_.FailCall("NetUserGetInfo", api::kErrorAccessDenied);
  EXPECT_FALSE(accounts_.IsExists("alice").ok());
}

TEST_F(UserPlatformTest, MissingAccountReadsAsMissingDataStructure) {
  Result<bool> enabled = accounts_.GetEnabled("nobody");
  ASSERT_FALSE(enabled.ok());
  EXPECT_EQ(enabled.error().message(), "unable to get data structure");
  EXPECT_EQ(accounts_.SetEnabled("nobody", true).message(), "unable to get data structure");
}

TEST_F(UserPlatformTest, SetEnabledChangesOnlyTheDisabledFlag) {
  db_.AddAccount("alice");
  // Starts from the flags of a created account plus the disable bit, so the test can show that the
  // other bits survive both directions: 0x10243 becomes 0x10241 on enabling and 0x10243 again on
  // disabling.
  db_.SetFlags("alice", kCreatedAccountFlags | api::kUfAccountDisable);
  // An Error tests true when it holds a failure, so ASSERT_FALSE on an operation means that it
  // succeeded.
  ASSERT_FALSE(accounts_.SetEnabled("alice", true));
  EXPECT_EQ(db_.Flags("alice"), 0x10241U);
  EXPECT_TRUE(accounts_.GetEnabled("alice").value_or(false));

  ASSERT_FALSE(accounts_.SetEnabled("alice", false));
  EXPECT_EQ(db_.Flags("alice"), 0x10243U);
  // The fallback is the opposite of the expected value, so a failed read cannot pass for a
  // disabled account.
  EXPECT_FALSE(accounts_.GetEnabled("alice").value_or(true));
  // Disabling twice keeps the flags as they are.
  ASSERT_FALSE(accounts_.SetEnabled("alice", false));
  EXPECT_EQ(db_.Flags("alice"), 0x10243U);
}

TEST_F(UserPlatformTest, GetPrivilegeCountsDirectAndIndirectAdministrators) {
  db_.AddAccount("direct", true, "Administrators");
  // Helpdesk is itself a member of Administrators, which makes "nested" an administrator without a
  // direct membership.
  db_.AddGroup("Helpdesk", "Administrators");
  db_.AddAccount("nested", true, "Helpdesk");
  db_.AddAccount("plain", true, "Users");
  struct Case {
    const char* name;
    const char* privilege;
    bool admin;
  };
  for (const Case& c : {Case{"direct", "administrator", true}, Case{"nested", "administrator", true},
                        Case{"plain", "general", false}}) {
    EXPECT_EQ(accounts_.GetPrivilege(c.name).value_or("?"), c.privilege) << c.name;
    EXPECT_EQ(accounts_.IsUserInAdminGroup(c.name).value_or(!c.admin), c.admin) << c.name;
  }
  // A failed group query must not be read as "not an administrator", since "direct" is one.
  db_.FailCall("NetUserGetLocalGroups", api::kErrorAccessDenied);
  Result<bool> failed = accounts_.IsUserInAdminGroup("direct");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "error fetching user entry");
}

TEST_F(UserPlatformTest, SetPrivilegeRemovesFromOppositeGroupFirstAndAcceptsMembershipAsWanted) {
  db_.AddAccount("admin", true, "Administrators");
  // Already an administrator and not in "Users": 1377 on the delete, 1378 on the add.
  ASSERT_FALSE(accounts_.SetPrivilege("admin", "administrator"));
  EXPECT_TRUE(db_.IsDirectMember("Administrators", "admin"));
  EXPECT_FALSE(db_.IsDirectMember("Users", "admin"));

  // Drops the calls of the first SetPrivilege so that the list below holds those of the demotion
  // alone.
  db_.ClearCalls();
  // "sudo" is not an administrator privilege here: the account ends up in Users, just as with
  // "general".
  ASSERT_FALSE(accounts_.SetPrivilege("admin", "sudo"));
  EXPECT_FALSE(db_.IsDirectMember("Administrators", "admin"));
  EXPECT_TRUE(db_.IsDirectMember("Users", "admin"));
  std::vector<std::string> group_calls;
  for (const auto& c : db_.Calls()) {
    // The prefix keeps membership changes and leaves out lookups such as NetUserGetLocalGroups,
    // which start differently.
    if (c.rfind("NetLocalGroup", 0) == 0) group_calls.push_back(c);
  }
  EXPECT_EQ(group_calls,
            (std::vector<std::string>{"NetLocalGroupDelMembers:Administrators", "NetLocalGroupAddMembers:Users"}));

  ASSERT_FALSE(accounts_.SetPrivilege("admin", "administrator"));
  EXPECT_EQ(accounts_.GetPrivilege("admin").value_or("?"), "administrator");
  EXPECT_FALSE(db_.IsDirectMember("Users", "admin"));
}

TEST_F(UserPlatformTest, SetPrivilegeStopsAfterAFailedRemoval) {
  db_.AddAccount("alice", true, "Administrators");
  // Access denied differs from the tolerated 1377 of a non-member: the removal really failed, so
  // the add to Users must not follow. The code 5 ends the message.
  db_.FailCall("NetLocalGroupDelMembers", api::kErrorAccessDenied);
  Error err = accounts_.SetPrivilege("alice", "general");
  EXPECT_EQ(err.message(), "unable to process. 5");
  EXPECT_EQ(CountCalls("NetLocalGroupAddMembers:Users"), 0);
}

// A German Windows: the built-in groups are found by their SIDs, under their local names.
TEST_F(UserPlatformTest, TranslatedBuiltinGroupsAreFoundByTheirSids) {
  // After the rename the English names no longer exist in the fake, so code that looked for
  // "Administrators" literally would find no group.
  db_.RenameGroup("Administrators", "Administratoren");
  db_.RenameGroup("Users", "Benutzer");
  db_.AddAccount("alice", true, "Administratoren");
  db_.AddAccount("bob", true, "Benutzer");
  EXPECT_EQ(accounts_.GetPrivilege("alice").value_or("?"), "administrator");
  EXPECT_EQ(accounts_.GetPrivilege("bob").value_or("?"), "general");

  EXPECT_FALSE(accounts_.SetPrivilege("bob", "administrator"));
  EXPECT_TRUE(db_.IsDirectMember("Administratoren", "bob"));
  EXPECT_FALSE(db_.IsDirectMember("Benutzer", "bob"));
  EXPECT_FALSE(accounts_.SetPrivilege("alice", "general"));
  EXPECT_FALSE(db_.IsDirectMember("Administratoren", "alice"));
  EXPECT_TRUE(db_.IsDirectMember("Benutzer", "alice"));

  // The service account is added under its "NT Service\" prefix, and to the translated group as
  // well.
  EXPECT_FALSE(accounts_.AdjustServiceGroup("velsq9ia", "add"));
  EXPECT_TRUE(db_.IsDirectMember("Administratoren", "NT Service\\velsq9ia"));
}

// A group that cannot be looked up fails the operation before any membership changes.
TEST_F(UserPlatformTest, AnUnresolvableBuiltinGroupFailsBeforeAnyChange) {
  db_.AddAccount("alice", true, "Administrators");
  // The injected failure stays active, so it hits both GetPrivilege and SetPrivilege below.
  db_.FailCall("BuiltinGroupName", 1332);
  Result<std::string> privilege = accounts_.GetPrivilege("alice");
  ASSERT_FALSE(privilege.ok());
  EXPECT_EQ(privilege.error().message(), "unable to find the local administrators group (Windows error 1332)");
  Error err = accounts_.SetPrivilege("alice", "general");
  EXPECT_EQ(err.message(), "unable to find the local administrators group (Windows error 1332)");
  // Demoting alice would begin with this removal. A count of 0 shows that the group names are
  // resolved first, leaving her membership intact.
  EXPECT_EQ(CountCalls("NetLocalGroupDelMembers:Administrators"), 0);
  EXPECT_TRUE(db_.IsDirectMember("Administrators", "alice"));
}

TEST_F(UserPlatformTest, ComputerNameBufferGrowsWhenTheSystemAsksForMore) {
  // 100 characters do not fit the first buffer, so the name takes two calls: one that reports the
  // shortage and one that fetches it.
  std::string long_name(100, 'P');
  db_.SetComputerName(long_name);
  Result<std::string> name = accounts_.GetComputerName();
  ASSERT_TRUE(name.ok()) << name.error().message();
  EXPECT_EQ(*name, long_name);
  EXPECT_EQ(CountCalls("GetComputerNameExW"), 2);

  // SetPrivilege needs the computer name too, and wraps the inner error in its own text. Account
  // "x" was not added, yet the computer name error is the one reported.
  db_.FailCall("GetComputerNameExW", api::kErrorAccessDenied);
  Error err = accounts_.SetPrivilege("x", "general");
  EXPECT_EQ(err.message(), "Unable to get computer name (unable to get computer name (Windows error 5))");
}

TEST_F(UserPlatformTest, ForceRenameMovesTheHolderOfTheNameOutOfTheWay) {
  db_.AddAccount("alice");
  db_.AddAccount("bob");
  // "bob" is taken, so its holder moves to "bob-1", the first candidate from the format, and alice
  // then becomes "bob". Database order is kept, hence "bob" before "bob-1".
  ASSERT_FALSE(accounts_.ForceRename("alice", "bob", "%s-%d", 999));
  EXPECT_EQ(db_.Names(), (std::vector<std::string>{"bob", "bob-1"}));
  EXPECT_EQ(CountLines("Conflict user 'bob' is renamed to 'bob-1'"), 1);

  // A plain rename without conflict, and the sentinel of a taken name.
  ASSERT_FALSE(accounts_.Rename("bob", "carol"));
  EXPECT_TRUE(Is(accounts_.Rename("carol", "bob-1"), ErrUserAlreadyExistsWhileRename));
}

TEST_F(UserPlatformTest, ForceRenameGivesUpWhenEveryCandidateIsTaken) {
  for (const char* n : {"alice", "bob", "bob-1", "bob-2", "bob-3"}) db_.AddAccount(n);
  // The last argument bounds the suffix: with 3, the candidates are bob-1, bob-2 and bob-3, all
  // taken. Together with the first attempt at "bob" that makes the 4 rename calls counted below,
  // and alice keeps her name.
  Error err = accounts_.ForceRename("alice", "bob", "%s-%d", 3);
  EXPECT_TRUE(Is(err, ErrUserAlreadyExistsWhileRename));
  EXPECT_TRUE(db_.Exists("alice"));
  EXPECT_EQ(CountCalls("NetUserSetInfo0"), 4);
}

TEST_F(UserPlatformTest, ForceRenameCutsLongNamesToTwentyBytes) {
  db_.AddAccount("alice");
  // The name already fills 20 bytes. Adding "-1" would make 22, so the base is cut to 18 letters,
  // "abcdefghijklmnopqr", and the suffix stays whole. The name alice takes over is not cut.
  db_.AddAccount("abcdefghijklmnopqrst");
  ASSERT_FALSE(accounts_.ForceRename("alice", "abcdefghijklmnopqrst", "%s-%d", 999));
  EXPECT_TRUE(db_.Exists("abcdefghijklmnopqr-1"));
  EXPECT_TRUE(db_.Exists("abcdefghijklmnopqrst"));
  EXPECT_FALSE(db_.Exists("alice"));
}

// A demoted administrator with a second session must not keep the old groups in it.
TEST_F(UserPlatformTest, LogoutSignsOutEverySessionOfTheUser) {
  db_.AddAccount("alice");
  db_.AddSession(1, "bob");
  // Differs from the requested name in case alone and must still be signed out.
  db_.AddSession(2, "ALICE");
  db_.AddSession(3, "alice", "RDP-Tcp#0");
  ASSERT_FALSE(accounts_.Logout("alice"));
  EXPECT_EQ(db_.LoggedOff(), (std::vector<uint32_t>{2, 3}));
  EXPECT_FALSE(db_.HasSession("alice"));
  EXPECT_TRUE(db_.HasSession("bob"));
  EXPECT_EQ(CountLines("Logout: do system logout"), 2);
  EXPECT_EQ(db_.OutstandingBuffers(), 0U);
}

TEST_F(UserPlatformTest, LogoutWithoutSessionSucceedsWithoutSigningAnyoneOut) {
  db_.AddSession(1, "");  // the services session has no user
  db_.AddSession(2, "bob");
  EXPECT_FALSE(accounts_.Logout("alice"));
  // The variant without the check also treats a user with no session as success.
  EXPECT_FALSE(accounts_.LogoutWithoutCheck("alice"));
  EXPECT_EQ(CountCalls("WTSLogoffSession"), 0);
}

TEST_F(UserPlatformTest, LogoutReportsSystemFailuresAfterTryingEverySession) {
  db_.AddSession(1, "alice");
  db_.AddSession(2, "alice");
  // Both sessions are still attempted after the first refusal, hence two calls, and the error is
  // returned afterwards.
  db_.FailCall("WTSLogoffSession", api::kErrorAccessDenied);
  EXPECT_EQ(accounts_.Logout("alice").message(), "Logout user failed (Windows error 5)");
  EXPECT_EQ(CountCalls("WTSLogoffSession"), 2);
  // Without clearing, the earlier sign-off failure would remain active alongside the next one.
  db_.ClearFailures();
  db_.FailCall("WTSQuerySessionInformationW", api::kErrorAccessDenied);
  EXPECT_EQ(accounts_.Logout("alice").message(), "Windows error 5");
  db_.ClearFailures();
  db_.FailCall("WTSEnumerateSessionsW", api::kErrorAccessDenied);
  EXPECT_EQ(accounts_.Logout("alice").message(), "Windows error 5");
  EXPECT_EQ(db_.OutstandingBuffers(), 0U);
}

TEST_F(UserPlatformTest, SessionUserNamesBeyondAsciiAreMatched) {
  // "Jörg", which the ANSI query would have given in the system code page, never equal to UTF-8.
  db_.AddSession(1, "J\xC3\xB6rg");
  // A transliterated spelling is a different user and must keep its session.
  db_.AddSession(2, "Joerg");
  ASSERT_FALSE(accounts_.Logout("J\xC3\xB6rg"));
  EXPECT_EQ(db_.LoggedOff(), (std::vector<uint32_t>{1}));
  EXPECT_EQ(db_.OutstandingBuffers(), 0U);
}

TEST_F(UserPlatformTest, ASessionThatEndedAfterTheListingIsSkipped) {
  db_.AddSession(1, "bob");
  db_.AddSession(2, "alice");
  db_.AddSession(3, "alice", "RDP-Tcp#0");
  // Session 1 is listed but gone when queried. It comes first, so stopping there would leave
  // alice's sessions 2 and 3 signed in. Contrast this with access denied on the same query, which
  // makes Logout fail.
  db_.EndSessionBeforeItsQuery(1);
  EXPECT_FALSE(accounts_.Logout("alice"));
  EXPECT_EQ(db_.LoggedOff(), (std::vector<uint32_t>{2, 3}));
  EXPECT_EQ(db_.OutstandingBuffers(), 0U);
}

TEST_F(UserPlatformTest, AnEmptyNameMatchesNoSession) {
  db_.AddSession(0, "", "Services");
  db_.AddSession(65536, "", "RDP-Tcp");
  // Both sessions report an empty user name, so a plain comparison with "" would match and sign
  // out each of them.
  EXPECT_FALSE(accounts_.Logout(""));
  EXPECT_EQ(CountCalls("WTSLogoffSession"), 0);
  EXPECT_TRUE(db_.LoggedOff().empty());
}

// A renamed or translated built-in administrator is still the one tracked.
TEST_F(UserPlatformTest, TheTrackedAdministratorIsTheAccountOfRid500) {
  EXPECT_EQ(accounts_.TrackedAccounts(), std::vector<std::string>{"Administrator"});
  db_.RenameBuiltinAdministrator("Administrateur");
  EXPECT_EQ(accounts_.TrackedAccounts(), std::vector<std::string>{"Administrateur"});
  // The failure is not returned to the caller: the list is just empty, and the log line is what
  // tells it from a machine with nothing to track.
  db_.FailCall("BuiltinAdministratorName", api::kErrorAccessDenied);
  EXPECT_TRUE(accounts_.TrackedAccounts().empty());
  EXPECT_EQ(CountLines("Failed to find the built-in administrator (Windows error 5)"), 1);
}

TEST_F(UserPlatformTest, CreateAddsANormalAccountWithItsGroup) {
  context::UserCtx u;
  u.Username = "carol";
  u.DisplayName = "Carol C";
  u.Privilege = "administrator";
  ASSERT_FALSE(accounts_.Create(u, "pw"));
  EXPECT_EQ(db_.Flags("carol"), 0x10241U);
  EXPECT_EQ(db_.FullName("carol"), "Carol C");
  EXPECT_TRUE(db_.IsDirectMember("Administrators", "carol"));
  // The name now exists, so creating it again is refused; 2224 is the Windows status for an
  // existing user.
  EXPECT_EQ(accounts_.Create(u, "pw").message(), "Unable to process: status=2224 error=0");
}

TEST_F(UserPlatformTest, ModifyAppliesDisplayNamePrivilegeAndEnabledState) {
  db_.AddAccount("alice", true, "Administrators", "Alice A");
  context::UserCtx u;
  u.Username = "alice";
  u.Privilege = "sudo";
  u.UserStatus = "Disabled";
  // DisplayName was left empty, and Modify writes it as it is: "Alice A" is cleared, not kept.
  // Callers must fill in every field they want to preserve.
  ASSERT_FALSE(accounts_.Modify(u));
  EXPECT_EQ(db_.FullName("alice"), "");
  EXPECT_TRUE(db_.IsDirectMember("Users", "alice"));
  EXPECT_FALSE(db_.IsDirectMember("Administrators", "alice"));
  EXPECT_EQ(db_.Enabled("alice"), false);

  u.UserStatus = "disabled";  // only the exact word disables
  ASSERT_FALSE(accounts_.Modify(u));
  EXPECT_EQ(db_.Enabled("alice"), true);

  db_.FailCall("NetUserSetInfo1011", api::kErrorAccessDenied);
  EXPECT_EQ(accounts_.Modify(u).message(), "SetDisplayName procNetUserSetInfo.Call failed, 5");
}

TEST_F(UserPlatformTest, NamesThatCannotBeEncodedFailBeforeAnySystemCall) {
  // The length is given explicitly because construction from the literal alone would stop at the
  // zero and yield "al".
  std::string with_zero("al\0ice", 6);
  EXPECT_FALSE(accounts_.IsExists(with_zero).ok());
  EXPECT_TRUE(accounts_.Rename(with_zero, "x"));
  EXPECT_TRUE(accounts_.SetEnabled("\xFF", true));
  // Conversion to UTF-16 comes before any system call, so the fake has recorded nothing.
  EXPECT_TRUE(db_.Calls().empty());
}

TEST(Utf16Test, RoundTripsAndRejectsInvalidText) {
  // Covers UTF-8 sequences of one, two, three and four bytes.
  for (const char* s : {"alice", "J\xC3\xB6rg", "\xE6\x97\xA5\xE6\x9C\xAC", "\xF0\x9F\x98\x80"}) {
    Result<std::u16string> w = ToUtf16(s);
    ASSERT_TRUE(w.ok()) << s;
    EXPECT_EQ(FromUtf16(*w), s);
  }
  // A character beyond the 16-bit range becomes a surrogate pair, so one character gives two
  // units.
  EXPECT_EQ(ToUtf16("\xF0\x9F\x98\x80")->size(), 2U);
  // In order: a sequence cut off after its lead byte, an overlong encoding of "/", an encoded
  // surrogate, and an embedded zero, which would end the string early in a zero-terminated Windows
  // call.
  for (const std::string& bad :
       {std::string("\xC3"), std::string("\xC0\xAF"), std::string("\xED\xA0\x80"), std::string("a\0b", 3)}) {
    EXPECT_FALSE(ToUtf16(bad).ok());
  }
}

}  // namespace
}  // namespace q9::user::platform
