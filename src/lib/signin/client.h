// A reference sign-in component: frames requests on the agent's pipe, authenticates a user with
// SRP-6a, and protects every frame after that with AES-GCM under the session key.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_codec.h"
#include "base/result.h"
#include "base/secret.h"
#include "signin/agent_socket.h"
#include "signin/password_method.h"

namespace q9::signin {

// What one handshake step answered (the step that failed is the last one).
struct AuthOutcome {
  bool ok = false;
  int code = 0;                        // the failing step's error code, 0 on success
  std::string reason;                  // its reason
  int step = 0;                        // 1 to 4: the last step that ran
  std::vector<std::string> responses;  // every step's response, as JSON text
  SecretString key;                    // the session key on success
};

// How a handshake may be bent, to show the agent's refusals.
struct AuthOptions {
  std::string hash_type_override;  // use this method instead of the one the agent names
  bool wrong_proof = false;        // send a proof with one bit flipped
  bool refuse_server = false;      // answer "check" false whatever the agent's M
  bool stop_after_step1 = false;   // hang up after the first answer
};

class Client {
 public:
  // How long connecting and each exchange may take unless set otherwise.
  static constexpr std::chrono::milliseconds kDefaultTimeout{30000};

  // The largest frame the agent answers with, as it limits its own: a longer one ends the exchange
  // rather than being buffered.
  static constexpr size_t kMaxFrameSize = 65536;

  // Connects to the pipe `name_or_path` ("\\.\pipe\..." or a socket path) within `timeout`,
  // which also becomes the limit of each later exchange (see set_timeout). The endpoint must be
  // served by a process that `trust` names (see DialAgent).
  static Result<std::unique_ptr<Client>> Dial(std::string_view name_or_path,
                                              std::chrono::milliseconds timeout = kDefaultTimeout,
                                              TrustedServer trust = TrustedServer::kSystem);
  explicit Client(std::unique_ptr<AgentSocket> conn, std::chrono::milliseconds timeout = kDefaultTimeout);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends one payload as a frame (encrypted once authenticated) and reads one frame back; the whole
  // exchange ends within the timeout (ErrAgentTimeout otherwise).
  Result<std::string> Exchange(std::string_view payload);
  // Sends an action with its "data" JSON text (empty: no "data") and returns the answer's JSON.
  Result<std::string> Call(std::string_view action, std::string_view data_json = "");
  // Runs the four handshake steps for `username` with `password`; on success every later frame
  // is encrypted. The password is turned into x with the method the agent names, among the
  // methods `allowed` (see password_method.h); any other method fails before x is derived.
  Result<AuthOutcome> Auth(std::string_view username, std::string_view password, const AuthOptions& options = {},
                           MethodSet allowed = kLoginMethods);

  // Raw frames, bypassing encryption (tests), each bounded by the timeout.
  Error SendRaw(std::string_view bytes);
  Result<std::optional<std::string>> ReadFrame();

  [[nodiscard]] bool authenticated() const { return !keys_.empty(); }
  // Whether the last Auth got past its first step: the agent knows the user by that name.
  [[nodiscard]] bool user_known() const { return user_known_; }
  // How long each later exchange may take.
  void set_timeout(std::chrono::milliseconds t) { timeout_ = t; }

 private:
  Error SendRaw(std::string_view bytes, Clock::time_point deadline);
  Result<std::optional<std::string>> ReadFrame(Clock::time_point deadline);

  std::unique_ptr<AgentSocket> conn_;
  std::string buffer_;
  bool eof_ = false;
  std::vector<SecretString> keys_;  // oldest first: applied last when sealing
  std::chrono::milliseconds timeout_;
  bool user_known_ = false;
};

}  // namespace q9::signin
