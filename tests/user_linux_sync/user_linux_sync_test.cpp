// User synchronisation driving real Linux accounts: the server's answers are applied through the
// sync logic to a throw-away root folder with the real account tools (root only). loginctl is a
// stand-in script; whether systemd-logind runs is told by a throw-away system root.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "activity/activity.h"
#include "db/activity_db.h"
#include "db/random_db.h"
#include "db/verifier_db.h"
#include "fakes/scripted_connection.h"
#include "handler/pending_signouts.h"
#include "handler/sync_name_index.h"
#include "handler/user_sync.h"
#include "login_manager/login_manager.h"
#include "platform/run_program.h"
#include "protocol/payloads.h"
#include "support/ci_skip.h"
#include "support/temp_data_folder.h"
#include "support/uid_processes.h"
#include "user/linux/account_files.h"
#include "user/linux/linux_users.h"
#include "user/user_interface.h"
#include "websocket/conversation.h"

namespace q9::handler {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using protocol::UserInfo;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;
using user::context::UserCtx;

constexpr const char* kHash =
    "$6$saltsalt$0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ./0123456789ab";

std::string ReadText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
void WriteText(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

class NoLogins : public login_manager::ILoginManager {
 public:
  void Done(const UserCtx&, bool) override {}
  Result<UserCtx> Request(const std::string&, std::chrono::nanoseconds) override {
    return Error(login_manager::ErrInternal);
  }
};

UserInfo Info(const std::string& name, const std::string& status, int64_t version, const std::string& id = "u-1",
              const std::string& privilege = "general") {
  UserInfo u;
  u.id = id;
  u.username = name;
  u.displayName = "Alice Liddell";
  u.hashType = "argon2id";
  u.srpVerifier = "ab01";
  u.srpSalt = "cd02";
  u.userStatus = status;
  u.privilege = privilege;
  u.version = version;
  return u;
}

// The critical section's lock file is resolved once per process, so one data folder serves every
// test; each test has its own account files.
testing::TempDataFolder& Folder() { return testing::ProgramDataFolder(); }

class LinuxSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<platform::RunOutput> id = platform::Run({"/usr/bin/id", "-u"});
    if (!id.ok() || id->output != "0\n") Q9_SKIP_OR_FAIL_IN_CI() << "the account tools need root";
    std::string pattern = (fs::temp_directory_path() / "q9-linux-sync-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    root_ = dir_ / "root";
    fs::create_directories(Folder().path("data"));
    fs::remove(Folder().path(kPendingSignOutsFile));  // each test starts with none

    WriteText(root_ / "etc/passwd",
              "root:x:0:0:root:/root:/bin/bash\n"
              "daemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n"
              "www-data:x:33:33:www-data:/var/www:/usr/sbin/nologin\n"
              "alice:x:1000:1000:,Room 1,,:/home/alice:/bin/bash\n"
              "bob:x:1001:1001:Bob:/home/bob:/bin/bash\n"
              "carol:x:1002:27:Carol:/home/carol:/bin/bash\n");
    WriteText(root_ / "etc/group",
              "root:x:0:\ndaemon:x:1:\nsudo:x:27:alice\nwww-data:x:33:\nusers:x:100:\nalice:x:1000:\nbob:x:1001:\n");
    WriteText(root_ / "etc/shadow",
              std::string("root:") + kHash + ":19000:0:99999:7:::\ndaemon:*:19000:0:99999:7:::\n" +
                  "www-data:*:19000:0:99999:7:::\nalice:" + kHash + ":19000:0:99999:7:::\nbob:" + kHash +
                  ":19000:0:99999:7:::\ncarol:" + kHash + ":19000:0:99999:7:::\n");
    WriteText(root_ / "etc/gshadow",
              "root:*::\ndaemon:*::\nsudo:*::alice\nwww-data:*::\nusers:*::\nalice:!::\nbob:!::\n");
    WriteText(root_ / "etc/login.defs", "UID_MIN 1000\nUID_MAX 60000\n");
    fs::permissions(root_ / "etc/shadow", fs::perms::owner_read | fs::perms::owner_write);
    fs::permissions(root_ / "etc/gshadow", fs::perms::owner_read | fs::perms::owner_write);
    WriteText(dir_ / "users", "  1000 alice no active\n");
    WriteText(dir_ / "loginctl", "#!/bin/sh\necho \"$@\" >> '" + (dir_ / "loginctl.log").string() +
                                     "'\n[ \"$1\" = list-users ] && cat '" + (dir_ / "users").string() + "'\nexit 0\n");
    fs::permissions(dir_ / "loginctl", fs::perms::owner_all);

    UseAccounts(/*logind_runs=*/true);

    ASSERT_FALSE(db::GetVerifierDb().InitWithPath(std::string(db::kSharedMemoryDb)));
    ASSERT_FALSE(db::GetVerifierDb().DeleteAll());
    ASSERT_FALSE(db::GetRandomDb().Init());
    ASSERT_FALSE(db::GetActivityDb().Init());
    activity::SetHostNameForTest("PC-7");
    conversation_.Arm(conn_);
    runner_ = std::thread([this] { conversation_.Run(); });
    userSyncLinks() = UserSyncLinks{&conversation_, &logins_};
    ResetPreviousLocalListForTest();
    started_ = true;
  }

  void TearDown() override {
    if (started_) {
      userSyncLinks() = UserSyncLinks{};
      (void)conn_->Close();
      runner_.join();
      user::SetUserInstance(nullptr);
      // The next test starts with empty stores.
      db::GetRandomDb().Close();
      db::GetActivityDb().Close();
      for (const char* store : {"random.db", "activity.db"}) {
        for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(Folder().path(std::string(store) + suffix));
      }
    }
    // Also when the set-up stopped half-way.
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  // Installs the Linux accounts of the throw-away root, on a machine where systemd-logind runs
  // or not.
  void UseAccounts(bool logind_runs, const std::string& proc_root = "") {
    fs::path sys = dir_ / (logind_runs ? "sys-logind" : "sys-bare");
    fs::create_directories(sys);
    if (logind_runs) {
      fs::create_directories(sys / "run/systemd/system");
      fs::create_directories(sys / "run/systemd/sessions");
    }
    user::linux_accounts::Options options;
    options.root = root_.string();
    options.loginctl = (dir_ / "loginctl").string();
    options.system_root = sys.string();
    options.proc_root = proc_root;
    user::SetUserInstance(std::make_shared<user::linux_accounts::LinuxUsers>(options));
  }
  // loginctl answering as it does where logind does not run.
  void FailingLoginctl() const {
    WriteText(dir_ / "loginctl", "#!/bin/sh\necho \"$@\" >> '" + (dir_ / "loginctl.log").string() +
                                     "'\necho 'System has not been booted with systemd as init system (PID 1).'\n"
                                     "exit 1\n");
  }
  std::string EtcFiles() const {
    std::string all;
    for (const char* f : {"passwd", "shadow", "group", "gshadow"}) all += ReadText(root_ / "etc" / f);
    return all;
  }
  std::vector<std::string> Members(const std::string& group) const {
    for (const auto& g : user::linux_accounts::ParseGroup(ReadText(root_ / "etc/group"))) {
      if (g.name == group) return g.members;
    }
    return {"<no group>"};
  }
  // The server disables and demotes alice (an administrator) and no longer knows bob.
  void RevokeAliceAndBob() {
    syncUsers({}, {}, {},
              {Info("alice", "Active", 1, "u-1", "administrator"), Info("bob", "Active", 1, "u-2", "general")},
              "Username");
    ASSERT_EQ(db::GetVerifierDb().ListUsers().first.size(), 2U);
    ASSERT_EQ(*user::UserInstance()->GetEnabled("alice"), true);
    ASSERT_EQ(*user::UserInstance()->GetEnabled("bob"), true);
    syncUsers(db::GetVerifierDb().ListUsers().first, {"u-2"}, {}, {Info("alice", "Disabled", 2, "u-1", "general")},
              "ID");
  }

  static std::vector<std::string> Events() {
    std::vector<std::string> out;
    for (const auto& e : db::GetActivityDb().ListActivityCache(100000).first) {
      std::string line = e.Event;
      for (const auto& a : e.DisplayArgs.value_or(std::vector<std::string>{})) line += " " + a;
      out.push_back(line);
    }
    return out;
  }
  std::string Passwd(const std::string& name) const {
    for (const auto& e : user::linux_accounts::ParsePasswd(ReadText(root_ / "etc/passwd"))) {
      if (e.name == name) return e.name + ":" + std::to_string(e.uid) + ":" + e.gecos;
    }
    return "";
  }
  std::string ShadowPassword(const std::string& name) const {
    for (const auto& s : user::linux_accounts::ParseShadow(ReadText(root_ / "etc/shadow"))) {
      if (s.name == name) return s.password;
    }
    return "";
  }

  fs::path dir_;
  fs::path root_;
  bool started_ = false;
  NoLogins logins_;
  websocket::Conversation conversation_{2s};
  std::shared_ptr<fakes::ScriptedConnection> conn_ = std::make_shared<fakes::ScriptedConnection>();
  std::thread runner_;
};

TEST_F(LinuxSyncTest, MirrorsThenDisablesAndRenamesAnExistingAccount) {
  // The server's user lands on the existing local account "alice".
  syncUsers({}, {}, {}, {Info("Alice", "Active", 1)}, "Username");
  EXPECT_EQ(Passwd("alice"), "alice:1000:Alice Liddell,Room 1,,");
  EXPECT_EQ(*user::UserInstance()->GetPrivilege("alice"), "general");
  EXPECT_EQ(*user::UserInstance()->GetEnabled("alice"), true);
  ASSERT_EQ(db::GetVerifierDb().ListUsers().first.size(), 1U);

  // Disabled on the server: signed out, password locked (hash kept) and account expired.
  syncUsers(db::GetVerifierDb().ListUsers().first, {}, {}, {Info("Alice", "Disabled", 2)}, "ID");
  EXPECT_EQ(ShadowPassword("alice"), std::string("!") + kHash);
  EXPECT_EQ(*user::UserInstance()->GetEnabled("alice"), false);
  EXPECT_THAT(ReadText(dir_ / "loginctl.log"), ::testing::HasSubstr("terminate-user 1000"));

  // Renamed on the server to a name another local account holds: that one moves to bob-1.
  syncUsers(db::GetVerifierDb().ListUsers().first, {}, {}, {Info("bob", "Disabled", 3)}, "ID");
  EXPECT_EQ(Passwd("bob"), "bob:1000:Alice Liddell,Room 1,,");
  EXPECT_EQ(Passwd("bob-1"), "bob-1:1001:Bob");
  EXPECT_EQ(Passwd("alice"), "");

  std::vector<std::string> events = Events();
  EXPECT_THAT(events, Contains("user_signed_out Alice PC-7"));
  EXPECT_THAT(events, Contains("user_disabled Alice PC-7"));
  EXPECT_THAT(events, Contains("user_renamed Alice bob PC-7"));
}

TEST_F(LinuxSyncTest, RevocationTakesEffectWhereNoSessionManagerRuns) {
  FailingLoginctl();
  UseAccounts(/*logind_runs=*/false);
  RevokeAliceAndBob();
  EXPECT_EQ(*user::UserInstance()->GetEnabled("alice"), false);
  EXPECT_EQ(*user::UserInstance()->GetPrivilege("alice"), "general");
  EXPECT_THAT(Members("sudo"), ElementsAre());
  EXPECT_EQ(*user::UserInstance()->GetEnabled("bob"), false);
  ASSERT_EQ(db::GetVerifierDb().ListUsers().first.size(), 1U);
  EXPECT_THAT(ReadText(dir_ / "loginctl.log"), Not(::testing::HasSubstr("terminate-user")));
  std::vector<std::string> events = Events();
  EXPECT_THAT(events, Contains("user_disabled alice PC-7"));
  EXPECT_THAT(events, Contains("user_disabled bob PC-7"));
  EXPECT_THAT(events, Not(Contains(::testing::StartsWith("user_signed_out"))));
}

// A sign-out that fails does not hold the revocation back: the accounts are disabled and demoted,
// and the failures are reported.
TEST_F(LinuxSyncTest, AFailingLoginctlWhileLogindRunsStillRevokes) {
  FailingLoginctl();
  RevokeAliceAndBob();
  EXPECT_EQ(*user::UserInstance()->GetEnabled("alice"), false);
  EXPECT_EQ(*user::UserInstance()->GetPrivilege("alice"), "general");
  EXPECT_EQ(*user::UserInstance()->GetEnabled("bob"), false);
  EXPECT_THAT(Events(), Not(Contains(::testing::StartsWith("user_signed_out"))));
}

TEST_F(LinuxSyncTest, AnAdministratorByPrimaryGroupIsNotSignedOutAtEveryPass) {
  WriteText(dir_ / "users", "1002 carol\n");
  syncUsers({}, {}, {}, {Info("carol", "Active", 1, "u-3", "general")}, "Username");
  syncUsers(db::GetVerifierDb().ListUsers().first, {}, {}, {Info("carol", "Active", 2, "u-3", "general")}, "ID");
  EXPECT_EQ(*user::UserInstance()->GetPrivilege("carol"), "administrator");
  EXPECT_THAT(ReadText(dir_ / "loginctl.log"), Not(::testing::HasSubstr("terminate-user")));
  EXPECT_THAT(Events(), Not(Contains(::testing::StartsWith("user_privilege_changed"))));
  EXPECT_THAT(Members("users"), ElementsAre());
}

TEST_F(LinuxSyncTest, SystemAccountsAreNeverChanged) {
  WriteText(dir_ / "users", "0 root\n33 www-data\n");
  std::string before = EtcFiles();
  syncUsers({}, {}, {},
            {Info("ROOT", "Disabled", 1, "u-7", "general"), Info("root", "Disabled", 1, "u-8", "general"),
             Info("www-data", "Active", 1, "u-9", "administrator")},
            "Username");
  EXPECT_EQ(EtcFiles(), before);

  // A stored user renamed on the server to a system account's name keeps its own name.
  syncUsers({}, {}, {}, {Info("alice", "Active", 1)}, "Username");
  before = EtcFiles();
  syncUsers(db::GetVerifierDb().ListUsers().first, {}, {}, {Info("daemon", "Active", 2)}, "ID");
  EXPECT_EQ(EtcFiles(), before);
  EXPECT_EQ(Passwd("daemon"), "daemon:1:daemon");
  EXPECT_EQ(Passwd("alice"), "alice:1000:Alice Liddell,Room 1,,");
  EXPECT_THAT(ReadText(dir_ / "loginctl.log"), Not(::testing::HasSubstr("terminate-user")));
}

// A demoted administrator whose sign-out fails (logind refuses to end the user) stays pending; the
// next pass ends logind's user and every process of the account, also one started in between, and
// never a process of another user id. The person has a throw-away user id that no account of this
// machine has, so that the real process table can be used.
TEST_F(LinuxSyncTest, AFailedSignOutOfADemotedPersonIsMadeAtTheNextPass) {
  testing::UidProcesses procs;
  const int64_t person = procs.UnusedUid();
  const int64_t other = procs.UnusedUid(person);
  const std::string p = std::to_string(person);
  WriteText(root_ / "etc/passwd",
            ReadText(root_ / "etc/passwd") + "dave:x:" + p + ":" + p + ":Dave:/home/dave:/bin/bash\n");
  WriteText(root_ / "etc/shadow", ReadText(root_ / "etc/shadow") + "dave:" + kHash + ":19000:0:99999:7:::\n");
  std::string group = ReadText(root_ / "etc/group");
  group.replace(group.find("sudo:x:27:alice"), 15, "sudo:x:27:alice,dave");
  WriteText(root_ / "etc/group", group + "dave:x:" + p + ":\n");
  std::string gshadow = ReadText(root_ / "etc/gshadow");
  gshadow.replace(gshadow.find("sudo:*::alice"), 13, "sudo:*::alice,dave");
  WriteText(root_ / "etc/gshadow", gshadow + "dave:!::\n");
  WriteText(root_ / "etc/login.defs", "UID_MIN 1000\nUID_MAX " + p + "\n");
  WriteText(dir_ / "users", p + " dave no active\n");
  // logind refuses to end the user while the file "deny" exists.
  WriteText(dir_ / "loginctl", "#!/bin/sh\necho \"$@\" >> '" + (dir_ / "loginctl.log").string() +
                                   "'\n[ \"$1\" = list-users ] && cat '" + (dir_ / "users").string() +
                                   "' && exit 0\n[ -e '" + (dir_ / "deny").string() +
                                   "' ] && echo 'Access denied' >&2 && exit 1\nexit 0\n");
  UseAccounts(/*logind_runs=*/true, "/proc");
  syncUsers({}, {}, {}, {Info("dave", "Active", 1, "u-4", "administrator")}, "Username");
  ASSERT_EQ(*user::UserInstance()->GetPrivilege("dave"), "administrator");
  ASSERT_GT(procs.StartAs(person, {"/bin/sh", "-c", "/bin/sleep 300 & exec /bin/sleep 300"}), 0);
  const pid_t bystander = procs.StartAs(other, {"/bin/sleep", "300"});
  ASSERT_TRUE(testing::UidProcesses::WaitForRunning(person, 2));

  WriteText(dir_ / "deny", "");
  syncUsers(db::GetVerifierDb().ListUsers().first, {}, {}, {Info("dave", "Active", 2, "u-4", "general")}, "ID");
  EXPECT_EQ(*user::UserInstance()->GetPrivilege("dave"), "general");
  Result<std::vector<PendingSignOut>> pending = ReadPendingSignOuts(Folder().path(kPendingSignOutsFile).string());
  ASSERT_TRUE(pending.ok());
  ASSERT_EQ(pending->size(), 1U);
  EXPECT_EQ((*pending)[0].username, "dave");
  EXPECT_EQ((*pending)[0].reason, "demoted");
  EXPECT_THAT((*pending)[0].last_error, ::testing::HasSubstr("Access denied"));
  EXPECT_THAT(testing::RunningAs(person), ::testing::IsEmpty());  // what could be ended was

  // Something of the person's starts again before the next pass (a timer of the user manager).
  testing::UidProcesses::Reap();
  ASSERT_GT(procs.StartAs(person, {"/bin/sleep", "300"}), 0);
  ASSERT_TRUE(testing::UidProcesses::WaitForRunning(person, 1));
  fs::remove(dir_ / "deny");
  ASSERT_FALSE(SyncUser(true));
  EXPECT_THAT(testing::RunningAs(person), ::testing::IsEmpty());
  EXPECT_TRUE(testing::Runs(bystander));
  pending = ReadPendingSignOuts(Folder().path(kPendingSignOutsFile).string());
  ASSERT_TRUE(pending.ok());
  EXPECT_TRUE(pending->empty());
  EXPECT_THAT(Events(), Contains("user_signed_out dave PC-7"));
  const std::string terminate = "terminate-user " + p + "\n";
  const std::string log = ReadText(dir_ / "loginctl.log");
  EXPECT_NE(log.find(terminate), log.rfind(terminate));  // asked at the first pass and the next
}

// The verifier store is shared with the service account, which may write it. A row it plants for a
// local administrator the server has never heard of, disabling and demoting him, is not the
// agent's: the pass that re-applies stored records leaves him as he is, and so does a row of a
// managed user whose fields it changed.
TEST_F(LinuxSyncTest, RowsPlantedInTheSharedStoreChangeNoAccount) {
  WriteText(dir_ / "sessions", "  5 1002 carol seat0 tty1\n  4 1000 alice seat0 tty2\n");
  syncUsers({}, {}, {}, {Info("alice", "Active", 1, "u-1", "administrator")}, "Username");
  ASSERT_EQ(*user::UserInstance()->GetPrivilege("alice"), "administrator");
  ASSERT_FALSE(SyncUser(true));  // the first pass asks the server; the next ones re-apply
  const std::string before = EtcFiles();
  fs::remove(dir_ / "loginctl.log");

  // The other account's own connection to the shared store.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open_v2(std::string(db::kSharedMemoryDb).c_str(), &other, SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI,
                            nullptr),
            SQLITE_OK);
  const char* planted =
      "INSERT INTO user_table (userid, username, display_name, hash_type, hash_meta, srp_verifier, srp_salt, "
      "user_status, uid, gid, totp_key, privilege, version) VALUES "
      "('u-evil', 'carol', 'Carol', 'argon2id', '', 'ab01', 'cd02', 'Disabled', 0, 0, '', 'general', 9);"
      "UPDATE user_table SET user_status = 'Disabled', privilege = 'general' WHERE userid = 'u-1';";
  ASSERT_EQ(sqlite3_exec(other, planted, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(other);
  sqlite3_close(other);

  ASSERT_FALSE(SyncUser(true));
  EXPECT_EQ(EtcFiles(), before);
  EXPECT_EQ(*user::UserInstance()->GetEnabled("carol"), true);
  EXPECT_EQ(*user::UserInstance()->GetPrivilege("carol"), "administrator");
  EXPECT_EQ(*user::UserInstance()->GetEnabled("alice"), true);
  EXPECT_EQ(*user::UserInstance()->GetPrivilege("alice"), "administrator");
  EXPECT_FALSE(fs::exists(dir_ / "loginctl.log")) << ReadText(dir_ / "loginctl.log");
  EXPECT_TRUE(db::GetVerifierDb().ListUsers().first.empty()) << "an altered row counts as absent";
}

}  // namespace
}  // namespace q9::handler
