// One sign-in's conversation with the agent: connect, prove the password with SRP-6a (checking
// the agent's proof in turn), fetch the user's one-time-password key over the encrypted channel,
// and record the outcome in the agent's activity log. Every exchange is bounded by the module's
// timeout, so that a sign-in never hangs on the agent.
#pragma once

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
  // kSuccess, or kUnavailable with `detail` saying why.
  Outcome Connect(std::string& detail);
  // Runs the handshake for `username`; on kSuccess the connection is encrypted. A refused
  // handshake leaves the connection usable for another try.
  Outcome Authenticate(std::string_view username, std::string_view password, std::string& detail);
  // Whether the agent knows `username` as an active user, by the first handshake step alone (no
  // password is tried); the connection is of no further use.
  Outcome Lookup(std::string_view username, std::string& detail);
  // After a successful handshake: the user's one-time-password key as the agent stores it (empty:
  // the user has none).
  Result<SecretString> TotpKey();
  // Records "user_login_succeeded" or "user_login_failed" for `username` on this computer.
  Error Record(std::string_view username, bool succeeded);

 private:
  // Gives each following exchange the module's timeout.
  void Arm();

  const Options options_;
  std::unique_ptr<signin::Client> client_;
};

}  // namespace q9::pam
