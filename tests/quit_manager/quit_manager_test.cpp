/*
 * Runs Track and DoQuit against a fake account table and judges them by the table's accounts and
 * recorded calls, the text of the quit_manager file and counted log lines. Track stores the
 * built-in administrator's enabled state in that file. DoQuit first takes the critical section,
 * then leaves everything alone if somebody else's administrator account is enabled; otherwise it
 * re-enables the administrators and afterwards applies the stored state. The last two tests end at
 * the lock, before the table is touched.
 */
#include "quit_manager/quit_manager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "base/channel.h"
#include "quit_manager/quit_manager_fixture.h"
#include "utils/critical_section.h"
#include "utils/service_context.h"

namespace q9::quit_manager::testing {
namespace {

TEST_F(QuitManagerTest, TrackRecordsTheBuiltInAdministratorOnce) {
  table_->AddAccount("Administrator", /*enabled=*/false, {"Administrators"});
  ASSERT_FALSE(Track());
  EXPECT_EQ(Folder().Read("quit_manager"), R"({"user_map":{"Administrator":{"enabled":false}}})");

  // Later approvals keep the state of the first one: nothing is read or written.
  table_->SetFlags("Administrator", fakes::FakeUserTable::kCreatedFlags);
  // Forgets what was recorded so far, so that the empty list below speaks of the second Track
  // alone.
  table_->ClearCalls();
  ASSERT_FALSE(Track());
  EXPECT_TRUE(table_->Calls().empty());
  EXPECT_EQ(Folder().Read("quit_manager"), R"({"user_map":{"Administrator":{"enabled":false}}})");
}

// alice is in the administrators' group and still is not recorded: the group does not stand in for
// the account name. A missing Administrator is logged and is no error.
TEST_F(QuitManagerTest, TrackWithoutAdministratorWritesAnEmptyMap) {
  table_->AddAccount("alice", true, {"Administrators"});
  ASSERT_FALSE(Track());
  EXPECT_EQ(Folder().Read("quit_manager"), R"({"user_map":{}})");
  EXPECT_EQ(CountLines("quit_manager track for Administrator not exists"), 1);
}

TEST_F(QuitManagerTest, DoQuitChangesNothingWhileAnotherAdministratorIsEnabled) {
  table_->AddAccount("Administrator", false, {"Administrators"});
  // This account is enabled and an administrator too, yet the log names owner: it does not count
  // as somebody who can take over.
  table_->AddAccount("velsq9iaaccount", true, {"Administrators"});
  table_->AddAccount("owner", true, {"Administrators"});
  table_->AddAccount("helper", false, {"Administrators"});
  // Differs from the account's real state on purpose: a restore that ran despite the skip would
  // show up as a change.
  Folder().Write("quit_manager", R"({"user_map":{"Administrator":{"enabled":true}}})");
  DoQuit();
  EXPECT_TRUE(table_->Changes().empty());
  EXPECT_EQ(CountLines("DoQuit: There's an enabled admin (owner), skip"), 1);
}

TEST_F(QuitManagerTest, DoQuitReEnablesAdministratorsAndRestoresTheTrackedState) {
  table_->AddAccount("Administrator", true, {"Administrators"});
  table_->AddAccount("velsq9iaaccount", true, {"Administrators"});
  table_->AddAccount("helper", false, {"Administrators"});
  table_->AddAccount("plain", false, {"Users"});
  // In no group directly; nested is an administrator only through Helpdesk, which is itself a
  // member of Administrators.
  table_->AddAccount("nested", false, {});
  table_->AddToGroup("Administrators", "Helpdesk", /*is_group=*/true);
  table_->AddToGroup("Helpdesk", "nested");
  // Tracked at approval: the built-in administrator was disabled then.
  table_->SetFlags("Administrator", fakes::FakeUserTable::kCreatedFlags | fakes::FakeUserTable::kDisabledFlag);
  ASSERT_FALSE(Track());
  table_->SetFlags("Administrator", fakes::FakeUserTable::kCreatedFlags);
  table_->FailOn("SetEnabled", Error::New("boom"), "velsq9iaaccount");  // must not be touched: it is enabled
  table_->ClearCalls();
  // Nobody but the service account is an enabled administrator now.
  table_->SetFlags("Administrator", fakes::FakeUserTable::kCreatedFlags | fakes::FakeUserTable::kDisabledFlag);

  DoQuit();
  EXPECT_EQ(CountLines("DoQuit: There's no enabled admin, do quit"), 1);
  EXPECT_TRUE(table_->IsEnabledAccount("helper"));
  EXPECT_TRUE(table_->IsEnabledAccount("nested"));
  EXPECT_FALSE(table_->IsEnabledAccount("plain"));
  // Re-enabled with the others, then set back to its state at approval.
  EXPECT_FALSE(table_->IsEnabledAccount("Administrator"));
  EXPECT_EQ(CountLines("enableAdmins: re-enable Administrator"), 1);
  EXPECT_EQ(CountLines("DoQuitRecover for Administrator, {false}"), 1);
  // Every listed account was cleaned up first.
  int cleanups = 0;
  // rfind with position 0 can match only at the start, so this is a prefix test. The expected 5
  // are the accounts added above, including plain and the service account; the group Helpdesk adds
  // none.
  for (const auto& c : table_->Calls()) cleanups += c.rfind("CleanupUserSetting", 0) == 0 ? 1 : 0;
  EXPECT_EQ(cleanups, 5);
}

TEST_F(QuitManagerTest, DoQuitWithoutQuitFileStillReEnablesAdministrators) {
  table_->AddAccount("Administrator", false, {"Administrators"});
  table_->AddAccount("helper", false, {"Administrators"});
  DoQuit();
  EXPECT_TRUE(table_->IsEnabledAccount("Administrator"));
  EXPECT_TRUE(table_->IsEnabledAccount("helper"));
  // The missing file is only logged. With no stored state to apply, Administrator stays enabled.
  EXPECT_EQ(CountLines("recoverTracked: ReadFileToStruct failed, "), 1);
}

TEST_F(QuitManagerTest, DoQuitSkipsAccountsWhoseStateCannotBeRead) {
  table_->AddAccount("broken", false, {"Administrators"});
  table_->AddAccount("helper", false, {"Administrators"});
  // The failure is tied to one account: it is logged and that account left as it was, while helper
  // is still handled.
  table_->FailOn("IsUserInAdminGroup", Error::New("denied"), "broken");
  DoQuit();
  EXPECT_FALSE(table_->IsEnabledAccount("broken"));
  EXPECT_TRUE(table_->IsEnabledAccount("helper"));
  EXPECT_EQ(CountLines("enableAdmins: IsUserInAdminGroup for broken failed, denied"), 1);
}

TEST_F(QuitManagerTest, DoQuitDoesNothingWhileTheCriticalSectionIsHeldElsewhere) {
  table_->AddAccount("helper", false, {"Administrators"});
  // The two channels order the threads: DoQuit starts only after the holder has the lock, and the
  // holder unlocks only after DoQuit has returned.
  Channel<bool> locked(1);
  Channel<bool> release(1);
  std::thread holder([&] {
    ASSERT_FALSE(utils::SyncCritical().Lock());
    locked.Send(true);
    release.Receive();
    (void)utils::SyncCritical().Unlock();
  });
  ASSERT_TRUE(locked.Receive().has_value());
  DoQuit();
  release.Send(true);
  holder.join();
  EXPECT_TRUE(table_->Calls().empty());
  EXPECT_EQ(CountLines("lock user.SyncCritical, file lock is locked"), 1);
}

TEST_F(QuitManagerTest, DoQuitDoesNothingWhenTheServiceIsStopping) {
  table_->AddAccount("helper", false, {"Administrators"});
  // Nobody holds the lock here; the stop request alone makes taking it fail.
  utils::ServiceContext().request_stop();
  DoQuit();
  EXPECT_TRUE(table_->Calls().empty());
  EXPECT_EQ(CountLines("lock user.SyncCritical, service aborted"), 1);
}

}  // namespace
}  // namespace q9::quit_manager::testing
