/*
 * Checks the account rules that do not depend on a platform: status and record conversion,
 * username comparison, and the building of names for forced renames. Account operations run
 * against a fake table that can be told to fail a chosen operation, which shows what state is left
 * behind when a sequence stops early. The last test covers the process-wide instance, which other
 * code obtains through UserInstance and which can be replaced while a caller still holds the old
 * one.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json_codec.h"
#include "fakes/fake_user_table.h"
#include "logger/logger.h"
#include "user/context/user_ctx.h"
#include "user/context/user_info.h"
#include "user/force_rename.h"
#include "user/user_interface.h"

namespace q9::user {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The comparison is exact, including case and trailing spaces, so an empty or unknown status
// leaves the account enabled.
TEST(UserCtxTest, OnlyExactDisabledDisables) {
  struct Case {
    const char* status;
    bool enabled;
  } cases[] = {{"Active", true},          {"Disabled", false},       {"disabled", true}, {"DISABLED", true},
               {"PasswordExpired", true}, {"PasswordPending", true}, {"Staged", true},   {"", true},
               {"Disabled ", true}};
  for (const auto& c : cases) {
    context::UserCtx u;
    u.UserStatus = c.status;
    EXPECT_EQ(u.IsEnabled(), c.enabled) << c.status;
  }
}

TEST(UserCtxTest, ConvertsFromAndToTheServerRecord) {
  Result<protocol::UserInfo> info = json::FromJson<protocol::UserInfo>(
      R"({"id":"u1","username":"alice","displayName":"Alice A","hashType":"argon2","hashMeta":"m=1",)"
      R"("srpVerifier":"0a0b","srpSalt":"0c","userStatus":"Disabled","uid":1001,"gid":1002,"totpKey":"T",)"
      R"("privilege":"sudo","version":77})");
  ASSERT_TRUE(info.ok()) << info.error().message();
  context::UserCtx u = context::FromUserInfo(*info);
  // The values are given by position, so this list must follow the field order of UserCtx; a field
  // inserted in the middle shifts the ones after it.
  context::UserCtx want{"u1", "alice", "Alice A",         "argon2", "m=1", SecretString("0a0b"), "0c", "Disabled",
                        1001, 1002,    SecretString("T"), "sudo",   77};
  EXPECT_EQ(u, want);
  // Converting back must reproduce the parsed record, so a field dropped in either direction shows
  // up here.
  EXPECT_EQ(context::ToUserInfo(u), *info);
}

TEST(SameUsernameTest, SimpleCaseFolding) {
  // Some literals are split because a hex escape takes in every hex digit that follows: unsplit,
  // "\xAA" before "elvin" would swallow the "e".
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"ADMINISTRATOR", "Administrator", true},
      {"Admin", "Administrator", false},
      {"alice", "alice", true},
      {"", "", true},
      {"", "a", false},
      {"Ölaf", "öLAF", true},        // Latin-1
      {"ΣΊΣΥΦΟΣ", "σίσυφος", true},  // Greek, final sigma folds like sigma
      {"ΣΊΣΥΦΟΣ", "σίσυφοσ", true},  //
      {"ПЁТР", "пётр", true},        // Cyrillic
      {"\xE2\x84\xAA"
       "elvin",
       "kelvin", true},                    // KELVIN SIGN folds to k
      {"\xE1\xBA\x9E", "\xC3\x9F", true},  // capital sharp s folds to sharp s (simple folding)
      {"stra\xC3\x9F"
       "e",
       "strasse", false},                              // full folding (ß -> ss) is not simple folding
      {"\xC4\xB0", "i", false},                        // dotted capital I has no simple folding
      {"\xC4\xB1", "i", false},                        // dotless i is its own
      {"\xE1\x8E\xA0", "\xEA\xAD\xB0", true},          // Cherokee capital and small letter
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8", true},  // Deseret, outside the BMP
      {"a\xFF", "A\xFF", true},                        // invalid bytes compare as themselves
      {"a\xFF", "a\xFE", false},
      {"\xC3", "\xC3\xA4", false},  // truncated sequence
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SameUsername(c.a, c.b), c.same) << c.a << " vs " << c.b;
    // The swapped call checks that the answer does not depend on which name comes first.
    EXPECT_EQ(SameUsername(c.b, c.a), c.same) << c.b << " vs " << c.a;
  }
}

// The suffix is kept whole and the name gives way. With "-1" there is room for 18 bytes, so a
// 20-letter name loses two. For 17 letters followed by "é", 18 bytes would end inside the "é", so
// the whole character goes and the result is 19 bytes long.
TEST(GetNameForRenameTest, CutsToTwentyBytes) {
  // Number 0 stands for the wanted name itself, without a suffix.
  EXPECT_EQ(GetNameForRename("%s-%d", "alice", 0), "alice");
  EXPECT_EQ(GetNameForRename("%s-%d", "alice", 1), "alice-1");
  EXPECT_EQ(GetNameForRename("%s-%d", "abcdefghijklmnopqrst", 1), "abcdefghijklmnopqr-1");
  EXPECT_EQ(GetNameForRename("%s-%d", "abcdefghijklmnopqrst", 12), "abcdefghijklmnopq-12");
  // "-999" takes four bytes, which leaves 16 of the 18 letters.
  EXPECT_EQ(GetNameForRename("%s-%d", "abcdefghijklmnopqr", 999), "abcdefghijklmnop-999");
  EXPECT_EQ(GetNameForRename("%s-%d", "abcdefghijklmnopq", 99), "abcdefghijklmnopq-99");  // exactly 20
  // A cut never leaves half of a UTF-8 sequence behind: "é" is two bytes.
  EXPECT_EQ(GetNameForRename("%s-%d", "abcdefghijklmnopq\xC3\xA9", 1), "abcdefghijklmnopq-1");
  EXPECT_EQ(GetNameForRename("%s_%d", "bob", 7), "bob_7");
}

class ForceRenameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The observer writes into this fixture, so it has to be removed in TearDown before lines_
    // goes away.
    logger::SetObserver([this](std::string_view line) { lines_.emplace_back(line); });
  }
  void TearDown() override { logger::SetObserver({}); }
  std::vector<std::string> lines_;
  fakes::FakeUserTable table_;
};

TEST_F(ForceRenameTest, MovesTheHolderOfTheNameOutOfTheWay) {
  table_.AddAccount("alice");
  table_.AddAccount("bob", true, {}, "the other bob");
  // An Error converts to true when it holds a failure, so ASSERT_FALSE means the rename succeeded.
  ASSERT_FALSE(table_.ForceRename("alice", "bob", "%s-%d", 999));
  EXPECT_EQ(table_.Names(), (std::vector<std::string>{"bob", "bob-1"}));
  // The full name travelled with the account, which shows that the old "bob" was renamed and not
  // replaced by a new entry.
  EXPECT_EQ(table_.Find("bob-1")->full_name, "the other bob");
  int conflict_lines = 0;
  for (const auto& l : lines_) {
    if (l.find("Conflict user 'bob' is renamed to 'bob-1'") != std::string::npos) ++conflict_lines;
  }
  EXPECT_EQ(conflict_lines, 1);
}

TEST_F(ForceRenameTest, SkipsTakenCandidates) {
  table_.AddAccount("alice");
  table_.AddAccount("bob");
  table_.AddAccount("BOB-1");
  ASSERT_FALSE(table_.ForceRename("alice", "bob", "%s-%d", 999));
  // "BOB-1" blocks the candidate "bob-1" because names are compared without regard to case, so the
  // next number is used. Names lists accounts in the order they were added, and a renamed account
  // keeps its place.
  EXPECT_EQ(table_.Names(), (std::vector<std::string>{"bob", "bob-2", "BOB-1"}));
}

TEST_F(ForceRenameTest, AllCandidatesTakenLeavesOldUnchanged) {
  table_.AddAccount("alice");
  table_.AddAccount("bob");
  table_.AddAccount("bob-1");
  table_.AddAccount("bob-2");
  // A limit of 2 allows only "bob-1" and "bob-2". Both are taken, so the rename gives up before
  // either "alice" or "bob" has changed.
  Error err = table_.ForceRename("alice", "bob", "%s-%d", 2);
  EXPECT_TRUE(Is(err, ErrUserAlreadyExistsWhileRename)) << err.message();
  EXPECT_EQ(table_.Names(), (std::vector<std::string>{"alice", "bob", "bob-1", "bob-2"}));
}

TEST_F(ForceRenameTest, OtherErrorsPassThrough) {
  table_.AddAccount("alice");
  table_.AddAccount("bob");
  // An error other than a name conflict must not lead to further candidates; it comes back with
  // its message unchanged and both accounts keep their names.
  table_.FailOn("Rename", Error::New("access denied"), "bob");
  Error err = table_.ForceRename("alice", "bob", "%s-%d", 999);
  EXPECT_EQ(err.message(), "access denied");
  EXPECT_EQ(table_.Names(), (std::vector<std::string>{"alice", "bob"}));
  // A missing old account fails before any conflict handling.
  table_.ClearFailures();
  EXPECT_THAT(table_.ForceRename("carol", "dave", "%s-%d", 999).message(), HasSubstr("2221"));
}

TEST(FakeUserTableTest, ModifyAppliesTheRecord) {
  fakes::FakeUserTable table;
  table.AddAccount("alice", true, {"Administrators"}, "Alice A");
  context::UserCtx u;
  // The record is spelled differently from the account on purpose: the lookup ignores case.
  u.Username = "ALICE";
  u.Privilege = "sudo";
  u.UserStatus = "Disabled";
  ASSERT_FALSE(table.Modify(u));
  EXPECT_EQ(table.Find("alice")->full_name, "");  // empty display name clears it
  // In this table "sudo" means membership of Users and not of Administrators, so the change also
  // takes the old group away.
  EXPECT_TRUE(table.InGroup("alice", "Users"));
  EXPECT_FALSE(table.InGroup("alice", "Administrators"));
  EXPECT_EQ(table.Find("alice")->flags, fakes::FakeUserTable::kCreatedFlags | fakes::FakeUserTable::kDisabledFlag);
  u.UserStatus = "Active";
  ASSERT_FALSE(table.Modify(u));
  // Enabling removes just the disabled bit and leaves the flags the account was created with.
  EXPECT_EQ(table.Find("alice")->flags, fakes::FakeUserTable::kCreatedFlags);
}

TEST(FakeUserTableTest, ModifyStopsAtTheFirstFailure) {
  fakes::FakeUserTable table;
  table.AddAccount("alice");
  table.FailOn("SetPrivilege", Error::New("boom"));
  context::UserCtx u;
  u.Username = "alice";
  u.UserStatus = "Disabled";
  EXPECT_EQ(table.Modify(u).message(), "boom");
  // The privilege is set before the status, so a failure there leaves the account enabled although
  // the record asks for "Disabled".
  EXPECT_TRUE(table.IsEnabledAccount("alice"));
}

TEST(FakeUserTableTest, AdminGroupMembershipIsIndirect) {
  fakes::FakeUserTable table;
  table.AddAccount("direct", true, {"Administrators"});
  table.AddAccount("nested", true, {"Helpdesk"});
  table.AddAccount("plain", true, {"Users"});
  // "nested" belongs only to Helpdesk, and this line makes that group a member of Administrators,
  // so the answer has to follow groups inside groups.
  table.AddToGroup("Administrators", "Helpdesk", /*is_group=*/true);
  EXPECT_EQ(*table.IsUserInAdminGroup("direct"), true);
  EXPECT_EQ(*table.IsUserInAdminGroup("nested"), true);
  EXPECT_EQ(*table.IsUserInAdminGroup("plain"), false);
  EXPECT_EQ(*table.GetPrivilege("nested"), "administrator");
  table.FailOn("GetPrivilege", Error::New("error fetching user entry"));
  // The group check depends on the privilege lookup, and a failed lookup is reported as an error
  // instead of being taken for "not an administrator".
  EXPECT_TRUE(table.IsUserInAdminGroup("plain").has_error());
}

TEST(FakeUserTableTest, LogoutEndsEverySessionOfTheUser) {
  fakes::FakeUserTable table;
  table.AddAccount("alice");
  // The two sessions are spelled "Alice" and "alice" but belong to the same user, so one Logout
  // has to end both and leave bob's.
  table.AddSession("Alice");
  table.AddSession("bob");
  table.AddSession("alice");
  EXPECT_FALSE(table.Logout("alice"));
  EXPECT_FALSE(table.HasSession("alice"));
  EXPECT_TRUE(table.HasSession("bob"));
  EXPECT_FALSE(table.Logout("alice"));  // no session: success
  // This switch makes the unchecked variant report a missing session through its sentinel, where
  // the plain Logout above returned success.
  table.set_report_already_logged_out(true);
  EXPECT_TRUE(Is(table.LogoutWithoutCheck("alice"), ErrUserAlreadyLoggedOut));
}

TEST(FakeUserTableTest, CreateSetsDisplayNameAndPrivilege) {
  fakes::FakeUserTable table;
  context::UserCtx u;
  u.Username = "carol";
  u.DisplayName = "Carol C";
  u.Privilege = "administrator";
  ASSERT_FALSE(table.Create(u, "secret"));
  EXPECT_EQ(table.Find("carol")->full_name, "Carol C");
  EXPECT_TRUE(table.InGroup("carol", "Administrators"));
  // The call log shows the password as asterisks, so a test can match the call without the
  // password appearing in it.
  EXPECT_THAT(table.Calls(), Contains("Create carol ***"));
  EXPECT_TRUE(table.Create(u, "again"));  // exists
  EXPECT_EQ(*table.IsExists("CAROL"), true);
  ASSERT_FALSE(table.Remove(u));
  EXPECT_EQ(*table.IsExists("carol"), false);
  // Removal also clears the group membership; an entry left behind would pass to a later account
  // of the same name.
  EXPECT_FALSE(table.InGroup("carol", "Administrators"));
}

TEST(UserInstanceTest, ReplaceableAndUnavailableByDefault) {
  // The instance is shared by the whole process, so it is reset first in case an earlier test left
  // its own in place.
  SetUserInstance(nullptr);
  Result<std::vector<std::string>> none = UserInstance()->List();
  ASSERT_TRUE(none.has_error());
  EXPECT_EQ(none.error().message(), "local accounts are not available");
  // Comparing names needs no accounts, so it works even on the instance that reports them as
  // unavailable.
  EXPECT_TRUE(UserInstance()->SameUsername("A", "a"));

  auto table = std::make_shared<fakes::FakeUserTable>();
  table->AddAccount("Administrator");
  SetUserInstance(table);
  auto held = UserInstance();
  // Replacing the instance drops only the process-wide reference, so held still reaches the table.
  // It also restores the default for later tests.
  SetUserInstance(nullptr);
  EXPECT_THAT(*held->List(), ElementsAre("Administrator"));  // a held instance outlives replacement
}

}  // namespace
}  // namespace q9::user
