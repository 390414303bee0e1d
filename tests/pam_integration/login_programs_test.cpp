// Real login programs over the stack the package's profile makes of Debian's own PAM files:
// pam-auth-update runs on copies of /etc/pam.d, /usr/share/pam-configs, /var/lib/pam and the
// debconf database, mounted over the originals in a private mount namespace, and pamtester, su and
// OpenSSH's sshd then run in such a namespace, with a copy of the account files that adds a
// person with a local password. The identity service's password signs the person in; a password
// the agent refuses falls through to the local one; with the agent gone the local password still
// works. Nothing of this machine's PAM configuration or accounts is changed.
#include <crypt.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "pam_fixture.h"
#include "private_mounts.h"
#include "support/ci_skip.h"

namespace q9::testing {
namespace {

const std::string kLocalPassword = "local password of alice";

// A user id no account of this machine has.
uid_t FreeUid(uid_t from) {
  while (::getpwuid(from) != nullptr) ++from;
  return from;
}

class LoginProgramsTest : public PamAgentTest {
 protected:
  // The agent, and the system seen by the login programs: Debian's PAM files as the package's
  // profile leaves them, and the machine's accounts plus alice (with a local password) and sshd.
  // `module` replaces the profile's module and its arguments (default: pointed at the test's agent).
  void StartSystem(std::string module = "") {
    if (module.empty()) module = Module("");
    StartApproved();
    if (::testing::Test::HasFatalFailure()) return;
    sys_ = root_ + "/sys";
    fs::create_directories(sys_);
    for (const auto& [from, name] : {std::pair<std::string, std::string>{"/etc/pam.d", "pam.d"},
                                     {"/usr/share/pam-configs", "pam-configs"},
                                     {"/var/lib/pam", "var-lib-pam"},
                                     {"/var/cache/debconf", "debconf"}}) {
      fs::copy(from, sys_ + "/" + name, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
      mounts_.binds.emplace_back(sys_ + "/" + name, from);
    }
    // The package's profile, its module the one just built and pointed at the test's agent.
    std::string profile = ReadText(fs::path(Q9_SOURCE_DIR) / "packaging/debian/pam-config");
    for (size_t at; (at = profile.find("\tpam_velsq9ia.so")) != std::string::npos;) {
      profile.replace(at, 16, "\t" + module);
    }
    std::ofstream(sys_ + "/pam-configs/velsq9ia") << profile;
    mounts_.env = {{"DEBIAN_FRONTEND", "noninteractive"}};
    auto [updated, printed] = RunWithMounts(mounts_, {"pam-auth-update", "--package"}, "");
    if (NamespaceFailed(updated)) GTEST_SKIP() << "no private mount namespace or no pam-auth-update here";
    ASSERT_EQ(updated, 0) << printed;
    mounts_.env.clear();
    ASSERT_NE(ReadText(sys_ + "/pam.d/common-auth").find(Q9_PAM_MODULE), std::string::npos)
        << ReadText(sys_ + "/pam.d/common-auth");

    alice_uid_ = FreeUid(61000);
    sshd_uid_ = FreeUid(alice_uid_ + 1);
    const std::string hash = ::crypt(kLocalPassword.c_str(), "$6$q9logintests$");
    AddAccountLine("passwd", "alice:x:" + std::to_string(alice_uid_) + ":" + std::to_string(alice_uid_) +
                                 ":Alice:/nonexistent:/bin/sh");
    AddAccountLine("passwd", "sshd:x:" + std::to_string(sshd_uid_) + ":65534::/run/sshd:/usr/sbin/nologin");
    AddAccountLine("shadow", "alice:" + hash + ":19000:0:99999:7:::");
    AddAccountLine("shadow", "sshd:*:19000:0:99999:7:::");
    AddAccountLine("group", "alice:x:" + std::to_string(alice_uid_) + ":");
    AddAccountLine("gshadow", "alice:!::");
  }

  // A copy of the machine's account file `name` with `line` added (in place of an entry of the
  // same name), seen as /etc/`name`.
  void AddAccountLine(const std::string& name, const std::string& line) {
    const std::string copy = sys_ + "/" + name;
    if (!fs::exists(copy)) {
      fs::copy_file("/etc/" + name, copy);
      mounts_.binds.emplace_back(copy, "/etc/" + name);
    }
    const std::string key = line.substr(0, line.find(':') + 1);
    std::istringstream old(ReadText(copy));
    std::string kept;
    for (std::string entry; std::getline(old, entry);) {
      if (!entry.starts_with(key)) kept += entry + "\n";
    }
    std::ofstream(copy, std::ios::trunc) << kept << line << "\n";
  }

  // Runs `argv` in the system, as `uid`, with `typed` at its prompt.
  std::pair<int, std::string> Run(std::vector<std::string> argv, const std::string& typed, uid_t uid = 0) {
    PrivateMounts m = mounts_;
    m.uid = uid;
    return RunWithMounts(m, std::move(argv), typed);
  }

  std::string sys_;
  PrivateMounts mounts_;
  uid_t alice_uid_ = 0;
  uid_t sshd_uid_ = 0;
};

TEST_F(LoginProgramsTest, TheIdentityPasswordSignsInAndARefusedOneFallsThroughToTheLocalPassword) {
  Q9_SKIP_UNLESS_PROGRAMS_LOAD_THIS_MODULE();
  const std::string machine_common_auth = ReadText("/etc/pam.d/common-auth");
  StartSystem();
  if (IsSkipped() || HasFatalFailure()) return;
  // pamtester with Debian's "login" service; su started by an ordinary user (root would not be
  // asked for a password), running a command as alice.
  auto pamtester = [&](const std::string& typed) {
    return Run({"pamtester", "login", "alice", "authenticate"}, typed).first;
  };
  auto su = [&](const std::string& typed) { return Run({"su", "alice", "-c", "id -un"}, typed, 65534); };
  struct Case {
    std::string name;
    std::string typed;
    bool signs_in;
  } cases[] = {
      {"the identity service's password", kPassword, true},
      {"the local password", kLocalPassword, true},
      {"neither", "nope", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pamtester(c.typed) == 0, c.signs_in) << "pamtester, " << c.name;
    auto [status, printed] = su(c.typed);
    EXPECT_EQ(status == 0, c.signs_in) << "su, " << c.name << ": " << printed;
    EXPECT_EQ(printed, c.signs_in ? "alice\n" : "") << "su, " << c.name;
  }
  // A user with a one-time-password key is asked for the code at the prompt of the real stack.
  EXPECT_EQ(Run({"pamtester", "login", "bob", "authenticate"}, kPassword + "\n" + CurrentCode()).first, 0);
  EXPECT_NE(Run({"pamtester", "login", "bob", "authenticate"}, kPassword + "\n" + CurrentCode(5)).first, 0);

  // Without the agent the local password is taken at once, with the one prompt already answered
  // (a second prompt would read nothing and fail); the identity password no longer opens anything.
  StopAgent();
  EXPECT_EQ(pamtester(kLocalPassword), 0);
  EXPECT_EQ(su(kLocalPassword).second, "alice\n");
  EXPECT_NE(pamtester(kPassword), 0);
  EXPECT_EQ(ReadText("/etc/pam.d/common-auth"), machine_common_auth) << "the machine's PAM files were changed";
}

// OpenSSH's server, unpacked from Debian's package (never installed on this machine), on a
// loopback port of its own with keyboard-interactive sign-in through PAM and Debian's own "sshd"
// service file; the client answers the prompts through SSH_ASKPASS and runs `id -un` as alice.
TEST_F(LoginProgramsTest, SshdSignsInWithTheIdentityPasswordOrTheLocalOne) {
  Q9_SKIP_UNLESS_PROGRAMS_LOAD_THIS_MODULE();
  const std::string cache = std::string(Q9_BUILD_DIR) + "/cache/openssh-server";
  const std::string sshd = cache + "/x/usr/sbin/sshd";
  if (!fs::exists(sshd)) {
    fs::create_directories(cache);
    const std::string fetch = "cd '" + cache +
                              "' && apt-get download -q openssh-server >fetch.log 2>&1 && "
                              "dpkg-deb -x openssh-server_*.deb x >>fetch.log 2>&1";
    if (std::system(fetch.c_str()) != 0 || !fs::exists(sshd)) {
      Q9_SKIP_OR_FAIL_IN_CI() << "OpenSSH's server could not be fetched with apt-get download (offline?): "
                              << ReadText(cache + "/fetch.log");
    }
  }
  StartSystem();
  if (IsSkipped() || HasFatalFailure()) return;
  fs::copy_file(cache + "/x/etc/pam.d/sshd", sys_ + "/pam.d/sshd", fs::copy_options::overwrite_existing);

  const std::string ssh_dir = root_ + "/ssh";
  fs::create_directories(ssh_dir);
  ASSERT_EQ(std::system(("ssh-keygen -q -t ed25519 -N '' -f '" + ssh_dir + "/host_key'").c_str()), 0);
  const int port = FreePort();
  std::ofstream(ssh_dir + "/sshd_config") << "Port " << port << "\nListenAddress 127.0.0.1\n"
                                          << "HostKey " << ssh_dir << "/host_key\n"
                                          << "UsePAM yes\nKbdInteractiveAuthentication yes\n"
                                          << "PasswordAuthentication no\nPubkeyAuthentication no\n"
                                          << "PermitRootLogin no\nPidFile none\nStrictModes no\n";
  PrivateMounts server = mounts_;
  server.fresh_run = true;
  server.run_folders = {"sshd"};
  const std::string log = ssh_dir + "/sshd.log";
  pid_t pid = StartWithMounts(server, {sshd, "-D", "-e", "-f", ssh_dir + "/sshd_config"}, log);
  ASSERT_GT(pid, 0);
  ScopedChild running(pid);
  bool listening = false;
  for (int i = 0; i < 300 && !listening; ++i) {
    listening = ReadText(log).find("Server listening on") != std::string::npos;
    if (!listening) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(listening) << ReadText(log);

  const std::string answer = ssh_dir + "/answer";
  std::ofstream(ssh_dir + "/askpass") << "#!/bin/sh\ncat '" << answer << "'\n";
  fs::permissions(ssh_dir + "/askpass", fs::perms::owner_all);
  auto ssh = [&](const std::string& typed) {
    std::ofstream(answer, std::ios::trunc) << typed << "\n";
    PrivateMounts client;
    client.env = {{"SSH_ASKPASS", ssh_dir + "/askpass"}, {"SSH_ASKPASS_REQUIRE", "force"}, {"DISPLAY", ":0"}};
    return RunWithMounts(
        client,
        {"ssh", "-F", "/dev/null", "-p", std::to_string(port), "-o", "BatchMode=no", "-o", "StrictHostKeyChecking=no",
         "-o", "UserKnownHostsFile=/dev/null", "-o", "PreferredAuthentications=keyboard-interactive", "-o",
         "NumberOfPasswordPrompts=1", "-o", "LogLevel=ERROR", "alice@127.0.0.1", "id -un"},
        "");
  };
  struct Case {
    std::string name;
    std::string typed;
    bool signs_in;
  } cases[] = {
      {"the identity service's password", kPassword, true},
      {"the local password", kLocalPassword, true},
      {"neither", "nope", false},
  };
  for (const Case& c : cases) {
    auto [status, printed] = ssh(c.typed);
    EXPECT_EQ(status == 0, c.signs_in) << c.name << ": " << printed << ReadText(log);
    EXPECT_EQ(printed, c.signs_in ? "alice\n" : "") << c.name;
  }
  StopAgent();
}

}  // namespace
}  // namespace q9::testing

namespace q9::testing {
namespace {

// An ordinary user points su, under the package's own profile line (no socket=), at an "agent" of
// their own through the environment: a process that speaks the agent's protocol and knows a
// verifier of their password. The module takes its endpoint only from its arguments and checks
// that root serves it, so nobody becomes root that way.
TEST_F(LoginProgramsTest, AnOrdinaryUsersAgentInTheEnvironmentSignsNoOneIn) {
  Q9_SKIP_UNLESS_PROGRAMS_LOAD_THIS_MODULE();
  StartSystem(std::string(Q9_PAM_MODULE) + " timeout=5");
  if (IsSkipped() || HasFatalFailure()) return;
  const std::string password = "the impostor's own password";
  const std::string socket = StartImpostor(password);
  ASSERT_FALSE(HasFailure());

  PrivateMounts su_env = mounts_;
  su_env.uid = kNobodyUid;
  for (const char* name : {"Q9_PIPE_PATH", "Q9_SOCKET", "Q9_AGENT_SOCKET"}) su_env.env.emplace_back(name, socket);
  auto [status, printed] = RunWithMounts(su_env, {"su", "root", "-c", "id -u"}, password);
  EXPECT_NE(status, 0);
  EXPECT_EQ(printed, "") << "an ordinary user's agent signed them in as root";
  auto [alice_status, alice_printed] = RunWithMounts(su_env, {"su", "alice", "-c", "id -un"}, password);
  EXPECT_NE(alice_status, 0);
  EXPECT_EQ(alice_printed, "");
  StopAgent();
}

}  // namespace
}  // namespace q9::testing
