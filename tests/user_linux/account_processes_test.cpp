// Ending every process of an account: real processes running as throw-away user ids that no
// account of this machine has (the tests run as root), and a made-up process table for what real
// processes cannot show.
#include "user/linux/account_processes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/uid_processes.h"
#include "user/linux/linux_users.h"

namespace q9::user::linux_accounts {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

void Write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}
std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

fs::path MakeTempDir(const char* name) {
  std::string pattern = (fs::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

// A shell of the user that leaves two more processes behind, as a user manager and a program
// started with nohup would.
std::vector<std::string> ShellWithTwoMore() {
  return {"/bin/sh", "-c", "/bin/sleep 300 & /bin/sleep 300 & exec /bin/sleep 300"};
}

// ---- the sweep over the real process table ---------------------------------------------------------

TEST(EndProcessesOfTest, EndsEveryProcessOfTheUserIdAndNoOther) {
  ASSERT_EQ(::geteuid(), 0U) << "starting processes as other user ids needs root";
  testing::UidProcesses procs;
  const int64_t person = procs.UnusedUid();
  const int64_t other = procs.UnusedUid(person);
  ASSERT_GT(procs.StartAs(person, ShellWithTwoMore()), 0);
  const pid_t others = procs.StartAs(other, {"/bin/sleep", "300"});
  // Effective (and saved) user id the person's, real user id another's: not the person's process.
  const pid_t borrowed = procs.Start(other, person, {"/bin/sleep", "300"});
  ASSERT_TRUE(testing::UidProcesses::WaitForRunning(person, 3));
  ASSERT_TRUE(testing::UidProcesses::WaitForRunning(other, 2));

  Result<int64_t> ended = EndProcessesOf(person);
  ASSERT_TRUE(ended.ok()) << ended.error().message();
  EXPECT_GE(*ended, 3);
  EXPECT_THAT(testing::RunningAs(person), IsEmpty());
  EXPECT_TRUE(testing::Runs(others));
  EXPECT_TRUE(testing::Runs(borrowed));
  EXPECT_TRUE(testing::Runs(::getpid()));

  // Nothing left: nothing signalled.
  testing::UidProcesses::Reap();
  EXPECT_EQ(*EndProcessesOf(person), 0);
  EXPECT_THAT(testing::RunningAs(other), SizeIs(2));
}

// ---- what only a made-up table shows --------------------------------------------------------------

class MadeUpTable : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTempDir("q9-proc");
    ASSERT_FALSE(dir_.empty());
    sweep_.proc_root = dir_.string();
    sweep_.max_rounds = 3;
    sweep_.pause = std::chrono::milliseconds(1);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  void Process(const std::string& pid, const std::string& state, const std::string& uids, int threads = 1) const {
    Write(dir_ / pid / "status", "Name:\tsleep\nState:\t" + state + "\nTgid:\t" + pid + "\nUid:\t" + uids +
                                     "\nGid:\t1\t1\t1\t1\nThreads:\t" + std::to_string(threads) + "\n");
  }
  fs::path dir_;
  ProcessSweep sweep_;
};

TEST_F(MadeUpTable, OnlyARunningProcessWithTheRealUserIdCounts) {
  // The entries of the table are folders, not processes: signalling one fails, so each of them
  // that the sweep took for the user's would show as an error.
  Process("100", "S (sleeping)", "0\t4242\t4242\t4242");     // effective only
  Process("101", "S (sleeping)", "4243\t4243\t4243\t4243");  // another user id
  Process("102", "Z (zombie)", "4242\t4242\t4242\t4242");    // ended, not reaped yet
  Process("103", "R (running)", "42420\t42420\t42420\t42420");
  fs::create_directories(dir_ / "104");                               // ended between listing and reading
  Write(dir_ / "self" / "status", "Uid:\t4242\t4242\t4242\t4242\n");  // not a process id
  Write(dir_ / "uptime", "1.0 1.0\n");
  Result<int64_t> r = EndProcessesOf(4242, sweep_);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, 0);

  struct Case {
    const char* what;
    std::string state;
    int threads;
  };
  for (const Case& c : std::vector<Case>{{"running", "R (running)", 1},
                                         {"stopped", "T (stopped)", 1},
                                         {"a zombie leader whose threads still run", "Z (zombie)", 3}}) {
    Process("105", c.state, "4242\t4242\t4242\t4242", c.threads);
    Result<int64_t> left = EndProcessesOf(4242, sweep_);
    ASSERT_TRUE(left.has_error()) << c.what;
    EXPECT_THAT(left.error().message(), HasSubstr("processes of user id 4242 are left after 3 rounds")) << c.what;
    EXPECT_THAT(left.error().message(), HasSubstr("unable to end process 105")) << c.what;
  }
}

TEST_F(MadeUpTable, RootAndInvalidUserIdsAreRefusedBeforeTheTableIsRead) {
  // Were the table read, these entries would be taken for the user's and fail to be signalled.
  Process("1", "S (sleeping)", "0\t0\t0\t0");
  Process("2", "S (sleeping)", "-1\t-1\t-1\t-1");
  for (int64_t uid : {int64_t{0}, int64_t{-1}}) {
    Result<int64_t> r = EndProcessesOf(uid, sweep_);
    ASSERT_TRUE(r.has_error()) << uid;
    EXPECT_THAT(r.error().message(), HasSubstr("refusing to end the processes of user id")) << uid;
  }
}

TEST_F(MadeUpTable, ATableThatCannotBeReadIsAnError) {
  sweep_.proc_root = (dir_ / "missing").string();
  Result<int64_t> r = EndProcessesOf(4242, sweep_);
  ASSERT_TRUE(r.has_error());
  EXPECT_THAT(r.error().message(), HasSubstr("unable to read the process table"));
}

// ---- a sign-out of a person's account ----------------------------------------------------------------

// A throw-away account database whose people have throw-away user ids, a loginctl stand-in that
// lists logind's users and records what it is asked, and the machine's real process table.
class SignOutEndsProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0U) << "starting processes as other user ids needs root";
    dir_ = MakeTempDir("q9-signout");
    ASSERT_FALSE(dir_.empty());
    person_ = procs_.UnusedUid();
    other_ = procs_.UnusedUid(person_);
    system_ = procs_.UnusedUid(other_);  // above the people's range: a system account
    const std::string p = std::to_string(person_);
    const std::string o = std::to_string(other_);
    const std::string s = std::to_string(system_);
    Write(dir_ / "root/etc/passwd", "root:x:0:0:root:/root:/bin/bash\nlin:x:" + p + ":" + p +
                                        "::/home/lin:/bin/bash\nother:x:" + o + ":" + o +
                                        "::/home/other:/bin/bash\nsvc:x:" + s + ":" + s + "::/:/usr/sbin/nologin\n");
    Write(dir_ / "root/etc/login.defs", "UID_MIN " + p + "\nUID_MAX " + o + "\n");
    Write(dir_ / "users", p + " lin no active\n" + s + " svc no active\n0 root no active\n");
    StandIn("exit 0");
    fs::create_directories(dir_ / "sys/run/systemd/system");
    fs::create_directories(dir_ / "sys/run/systemd/sessions");
    options_.root = (dir_ / "root").string();
    options_.loginctl = (dir_ / "loginctl").string();
    options_.system_root = (dir_ / "sys").string();
    options_.proc_root = "/proc";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // loginctl stand-in: lists the users file; `terminate` is what terminate-user does. It ends
  // nothing, as a logind would whose user manager or lingering processes survive.
  void StandIn(const std::string& terminate) const {
    Write(dir_ / "loginctl", "#!/bin/sh\necho \"$@\" >> '" + (dir_ / "loginctl.log").string() +
                                 "'\nif [ \"$1\" = list-users ]; then cat '" + (dir_ / "users").string() +
                                 "'; exit 0; fi\nif [ \"$1\" = terminate-user ]; then " + terminate + "; fi\n");
    fs::permissions(dir_ / "loginctl", fs::perms::owner_all);
  }
  [[nodiscard]] std::string Loginctl() const { return Read(dir_ / "loginctl.log"); }

  testing::UidProcesses procs_;
  fs::path dir_;
  int64_t person_ = 0;
  int64_t other_ = 0;
  int64_t system_ = 0;
  Options options_;
};

TEST_F(SignOutEndsProcesses, WhatLogindLeavesRunningEndsAndNothingOfAnotherAccount) {
  ASSERT_GT(procs_.StartAs(person_, ShellWithTwoMore()), 0);
  const pid_t other = procs_.StartAs(other_, {"/bin/sleep", "300"});
  const pid_t service = procs_.StartAs(system_, {"/bin/sleep", "300"});
  ASSERT_TRUE(testing::UidProcesses::WaitForRunning(person_, 3));

  LinuxUsers users(options_);
  Error err = users.Logout("lin");
  ASSERT_FALSE(err) << err.message();
  EXPECT_THAT(Loginctl(), HasSubstr("terminate-user " + std::to_string(person_) + "\n"));
  EXPECT_THAT(testing::RunningAs(person_), IsEmpty());
  EXPECT_TRUE(testing::Runs(other));
  EXPECT_TRUE(testing::Runs(service));

  // A system account and root are never signed out, although logind lists them.
  for (const char* name : {"svc", "root"}) {
    EXPECT_TRUE(Is(users.Logout(name), ErrUserAlreadyLoggedOut)) << name;
  }
  EXPECT_TRUE(testing::Runs(service));
  EXPECT_THAT(Loginctl(), ::testing::Not(HasSubstr("terminate-user " + std::to_string(system_))));
  EXPECT_THAT(Loginctl(), ::testing::Not(HasSubstr("terminate-user 0")));

  // Nothing left of the person, and logind no longer knows it: nothing to sign out.
  Write(dir_ / "users", "");
  testing::UidProcesses::Reap();
  EXPECT_TRUE(Is(users.Logout("lin"), ErrUserAlreadyLoggedOut));
}

TEST_F(SignOutEndsProcesses, WithoutASessionManagerEveryProcessOfTheAccountEnds) {
  Write(dir_ / "loginctl",
        "#!/bin/sh\necho 'System has not been booted with systemd as init system (PID 1).'\nexit 1\n");
  fs::remove_all(dir_ / "sys/run");
  ASSERT_GT(procs_.StartAs(person_, ShellWithTwoMore()), 0);
  const pid_t other = procs_.StartAs(other_, {"/bin/sleep", "300"});
  ASSERT_TRUE(testing::UidProcesses::WaitForRunning(person_, 3));

  LinuxUsers users(options_);
  Error err = users.Logout("LIN");
  ASSERT_FALSE(err) << err.message();  // a sign-out that did something
  EXPECT_THAT(testing::RunningAs(person_), IsEmpty());
  EXPECT_TRUE(testing::Runs(other));
  testing::UidProcesses::Reap();
  EXPECT_TRUE(Is(users.Logout("lin"), ErrUserAlreadyLoggedOut));
}

TEST_F(SignOutEndsProcesses, AFailedLogindStepStillEndsTheProcessesAndFailsTheSignOut) {
  StandIn("echo 'Access denied' >&2; exit 1");
  ASSERT_GT(procs_.StartAs(person_, {"/bin/sleep", "300"}), 0);
  ASSERT_TRUE(testing::UidProcesses::WaitForRunning(person_, 1));
  LinuxUsers users(options_);
  Error err = users.Logout("lin");
  ASSERT_TRUE(err);
  EXPECT_FALSE(Is(err, ErrUserAlreadyLoggedOut));
  EXPECT_THAT(err.message(), HasSubstr("Access denied"));
  EXPECT_THAT(testing::RunningAs(person_), IsEmpty());

  StandIn("exit 0");  // the next try succeeds
  EXPECT_FALSE(users.Logout("lin"));
}

TEST_F(SignOutEndsProcesses, ACopyOfTheAccountDatabaseEndsNoProcess) {
  // Without a process table the user ids of a copy (or a test's) never reach the machine's processes.
  options_.proc_root.clear();
  Write(dir_ / "users", "");
  const pid_t person = procs_.StartAs(person_, {"/bin/sleep", "300"});
  ASSERT_TRUE(testing::UidProcesses::WaitForRunning(person_, 1));
  EXPECT_TRUE(Is(LinuxUsers(options_).Logout("lin"), ErrUserAlreadyLoggedOut));
  EXPECT_TRUE(testing::Runs(person));
}

}  // namespace
}  // namespace q9::user::linux_accounts
