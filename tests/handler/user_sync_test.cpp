/*
 * Exercises how server answers and local passes bring accounts, stored users, events and pending
 * sign-outs into line, using fake accounts and a scripted connection. The fixture empties the
 * stores, then puts its fakes into process-wide places and runs the conversation on its own
 * thread. Tests enter through syncUsers, through SyncUser or through a message handler, and read
 * the outcome from the accounts, the stores, the recorded completions, the log lines and the
 * requests written. TearDown takes the fixture's pointers out again before its members are
 * destroyed.
 */
#include "handler/user_sync.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "activity/activity.h"
#include "base/channel.h"
#include "db/activity_db.h"
#include "db/random_db.h"
#include "db/verifier_db.h"
#include "fakes/fake_user_table.h"
#include "fakes/fake_win_accounts.h"
#include "fakes/scripted_connection.h"
#include "handler/pending_signouts.h"
#include "handler/sync_name_index.h"
#include "logger/logger.h"
#include "login_manager/login_manager.h"
#include "protocol/message.h"
#include "srp/groups.h"
#include "support/temp_data_folder.h"
#include "user/context/user_info.h"
#include "user/platform/user_platform.h"
#include "user/user_interface.h"
#include "utils/critical_section.h"
#include "websocket/conversation.h"

namespace q9::handler {
namespace {

using namespace std::chrono_literals;
using protocol::UserInfo;
using user::context::UserCtx;

testing::TempDataFolder& Folder() { return testing::ProgramDataFolder(); }

// Records every completion, and whether the critical section was held while it ran.
class RecordingLoginManager : public login_manager::ILoginManager {
 public:
  struct Call {
    std::string username;
    std::string user_id;
    bool forbidden;
    bool section_held;
  };
  // Runs inside the pass that completes the user, so the probe of the critical section shows the
  // state at that very moment.
  void Done(const UserCtx& record, bool forbidden) override {
    // Another task cannot take the section while syncUsers holds it.
    bool held = std::async(std::launch::async, [] {
                  // An error after 10 ms means that somebody holds the section. If the probe does
                  // get it, it gives it back at once, so the check leaves no lock behind.
                  Error err = utils::SyncCritical().TryLock(10ms);
                  if (!err) (void)utils::SyncCritical().Unlock();
                  return static_cast<bool>(err);
                }).get();
    std::lock_guard lock(mutex_);
    calls_.push_back(Call{record.Username, record.UserID, forbidden, held});
  }
  // The tests never wait for a sign-in through this object; the method is there to satisfy the
  // interface.
  Result<UserCtx> Request(const std::string&, std::chrono::nanoseconds) override {
    return Error(login_manager::ErrInternal);
  }
  std::vector<Call> Calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;
  std::vector<Call> calls_;
};

// Builds a server record whose secrets follow from the identifier: id "1" gives verifier "ab1" and
// salt "cd1". Two records with one identifier therefore carry the same password even under
// different names, and a test that wants a password change must alter a field itself.
UserInfo Info(const std::string& id, const std::string& name, const std::string& privilege = "general",
              const std::string& status = "Active") {
  UserInfo u;
  u.id = id;
  u.username = name;
  u.displayName = name + " display";
  u.hashType = "argon2id";
  u.hashMeta = "m=65536";
  u.srpVerifier = "ab" + id;
  u.srpSalt = "cd" + id;
  u.userStatus = status;
  u.privilege = privilege;
  u.version = 1;
  return u;
}

class UserSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Folder();
    std::filesystem::create_directories(Folder().path("data"));
    std::filesystem::remove(Folder().path(kPendingSignOutsFile));  // each test starts with none
    // An Error converts to true when something failed, so ASSERT_FALSE reads as "this succeeded"
    // throughout. The store object outlives a single test, which is why it is emptied right after
    // opening.
    ASSERT_FALSE(db::GetVerifierDb().InitWithPath(std::string(db::kSharedMemoryDb)));
    ASSERT_FALSE(db::GetVerifierDb().DeleteAll());
    ASSERT_FALSE(db::GetRandomDb().Init());
    for (const UserCtx& u : db::GetVerifierDb().ListUsers().first) (void)u;
    ASSERT_FALSE(db::GetActivityDb().Init());
    // Comes after both stores are open, because it deletes rows from each of them.
    ClearRandomAndActivity();
    // The host name ends the event texts, so it is fixed to let tests compare whole lines.
    activity::SetHostNameForTest("PC-7");
    user::SetUserInstance(table_);
    // The conversation is given its connection before the thread that runs it starts.
    conversation_.Arm(conn_);
    runner_ = std::thread([this] { conversation_.Run(); });
    // The links hold plain pointers to members of this fixture, so TearDown has to clear them.
    userSyncLinks() = UserSyncLinks{&conversation_, &logins_};
    // Without this, accounts seen by an earlier test could count as known, and the first local
    // pass would not go to the server.
    ResetPreviousLocalListForTest();
    // Log lines can come from the conversation's thread as well as the test's, so the list has its
    // own mutex.
    logger::SetObserver([this](std::string_view line) {
      std::lock_guard lock(lines_mutex_);
      lines_.emplace_back(line);
    });
  }
  void TearDown() override {
    // The observer goes first because it captures this fixture and the steps below may still log.
    logger::SetObserver({});
    userSyncLinks() = UserSyncLinks{};
    (void)conn_->Close();
    // Closing the connection wakes the blocked read so that Run can end. Joining before that would
    // wait on a read that nothing finishes.
    runner_.join();
    user::SetUserInstance(nullptr);
  }

  static void ClearRandomAndActivity() {
    // The random store is cleared by identifier, so a test that stores a user outside 1 to 6 has
    // to extend this list or its row stays for the next test.
    for (const char* id : {"1", "2", "3", "4", "5", "6"}) {
      db::RandomDbUserCtx row;
      row.UserID = id;
      (void)db::GetRandomDb().DeleteUser(row);
    }
    // The identifiers are collected first and deleted in one call, so the listing is complete
    // before the table changes.
    std::vector<uint64_t> ids;
    for (const auto& e : db::GetActivityDb().ListActivityCache(100000).first) ids.push_back(e.ID);
    (void)db::GetActivityDb().DeleteActivityCache(ids);
  }
  static void Store(const UserInfo& u) {
    ASSERT_FALSE(insertToVerifierDb(u));
    // The false argument stores the row as clean, so a later PwDirty comes from the pass under
    // test and not from this setup.
    ASSERT_FALSE(insertToRandomDb(false, u));
  }
  static std::vector<UserCtx> Stored() { return db::GetVerifierDb().ListUsers().first; }
  // Sorted, so that expectations do not depend on the order in which the store lists its rows.
  static std::vector<std::string> StoredNames() {
    std::vector<std::string> names;
    for (const auto& u : Stored()) names.push_back(u.Username);
    std::sort(names.begin(), names.end());
    return names;
  }
  // Gives each event as its name followed by its arguments, such as "user_signed_out alice PC-7".
  // An event without arguments is just its name.
  static std::vector<std::string> Events() {
    std::vector<std::string> out;
    for (const auto& e : db::GetActivityDb().ListActivityCache(100000).first) {
      std::string line = e.Event;
      for (const auto& a : e.DisplayArgs.value_or(std::vector<std::string>{})) line += " " + a;
      out.push_back(line);
    }
    return out;
  }
  // Counts lines and not occurrences: a line that holds the text twice adds one.
  int CountLines(const std::string& needle) {
    std::lock_guard lock(lines_mutex_);
    int n = 0;
    for (const auto& l : lines_) n += l.find(needle) != std::string::npos ? 1 : 0;
    return n;
  }
  // The GetUsers requests written to the connection so far.
  std::vector<protocol::GetUsers> Sent(size_t expect) {
    // Waits for at least this many messages, then returns everything written. Callers that care
    // about extra requests compare the size as well.
    EXPECT_TRUE(conn_->WaitForWritten(expect, 10s));
    std::vector<protocol::GetUsers> out;
    for (const auto& text : conn_->Written()) {
      Result<protocol::Message> m = protocol::DecodeMessage(text);
      EXPECT_TRUE(m.ok());
      EXPECT_EQ(m->channel, "user");
      // A payload that does not decode becomes an empty request, which then fails the caller's
      // comparison instead of being dropped.
      out.push_back(protocol::DecodePayload<protocol::GetUsers>(m->data).value_or({}));
    }
    return out;
  }
  // Takes the way of a real server message, including the parsing of the JSON. Calling syncUsers
  // directly starts after that step.
  void Answer(const std::string& json) { User().Handle(json::Raw{json}); }

  std::shared_ptr<fakes::FakeUserTable> table_ = std::make_shared<fakes::FakeUserTable>();
  RecordingLoginManager logins_;
  websocket::Conversation conversation_{2s};
  std::shared_ptr<fakes::ScriptedConnection> conn_ = std::make_shared<fakes::ScriptedConnection>();
  std::thread runner_;
  std::mutex lines_mutex_;
  std::vector<std::string> lines_;
};

TEST_F(UserSyncTest, UnknownNameIsCompletedAsForbiddenWithoutAnyChange) {
  table_->AddAccount("alice", true, {"Users"});
  Store(Info("1", "alice"));
  table_->ClearCalls();
  // The arguments follow the server's answer: the stored users, the names not found, the forbidden
  // ones, the records, and what kind of identifier the two lists hold.
  syncUsers(Stored(), {"nobody"}, {}, {}, "Username");
  EXPECT_TRUE(table_->Calls().empty());
  EXPECT_EQ(StoredNames(), (std::vector<std::string>{"alice"}));
  ASSERT_EQ(logins_.Calls().size(), 1U);
  EXPECT_EQ(logins_.Calls()[0].username, "nobody");
  // The name was never stored, yet it is completed, so a sign-in waiting for it gets its refusal.
  EXPECT_TRUE(logins_.Calls()[0].forbidden);
  EXPECT_TRUE(logins_.Calls()[0].section_held);
}

TEST_F(UserSyncTest, UnknownIdentifierChangesAndCompletesNothing) {
  Store(Info("1", "alice"));
  // An identifier that matches no stored user gives no name to complete, unlike the unknown name
  // in the test before.
  syncUsers(Stored(), {}, {"no-such-id"}, {}, "ID");
  EXPECT_TRUE(logins_.Calls().empty());
  EXPECT_TRUE(table_->Calls().empty());
  EXPECT_EQ(StoredNames(), (std::vector<std::string>{"alice"}));
}

TEST_F(UserSyncTest, ReservedGoneEntryIsCompletedButNotTouched) {
  table_->AddAccount("Guest", false, {"Users"});
  // One name is in the not-found list and one in the forbidden list, to cover both. "GUEST" has to
  // be recognised as reserved although the account is spelled "Guest".
  syncUsers(Stored(), {"GUEST"}, {"velsq9iaaccount"}, {}, "Username");
  EXPECT_TRUE(table_->Calls().empty());
  ASSERT_EQ(logins_.Calls().size(), 2U);
  // Last registered first.
  EXPECT_EQ(logins_.Calls()[0].username, "velsq9iaaccount");
  EXPECT_EQ(logins_.Calls()[1].username, "GUEST");
}

TEST_F(UserSyncTest, GoneStoredUserIsRemovedSignedOutAndDisabled) {
  table_->AddAccount("alice", true, {"Users"});
  table_->AddSession("alice");
  table_->AddAccount("bob", true, {"Users"});
  Store(Info("1", "alice"));
  Store(Info("2", "bob"));
  // Alice is named by identifier, so her account name has to come from the stored row before that
  // row is deleted.
  Answer(R"({"notFound":["1"],"forbidden":[],"users":[],"idType":"ID"})");
  EXPECT_EQ(StoredNames(), (std::vector<std::string>{"bob"}));
  // The second value is the error, so true means that the row is gone from this store as well.
  EXPECT_TRUE(db::GetRandomDb().GetUser("1", "").second);
  EXPECT_FALSE(table_->HasSession("alice"));
  EXPECT_FALSE(table_->IsEnabledAccount("alice"));
  EXPECT_TRUE(table_->Find("alice").has_value());  // never deleted
  EXPECT_EQ(Events(), (std::vector<std::string>{"user_disabled alice PC-7", "user_signed_out alice PC-7"}));
  ASSERT_EQ(logins_.Calls().size(), 1U);
  EXPECT_EQ(logins_.Calls()[0].username, "alice");
  EXPECT_TRUE(logins_.Calls()[0].forbidden);

  // Gone by name, matched case-insensitively; an account already disabled stays as it is.
  table_->SetFlags("bob", fakes::FakeUserTable::kCreatedFlags | fakes::FakeUserTable::kDisabledFlag);
  // The fake now reports that there was no session to end. The pass must treat this as success but
  // record no event for it.
  table_->set_report_already_logged_out(true);
  Answer(R"({"notFound":[],"forbidden":["BOB"],"users":[],"idType":"Username"})");
  EXPECT_TRUE(StoredNames().empty());
  // The two events are those of the first half.
  EXPECT_EQ(Events().size(), 2U);  // no sign-out event for an empty sign-out, no disable
  // The completion carries the stored spelling "bob", not the "BOB" of the answer.
  EXPECT_EQ(logins_.Calls().back().username, "bob");
}

TEST_F(UserSyncTest, UnknownIdTypeSkipsRemovalsButAppliesRecords) {
  table_->AddAccount("alice", true, {"Users"});
  Store(Info("1", "alice"));
  // The list holds both a valid identifier and a valid name of alice, so guessing either meaning
  // for the unknown kind would remove her.
  syncUsers(Stored(), {"1", "alice"}, {}, {Info("2", "carol")}, "Email");
  EXPECT_EQ(StoredNames(), (std::vector<std::string>{"alice", "carol"}));
  ASSERT_EQ(logins_.Calls().size(), 1U);
  EXPECT_EQ(logins_.Calls()[0].username, "carol");
  EXPECT_FALSE(logins_.Calls()[0].forbidden);
}

TEST_F(UserSyncTest, RecordWithoutLocalAccountIsStoredWithoutAccountChanges) {
  syncUsers(Stored(), {}, {}, {Info("1", "alice")}, "Username");
  EXPECT_EQ(StoredNames(), (std::vector<std::string>{"alice"}));
  auto [row, err] = db::GetRandomDb().GetUser("1", "");
  ASSERT_FALSE(err);
  EXPECT_TRUE(row.PwDirty);  // a new user's password counts as changed
  EXPECT_EQ(row.FullName, "alice display");
  EXPECT_EQ(table_->Changes(), std::vector<std::string>{});
  // Looking whether the account exists is the one call made; without an account there is nothing
  // to enable, move or rename.
  EXPECT_EQ(table_->Calls(), (std::vector<std::string>{"IsExists alice"}));
}

// A revoked person keeps no session, also when met for the first time; other states of a new user
// sign nobody out in that pass.
TEST_F(UserSyncTest, NewDisabledUserIsDisabledAndSignedOut) {
  table_->AddAccount("alice", true, {"Users"});
  table_->AddSession("alice");
  table_->AddSession("alice");
  table_->AddAccount("bob", true, {"Users"});
  table_->AddSession("bob");
  // Both users are new to the stores. Disabled is enough to end alice's sessions, while bob's
  // expired password does not touch his session in this pass.
  syncUsers(Stored(), {}, {},
            {Info("1", "alice", "general", "Disabled"), Info("2", "bob", "general", "PasswordExpired")}, "Username");
  EXPECT_FALSE(table_->HasSession("alice"));
  EXPECT_FALSE(table_->IsEnabledAccount("alice"));
  EXPECT_TRUE(table_->HasSession("bob"));
  // Alice had two sessions but one event is recorded, because it stands for the sign-out and not
  // for a session.
  EXPECT_EQ(Events(), (std::vector<std::string>{"user_disabled alice PC-7", "user_signed_out alice PC-7"}));
}

// The sign-out comes after the restriction, and failing it does not keep the account enabled.
TEST_F(UserSyncTest, AFailedSignOutStillDisablesTheAccount) {
  table_->AddAccount("alice", true, {"Administrators"});
  table_->AddSession("alice");
  Store(Info("1", "alice", "administrator"));
  table_->AddAccount("bob", true, {"Users"});
  table_->AddSession("bob");
  Store(Info("2", "bob"));
  table_->FailOn("Logout", Error::New("Logout user failed (Windows error 5)"));
  // The record both lowers alice's privilege and disables her, so two restrictions have to be in
  // place although the sign-out fails.
  syncUsers(Stored(), {}, {}, {Info("1", "alice", "general", "Disabled")}, "ID");
  EXPECT_FALSE(table_->IsEnabledAccount("alice"));
  EXPECT_FALSE(table_->InGroup("alice", "Administrators"));
  EXPECT_EQ(CountLines("Failed to logout user alice (Logout user failed (Windows error 5))"), 1);
  std::vector<std::string> changes = table_->Changes();
  ASSERT_FALSE(changes.empty());
  // The failed sign-out is the last change tried, which shows that both restrictions were made
  // before it.
  EXPECT_EQ(changes.back(), "Logout alice");
  // The same for a user the server no longer knows.
  syncUsers(Stored(), {"2"}, {}, {}, "ID");
  EXPECT_FALSE(table_->IsEnabledAccount("bob"));
  EXPECT_EQ(CountLines("user.Logout bob Logout user failed (Windows error 5)"), 1);
}

TEST_F(UserSyncTest, PasswordChangeSignsOutAndMarksTheRowDirty) {
  table_->AddAccount("alice", true, {"Users"});
  table_->AddSession("alice");
  UserInfo u = Info("1", "alice");
  Store(u);
  // Unchanged and active: nobody is signed out, the row stays clean.
  syncUsers(Stored(), {}, {}, {u}, "ID");
  // The session and the clean row are the baseline; without them the checks after the change would
  // prove nothing.
  EXPECT_TRUE(table_->HasSession("alice"));
  EXPECT_FALSE(db::GetRandomDb().GetUser("1", "").first.PwDirty);
  EXPECT_TRUE(Events().empty());

  // The verifier stays "ab1" and just the salt differs, so a change in either one has to count as
  // a new password.
  u.srpSalt = "new salt";
  syncUsers(Stored(), {}, {}, {u}, "ID");
  EXPECT_FALSE(table_->HasSession("alice"));
  EXPECT_TRUE(db::GetRandomDb().GetUser("1", "").first.PwDirty);
  EXPECT_EQ(Stored()[0].SrpSalt, "new salt");
  EXPECT_EQ(Events(), (std::vector<std::string>{"user_signed_out alice PC-7"}));
  EXPECT_EQ(CountLines("alice password changed"), 1);

  // The flag is never cleared by the agent.
  syncUsers(Stored(), {}, {}, {u}, "ID");
  // The same record came a second time and is no change by itself, so the flag is still the one
  // set by the pass before.
  EXPECT_TRUE(db::GetRandomDb().GetUser("1", "").first.PwDirty);
}

// Covers the edges of the range for a verifier, with N the modulus of group 3: 0, 1, N-1 and N are
// refused, and so is text that is not hexadecimal.
TEST_F(UserSyncTest, VerifiersTheEngineRefusesAreNeverStored) {
  const srp::BigInt& n = srp::SRPGroups().at(3).n;
  srp::BigInt n_minus_1 = n;
  // Works on a copy of N, so the shared group table keeps its value. BN_sub_word returns 1 on
  // success.
  ASSERT_EQ(BN_sub_word(n_minus_1.get(), 1), 1);
  table_->AddAccount("alice", true, {"Users"});
  table_->AddSession("alice");
  Store(Info("1", "alice"));
  // Modulo N, the value N is 0 and N-1 is -1, so powers of these four numbers take at most two
  // values. "01" checks that a leading zero does not hide the 1.
  for (const std::string& bad : {std::string("0"), std::string("01"), n.Hex(), n_minus_1.Hex(), std::string("zz")}) {
    UserInfo u = Info("1", "alice");
    u.srpVerifier = bad;
    syncUsers(Stored(), {}, {}, {u}, "ID");
    ASSERT_EQ(Stored().size(), 1U);
    // The row stays but its verifier is emptied. The old one is not kept, so the previous password
    // does not live on behind the refused one.
    EXPECT_EQ(Stored()[0].SrpVerifier.view(), "") << bad;
    // Puts a usable verifier back so that the next bad value again replaces a good one.
    Store(Info("1", "alice"));
  }
  // The password counted as changed: the user was signed out.
  EXPECT_FALSE(table_->HasSession("alice"));
  // A usable verifier is stored as sent.
  syncUsers(Stored(), {}, {}, {Info("1", "alice")}, "ID");
  EXPECT_EQ(Stored()[0].SrpVerifier.view(), "ab1");
}

TEST_F(UserSyncTest, StatusOtherThanActiveSignsAKnownUserOut) {
  table_->AddAccount("alice", true, {"Users"});
  table_->AddSession("alice");
  Store(Info("1", "alice"));
  syncUsers(Stored(), {}, {}, {Info("1", "alice", "general", "PasswordExpired")}, "ID");
  EXPECT_FALSE(table_->HasSession("alice"));
  // An expired password ends the sessions but leaves the account enabled; disabling is kept for
  // the Disabled status.
  EXPECT_TRUE(table_->IsEnabledAccount("alice"));
  EXPECT_EQ(CountLines("alice status not active"), 1);
  EXPECT_EQ(Events(), (std::vector<std::string>{"user_signed_out alice PC-7"}));
}

TEST_F(UserSyncTest, LoweredPrivilegeSignsOutAndMovesGroups) {
  table_->AddAccount("alice", true, {"Administrators"});
  table_->AddSession("alice");
  table_->AddAccount("bob", true, {"Users"});
  table_->AddSession("bob");
  // Neither user is stored, so the old privilege can come only from the groups: alice counts as
  // administrator, bob as general. One is lowered and the other raised in the same pass.
  syncUsers(Stored(), {}, {}, {Info("1", "alice", "general"), Info("2", "bob", "administrator")}, "Username");
  EXPECT_FALSE(table_->HasSession("alice"));
  EXPECT_TRUE(table_->HasSession("bob"));  // raising a privilege keeps the session
  EXPECT_TRUE(table_->InGroup("alice", "Users"));
  // Joining Users is not enough; the old membership has to be taken away or the rights would stay.
  EXPECT_FALSE(table_->InGroup("alice", "Administrators"));
  EXPECT_TRUE(table_->InGroup("bob", "Administrators"));
  EXPECT_EQ(CountLines("alice privilege lower administrator => general"), 1);
  // No sign-out event for a privilege sign-out; the change itself is recorded.
  EXPECT_EQ(Events(), (std::vector<std::string>{
                          "user_privilege_changed alice admin general user PC-7",
                          "user_privilege_changed bob general user admin PC-7",
                      }));
}

TEST_F(UserSyncTest, ADemotionThatFailsSignsNobodyOut) {
  table_->AddAccount("alice", true, {"Administrators"});
  table_->AddSession("alice");
  // The failure is limited to alice, and it hits the step that has to succeed before a sign-out
  // for lost rights makes sense.
  table_->FailOn("SetPrivilege", Error::New("unable to process. 5"), "alice");
  // Two passes, the first by name and the second by identifier, show that the failure is handled
  // alike both times and logged once per pass.
  for (int pass = 0; pass < 2; ++pass) {
    syncUsers(Stored(), {}, {}, {Info("1", "alice", "general")}, pass == 0 ? "Username" : "ID");
  }
  EXPECT_TRUE(table_->HasSession("alice"));
  EXPECT_TRUE(table_->InGroup("alice", "Administrators"));
  EXPECT_EQ(CountLines("Update account (Modify) failed alice, unable to process. 5"), 2);
  // The line about a lowered privilege must not appear, because alice still has her rights.
  EXPECT_EQ(CountLines("privilege lower"), 0);
  EXPECT_TRUE(Events().empty());
}

TEST_F(UserSyncTest, RenameIntoATakenNameMovesTheOtherAccountThroughTheWindowsLogic) {
  auto windows = std::make_shared<fakes::FakeWinAccounts>();
  // The real account logic runs on top of faked Windows calls, so its naming rules are tested
  // together with the pass.
  auto accounts = std::make_shared<user::platform::UserPlatform>(*windows);
  // The pointer shares ownership with `accounts`, so the object lives as long as either of them.
  user::SetUserInstance(std::shared_ptr<user::UserInterface>(accounts, accounts.get()));
  windows->AddAccount("alice");
  windows->AddAccount("abcdefghijklmnopqrst");
  windows->AddSession(1, "alice");
  Store(Info("1", "alice"));
  syncUsers(Stored(), {}, {}, {Info("1", "abcdefghijklmnopqrst")}, "ID");
  // Windows user names hold at most 20 characters, and the wanted name has exactly 20. The account
  // in the way is cut to 18 characters and given "-1", which makes 20 again, and alice then gets
  // the full name.
  EXPECT_EQ(windows->Names(), (std::vector<std::string>{"abcdefghijklmnopqrst", "abcdefghijklmnopqr-1"}));
  EXPECT_TRUE(windows->LoggedOff() == std::vector<uint32_t>{1});
  EXPECT_EQ(StoredNames(), (std::vector<std::string>{"abcdefghijklmnopqrst"}));
  EXPECT_EQ(windows->FullName("abcdefghijklmnopqrst"), "abcdefghijklmnopqrst display");
  EXPECT_EQ(Events(), (std::vector<std::string>{"user_renamed alice abcdefghijklmnopqrst PC-7"}));
  // Buffers handed out by the fake have to be given back; zero means that the pass left none
  // behind.
  EXPECT_EQ(windows->OutstandingBuffers(), 0U);
}

// A revoked person keeps no session: a demoted administrator's second session (a remote one
// beside the console) and a disabled user's sessions all end.
TEST_F(UserSyncTest, EverySessionOfARevokedPersonEndsThroughTheWindowsLogic) {
  auto windows = std::make_shared<fakes::FakeWinAccounts>();
  auto accounts = std::make_shared<user::platform::UserPlatform>(*windows);
  user::SetUserInstance(std::shared_ptr<user::UserInterface>(accounts, accounts.get()));
  windows->AddAccount("alice", true, "Administrators");
  windows->AddAccount("bob");
  windows->AddAccount("carol");
  // Sessions 1 and 3 belong to alice, 2 and 4 to bob, 5 to carol. Ending just the first match for
  // a user would leave 3 and 4 open.
  windows->AddSession(1, "alice");
  windows->AddSession(2, "bob");
  windows->AddSession(3, "alice", "RDP-Tcp#0");
  windows->AddSession(4, "bob", "RDP-Tcp#1");
  windows->AddSession(5, "carol", "RDP-Tcp#2");
  Store(Info("1", "alice", "administrator"));
  Store(Info("2", "bob"));
  Store(Info("3", "carol"));
  // Carol is stored but not in the answer, so her session has to survive the pass.
  syncUsers(Stored(), {}, {}, {Info("1", "alice", "general"), Info("2", "bob", "general", "Disabled")}, "ID");
  EXPECT_FALSE(windows->IsDirectMember("Administrators", "alice"));
  // If the state cannot be read, the fallback of true makes the check fail instead of passing by
  // accident.
  EXPECT_FALSE(windows->Enabled("bob").value_or(true));
  EXPECT_FALSE(windows->HasSession("alice"));
  EXPECT_FALSE(windows->HasSession("bob"));
  EXPECT_TRUE(windows->HasSession("carol"));
  EXPECT_EQ(windows->OutstandingBuffers(), 0U);
}

// ---- sign-outs that failed are kept and tried again ------------------------------------------

std::vector<PendingSignOut> Pending() {
  // Reads the file itself and not the agent's memory, so the tests see what would survive a
  // restart.
  Result<std::vector<PendingSignOut>> pending = ReadPendingSignOuts(Folder().path(kPendingSignOutsFile).string());
  EXPECT_TRUE(pending.ok()) << (pending.ok() ? "" : pending.error().message());
  return pending.value_or({});
}

// Every way of taking rights away whose sign-out fails leaves an entry naming the user by its
// identifier, the account, the reason and the failure.
TEST_F(UserSyncTest, ASignOutThatFailsIsRememberedWithItsReason) {
  struct Case {
    const char* reason;
    UserInfo stored;                     // before the answer; empty id: not stored
    std::vector<std::string> not_found;  // identifiers the answer no longer knows
    std::vector<UserInfo> users;         // the answer's records
  };
  UserInfo changed_password = Info("1", "alice");
  // Starts from the same record and changes the salt alone, so the password is the one difference
  // from the stored user.
  changed_password.srpSalt = "a new salt";
  const UserInfo none;
  for (const Case& c : std::vector<Case>{
           {"removed", Info("1", "alice"), {"1"}, {}},
           {"demoted", Info("1", "alice", "administrator"), {}, {Info("1", "alice", "general")}},
           {"disabled", Info("1", "alice"), {}, {Info("1", "alice", "general", "Disabled")}},
           {"disabled", none, {}, {Info("1", "alice", "general", "Disabled")}},  // met for the first time
           {"password changed", Info("1", "alice"), {}, {changed_password}},
           {"status not active", Info("1", "alice"), {}, {Info("1", "alice", "general", "PasswordExpired")}},
       }) {
    // SetUp runs once for the whole test, so each case replaces the accounts and empties the user
    // list and the file itself. Otherwise sessions, failures or entries of the case before would
    // carry over.
    table_ = std::make_shared<fakes::FakeUserTable>();
    user::SetUserInstance(table_);
    ASSERT_FALSE(db::GetVerifierDb().DeleteAll());
    std::filesystem::remove(Folder().path(kPendingSignOutsFile));
    // The group follows the stored privilege, so the "demoted" case really has rights to lose and
    // the others do not.
    table_->AddAccount("alice", true, {c.stored.privilege == "administrator" ? "Administrators" : "Users"});
    table_->AddSession("alice");
    // Bob has a session but no stored record. Sign-outs fail for everybody here, so the single
    // pending entry also shows that none was tried for him.
    table_->AddAccount("bob", true, {"Users"});
    table_->AddSession("bob");
    if (!c.stored.id.empty()) Store(c.stored);
    table_->FailOn("Logout", Error::New("Logout user failed (Windows error 5)"));
    syncUsers(Stored(), c.not_found, {}, c.users, "ID");
    EXPECT_TRUE(table_->HasSession("alice")) << c.reason;
    std::vector<PendingSignOut> pending = Pending();
    ASSERT_EQ(pending.size(), 1U) << c.reason;
    EXPECT_EQ(pending[0].user_id, "1") << c.reason;
    EXPECT_EQ(pending[0].username, "alice") << c.reason;
    EXPECT_EQ(pending[0].reason, c.reason);
    // The try that failed is counted already, so an entry starts at one and not at zero.
    EXPECT_EQ(pending[0].attempts, 1) << c.reason;
    EXPECT_GT(pending[0].since, 0) << c.reason;
    EXPECT_EQ(pending[0].last_error, "Logout user failed (Windows error 5)") << c.reason;
  }
}

TEST_F(UserSyncTest, AFailedSignOutIsTriedAtEveryPassUntilItHolds) {
  table_->AddAccount("alice", true, {"Administrators"});
  table_->AddSession("alice");
  table_->AddSession("alice");
  table_->AddAccount("bob", true, {"Users"});
  table_->AddSession("bob");
  Store(Info("1", "alice", "administrator"));
  Store(Info("2", "bob"));
  table_->FailOn("Logout", Error::New("Logout user failed (Windows error 5)"), "alice");
  // The demotion itself works and the sign-out fails, so alice has lost her group but keeps both
  // sessions and one pending entry.
  syncUsers(Stored(), {}, {}, {Info("1", "alice", "general")}, "ID");
  ASSERT_EQ(Pending().size(), 1U);

  // A later answer of the server and a later local pass both try again while it still fails.
  syncUsers(Stored(), {}, {}, {}, "ID");
  // The first failure counted as 1, the empty answer makes it 2 and the local pass 3. No record
  // for alice is needed in the answer for the retry to happen.
  EXPECT_EQ(Pending().at(0).attempts, 2);
  ASSERT_FALSE(SyncUser(true));
  EXPECT_EQ(Pending().at(0).attempts, 3);
  EXPECT_TRUE(table_->HasSession("alice"));
  // Three tries but two such lines, because the first was the ordinary sign-out and not a retry.
  EXPECT_EQ(CountLines("Retry the sign-out of alice (demoted)"), 2);

  // The next pass signs the user out and forgets it; the pass after that tries nothing more.
  table_->ClearFailures();
  ASSERT_FALSE(SyncUser(true));
  EXPECT_FALSE(table_->HasSession("alice"));
  EXPECT_TRUE(table_->HasSession("bob"));  // nobody else is signed out
  EXPECT_TRUE(Pending().empty());
  const std::vector<std::string> events = Events();
  // The failed tries recorded nothing, so the event appears once, at the try that succeeded.
  EXPECT_EQ(std::count(events.begin(), events.end(), "user_signed_out alice PC-7"), 1);
  table_->ClearCalls();
  ASSERT_FALSE(SyncUser(true));
  // Searching backwards from position 0 tests whether the call starts with "Logout"; each call is
  // checked, since one late retry would be enough to fail the rule.
  for (const std::string& call : table_->Calls()) EXPECT_NE(call.rfind("Logout", 0), 0U) << call;
}

// The same entry follows the user when a later failure comes under a new name, and a sign-out that
// succeeds in the ordinary course of a pass drops the entry.
TEST_F(UserSyncTest, APendingSignOutIsTheUsersWhateverItsName) {
  table_->AddAccount("alice", true, {"Users"});
  table_->AddSession("alice");
  Store(Info("1", "alice"));
  table_->FailOn("Logout", Error::New("Logout user failed (Windows error 5)"));
  // Leaves the entry under the old name "alice" for user 1.
  syncUsers(Stored(), {}, {}, {Info("1", "alice", "general", "Disabled")}, "ID");
  ASSERT_EQ(Pending().size(), 1U);
  // Renamed on the server: the sign-out before the rename ends the sessions, so nothing is left
  // pending under the old name; a sign-out that fails under the new name is the same user's entry.
  syncUsers(Stored(), {}, {}, {Info("1", "alicia", "general", "PasswordExpired")}, "ID");
  EXPECT_EQ(table_->Find("alicia").has_value(), true);
  table_->AddSession("alicia");
  syncUsers(Stored(), {}, {}, {Info("1", "alicia", "general", "Disabled")}, "ID");
  std::vector<PendingSignOut> pending = Pending();
  // One entry and not two: it is found by the identifier "1", and its name is brought up to date
  // with the latest failure.
  ASSERT_EQ(pending.size(), 1U);
  EXPECT_EQ(pending[0].username, "alicia");
  table_->ClearFailures();
  // The record is the same as before, so the sign-out comes from the Disabled status in the normal
  // course, and its success has to remove the entry too.
  syncUsers(Stored(), {}, {}, {Info("1", "alicia", "general", "Disabled")}, "ID");
  EXPECT_TRUE(Pending().empty());
  EXPECT_FALSE(table_->HasSession("alicia"));
}

// The list is the agent's own: a file of the data folder for the agent's account alone, not one
// in the folder the service account may write; a list planted there signs nobody out.
TEST_F(UserSyncTest, PendingSignOutsAreKeptWhereOnlyTheAgentWrites) {
  table_->AddAccount("alice", true, {"Users"});
  table_->AddSession("alice");
  table_->AddAccount("bob", true, {"Users"});
  table_->AddSession("bob");
  Store(Info("1", "alice"));
  Store(Info("2", "bob"));
  // Plants a well-formed list naming bob in the `data` folder. It has to be valid, or it could be
  // ignored for its format and not for its place.
  ASSERT_FALSE(WritePendingSignOuts(Folder().path("data/" + std::string(kPendingSignOutsFile)).string(),
                                    {PendingSignOut{"2", "bob", "removed", 1, 1, 1, "x"}}));
  table_->FailOn("Logout", Error::New("Logout user failed (Windows error 5)"), "alice");
  syncUsers(Stored(), {}, {}, {Info("1", "alice", "general", "Disabled")}, "ID");
  ASSERT_TRUE(std::filesystem::exists(Folder().path(kPendingSignOutsFile)));
#ifndef _WIN32
  // Owner read and write alone, which is mode 0600.
  EXPECT_EQ(std::filesystem::status(Folder().path(kPendingSignOutsFile)).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
#endif
  table_->ClearFailures();
  // This pass retries what is pending. Alice's entry from the agent's own list is carried out,
  // while bob keeps his session because the planted file is not read.
  ASSERT_FALSE(SyncUser(true));
  EXPECT_FALSE(table_->HasSession("alice"));
  EXPECT_TRUE(table_->HasSession("bob"));
  // SetUp deletes the list in the main folder but not this one, so the test cleans up after
  // itself.
  std::filesystem::remove(Folder().path("data/" + std::string(kPendingSignOutsFile)));
}

// Through the Windows logic: a session that cannot be logged off keeps the user pending; the next
// pass logs it off.
TEST_F(UserSyncTest, AFailedLogoffIsTriedAgainThroughTheWindowsLogic) {
  auto windows = std::make_shared<fakes::FakeWinAccounts>();
  auto accounts = std::make_shared<user::platform::UserPlatform>(*windows);
  user::SetUserInstance(std::shared_ptr<user::UserInterface>(accounts, accounts.get()));
  windows->AddAccount("alice", true, "Administrators");
  windows->AddAccount("bob");
  windows->AddSession(1, "alice");
  windows->AddSession(2, "bob");
  windows->AddSession(3, "alice", "RDP-Tcp#0");
  Store(Info("1", "alice", "administrator"));
  Store(Info("2", "bob"));
  // The failure is set at the level of the Windows call, so it has to travel up through the
  // account logic before the pass can remember it.
  windows->FailCall("WTSLogoffSession", 5);
  syncUsers(Stored(), {}, {}, {Info("1", "alice", "general")}, "ID");
  // The group change holds although the logoff failed; just the sign-out is left to be repeated.
  EXPECT_FALSE(windows->IsDirectMember("Administrators", "alice"));
  EXPECT_TRUE(windows->HasSession("alice"));
  // Alice has two open sessions, but the entry belongs to the user, so there is one.
  ASSERT_EQ(Pending().size(), 1U);
  EXPECT_EQ(Pending()[0].reason, "demoted");

  windows->ClearFailures();
  ASSERT_FALSE(SyncUser(true));
  EXPECT_FALSE(windows->HasSession("alice"));
  EXPECT_TRUE(windows->HasSession("bob"));
  EXPECT_TRUE(Pending().empty());
  EXPECT_EQ(windows->OutstandingBuffers(), 0U);
}

TEST_F(UserSyncTest, CompletionsRunLastRegisteredFirstInsideTheSection) {
  table_->AddAccount("alice", true, {"Users"});
  Store(Info("1", "alice"));
  Store(Info("2", "bob"));
  // Completions are registered in the order alice (not found), bob (forbidden), carol and guest
  // (records), and then run in reverse. The expected list below marks the forbidden ones with "!".
  syncUsers(Stored(), {"1"}, {"2"}, {Info("3", "carol"), Info("4", "guest")}, "ID");
  std::vector<std::string> order;
  for (const auto& c : logins_.Calls()) {
    order.push_back(c.username + (c.forbidden ? "!" : ""));
    // All of them run before the section is released, so a sign-in that is woken up cannot
    // overtake the pass.
    EXPECT_TRUE(c.section_held) << c.username;
  }
  EXPECT_EQ(order, (std::vector<std::string>{"guest", "carol", "bob!", "alice!"}));
  EXPECT_EQ(StoredNames(), (std::vector<std::string>{"carol"}));  // guest is never stored
}

TEST_F(UserSyncTest, NothingHappensWhileTheSectionIsHeldElsewhere) {
  table_->AddAccount("alice", true, {"Users"});
  Channel<bool> locked(1);
  Channel<bool> release(1);
  // The section is taken on a second thread, so the calls below meet a lock that is not their own.
  std::thread holder([&] {
    ASSERT_FALSE(utils::SyncCritical().Lock());
    locked.Send(true);
    release.Receive();
    (void)utils::SyncCritical().Unlock();
  });
  // Waiting for the signal makes sure that the section is held before the first pass is tried.
  ASSERT_TRUE(locked.Receive().has_value());
  syncUsers(Stored(), {"bob"}, {}, {Info("1", "alice")}, "Username");
  // Being locked out is no error: the pass is skipped and the caller gets success.
  EXPECT_FALSE(SyncUser(false));
  release.Send(true);
  holder.join();
  // The skipped pass did not even complete the waiting names, since that too happens inside the
  // section.
  EXPECT_TRUE(logins_.Calls().empty());
  EXPECT_TRUE(Stored().empty());
  EXPECT_TRUE(table_->Calls().empty());
  // One line for each of the two skipped calls.
  EXPECT_EQ(CountLines("lock user.SyncCritical, file lock is locked"), 2);
}

TEST_F(UserSyncTest, RemoteSyncAsksAboutStoredUsersAndNewLocalAccounts) {
  // "Guest" and "velsq9iaaccount" are reserved and must not be asked about, while "Administrator"
  // is an ordinary name here. "Bob" differs from the stored "bob" in letter case.
  for (const char* n : {"Administrator", "Guest", "velsq9iaaccount", "alice", "Bob", "carol"}) {
    table_->AddAccount(n, true, {"Users"});
  }
  Store(Info("1", "alice"));
  Store(Info("2", "bob"));
  Store(Info("3", "dave"));  // its local account is gone
  ASSERT_FALSE(SyncUser(false));
  EXPECT_EQ(StoredNames(), (std::vector<std::string>{"alice", "bob"}));
  // Dave's row is removed from both stores before the requests are built, so his identifier is not
  // in the first request.
  EXPECT_TRUE(db::GetRandomDb().GetUser("3", "").second);
  std::vector<protocol::GetUsers> sent = Sent(2);
  ASSERT_EQ(sent.size(), 2U);
  EXPECT_EQ(sent[0].idType, "ID");
  std::vector<std::string> ids;
  for (const auto& e : sent[0].users) {
    ids.push_back(e.id);
    EXPECT_EQ(e.version, 1);
  }
  // The order of the stored users is not part of the rule, so the identifiers are sorted before
  // they are compared.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"1", "2"}));
  // Bob is left out because his account matches the stored name without regard to case. Version 0
  // stands with names that have no stored record, while the stored users above are sent with their
  // version 1.
  EXPECT_EQ(sent[1], (protocol::GetUsers{{{"Administrator", 0}, {"carol", 0}}, "Username"}));
  EXPECT_TRUE(table_->Changes().empty());
}

TEST_F(UserSyncTest, FirstLocalSyncGoesRemoteAndLaterOnesReapplyStoredRecords) {
  table_->AddAccount("alice", true, {"Administrators"}, "old name");
  Store(Info("1", "alice"));
  // The list of accounts seen before is empty, so alice counts as new although she is stored, and
  // the pass asks the server instead of using the stores.
  ASSERT_FALSE(SyncUser(true));
  EXPECT_EQ(CountLines("user 'alice' is a new user, sync remotely"), 1);
  EXPECT_EQ(Sent(1).size(), 1U);
  EXPECT_TRUE(table_->Changes().empty());

  ASSERT_FALSE(SyncUser(true));
  EXPECT_EQ(conn_->Written().size(), 1U);                   // nothing more sent
  // The stored display name is "alice display", but a local pass does not carry it over to the
  // account.
  EXPECT_EQ(table_->Find("alice")->full_name, "old name");  // only restrictions come from the stores
  EXPECT_TRUE(table_->InGroup("alice", "Users"));
  EXPECT_FALSE(table_->InGroup("alice", "Administrators"));

  // A new local account makes the next local sync remote again.
  table_->AddAccount("bob", true, {"Users"});
  ASSERT_FALSE(SyncUser(true));
  EXPECT_EQ(CountLines("user 'bob' is a new user, sync remotely"), 1);
  // The first pass sent one request. This one adds two, the stored identifiers and the new name
  // bob, which makes three.
  EXPECT_EQ(Sent(3).size(), 3U);
}

// The verifier store is shared with the service account, which may write any row: a local sync
// (no server answer) may take rights away, never give them.
TEST_F(UserSyncTest, ALocalSyncFromTheStoresOnlyRestricts) {
  struct Case {
    const char* what;
    bool enabled;           // the account before
    const char* group;      // its group before
    const char* status;     // the stored row
    const char* privilege;  // the stored row
    // The last three fields are the state after the local pass. A value that is true before and
    // false after is a right taken away; no row goes from false to true.
    bool enabled_after;
    bool admin_after;
    bool sessions_after;
  };
  const Case cases[] = {
      {"a disabled row disables and signs out", true, "Users", "Disabled", "general", false, false, false},
      {"an active row does not enable", false, "Users", "Active", "general", false, false, true},
      {"an administrator row does not promote", true, "Users", "Active", "administrator", true, false, true},
      {"a general row demotes and signs out", true, "Administrators", "Active", "general", true, false, false},
      {"a sudo row demotes and signs out", true, "Administrators", "Active", "sudo", true, false, false},
      {"an administrator stays one", true, "Administrators", "Active", "administrator", true, true, true},
  };
  for (const Case& c : cases) {
    table_ = std::make_shared<fakes::FakeUserTable>();
    user::SetUserInstance(table_);
    // Each case has new accounts, so the remembered list is dropped and the first pass below goes
    // to the server again.
    ResetPreviousLocalListForTest();
    ASSERT_FALSE(db::GetVerifierDb().DeleteAll());
    table_->AddAccount("alice", c.enabled, {c.group}, "Alice as the server named her");
    table_->AddSession("alice");
    table_->AddSession("alice");
    ASSERT_FALSE(SyncUser(true));  // the first goes remote and only learns the local accounts

    // The row is written to the verifier store alone, as the service account could do it, without
    // the matching row in the random store.
    UserCtx row = user::context::FromUserInfo(Info("1", "alice", c.privilege, c.status));
    // A different display name lets the check on the full name notice if the row's text reaches
    // the account.
    row.DisplayName = "Mallory";
    ASSERT_FALSE(db::GetVerifierDb().Insert({row}));
    table_->ClearCalls();
    EXPECT_FALSE(SyncUser(true)) << c.what;
    EXPECT_EQ(table_->IsEnabledAccount("alice"), c.enabled_after) << c.what;
    EXPECT_EQ(table_->InGroup("alice", "Administrators"), c.admin_after) << c.what;
    EXPECT_EQ(table_->HasSession("alice"), c.sessions_after) << c.what;
    EXPECT_EQ(table_->Find("alice")->full_name, "Alice as the server named her") << c.what;
    // The calls are checked as well as the final state, because a right given and taken back
    // within one pass would leave no trace in the accounts.
    for (const std::string& call : table_->Changes()) {
      EXPECT_EQ(call.find("SetEnabled alice true"), std::string::npos) << c.what;
      EXPECT_EQ(call.find("SetPrivilege alice administrator"), std::string::npos) << c.what;
      EXPECT_EQ(call.find("Rename"), std::string::npos) << c.what;
    }
  }
}

// The verifier store is writable by the sign-in component's account. A row of it pointed at
// another local account must not make the next server answer rename that account into the user's
// name (and rights), nor sign its person out.
TEST_F(UserSyncTest, AVerifierRowPointedAtAnotherAccountRenamesNothing) {
  table_->AddAccount("alice", true, {"Administrators"});
  table_->AddAccount("bob");
  table_->AddSession("bob");
  Store(Info("1", "alice", "administrator"));
  UserCtx row = user::context::FromUserInfo(Info("1", "bob", "administrator"));
  // Store wrote "alice" to both stores. This insert changes the verifier row of user 1 to "bob",
  // so the two stores now name different accounts for one user.
  ASSERT_FALSE(db::GetVerifierDb().Insert({row}));
  table_->ClearCalls();

  // Judged by the verifier row alone, the answer looks like a rename from bob to alice. The random
  // store still says alice, and the disagreement has to stop the rename.
  syncUsers(Stored(), {}, {}, {Info("1", "alice", "administrator")}, "ID");
  EXPECT_EQ(table_->Names(), (std::vector<std::string>{"alice", "bob"}));
  EXPECT_TRUE(table_->HasSession("bob"));
  EXPECT_FALSE(table_->InGroup("bob", "Administrators"));
  EXPECT_TRUE(table_->InGroup("alice", "Administrators"));
  for (const std::string& call : table_->Changes()) EXPECT_EQ(call.find("bob"), std::string::npos) << call;
  EXPECT_EQ(CountLines("The stores disagree on the account name of alice: it is not renamed"), 1);
  // The answer also puts the row right: user 1 is stored under the server's name again.
  EXPECT_EQ(StoredNames(), (std::vector<std::string>{"alice"}));
  EXPECT_TRUE(Events().empty());
}

TEST_F(UserSyncTest, UserChangeAsksForTheOneUser) {
  table_->AddAccount("carol", true, {"Users"});
  Store(Info("1", "alice"));
  UserChange handler;
  // User 1 is stored, so the request goes by identifier with the stored version, and the name in
  // the message is not used.
  handler.Handle(json::Raw{R"({"id":"1","username":"whatever"})"});
  // User 9 is not stored, but a local account matches the name without regard to case. The request
  // goes by name, in the message's own spelling.
  handler.Handle(json::Raw{R"({"id":"9","username":"Carol"})"});
  // A reserved name leads to no request.
  handler.Handle(json::Raw{R"({"id":"8","username":"GUEST"})"});
  // Neither stored nor a local account, so there is nothing on this machine to ask about.
  handler.Handle(json::Raw{R"({"id":"7","username":"nobody"})"});
  // The identifier is a number instead of a string, so the message does not parse and leaves the
  // one log line counted below.
  handler.Handle(json::Raw{R"({"id":7})"});
  std::vector<protocol::GetUsers> sent = Sent(2);
  ASSERT_EQ(sent.size(), 2U);
  EXPECT_EQ(sent[0], (protocol::GetUsers{{{"1", 1}}, "ID"}));
  EXPECT_EQ(sent[1], (protocol::GetUsers{{{"Carol", 0}}, "Username"}));
  EXPECT_EQ(CountLines("Fail to parse user change: "), 1);
  EXPECT_TRUE(table_->Changes().empty());
}

TEST_F(UserSyncTest, GroupChangeRunsARemoteSync) {
  table_->AddAccount("alice", true, {"Users"});
  // Nobody is stored, so the remote pass has no identifiers to send, and its first request is the
  // one by name.
  GroupChange().Handle(json::Raw{R"({"event":"member_added"})"});
  EXPECT_EQ(Sent(1)[0], (protocol::GetUsers{{{"alice", 0}}, "Username"}));
  // An array where an object is expected must be logged and lead no further.
  GroupChange().Handle(json::Raw{R"([1])"});
  EXPECT_EQ(CountLines("Fail to parse group change: "), 1);
}

TEST_F(UserSyncTest, AnswerThatDoesNotParseCompletesNothing) {
  // The JSON is well formed but a field has the wrong type, so the whole answer is dropped before
  // the pass starts.
  Answer(R"({"users":"not a list"})");
  EXPECT_TRUE(logins_.Calls().empty());
  EXPECT_EQ(CountLines("fail to parse user ("), 1);
}

// A lookup compares names within one bucket only, so two spellings of one account with different
// keys would never meet. The rule runs one way: different accounts may share a bucket.
TEST(NameIndexTest, BucketsNeverSeparateNamesThatAreTheSameAccount) {
  // Every code point that folds together with an ASCII letter must share that letter's key.
  auto encode = [](char32_t cp) {
    std::string s;
    if (cp < 0x80) {
      s.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      // Two bytes hold 5 and 6 bits of the code point: U+00E4 gives 0xC0 | 3 = 0xC3 and 0x80 |
      // 0x24 = 0xA4, the bytes used for the small letter below.
      s += static_cast<char>(0xC0 | (cp >> 6));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      s += static_cast<char>(0xE0 | (cp >> 12));
      s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      s += static_cast<char>(0xF0 | (cp >> 18));
      s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return s;
  };
  for (char32_t cp = 0x80; cp < 0x20000; ++cp) {  // no letter above folds
    // This range is reserved for UTF-16 surrogates, which have no UTF-8 form.
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    std::string s = encode(cp);
    for (char c = 'a'; c <= 'z'; ++c) {
      std::string ascii(1, c);
      // SameUsername is the measure here: the key is compared just for pairs that it calls equal,
      // so the test follows that function's idea of folding.
      if (user::SameUsername(s, ascii)) {
        EXPECT_EQ(nameBucketKey(s), nameBucketKey(ascii)) << static_cast<uint32_t>(cp) << " ~ " << c;
      }
    }
  }
  NameIndex index(std::vector<std::string>{"Alice", "\xC3\x84nne", "bob", "ALICE"});
  // Find returns the positions of all matching names in list order, so both spellings of Alice are
  // reported.
  EXPECT_EQ(index.Find("alice"), (std::vector<size_t>{0, 3}));
  EXPECT_TRUE(index.Contains("\xC3\xA4NNE"));  // Ä and ä
  // The letter with the dots is not the plain "a", so the names stay different even if they should
  // share a bucket.
  EXPECT_FALSE(index.Contains("anne"));
  EXPECT_TRUE(exists("BOB", {"alice", "bob"}));
  // The beginning of a name is not a match.
  EXPECT_FALSE(exists("bo", {"alice", "bob"}));
}

}  // namespace
}  // namespace q9::handler
