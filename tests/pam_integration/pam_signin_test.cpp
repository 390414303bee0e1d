// pam_velsq9ia.so as a program's PAM stack loads it, against the real agent approved by the
// development server: the password decides, users the agent does not know or does not let in are
// told apart from an agent that cannot answer, one-time codes are checked and spent once, and
// every sign-in of a known user reaches the server as an activity event; pamtester and su load it
// through their own service files. The PAM configuration and the one-time-code records live in
// the test's own folder (mounted over /etc/pam.d only inside a private mount namespace); nothing
// of this machine's PAM setup or accounts is touched.
#include <gtest/gtest.h>
#include <security/pam_appl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>
#include <thread>

#include "db/sqlite_probe.h"
#include "pam_fixture.h"
#include "private_mounts.h"
#include "signin/password_method.h"
#include "signin/srp_client.h"
#include "signin/totp.h"
#include "user_record.h"

namespace q9::testing {
namespace {

// What the person at the prompt types, and what the module showed them.
struct Person {
  explicit Person(std::string typed_password, std::string typed_code = "")
      : password(std::move(typed_password)), code(std::move(typed_code)) {}
  std::string password;
  std::string code;
  std::string second_password;  // typed at any later password prompt
  int password_prompts = 0;
  int code_prompts = 0;
  std::vector<std::string> messages;
};

int Converse(int n, const pam_message** msg, pam_response** resp, void* data) {
  auto* person = static_cast<Person*>(data);
  auto* out = static_cast<pam_response*>(std::calloc(static_cast<size_t>(n), sizeof(pam_response)));
  if (out == nullptr) return PAM_BUF_ERR;
  for (int i = 0; i < n; ++i) {
    switch (msg[i]->msg_style) {
      case PAM_PROMPT_ECHO_OFF:
        ++person->password_prompts;
        out[i].resp =
            ::strdup(person->password_prompts == 1 ? person->password.c_str() : person->second_password.c_str());
        break;
      case PAM_PROMPT_ECHO_ON:
        ++person->code_prompts;
        out[i].resp = ::strdup(person->code.c_str());
        break;
      default:
        person->messages.emplace_back(msg[i]->msg);
        break;
    }
  }
  *resp = out;
  return PAM_SUCCESS;
}

class PamSignInTest : public PamAgentTest {
 protected:
  // Runs the "auth" stack (the module with `args`) for `user`, as a program would.
  int Authenticate(const std::string& user, Person& person, const std::string& args = "") {
    return Run(user, person, "auth required " + Module(args), [](pam_handle_t* h) { return pam_authenticate(h, 0); });
  }
  // The stack `lines` (each "<type> <control> MODULE <args>"; MODULE stands for the module with
  // the test's socket).
  int AuthenticateStack(const std::string& user, Person& person, const std::vector<std::string>& lines) {
    std::string text;
    for (std::string line : lines) {
      if (size_t at = line.find("MODULE"); at != std::string::npos) line.replace(at, 6, Module(""));
      text += line + "\n";
    }
    return Run(user, person, text, [](pam_handle_t* h) { return pam_authenticate(h, 0); });
  }
  int ChangePassword(const std::string& user, Person& person) {
    return Run(user, person, "password required " + Module(""), [](pam_handle_t* h) { return pam_chauthtok(h, 0); });
  }

  int Run(const std::string& user, Person& person, const std::string& line, int (*call)(pam_handle_t*)) {
    std::ofstream(fs::path(root_) / "pam.d" / "q9-test", std::ios::trunc) << line << "\n";
    pam_conv conv{Converse, &person};
    pam_handle_t* pamh = nullptr;
    int rc = pam_start_confdir("q9-test", user.c_str(), &conv, (root_ + "/pam.d").c_str(), &pamh);
    if (rc != PAM_SUCCESS) return -1000 - rc;
    rc = call(pamh);
    pam_end(pamh, rc);
    return rc;
  }
};

TEST_F(PamSignInTest, ThePasswordDecidesAndEachOutcomeHasItsResult) {
  StartApproved();
  struct Case {
    std::string user;
    std::string password;
    int result;
    int prompts = 1;
  } cases[] = {
      {"alice", kPassword, PAM_SUCCESS},
      {"alice", kPassword + "!", PAM_AUTH_ERR},
      {"alice", "", PAM_AUTH_ERR},
      {"carol", kPassword, PAM_SUCCESS},  // argon2id
      {"carol", "correct horse battery stapler", PAM_AUTH_ERR},
      {"mallory", kPassword, PAM_USER_UNKNOWN},
      {"guest", kPassword, PAM_USER_UNKNOWN},
      {"uDisabled", kPassword, PAM_USER_UNKNOWN},
      {"eve", kPassword, PAM_AUTHINFO_UNAVAIL},  // a method this side cannot use
      // Names that are no account of this machine: refused before a password is asked for.
      {"nobody-known", kPassword, PAM_USER_UNKNOWN, 0},
      {"ALICE", kPassword, PAM_USER_UNKNOWN, 0},
  };
  for (const Case& c : cases) {
    Person person{c.password};
    EXPECT_EQ(Authenticate(c.user, person), c.result) << c.user << " / " << c.password;
    EXPECT_EQ(person.password_prompts, c.prompts) << c.user;
    EXPECT_EQ(person.code_prompts, 0) << c.user << ": a user without a key is not asked for a code";
  }

  const std::string host = HostName();
  EXPECT_TRUE(WaitForEvent("alice has signed in to " + host + " successfully."));
  EXPECT_TRUE(WaitForEvent("carol has signed in to " + host + " successfully."));
  EXPECT_TRUE(WaitForEvent("alice has failed to sign in to " + host + "."));
  EXPECT_TRUE(WaitForEvent("uDisabled has failed to sign in to " + host + "."));
  // eve's record names a method this side cannot use: a failed sign-in all the same.
  EXPECT_TRUE(WaitForEvent("eve has failed to sign in to " + host + "."));
  for (const std::string& e : Events()) {
    EXPECT_EQ(e.find("nobody-known"), std::string::npos) << "names nobody knows are not reported: " << e;
  }
  EXPECT_EQ(Log().find(kPassword), std::string::npos) << "a password reached the agent's log";
  StopAgent();
}

// What a person types at the name prompt may be anything, a password included: a name that is no
// account of this machine is answered at once and goes neither to the agent nor to the server.
TEST_F(PamSignInTest, ANameWithoutAnAccountNeverLeavesTheMachine) {
  StartApproved();
  auto user_queries = [&](const std::string& name) {
    int n = 0;
    for (const auto& m : server_->Received()) n += m.channel == "user" && m.data.find(name) != std::string::npos;
    return n;
  };
  const std::string typed = "Typed-Secret-7f3";
  Person stranger{kPassword};
  EXPECT_EQ(Authenticate(typed, stranger), PAM_USER_UNKNOWN);
  EXPECT_EQ(stranger.password_prompts, 0);
  // A local account's name is still asked about: the agent asks the server for a fresh record.
  const int before = user_queries("\"alice\"");
  Person alice{kPassword};
  EXPECT_EQ(Authenticate("alice", alice), PAM_SUCCESS);
  EXPECT_GT(user_queries("\"alice\""), before) << "the sign-in of a local account asked the server nothing";
  EXPECT_EQ(user_queries(typed), 0) << "the typed name reached the server";
  StopAgent();
  EXPECT_EQ(Log().find(typed), std::string::npos) << "the typed name reached the agent's log";
}

// Only root serves the agent's socket. A process of an ordinary user that speaks the protocol and
// holds a verifier of its own password is refused before anything is sent: the module answers as
// for an absent agent, whatever password is typed.
TEST_F(PamSignInTest, ASocketServedByAnOrdinaryUserIsNotTheAgent) {
  fs::create_directories(fs::path(root_) / "pam.d");
  const std::string password = "the impostor's own password";
  const std::string socket = StartImpostor(password);
  ASSERT_FALSE(HasFailure());
  Person attacker{password};
  EXPECT_EQ(Authenticate("alice", attacker, "socket=" + socket), PAM_AUTHINFO_UNAVAIL);
}

TEST_F(PamSignInTest, OneTimeCodesAreCheckedAndSpentOnce) {
  StartApproved();
  struct Case {
    std::string name;
    std::string user;
    std::string args;
    std::function<std::string()> code;
    int result;
    int code_prompts;
  };
  std::string spent;
  const std::vector<Case> cases = {
      {"missing", "bob", "", [] { return std::string(); }, PAM_AUTH_ERR, 1},
      {"wrong", "bob", "", [&] { return CurrentCode(5); }, PAM_AUTH_ERR, 1},
      {"not digits", "bob", "", [] { return std::string("12a456"); }, PAM_AUTH_ERR, 1},
      {"right", "bob", "", [&] { return spent = CurrentCode(); }, PAM_SUCCESS, 1},
      {"replayed", "bob", "", [&] { return spent; }, PAM_AUTH_ERR, 1},
      {"off", "bob", "otp=off", [] { return std::string(); }, PAM_SUCCESS, 0},
      {"required without a key", "alice", "otp=required", [] { return std::string("000000"); }, PAM_AUTH_ERR, 0},
      {"if_set without a key", "alice", "otp=if_set", [] { return std::string(); }, PAM_SUCCESS, 0},
  };
  for (const Case& c : cases) {
    Person person{kPassword, c.code()};
    EXPECT_EQ(Authenticate(c.user, person, c.args), c.result) << c.name;
    EXPECT_EQ(person.code_prompts, c.code_prompts) << c.name;
  }
  // A wrong password is refused before any code is asked for.
  Person wrong{"nope", CurrentCode()};
  EXPECT_EQ(Authenticate("bob", wrong), PAM_AUTH_ERR);
  EXPECT_EQ(wrong.code_prompts, 0);

  EXPECT_TRUE(WaitForEvent("bob has failed to sign in to " + HostName() + "."));
  EXPECT_EQ(Log().find(totp_key_), std::string::npos) << "the one-time-password key reached the agent's log";
  EXPECT_TRUE(fs::exists(fs::path(root_) / "otp")) << "the replay record lives where the test said";
  StopAgent();
}

TEST_F(PamSignInTest, WithTheServerLinkDownTheAgentsRecordsStillSignIn) {
  StartApproved();
  server_->SetRefuseStatus(503);
  server_->DropAll();
  ASSERT_TRUE(WaitForLog("create connection failed")) << Log();
  Person alice{kPassword};
  EXPECT_EQ(Authenticate("alice", alice), PAM_SUCCESS) << Log();
  Person wrong{"nope"};
  EXPECT_EQ(Authenticate("alice", wrong), PAM_AUTH_ERR);
  Person bob{kPassword, CurrentCode()};
  EXPECT_EQ(Authenticate("bob", bob), PAM_SUCCESS) << "the key comes from the agent's own store";
  // The events wait in the agent's cache and reach the server once the link is back.
  server_->SetRefuseStatus(0);
  EXPECT_TRUE(WaitForEvent("alice has signed in to " + HostName() + " successfully."));
  StopAgent();
}

// The service account may write the verifier store. What it writes there (a one-time key blanked or
// replaced by one it knows, a verifier of a password it chose) is not the agent's: with the link up
// or down, it never lets anyone in, while a person synchronised by the agent still signs in offline.
TEST_F(PamSignInTest, WhatTheServiceAccountWritesInTheSharedStoreOpensNothing) {
  StartApproved();
  const std::string store = (data_ / "data" / "verifier.db").string();
  const std::string known_key = "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP";
  auto known_code = [&] {
    auto key = signin::DecodeTotpKey(known_key);
    auto step = signin::TotpStep(static_cast<int64_t>(std::time(nullptr)));
    return *signin::TotpCode(*key, *step);
  };
  // Alice's verifier for a password of the attacker's choosing, over her own salt and method.
  const std::string chosen = "a password the attacker chose";
  auto row = q9::testing::Probe(store,
                                "SELECT userid, srp_salt, hash_type, hash_meta FROM user_table "
                                "WHERE username = 'alice'");
  ASSERT_EQ(row.size(), 1U);
  auto x = signin::DeriveX(row[0][2], row[0][3], *signin::HexToBytes(row[0][1]), row[0][0], chosen);
  ASSERT_TRUE(x.ok()) << x.error().message();
  const std::string chosen_verifier = *signin::VerifierHex(*x);

  // The attacker writes again and again while the sign-in runs, so that the agent's own write of a
  // fresh record cannot undo it before the key is read.
  auto attempt = [&](const std::string& sql, const std::string& user, Person person) {
    std::atomic<bool> done{false};
    std::thread attacker([&] {
      while (!done) {
        (void)q9::testing::Probe(store, sql);
        std::this_thread::sleep_for(2ms);
      }
    });
    int rc = Authenticate(user, person);
    done = true;
    attacker.join();
    return rc;
  };
  struct Case {
    std::string name;
    std::string sql;
    std::string user;
    std::string password;
    std::function<std::string()> code;
  };
  const std::vector<Case> cases = {
      {"one-time key blanked", "UPDATE user_table SET totp_key = '' WHERE username = 'bob'", "bob", kPassword,
       [] { return std::string(); }},
      {"one-time key replaced", "UPDATE user_table SET totp_key = '" + known_key + "' WHERE username = 'bob'", "bob",
       kPassword, known_code},
  };
  for (const Case& c : cases) {
    EXPECT_NE(attempt(c.sql, c.user, Person{c.password, c.code()}), PAM_SUCCESS) << "link up, " << c.name;
  }

  server_->SetRefuseStatus(503);
  server_->DropAll();
  ASSERT_TRUE(WaitForLog("create connection failed")) << Log();
  Person alice{kPassword};
  EXPECT_EQ(Authenticate("alice", alice), PAM_SUCCESS) << "a synchronised user signs in offline";
  std::vector<Case> offline = cases;
  offline.push_back({"verifier of a chosen password",
                     "UPDATE user_table SET srp_verifier = '" + chosen_verifier + "' WHERE username = 'alice'", "alice",
                     chosen, [] { return std::string(); }});
  for (const Case& c : offline) {
    EXPECT_NE(attempt(c.sql, c.user, Person{c.password, c.code()}), PAM_SUCCESS) << "link down, " << c.name;
  }
  EXPECT_TRUE(WaitForLog("verifier db rows altered outside the agent")) << Log();
  server_->SetRefuseStatus(0);
  StopAgent();
}

// Without an answering agent the module reports the information as unavailable, so that a stack
// can fall back, and returns within its timeout instead of holding the sign-in.
TEST_F(PamSignInTest, AnAbsentOrStuckAgentIsUnavailableWithinTheTimeout) {
  StartApproved();
  ::kill(agent_->pid(), SIGSTOP);
  // The configured timeout, and the documented default of 10 s (the module line without timeout=),
  // each hold to within a margin for the process's own work: no less, since the agent may still
  // answer, and no more.
  struct Case {
    std::string args;
    std::chrono::seconds timeout;
  } cases[] = {{"timeout=2", 2s}, {"", 10s}};
  for (const Case& c : cases) {
    std::ofstream(fs::path(root_) / "pam.d" / "q9-test", std::ios::trunc)
        << "auth required " << Q9_PAM_MODULE << " socket=" << root_ << "/pipe otp_state=" << root_ << "/otp " << c.args
        << "\n";
    Person stuck{kPassword};
    pam_conv conv{Converse, &stuck};
    pam_handle_t* pamh = nullptr;
    ASSERT_EQ(pam_start_confdir("q9-test", "alice", &conv, (root_ + "/pam.d").c_str(), &pamh), PAM_SUCCESS);
    auto started = std::chrono::steady_clock::now();
    int rc = pam_authenticate(pamh, 0);
    auto took = std::chrono::steady_clock::now() - started;
    pam_end(pamh, rc);
    EXPECT_EQ(rc, PAM_AUTHINFO_UNAVAIL) << c.args;
    EXPECT_GE(took, c.timeout) << c.args;
    EXPECT_LT(took, c.timeout + 1500ms) << c.args << ": the module waited past its timeout on a stuck agent";
  }
  ::kill(agent_->pid(), SIGCONT);
  StopAgent();
  Person absent{kPassword};
  EXPECT_EQ(Authenticate("alice", absent), PAM_AUTHINFO_UNAVAIL);
}

TEST_F(PamSignInTest, AnAgentNotYetEnrolledCannotSignAnyoneIn) {
  Provision("init", "staged");
  StartAgent();
  fs::create_directories(fs::path(root_) / "pam.d");
  ASSERT_TRUE(WaitForLog("create ipc server")) << Log();
  Person alice{kPassword};
  EXPECT_EQ(Authenticate("alice", alice), PAM_AUTHINFO_UNAVAIL);
  StopAgent();
}

// The password an earlier module read is used as the stack says: use_first_pass never asks again,
// try_first_pass asks once more when that password is wrong. The earlier module here is this one
// pointed at no agent: it reads the password and leaves it to the stack.
TEST_F(PamSignInTest, APasswordReadByAnEarlierModule) {
  StartApproved();
  const std::string reader = "auth optional " + std::string(Q9_PAM_MODULE) + " socket=" + root_ + "/absent";
  struct Case {
    std::string name;
    std::string option;
    std::string typed;
    std::string typed_again;
    int result;
    int prompts;
  } cases[] = {
      {"use_first_pass, right", "use_first_pass", kPassword, "", PAM_SUCCESS, 1},
      {"use_first_pass, wrong", "use_first_pass", "nope", kPassword, PAM_AUTH_ERR, 1},
      {"try_first_pass, right", "try_first_pass", kPassword, "", PAM_SUCCESS, 1},
      {"try_first_pass, wrong then right", "try_first_pass", "nope", kPassword, PAM_SUCCESS, 2},
      {"cached, no option", "", kPassword, "", PAM_SUCCESS, 1},
  };
  for (const Case& c : cases) {
    Person person{c.typed};
    person.second_password = c.typed_again;
    EXPECT_EQ(AuthenticateStack("alice", person, {reader, "auth required MODULE " + c.option}), c.result) << c.name;
    EXPECT_EQ(person.password_prompts, c.prompts) << c.name;
  }
  StopAgent();
}

// Programs of their own find the module through their service file in /etc/pam.d, as login
// programs do, and run it in their own process: pamtester, and su, which also asks for the
// credentials (pam_setcred) and the account (pam_acct_mgmt) before it runs a command as the user.
TEST_F(PamSignInTest, ProgramsOfTheirOwnSignInThroughTheirServiceFiles) {
  Q9_SKIP_UNLESS_PROGRAMS_LOAD_THIS_MODULE();
  StartApproved();
  const std::string pam_d = root_ + "/pam.d";
  PrivateMounts mounts;
  mounts.binds = {{pam_d, "/etc/pam.d"}};
  std::ofstream(fs::path(pam_d) / "q9-test") << "auth required " << Module("") << "\n";
  // "nobody" is an account of this machine, which su needs; the agent knows it as a user.
  std::ofstream(fs::path(pam_d) / "su") << "auth required " << Module("") << "\n"
                                        << "account required pam_permit.so\n"
                                        << "session required pam_permit.so\n";
  auto [right, printed] = RunWithMounts(mounts, {"pamtester", "q9-test", "alice", "authenticate"}, kPassword);
  if (NamespaceFailed(right)) GTEST_SKIP() << "no private mount namespace or no pamtester here (" << right << ")";
  EXPECT_EQ(right, 0) << printed;
  EXPECT_NE(RunWithMounts(mounts, {"pamtester", "q9-test", "alice", "authenticate"}, "nope").first, 0);

  auto su = RunWithMounts(mounts, {"su", "nobody", "-s", "/bin/sh", "-c", "id -un"}, kPassword);
  EXPECT_EQ(su.first, 0);
  EXPECT_EQ(su.second, "nobody\n");
  auto refused = RunWithMounts(mounts, {"su", "nobody", "-s", "/bin/sh", "-c", "id -un"}, "nope");
  EXPECT_NE(refused.first, 0);
  EXPECT_EQ(refused.second, "") << "su ran the command after a wrong password";
  EXPECT_FALSE(fs::exists("/etc/pam.d/q9-test")) << "the machine's PAM folder was changed";
  StopAgent();
}

TEST_F(PamSignInTest, PasswordChangesAreSentToTheIdentityService) {
  StartApproved();
  Person alice{kPassword};
  EXPECT_EQ(ChangePassword("alice", alice), PAM_AUTHTOK_ERR);
  ASSERT_EQ(alice.messages.size(), 1U);
  EXPECT_NE(alice.messages[0].find("managed by the identity service"), std::string::npos) << alice.messages[0];
  EXPECT_EQ(alice.password_prompts, 0) << "no password is asked for a change that cannot happen";
  Person stranger{kPassword};
  EXPECT_NE(ChangePassword("nobody-known", stranger), PAM_AUTHTOK_ERR);
  EXPECT_TRUE(stranger.messages.empty());
  StopAgent();
}

}  // namespace
}  // namespace q9::testing
