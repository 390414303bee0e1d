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
#include "platform/local_pipe.h"

namespace q9::signin {

// What one handshake step answered (the step that failed is the last one).
struct AuthOutcome {
  bool ok = false;
  int code = 0;                        // the failing step's error code, 0 on success
  std::string reason;                  // its reason
  int step = 0;                        // 1 to 4: the last step that ran
  std::vector<std::string> responses;  // every step's response, as JSON text
  std::string key;                     // the session key on success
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
  // Connects to the pipe `name_or_path` ("\\.\pipe\..." or a socket path).
  static Result<std::unique_ptr<Client>> Dial(std::string_view name_or_path);
  explicit Client(std::unique_ptr<platform::PipeConnection> conn);
  ~Client();

  // Sends one payload as a frame (encrypted once authenticated) and reads one frame back.
  Result<std::string> Exchange(std::string_view payload);
  // Sends an action with its "data" JSON text (empty: no "data") and returns the answer's JSON.
  Result<std::string> Call(std::string_view action, std::string_view data_json = "");
  // Runs the four handshake steps for `username` with `password`; on success every later frame
  // is encrypted.
  Result<AuthOutcome> Auth(std::string_view username, std::string_view password, const AuthOptions& options = {});

  // Raw frames, bypassing encryption (tests).
  Error SendRaw(std::string_view bytes);
  Result<std::optional<std::string>> ReadFrame();

  [[nodiscard]] bool authenticated() const { return !keys_.empty(); }
  void set_timeout(std::chrono::milliseconds t) { timeout_ = t; }
  platform::PipeConnection& connection() { return *conn_; }

 private:
  std::unique_ptr<platform::PipeConnection> conn_;
  std::string buffer_;
  bool eof_ = false;
  std::vector<std::string> keys_;  // oldest first: applied last when sealing
  std::chrono::milliseconds timeout_{30000};
};

}  // namespace q9::signin
