// One sign-in's conversation with the agent: connect, prove the password with SRP-6a (checking
// the agent's proof in turn), fetch the user's one-time-password key over the encrypted channel,
// and record the outcome in the agent's activity log.
//
// A sign-in never hangs on the agent: connecting, the readiness check, the handshake and fetching
// the key share one deadline, the module's timeout from Connect on; a second password try and the
// final record, which follow a prompt, each get a deadline of their own.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/secret.h"
#include "options.h"
#include "outcome.h"

namespace q9::signin {
class Client;
}

namespace q9::pam {

// The agent's pipe on this system, where the module looks when no socket= is given.
std::string DefaultAgentSocket();

class AgentSignIn {
 public:
  explicit AgentSignIn(const Options& options);
  ~AgentSignIn();
  AgentSignIn(const AgentSignIn&) = delete;
  AgentSignIn& operator=(const AgentSignIn&) = delete;

  // Connects and asks whether the agent holds its master key (without it no user can sign in).
  // kSuccess, or kUnavailable with `detail` saying why. Only a socket served by root counts as
  // the agent: any other is refused before a byte is sent (see served_by_untrusted).
  Outcome Connect(std::string& detail);
  // Whether the last connection was refused because the socket is not served by root.
  [[nodiscard]] bool served_by_untrusted() const { return untrusted_; }
  // Whether a handshake got past its first step: the agent knows the user, so a sign-in that then
  // fails, for whatever reason, is a failed sign-in of that user.
  [[nodiscard]] bool user_known() const { return user_known_; }
  // Runs the handshake for `username`; on kSuccess the connection is encrypted. A refused
  // handshake leaves the connection usable for another try: `retry` gives that try a deadline of
  // its own.
  Outcome Authenticate(std::string_view username, std::string_view password, std::string& detail, bool retry = false);
  // Whether the agent knows `username` as an active user, by the first handshake step alone (no
  // password is tried); the connection is of no further use.
  Outcome Lookup(std::string_view username, std::string& detail);
  // After a successful handshake: the user's one-time-password key as the agent stores it (empty:
  // the user has none).
  Result<SecretString> TotpKey();
  // Records "user_login_succeeded" or "user_login_failed" for `username` on this computer, on a
  // new connection when the sign-in's own one broke off.
  Error Record(std::string_view username, bool succeeded);

 private:
  // Starts a new deadline, the module's timeout from now.
  void Restart();
  // Opens client_ on the agent's socket within the current deadline.
  Error Dial();

  const Options options_;
  std::chrono::steady_clock::time_point deadline_;  // every read and write of client_ ends by then
  std::unique_ptr<signin::Client> client_;
  bool untrusted_ = false;
  bool user_known_ = false;
};

}  // namespace q9::pam
