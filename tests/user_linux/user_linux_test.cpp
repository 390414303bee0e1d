// The Linux accounts against the real tools (useradd, usermod, userdel, chpasswd) working on a
// throw-away root folder; loginctl is a recording script and systemd-logind's run folders live in
// a throw-away system root. The real-tool tests need root. No process is ended here: a copy of
// the account database gets no process table (account_processes_test.cpp ends real ones).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/run_program.h"
#include "support/ci_skip.h"
#include "user/linux/account_files.h"
#include "user/linux/linux_users.h"
#include "utils/config.h"

namespace q9::user::linux_accounts {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

// A file that is missing or cannot be opened reads as empty text, because the iterators of a
// failed stream are at their end at once. A test that needs the file to exist must check that
// separately.
std::string ReadText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Replaces the whole content, but an existing file keeps its permission bits. The tests rely on
// this when they overwrite the loginctl script and run it without setting the mode again. The
// temporary stream closes at the end of its statement, so the text is on disk when the function
// returns.
void WriteText(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Compared only as text, never checked against a password. Bob's shadow entry carries the same
// string behind a "!", so one constant serves both the locked and the unlocked form.
const char* kAliceHash = "$y$j9T$KNxSHrV6tVlwj1e0pQf2d/$U2Xl7d2C1pQ0eGQ7fy6r2j0Ow3Ob9g3u0o1f2pT5L6D";

// Gives each test its own folder with account files, a loginctl script and a LinuxUsers object
// pointed at them. Tests edit the files between calls and expect the same object to see the
// change, so they also hold LinuxUsers to reading the files afresh rather than keeping an earlier
// answer.
class ThrowAwayRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so the path has to sit in a writable
    // string. dir_ is set only after it succeeds; on failure dir_ stays empty and TearDown has
    // nothing to delete.
    std::string pattern = (fs::temp_directory_path() / "q9-accounts-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    root_ = dir_ / "root";
    // The last argument makes setenv replace a value left by an earlier test in the same process,
    // whose folder is already gone.
    setenv("Q9_PROGRAMDATA", (dir_ / "programdata").c_str(), 1);
    // The entries cover the cases the tests tell apart: alice has further gecos parts after her
    // name, admin has group 27 (sudo) as primary group, and root, daemon and nobody lie outside
    // 1000..60000. The order matters too: one test takes alice as the third entry.
    WriteText(root_ / "etc/passwd",
              "root:x:0:0:root:/root:/bin/bash\n"
              "daemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n"
              "alice:x:1000:1000:Alice A,Room 1,,:/home/alice:/bin/bash\n"
              "bob:x:1001:1001:Bob B:/home/bob:/bin/bash\n"
              "nopass:x:1002:1002::/home/nopass:/bin/bash\n"
              "admin:x:1003:27:Admin:/home/admin:/bin/bash\n"
              "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n");
    // Admin is deliberately not in sudo's member list, so only the group id in passwd makes that
    // account an administrator. Bob is the opposite case: listed in sudo, with a primary group of
    // his own.
    WriteText(root_ / "etc/group",
              "root:x:0:\nsudo:x:27:bob\nusers:x:100:alice\nalice:x:1000:\nbob:x:1001:\nnopass:x:1002:\n"
              "nogroup:x:65534:\n");
    // The eighth field is the expiry day. Bob is shut out twice, by the "!" before the hash and by
    // expiry day 1, so enabling him has to undo both. Nopass has a bare "!" with no hash behind
    // it.
    WriteText(root_ / "etc/shadow", std::string("root:*:19000:0:99999:7:::\n") + "daemon:*:19000:0:99999:7:::\n" +
                                        "alice:" + kAliceHash + ":19000:0:99999:7:::\n" + "bob:!" + kAliceHash +
                                        ":19000:0:99999:7::1:\n" + "nopass:!:19000:0:99999:7:::\n" +
                                        "admin:*:19000:0:99999:7:::\n" + "nobody:*:19000:0:99999:7:::\n");
    WriteText(root_ / "etc/gshadow",
              "root:*::\nsudo:*::bob\nusers:*::alice\nalice:!::\nbob:!::\nnopass:!::\nnogroup:*::\n");
    // Tabs, several spaces and a comment are mixed on purpose, as the range has to be read from
    // such a file. ENCRYPT_METHOD decides the kind of hash that the account creation test looks
    // for.
    WriteText(root_ / "etc/login.defs", "# test\nUID_MIN\t\t 1000\nUID_MAX 60000\nENCRYPT_METHOD SHA512\n");
    fs::permissions(root_ / "etc/shadow", fs::perms::owner_read | fs::perms::owner_write);
    fs::permissions(root_ / "etc/gshadow", fs::perms::owner_read | fs::perms::owner_write);
    fs::create_directories(root_ / "home");

    // loginctl stand-in: records its arguments, prints the canned list of logind's users.
    loginctl_ = dir_ / "loginctl";
    // Each call adds one line to the log, so tests can compare the exact sequence of commands.
    // With no "users" file, cat fails and list-users exits with 1, which is how a test makes the
    // listing fail.
    WriteText(loginctl_,
              "#!/bin/sh\n"
              "echo \"$@\" >> '" +
                  (dir_ / "loginctl.log").string() +
                  "'\n"
                  "if [ \"$1\" = list-users ]; then cat '" +
                  (dir_ / "users").string() +
                  "' || exit 1; fi\n"
                  "exit 0\n");
    fs::permissions(loginctl_, fs::perms::owner_all);
    // A machine where systemd-logind runs.
    fs::create_directories(dir_ / "sys/run/systemd/system");
    // Both folders are needed for logind to count as running; with only one of them a failing
    // loginctl is taken to mean that there are no sessions.
    fs::create_directories(dir_ / "sys/run/systemd/sessions");

    // Fields not set here keep their defaults. A test that needs another value copies options(),
    // changes the copy and builds a second LinuxUsers over the same folder.
    Options options;
    options.root = root_.string();
    options.admin_group = "sudo";
    options.loginctl = loginctl_.string();
    options.system_root = (dir_ / "sys").string();
    users_ = std::make_unique<LinuxUsers>(options);
  }

  void TearDown() override {
    // The error_code overload keeps a failed clean-up from throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // The output of id ends in a newline, so the comparison includes it. If id cannot be run, the
  // answer is "not root" and the tool tests do not go on.
  static bool IsRoot() {
    Result<platform::RunOutput> id = platform::Run({"/usr/bin/id", "-u"});
    return id.ok() && id->exit_status == 0 && id->output == "0\n";
  }

  // The shadow line of `name`.
  std::string Shadow(const std::string& name) const {
    // Shortened to name, password and expiry day. An account without expiry ends in a bare colon,
    // as in "nopass:!:", while one that was disabled ends in ":1". An unknown name gives empty
    // text, which matches no expected line.
    for (const auto& s : ParseShadow(ReadText(root_ / "etc/shadow"))) {
      if (s.name == name) return s.name + ":" + s.password + ":" + (s.expire ? std::to_string(*s.expire) : "");
    }
    return "";
  }
  std::vector<std::string> Members(const std::string& group) const {
    for (const auto& g : ParseGroup(ReadText(root_ / "etc/group"))) {
      if (g.name == group) return g.members;
    }
    // A marker instead of an empty list, so that a check for "no members" cannot pass because the
    // group itself has disappeared.
    return {"<no group>"};
  }
  std::string Loginctl() const { return ReadText(dir_ / "loginctl.log"); }

  fs::path dir_;
  fs::path root_;
  fs::path loginctl_;
  std::unique_ptr<LinuxUsers> users_;
};

// Being a macro, it expands inside the test body, so a return made by the skip leaves the test
// itself and not just a helper. It has to come before the first call that changes an account.
#define REQUIRE_ROOT()                                          \
  do {                                                          \
    if (!IsRoot()) {                                            \
      Q9_SKIP_OR_FAIL_IN_CI() << "the account tools need root"; \
    }                                                           \
  } while (0)

// ---- reads (no tools) ---------------------------------------------------------------------------

TEST_F(ThrowAwayRoot, ListsThePeopleInFileOrder) {
  EXPECT_THAT(*users_->List(), ElementsAre("alice", "bob", "nopass", "admin"));
  // Both limits are inclusive: 1001 and 1002 stay, while alice (1000) and admin (1003) drop out.
  WriteText(root_ / "etc/login.defs", "UID_MIN 1001\nUID_MAX 1002\n");
  EXPECT_THAT(*users_->List(), ElementsAre("bob", "nopass"));
  EXPECT_EQ(*users_->IsExists("alice"), false);  // outside the range now
  EXPECT_EQ(*users_->IsExists("bob"), true);
  // With no UID_MAX line the upper limit falls back to 60000, which is why nobody (65534) is still
  // missing from the list below.
  WriteText(root_ / "etc/login.defs", "UID_MIN 0\n");  // root stays out even so
  EXPECT_THAT(*users_->List(), ElementsAre("daemon", "alice", "bob", "nopass", "admin"));
  fs::remove(root_ / "etc/login.defs");  // defaults 1000..60000
  EXPECT_THAT(*users_->List(), ElementsAre("alice", "bob", "nopass", "admin"));
}

TEST_F(ThrowAwayRoot, SystemAccountsAreNeitherLookedUpNorChanged) {
  // Runs without root too: every operation must stop before a tool runs.
  std::string passwd = ReadText(root_ / "etc/passwd");
  std::string shadow = ReadText(root_ / "etc/shadow");
  std::string group = ReadText(root_ / "etc/group");
  // The spellings in other case matter because lookups ignore case: "ROOT" must not reach root by
  // that way. Nobody stands for the accounts above the range.
  for (const std::string name : {"root", "ROOT", "daemon", "Daemon", "nobody"}) {
    // Asking whether a system account exists is answered with a plain false, whereas reading or
    // changing its state is an error.
    EXPECT_EQ(*users_->IsExists(name), false) << name;
    EXPECT_TRUE(users_->GetEnabled(name).has_error()) << name;
    EXPECT_TRUE(users_->GetPrivilege(name).has_error()) << name;
    EXPECT_TRUE(users_->GetDisplayName(name).has_error()) << name;
    UserCtx u;
    u.Username = name;
    u.UserStatus = "Disabled";
    u.Privilege = "general";
    EXPECT_TRUE(users_->Modify(u)) << name;
    EXPECT_TRUE(users_->SetEnabled(name, false)) << name;
    EXPECT_TRUE(users_->SetPrivilege(name, "administrator")) << name;
    EXPECT_TRUE(users_->SetDisplayName(name, "x")) << name;
    // "zed" is a valid and unused name, so the account being renamed is the only possible reason
    // for the refusal.
    EXPECT_TRUE(users_->Rename(name, "zed")) << name;
    EXPECT_TRUE(users_->Remove(u)) << name;
  }
  EXPECT_EQ(ReadText(root_ / "etc/passwd"), passwd);
  EXPECT_EQ(ReadText(root_ / "etc/shadow"), shadow);
  EXPECT_EQ(ReadText(root_ / "etc/group"), group);
}

TEST_F(ThrowAwayRoot, NoRenameTakesTheNameOfASystemAccount) {
  std::string passwd = ReadText(root_ / "etc/passwd");
  for (const std::string name : {"daemon", "Daemon", "root", "NOBODY"}) {
    // For an ordinary holder of the name, ForceRename moves the holder aside, for example bob to
    // bob-1. A system account must not be moved, so the call has to fail before either account is
    // touched.
    Error err = users_->ForceRename("alice", name, "%s-%d", 999);
    EXPECT_TRUE(Is(err, ErrNameOfSystemAccount)) << name << ": " << err.message();
    EXPECT_THAT(err.message(), HasSubstr("belongs to the system account")) << name;
    // The plain rename gives this error as well, not the ErrUserAlreadyExistsWhileRename that a
    // name held by an ordinary account produces.
    EXPECT_TRUE(Is(users_->Rename("bob", name), ErrNameOfSystemAccount)) << name;
  }
  EXPECT_EQ(ReadText(root_ / "etc/passwd"), passwd);
}

TEST_F(ThrowAwayRoot, ExactNameWinsOverCaseFolding) {
  WriteText(root_ / "etc/passwd", ReadText(root_ / "etc/passwd") + "Alice:x:1004:1004:Other Alice:/home/A:/bin/sh\n");
  WriteText(root_ / "etc/shadow", ReadText(root_ / "etc/shadow") + "Alice:!:19000:0:99999:7:::\n");
  EXPECT_EQ(*users_->GetDisplayName("alice"), "Alice A");
  EXPECT_EQ(*users_->GetDisplayName("Alice"), "Other Alice");
  // Alice with a small "a" is enabled, so false shows that the shadow entry, too, is picked by the
  // exact name.
  EXPECT_EQ(*users_->GetEnabled("Alice"), false);
  // logind's users are the accounts' own, by user id, whatever their order.
  WriteText(dir_ / "users", "1000 alice\n1004 Alice\n");
  ASSERT_FALSE(users_->Logout("Alice"));
  ASSERT_FALSE(users_->Logout("ALICE"));  // no exact match: the first folded one, alice
  // Every sign-out lists first and then ends one user id. "Alice" leads to 1004 although 1000
  // comes first in the list, and "ALICE" falls back to 1000.
  EXPECT_EQ(Loginctl(),
            "list-users --no-legend --no-pager\nterminate-user 1004\n"
            "list-users --no-legend --no-pager\nterminate-user 1000\n");
}

TEST_F(ThrowAwayRoot, ExistsMatchesNamesLikeWindows) {
  EXPECT_EQ(*users_->IsExists("alice"), true);
  EXPECT_EQ(*users_->IsExists("ALICE"), true);
  EXPECT_EQ(*users_->IsExists("zed"), false);
  EXPECT_EQ(*users_->IsExists(""), false);
  // An unreadable account database must be an error and not "no such account"; otherwise a caller
  // could take every user for deleted.
  fs::remove(root_ / "etc/passwd");
  EXPECT_TRUE(users_->IsExists("alice").has_error());
  EXPECT_TRUE(users_->List().has_error());
}

TEST_F(ThrowAwayRoot, ReadsStateOfAccounts) {
  EXPECT_EQ(*users_->GetEnabled("alice"), true);
  EXPECT_EQ(*users_->GetEnabled("bob"), false);     // locked and expired
  EXPECT_EQ(*users_->GetEnabled("nopass"), false);  // no password: locked
  EXPECT_EQ(*users_->GetDisplayName("alice"), "Alice A");
  EXPECT_EQ(*users_->GetPrivilege("alice"), "general");
  EXPECT_EQ(*users_->GetPrivilege("bob"), "administrator");    // listed member
  EXPECT_EQ(*users_->GetPrivilege("admin"), "administrator");  // primary group
  EXPECT_EQ(*users_->IsUserInAdminGroup("Bob"), true);
  EXPECT_EQ(*users_->IsUserInAdminGroup("alice"), false);
  EXPECT_TRUE(users_->GetEnabled("zed").has_error());
  EXPECT_TRUE(users_->IsUserInAdminGroup("zed").has_error());
  // Without the group file membership cannot be decided, so the answer is an error rather than
  // false.
  fs::remove(root_ / "etc/group");
  EXPECT_TRUE(users_->IsUserInAdminGroup("alice").has_error());
}

TEST_F(ThrowAwayRoot, ExpiryAloneDisables) {
  Options options = users_->options();
  // Fixes the current day so the result does not depend on the clock. Both passwords below are
  // unlocked, leaving expiry as the only difference: 19999 has passed and disables alice, 20001 is
  // still ahead and leaves bob enabled.
  options.today = 20000;
  WriteText(root_ / "etc/shadow", std::string("alice:") + kAliceHash + ":19000:0:99999:7::19999:\n" +
                                      "bob:" + kAliceHash + ":19000:0:99999:7::20001:\n");
  LinuxUsers users(options);
  EXPECT_EQ(*users.GetEnabled("alice"), false);
  EXPECT_EQ(*users.GetEnabled("bob"), true);
}

// ---- changes through the real tools -------------------------------------------------------------

TEST_F(ThrowAwayRoot, LockAndUnlockKeepThePasswordHash) {
  REQUIRE_ROOT();
  ASSERT_FALSE(users_->SetEnabled("alice", false));
  // Disabling does two things: it puts "!" before the hash and sets the expiry day to 1. The hash
  // stays readable behind the mark, so enabling can restore it unchanged.
  EXPECT_EQ(Shadow("alice"), std::string("alice:!") + kAliceHash + ":1");
  EXPECT_EQ(*users_->GetEnabled("alice"), false);
  // Repeating the call must succeed without piling up marks. A second "!" would survive the single
  // unlock that follows and show in the comparison after it.
  ASSERT_FALSE(users_->SetEnabled("alice", false));  // already disabled
  ASSERT_FALSE(users_->SetEnabled("Alice", true));
  EXPECT_EQ(Shadow("alice"), std::string("alice:") + kAliceHash + ":");
  EXPECT_EQ(*users_->GetEnabled("alice"), true);

  ASSERT_FALSE(users_->SetEnabled("bob", true));  // locked and expired before
  EXPECT_EQ(Shadow("bob"), std::string("bob:") + kAliceHash + ":");

  // Unlocking an account without a password would open it without one.
  Error err = users_->SetEnabled("nopass", true);
  EXPECT_THAT(err.message(), HasSubstr("no password"));
  // The refusal comes before any change, so neither the lock mark nor the expiry field differs
  // from the set-up.
  EXPECT_EQ(Shadow("nopass"), "nopass:!:");
}

TEST_F(ThrowAwayRoot, RenameAndConflictRename) {
  REQUIRE_ROOT();
  ASSERT_FALSE(users_->Rename("alice", "dave"));
  EXPECT_EQ(*users_->IsExists("alice"), false);
  EXPECT_EQ(Shadow("dave"), std::string("dave:") + kAliceHash + ":");
  // The member lists hold names, not ids, so a rename has to be carried into the group file or the
  // account would lose its memberships.
  EXPECT_THAT(Members("users"), ElementsAre("dave"));

  EXPECT_TRUE(Is(users_->Rename("dave", "bob"), ErrUserAlreadyExistsWhileRename));
  EXPECT_TRUE(Is(users_->Rename("dave", "BOB"), ErrUserAlreadyExistsWhileRename));
  EXPECT_EQ(*users_->IsExists("dave"), true);

  // Dave holds id 1000 and bob 1001. The old bob must give up the name first and becomes bob-1;
  // only then can dave become bob. Pairing names with ids below shows which account ended up
  // where.
  ASSERT_FALSE(users_->ForceRename("dave", "bob", "%s-%d", 999));
  // usermod moves a renamed entry to the end of the file; List keeps the file's order.
  auto passwd = ParsePasswd(ReadText(root_ / "etc/passwd"));
  std::vector<std::string> got;
  for (const auto& e : passwd) got.push_back(e.name + "=" + std::to_string(e.uid));
  EXPECT_THAT(got, UnorderedElementsAre("root=0", "daemon=1", "bob=1000", "bob-1=1001", "nopass=1002", "admin=1003",
                                        "nobody=65534"));
  std::vector<std::string> listed;
  // The expected list is worked out from the file itself with the limits of login.defs, since the
  // order after two renames depends on usermod.
  for (const auto& e : passwd) {
    if (e.uid >= 1000 && e.uid <= 60000) listed.push_back(e.name);
  }
  EXPECT_EQ(*users_->List(), listed);
  EXPECT_TRUE(users_->Rename("zed", "zed2"));  // no such account
}

TEST_F(ThrowAwayRoot, PrivilegeMovesBetweenGroups) {
  REQUIRE_ROOT();
  ASSERT_FALSE(users_->SetPrivilege("alice", "administrator"));
  // The new member is appended after bob. Promotion also takes the account out of "users", so the
  // two groups exclude each other.
  EXPECT_THAT(Members("sudo"), ElementsAre("bob", "alice"));
  EXPECT_THAT(Members("users"), ElementsAre());
  EXPECT_EQ(*users_->GetPrivilege("alice"), "administrator");
  ASSERT_FALSE(users_->SetPrivilege("alice", "administrator"));  // already so
  EXPECT_THAT(Members("sudo"), ElementsAre("bob", "alice"));

  ASSERT_FALSE(users_->SetPrivilege("bob", "sudo"));  // any other word: an ordinary user
  EXPECT_THAT(Members("sudo"), ElementsAre("alice"));
  EXPECT_THAT(Members("users"), ElementsAre("bob"));
  EXPECT_EQ(*users_->GetPrivilege("bob"), "general");

  Options options = users_->options();
  options.admin_group = "wheel";  // not present in this root
  EXPECT_THAT(LinuxUsers(options).SetPrivilege("alice", "administrator").message(), HasSubstr("'wheel' not found"));
}

TEST_F(ThrowAwayRoot, AnAdministratorByPrimaryGroupIsNotReportedAsDemoted) {
  REQUIRE_ROOT();
  std::string group = ReadText(root_ / "etc/group");
  // Changing member lists cannot take away a primary group, so success here would report a
  // demotion that did not happen.
  EXPECT_THAT(users_->SetPrivilege("admin", "general").message(), HasSubstr("'sudo' is its primary group"));
  EXPECT_EQ(ReadText(root_ / "etc/group"), group);  // not put into "users" either
  EXPECT_EQ(*users_->GetPrivilege("admin"), "administrator");

  // A record that disables the account still disables it.
  UserCtx u;
  u.Username = "admin";
  u.DisplayName = "Admin";
  u.Privilege = "general";
  u.UserStatus = "Disabled";
  // Modify returns the privilege error but still applies the status. An error from it therefore
  // does not mean that the account was left unchanged.
  EXPECT_THAT(users_->Modify(u).message(), HasSubstr("primary group"));
  EXPECT_EQ(*users_->GetEnabled("admin"), false);
  ASSERT_FALSE(users_->SetPrivilege("admin", "administrator"));  // already one
}

TEST_F(ThrowAwayRoot, DisplayNameKeepsTheOtherGecosParts) {
  REQUIRE_ROOT();
  ASSERT_FALSE(users_->SetDisplayName("alice", "Alice Liddell"));
  // Only the text before the first comma is replaced; the room and the empty parts stay. Index 2
  // is still alice because changing the gecos leaves the entry in its place, unlike a rename.
  EXPECT_EQ(ParsePasswd(ReadText(root_ / "etc/passwd"))[2].gecos, "Alice Liddell,Room 1,,");
  EXPECT_EQ(*users_->GetDisplayName("alice"), "Alice Liddell");
  // Comma, colon and newline separate gecos parts, passwd fields and records, so each becomes one
  // space. ", " therefore turns into two spaces and the final newline into a trailing one, while
  // quotes stay.
  ASSERT_FALSE(users_->SetDisplayName("alice", "Smith, J: \"Jo\"\n"));
  EXPECT_EQ(*users_->GetDisplayName("alice"), "Smith  J  \"Jo\" ");
  ASSERT_FALSE(users_->SetDisplayName("bob", "Bøb Ünïcode"));
  EXPECT_EQ(*users_->GetDisplayName("bob"), "Bøb Ünïcode");
}

TEST_F(ThrowAwayRoot, ModifyAppliesTheRecord) {
  REQUIRE_ROOT();
  UserCtx u;
  // The record's spelling differs from the account's, yet Modify has to change alice and not
  // create or miss an account.
  u.Username = "Alice";
  u.DisplayName = "";
  u.Privilege = "administrator";
  u.UserStatus = "Disabled";
  ASSERT_FALSE(users_->Modify(u));
  EXPECT_EQ(*users_->GetDisplayName("alice"), "");
  EXPECT_EQ(*users_->GetPrivilege("alice"), "administrator");
  EXPECT_EQ(*users_->GetEnabled("alice"), false);
  u.UserStatus = "Active";
  u.Privilege = "general";
  ASSERT_FALSE(users_->Modify(u));
  EXPECT_EQ(*users_->GetEnabled("alice"), true);
  EXPECT_THAT(Members("users"), ElementsAre("alice"));
  u.Username = "zed";
  // Modify never creates: an unknown name is an error.
  EXPECT_TRUE(users_->Modify(u));
}

TEST_F(ThrowAwayRoot, CreateAndRemove) {
  REQUIRE_ROOT();
  UserCtx u;
  u.Username = "carol";
  u.DisplayName = "Carol C";
  u.Privilege = "administrator";
  // The colon in the password is deliberate. chpasswd reads "name:password" lines, so only the
  // first colon may separate, and the rest must reach the hash intact.
  ASSERT_FALSE(users_->Create(u, "s3cret:pass"));
  EXPECT_EQ(*users_->IsExists("carol"), true);
  EXPECT_EQ(*users_->GetDisplayName("carol"), "Carol C");
  EXPECT_EQ(*users_->GetPrivilege("carol"), "administrator");
  EXPECT_EQ(*users_->GetEnabled("carol"), true);
  // The entry of the newest account is the last one in the file, so back() is carol's.
  std::string hash = ParseShadow(ReadText(root_ / "etc/shadow")).back().password;
  EXPECT_EQ(hash.rfind("$6$", 0), 0u) << hash;  // login.defs asks for SHA512
  // The hash is of exactly the password given (python3's crypt checks it where available).
  Result<platform::RunOutput> check = platform::Run(
      {"/usr/bin/python3", "-W", "ignore", "-c",
       "import crypt,sys; sys.exit(crypt.crypt(sys.argv[1], sys.argv[2]) != sys.argv[2])", "s3cret:pass", hash});
  if (check.ok()) {
    EXPECT_EQ(check->exit_status, 0) << check->output;
  }
  EXPECT_TRUE(fs::is_directory(root_ / "home/carol"));
  EXPECT_THAT(users_->Create(u, "x").message(), HasSubstr("already exists"));

  // The record keeps its other fields, so erin is created as an administrator too. That is what
  // lets the last check show that removal also takes her out of sudo while carol stays.
  u.Username = "erin";
  ASSERT_FALSE(users_->Create(u, ""));  // no password: the account stays locked
  EXPECT_EQ(*users_->GetEnabled("erin"), false);

  ASSERT_FALSE(users_->Remove(u));
  EXPECT_EQ(*users_->IsExists("erin"), false);
  EXPECT_THAT(Members("sudo"), ElementsAre("bob", "carol"));
}

TEST_F(ThrowAwayRoot, UnsafeNamesAreRefusedBeforeAnyTool) {
  // Runs without root too: nothing may reach a tool, and no file may change.
  std::string passwd = ReadText(root_ / "etc/passwd");
  std::string shadow = ReadText(root_ / "etc/shadow");
  std::string group = ReadText(root_ / "etc/group");
  // The names cover shell characters, a leading "-" that a tool would read as an option,
  // separators of the account files, a path, digits only (which could pass for a user id), a
  // non-ASCII letter and a name of 33 letters.
  for (const std::string& bad : std::vector<std::string>{"a;id", "$(id)", "`id`", "a b", "-o", "x|y", "../etc", "a\nb",
                                                         "", "a:b", "123", "n\xC3\xA9", std::string(33, 'a')}) {
    UserCtx u;
    u.Username = bad;
    EXPECT_THAT(users_->Rename("alice", bad).message(), HasSubstr("invalid account name")) << bad;
    EXPECT_THAT(users_->Create(u, "pw").message(), HasSubstr("invalid account name")) << bad;
  }
  EXPECT_EQ(ReadText(root_ / "etc/passwd"), passwd);
  EXPECT_EQ(ReadText(root_ / "etc/shadow"), shadow);
  EXPECT_EQ(ReadText(root_ / "etc/group"), group);
}

// ---- sessions -----------------------------------------------------------------------------------

// A demoted administrator's second session (SSH beside the console), user manager and what runs
// under it must not keep the old groups: logind's whole user ends, found by user id.
TEST_F(ThrowAwayRoot, LogoutEndsLogindsWholeUser) {
  // The lines vary in indentation and trailing columns, and only the leading id counts: "Bob" in
  // the list still matches the account bob through 1001. The junk line has to be skipped without
  // failing the listing.
  WriteText(dir_ / "users",
            "  1000 alice  no active\n"
            "1001 Bob yes lingering\n"
            "junk line\n");
  ASSERT_FALSE(users_->Logout("alice"));
  ASSERT_FALSE(users_->LogoutWithoutCheck("bob"));  // lingering, no session: ends too
  // Nopass (1002) is a real account that logind does not list. The log therefore shows a third
  // listing with no terminate-user after it.
  EXPECT_TRUE(Is(users_->Logout("nopass"), ErrUserAlreadyLoggedOut));
  EXPECT_EQ(Loginctl(),
            "list-users --no-legend --no-pager\nterminate-user 1000\n"
            "list-users --no-legend --no-pager\nterminate-user 1001\n"
            "list-users --no-legend --no-pager\n");
  // Nobody of that name, or root or a system account: nothing to sign out, loginctl not asked.
  WriteText(dir_ / "users", "0 root\n1 daemon\n");
  for (const char* name : {"zed", "root", "daemon"}) {
    EXPECT_TRUE(Is(users_->Logout(name), ErrUserAlreadyLoggedOut)) << name;
  }
  EXPECT_THAT(Loginctl(), Not(HasSubstr("terminate-user 0")));
  // The newline is needed: without it the text would also match the legitimate "terminate-user
  // 1000" and "terminate-user 1001" above.
  EXPECT_THAT(Loginctl(), Not(HasSubstr("terminate-user 1\n")));

  fs::remove(dir_ / "users");  // listing fails
  EXPECT_THAT(users_->Logout("alice").message(), HasSubstr("unable to list users"));

  Options off = users_->options();
  off.loginctl = "";
  EXPECT_TRUE(Is(LinuxUsers(off).Logout("alice"), ErrUserAlreadyLoggedOut));
}

TEST_F(ThrowAwayRoot, AUserLogindCannotEndFailsTheSignOut) {
  WriteText(dir_ / "users", "1000 alice\n");
  // Listing still works here and only terminate-user fails, so the error must come from the second
  // step.
  WriteText(loginctl_,
            "#!/bin/sh\necho \"$@\" >> '" + (dir_ / "loginctl.log").string() +
                "'\nif [ \"$1\" = list-users ]; then cat '" + (dir_ / "users").string() +
                "'; fi\nif [ \"$1\" = terminate-user ]; then echo 'Access denied' >&2; exit 1; fi\nexit 0\n");
  Error err = users_->Logout("alice");
  ASSERT_TRUE(err);
  // "Already logged out" would tell the caller that nothing is left to end, although the session
  // is still there.
  EXPECT_FALSE(Is(err, ErrUserAlreadyLoggedOut));
  EXPECT_THAT(err.message(), HasSubstr("Logout user failed"));
  // The script prints this on stderr, so the tool's own words must be carried into the returned
  // error.
  EXPECT_THAT(err.message(), HasSubstr("Access denied"));
}

TEST_F(ThrowAwayRoot, WithoutASessionManagerThereIsNoSessionToEnd) {
  // loginctl answers as it does where logind does not run.
  WriteText(loginctl_, "#!/bin/sh\necho \"$@\" >> '" + (dir_ / "loginctl.log").string() +
                           "'\necho 'System has not been booted with systemd as init system (PID 1).'\nexit 1\n");
  struct Case {
    const char* what;
    std::vector<std::string> run_dirs;  // below the system root
    std::string loginctl;               // empty: the failing stand-in
    bool logind_runs;
  };
  // The same failing loginctl is judged by the run folders: only with both present is it a real
  // error; in the other cases it means that there is no session to end.
  for (const Case& c : std::vector<Case>{
           {"no systemd", {}, "", false},
           {"a left-over session folder without systemd", {"run/systemd/sessions"}, "", false},
           {"systemd without logind", {"run/systemd/system"}, "", false},
           {"no loginctl program", {}, (dir_ / "missing-loginctl").string(), false},
           {"logind runs", {"run/systemd/system", "run/systemd/sessions"}, "", true},
       }) {
    fs::path sys = dir_ / "sys-case";
    // Cleared for each case, as a folder left from the previous one would change what the system
    // root says about logind.
    fs::remove_all(sys);
    fs::create_directories(sys);
    for (const auto& d : c.run_dirs) fs::create_directories(sys / d);
    Options options = users_->options();
    options.system_root = sys.string();
    if (!c.loginctl.empty()) options.loginctl = c.loginctl;
    Error err = LinuxUsers(options).Logout("alice");
    if (c.logind_runs) {
      EXPECT_THAT(err.message(), HasSubstr("unable to list users")) << c.what;
    } else {
      EXPECT_TRUE(Is(err, ErrUserAlreadyLoggedOut)) << c.what << ": " << err.message();
    }
  }
  EXPECT_THAT(Loginctl(), Not(HasSubstr("terminate-")));
}

// ---- pure parts ---------------------------------------------------------------------------------

TEST(AccountNameTest, Validity) {
  // "x$" and "1a" mark the limits: a dollar sign is accepted as the last character, and digits may
  // lead as long as the name is not made of digits alone.
  for (const char* good : {"alice", "Alice", "bob-1", "a.b", "_svc", "x$", "john@corp", "a1", "1a"}) {
    EXPECT_TRUE(IsValidAccountName(good)) << good;
  }
  for (const char* bad : {"", "-a", ".a", "123", "$", "a$b", "a b", "a/b", "a:b", "a,b", "a;b", "a'b", "caf\xC3\xA9"}) {
    EXPECT_FALSE(IsValidAccountName(bad)) << bad;
  }
}

TEST(AccountFilesTest, ParsersSkipWhatIsNotARecord) {
  auto passwd = ParsePasswd(
      "# c\n\n+nis::0:0:::\nroot:x:0:0:r:/root:/bin/sh\r\nbad:x:zero:0:::\nshort:x:1\n"
      "u:x:5:6:Full,1,2:/h:/s");
  // Two of the seven non-empty lines remain, root and u. The comment, the "+" line, the
  // non-numeric id and the line with too few fields are dropped. The carriage return is cut from
  // root's shell, and the last line counts without a newline.
  ASSERT_EQ(passwd.size(), 2u);
  EXPECT_EQ(passwd[0].shell, "/bin/sh");
  EXPECT_EQ(passwd[1].gecos, "Full,1,2");
  auto groups = ParseGroup("sudo:x:27:a,,b\nempty:x:1:\n");
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_THAT(groups[0].members, ElementsAre("a", "b"));
  EXPECT_TRUE(groups[1].members.empty());
  auto shadow = ParseShadow("a:!h:1:0:9:7:::\nb:*:1:0:9:7::42:\nc:x\n");
  // The shadow parser is more lenient than the passwd one: "c:x" is kept although its later fields
  // are missing.
  ASSERT_EQ(shadow.size(), 3u);
  EXPECT_FALSE(shadow[0].expire.has_value());
  EXPECT_EQ(shadow[1].expire, 42);
  auto defs = ParseLoginDefs("UID_MIN 500 # note\n  UID_MAX\t7000\nENCRYPT_METHOD \"YESCRYPT\"\nUID_MINX 1\n");
  // UID_MINX must not be taken for UID_MIN; matching by prefix would give 1 here.
  EXPECT_EQ(defs.uid_min, 500);
  EXPECT_EQ(defs.uid_max, 7000);
  EXPECT_EQ(defs.encrypt_method, "YESCRYPT");
  EXPECT_EQ(GecosWithFullName("Old,Room,Phone", "New"), "New,Room,Phone");
  EXPECT_EQ(GecosWithFullName("Old", ""), "");
  EXPECT_EQ(GecosFullName("A B,1"), "A B");
}

TEST_F(ThrowAwayRoot, OptionsFromConfiguration) {
  fs::create_directories(dir_ / "programdata/Velistra/Q9IdentityAgent");
  // Settings are cached for the process, so the cache is dropped before the first read to make the
  // values come from this test's folder.
  utils::ResetConfigCacheForTest();
  Options defaults = OptionsFromConfig();
  EXPECT_EQ(defaults.root, "/");
  EXPECT_EQ(defaults.loginctl, "/bin/loginctl");
  EXPECT_EQ(defaults.proc_root, "/proc");  // the machine's own accounts own its processes
  // The added newline must be trimmed when the setting is read, as the root compared below has
  // none.
  ASSERT_FALSE(utils::SetConfig("linux_accounts_root", root_.string() + "\n"));
  ASSERT_FALSE(utils::SetConfig("linux_loginctl", ""));
  ASSERT_FALSE(utils::SetConfig("linux_admin_group", "wheel"));
  Options set = OptionsFromConfig();
  EXPECT_EQ(set.root, root_.string());
  EXPECT_EQ(set.loginctl, "");
  EXPECT_EQ(set.admin_group, "wheel");
  EXPECT_EQ(set.proc_root, "");  // a copy of the account database never names a process
  ASSERT_FALSE(utils::SetConfig("linux_accounts_root", "/"));
  utils::ResetConfigCacheForTest();
  EXPECT_EQ(OptionsFromConfig().proc_root, "");  // sign-outs are off
  // Leaves no cached settings behind from a folder that TearDown is about to delete.
  utils::ResetConfigCacheForTest();
}

}  // namespace
}  // namespace q9::user::linux_accounts
