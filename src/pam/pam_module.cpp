// The PAM entry points of pam_velsq9ia.so, the Linux sign-in component. A person signs in with the
// identity service's password, proved to the agent with SRP-6a (the password never leaves this
// process), and, when the user has a one-time-password key, with the current code.
//
// The module keeps no state between calls and starts no threads; it installs no signal or exit
// handlers, so it is safe in programs that fork. Nothing secret reaches the system log: each line
// names the user and the outcome.
#include <pwd.h>
#include <security/pam_ext.h>
#include <security/pam_modules.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <string>
#include <vector>

#include "agent_sign_in.h"
#include "base/secret.h"
#include "options.h"
#include "outcome.h"
#include "replay_guard.h"
#include "signin/totp.h"

namespace q9::pam {
namespace {

constexpr const char* kCodePrompt = "One-time code: ";
constexpr const char* kPasswordPrompt = "Password: ";

// A conversation answer, wiped and freed when it goes.
class Reply {
 public:
  ~Reply() {
    if (text_ != nullptr) {
      WipeBytes(text_, std::strlen(text_));
      std::free(text_);
    }
  }
  char** out() { return &text_; }
  [[nodiscard]] const char* get() const { return text_; }

 private:
  char* text_ = nullptr;
};

// Whether `name` is an account of this machine. The agent only ever manages existing accounts, so
// no other name can sign in through it: such a name is never sent to the agent (and so never to
// the server or into a log), since what a person types at the name prompt may be anything, a
// password included.
bool IsLocalAccount(const char* name) {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(hint > 0 ? static_cast<size_t>(hint) : 16384);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    int rc = ::getpwnam_r(name, &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < (1U << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    return rc == 0 && found != nullptr;
  }
}

void LogIgnored(pam_handle_t* pamh, const Options& options) {
  for (const std::string& arg : options.ignored) pam_syslog(pamh, LOG_WARNING, "ignoring argument: %s", arg.c_str());
}

void LogOutcome(pam_handle_t* pamh, const Options& options, const char* user, Outcome outcome,
                const std::string& detail) {
  int priority = outcome == Outcome::kSuccess ? LOG_INFO : LOG_NOTICE;
  if (options.debug && !detail.empty()) {
    pam_syslog(pamh, priority, "user %s: %s (%s)", user, std::string(Describe(outcome)).c_str(), detail.c_str());
  } else {
    pam_syslog(pamh, priority, "user %s: %s", user, std::string(Describe(outcome)).c_str());
  }
}

// Asks for the current code and checks it against the key; a code is accepted once.
Outcome CheckCode(pam_handle_t* pamh, const Options& options, const char* user, std::string_view key_text,
                  std::string& detail) {
  Result<std::string> decoded = signin::DecodeTotpKey(key_text);
  if (!decoded.ok()) {
    detail = "the user's one-time-password key cannot be used";
    return Outcome::kUnavailable;
  }
  SecretString key = SecretString::Take(*decoded);
  Reply code;
  if (pam_prompt(pamh, PAM_PROMPT_ECHO_ON, code.out(), "%s", kCodePrompt) != PAM_SUCCESS || code.get() == nullptr ||
      *code.get() == '\0') {
    detail = "no one-time code given";
    return Outcome::kWrongCode;
  }
  // The record is locked from before the check until after the commit, so that two sign-ins
  // cannot spend the same code at the same time.
  Result<ReplayGuard> guard = ReplayGuard::Open(options.otp_state, user);
  if (!guard.ok()) {
    detail = fmt::format("one-time-code record unusable ({})", guard.error());
    return Outcome::kUnavailable;
  }
  Result<uint64_t> step =
      signin::CheckTotp(key.view(), code.get(), static_cast<int64_t>(std::time(nullptr)), guard->LastUsed());
  if (!step.ok()) {
    detail = step.error().message();
    return Outcome::kWrongCode;
  }
  if (Error err = guard->Commit(*step)) {
    detail = fmt::format("one-time-code record not written ({})", err);
    return Outcome::kUnavailable;
  }
  return Outcome::kSuccess;
}

// The one-time-code stage after a proved password.
Outcome SecondFactor(pam_handle_t* pamh, const Options& options, AgentSignIn& agent, const char* user,
                     std::string& detail) {
  if (options.otp == OtpMode::kOff) return Outcome::kSuccess;
  Result<SecretString> key = agent.TotpKey();
  if (!key.ok()) {
    detail = fmt::format("one-time-password key unavailable ({})", key.error());
    return Outcome::kUnavailable;
  }
  if (key->size() == 0) {
    if (options.otp == OtpMode::kRequired) {
      detail = "the user has no one-time-password key";
      return Outcome::kWrongCode;
    }
    return Outcome::kSuccess;
  }
  return CheckCode(pamh, options, user, key->view(), detail);
}

int Authenticate(pam_handle_t* pamh, int argc, const char** argv) {
  const Options options = ParseOptions(argc, argv);
  LogIgnored(pamh, options);

  const char* user = nullptr;
  int rc = pam_get_user(pamh, &user, nullptr);
  if (rc != PAM_SUCCESS) return rc;
  if (user == nullptr || *user == '\0') return PAM_USER_UNKNOWN;
  if (!IsLocalAccount(user)) {
    // The name itself stays out of the log: it may be a password typed at the wrong prompt.
    pam_syslog(pamh, LOG_NOTICE, "a name that is no account of this machine: not asked");
    return PAM_USER_UNKNOWN;
  }

  // The password: the one an earlier module read when asked to (or when one is cached), else asked.
  const void* cached = nullptr;
  if (pam_get_item(pamh, PAM_AUTHTOK, &cached) != PAM_SUCCESS) cached = nullptr;
  const char* password = nullptr;
  bool may_ask_again = false;
  if (options.use_first_pass) {
    if (cached == nullptr) {
      pam_syslog(pamh, LOG_NOTICE, "user %s: no password from an earlier module", user);
      return PAM_AUTH_ERR;
    }
    password = static_cast<const char*>(cached);
  } else {
    may_ask_again = options.try_first_pass && cached != nullptr;
    rc = pam_get_authtok(pamh, PAM_AUTHTOK, &password, nullptr);
    if (rc != PAM_SUCCESS) return rc == PAM_CONV_AGAIN ? PAM_INCOMPLETE : rc;
    if (password == nullptr) return PAM_AUTH_ERR;
  }

  std::string detail;
  AgentSignIn agent(options);
  Outcome outcome = agent.Connect(detail);
  if (agent.served_by_untrusted()) pam_syslog(pamh, LOG_ERR, "refusing the agent's socket: %s", detail.c_str());
  if (outcome == Outcome::kSuccess) outcome = agent.Authenticate(user, password, detail);
  if (outcome == Outcome::kWrongPassword && may_ask_again) {
    // The earlier module's password was not this one: ask, and keep the answer for later modules.
    Reply typed;
    if (pam_prompt(pamh, PAM_PROMPT_ECHO_OFF, typed.out(), "%s", kPasswordPrompt) == PAM_SUCCESS &&
        typed.get() != nullptr) {
      outcome = agent.Authenticate(user, typed.get(), detail, /*retry=*/true);
      if (outcome == Outcome::kSuccess) (void)pam_set_item(pamh, PAM_AUTHTOK, typed.get());
    }
  }
  if (outcome == Outcome::kSuccess) outcome = SecondFactor(pamh, options, agent, user, detail);

  // A user the agent knows gets a record of every sign-in, whatever ended a failed one.
  if (outcome == Outcome::kSuccess || IsRecordedFailure(outcome) || agent.user_known()) {
    if (Error err = agent.Record(user, outcome == Outcome::kSuccess); err && options.debug) {
      pam_syslog(pamh, LOG_WARNING, "user %s: sign-in not recorded (%s)", user, err.message().c_str());
    }
  }
  LogOutcome(pamh, options, user, outcome, detail);
  return PamResult(outcome);
}

// Password changes belong to the identity service. A user the agent knows is told so and the
// change is refused; for anyone else the module stays out of the way.
int ChangePassword(pam_handle_t* pamh, int flags, int argc, const char** argv) {
  if ((flags & PAM_PRELIM_CHECK) == 0) return PAM_IGNORE;
  const Options options = ParseOptions(argc, argv);
  const char* user = nullptr;
  if (pam_get_user(pamh, &user, nullptr) != PAM_SUCCESS || user == nullptr || *user == '\0') return PAM_IGNORE;
  if (!IsLocalAccount(user)) return PAM_IGNORE;
  std::string detail;
  AgentSignIn agent(options);
  if (agent.Connect(detail) != Outcome::kSuccess) return PAM_IGNORE;
  Outcome known = agent.Lookup(user, detail);
  if (known == Outcome::kUnknownUser || known == Outcome::kUnavailable) return PAM_IGNORE;
  if ((flags & PAM_SILENT) == 0) {
    pam_error(pamh, "The password of %s is managed by the identity service; change it there.", user);
  }
  pam_syslog(pamh, LOG_NOTICE, "user %s: password change refused (managed by the identity service)", user);
  return PAM_AUTHTOK_ERR;
}

}  // namespace
}  // namespace q9::pam

// The module is built with hidden visibility: only these entry points are seen by libpam.
#define Q9_PAM_ENTRY PAM_EXTERN __attribute__((visibility("default")))

extern "C" {

Q9_PAM_ENTRY int pam_sm_authenticate(pam_handle_t* pamh, int /*flags*/, int argc, const char** argv) {
  try {
    return q9::pam::Authenticate(pamh, argc, argv);
  } catch (...) {
    return PAM_SYSTEM_ERR;
  }
}

Q9_PAM_ENTRY int pam_sm_setcred(pam_handle_t* /*pamh*/, int /*flags*/, int /*argc*/, const char** /*argv*/) {
  return PAM_SUCCESS;
}

// The agent itself disables and expires the local accounts it manages, which the system's own
// account module sees; this module has nothing to add.
Q9_PAM_ENTRY int pam_sm_acct_mgmt(pam_handle_t* /*pamh*/, int /*flags*/, int /*argc*/, const char** /*argv*/) {
  return PAM_IGNORE;
}

Q9_PAM_ENTRY int pam_sm_chauthtok(pam_handle_t* pamh, int flags, int argc, const char** argv) {
  try {
    return q9::pam::ChangePassword(pamh, flags, argc, argv);
  } catch (...) {
    return PAM_SYSTEM_ERR;
  }
}

Q9_PAM_ENTRY int pam_sm_open_session(pam_handle_t* /*pamh*/, int /*flags*/, int /*argc*/, const char** /*argv*/) {
  return PAM_IGNORE;
}

Q9_PAM_ENTRY int pam_sm_close_session(pam_handle_t* /*pamh*/, int /*flags*/, int /*argc*/, const char** /*argv*/) {
  return PAM_IGNORE;
}

}  // extern "C"
