/*
 * Carries one sign-in over an agent connection. Dial opens the socket, wraps it so that reads and
 * writes end at deadline_, and hands it to a client, through which the other calls then talk.
 * Connect comes first, since the handshakes return kUnavailable without a client, and TotpKey also
 * needs an authenticated one. A refused handshake keeps the connection; a broken one drops it, and
 * Record then dials again.
 */
#include "agent_sign_in.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>

#include "base/json_codec.h"
#include "base/secret_json.h"
#include "signin/agent_socket.h"
#include "signin/client.h"

namespace q9::pam {

namespace {

constexpr std::string_view kAgentPipe = R"(\\.\pipe\velsq9ia-service)";
// Activity levels of the agent's log.
constexpr int kLevelInfo = 0;
constexpr int kLevelWarning = 1;

// The zeroed buffer and the byte held back keep the name terminated even if the call fills all the
// room it was given. On failure the name is empty.
std::string HostName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

// Folds a failed call, text that is not JSON and JSON that is not an object into one error, so
// callers can look up members at once. A refusal by the agent still passes as a good result;
// Succeeded tells the two apart.
Result<json::Value> Answer(const Result<std::string>& text) {
  if (!text.ok()) return text.error();
  Result<json::Value> v = json::Parse(*text);
  if (!v.ok()) return v.error();
  if (!v->is_object()) return Error::New("the agent's answer is not an object");
  return v;
}

// A missing "success", or one that is not a boolean (say 1), counts as a refusal.
bool Succeeded(const json::Value& answer) {
  auto it = answer.find("success");
  return it != answer.end() && it->is_boolean() && it->get<bool>();
}

std::string Reason(const json::Value& answer) {
  auto data = answer.find("data");
  if (data == answer.end() || !data->is_object()) return "refused";
  return fmt::format("code {}, {}", data->value("code", 0), data->value("reason", std::string()));
}

// The agent's connection with every read and write cut off at the sign-in's deadline, whatever
// the client allows a single exchange.
class BoundedSocket final : public signin::AgentSocket {
 public:
  BoundedSocket(std::unique_ptr<signin::AgentSocket> inner, const signin::Clock::time_point& deadline)
      : inner_(std::move(inner)), deadline_(deadline) {}
  Result<size_t> Read(char* buffer, size_t size, signin::Clock::time_point deadline) override {
    // The earlier limit wins: with deadline_ at second 10, a read that the client would allow
    // until second 17 ends at second 10.
    return inner_->Read(buffer, size, std::min(deadline, deadline_));
  }
  Error Write(std::string_view bytes, signin::Clock::time_point deadline) override {
    return inner_->Write(bytes, std::min(deadline, deadline_));
  }

 private:
  std::unique_ptr<signin::AgentSocket> inner_;
  // A reference, not a copy: Restart moves the limit of a connection that is already open. It
  // refers to AgentSignIn::deadline_, which is declared before client_ and so outlives the socket.
  const signin::Clock::time_point& deadline_;
};

}  // namespace

std::string DefaultAgentSocket() { return signin::AgentEndpoint(kAgentPipe); }

AgentSignIn::AgentSignIn(const Options& options) : options_(options) {}
// Defined here because the header only forward-declares signin::Client, and unique_ptr needs the
// complete type to delete it.
AgentSignIn::~AgentSignIn() = default;

void AgentSignIn::Restart() { deadline_ = signin::Clock::now() + options_.timeout; }

// Both callers run Restart just before, so the full timeout given to DialAgent and deadline_ start
// together.
Error AgentSignIn::Dial() {
  std::string socket = options_.socket.empty() ? DefaultAgentSocket() : options_.socket;
  Result<std::unique_ptr<signin::AgentSocket>> dialled = signin::DialAgent(socket, options_.timeout);
  if (!dialled.ok()) {
    // Kept apart from the error so that the module can log a refused socket differently from an
    // absent agent.
    untrusted_ = Is(dialled.error(), signin::ErrUntrustedAgent);
    return dialled.error();
  }
  client_ = std::make_unique<signin::Client>(std::make_unique<BoundedSocket>(std::move(*dialled), deadline_),
                                             options_.timeout);
  return {};
}

Outcome AgentSignIn::Connect(std::string& detail) {
  Restart();
  if (Error err = Dial()) {
    detail = fmt::format("cannot reach the agent ({})", err);
    return Outcome::kUnavailable;
  }
  Result<json::Value> ready = Answer(client_->Call("check_master_key"));
  if (!ready.ok()) {
    detail = fmt::format("the agent does not answer ({})", ready.error());
    return Outcome::kUnavailable;
  }
  auto data = ready->find("data");
  // Readiness needs a successful answer whose data object says "ready": true; a missing member
  // counts as no key.
  bool has_key = Succeeded(*ready) && data != ready->end() && data->is_object() && data->value("ready", false);
  if (!has_key) {
    detail = "the agent has no master key yet";
    return Outcome::kUnavailable;
  }
  return Outcome::kSuccess;
}

Outcome AgentSignIn::Authenticate(std::string_view username, std::string_view password, std::string& detail,
                                  bool retry) {
  if (!client_) return Outcome::kUnavailable;
  if (retry) Restart();
  Result<signin::AuthOutcome> auth = client_->Auth(username, password);
  // Read before client_ can be dropped below, and never cleared: a second try that breaks off
  // early does not undo what the first one showed.
  user_known_ = user_known_ || client_->user_known();
  if (!auth.ok()) {
    // The exchange broke off: no answer in time, a password method this side cannot use, or a
    // connection the agent closed. The connection is no longer in a known state.
    detail = fmt::format("sign-in exchange failed ({})", auth.error());
    client_.reset();
    return Outcome::kUnavailable;
  }
  if (auth->ok) return Outcome::kSuccess;
  detail = fmt::format("step {}: code {}, {}", auth->step, auth->code, auth->reason);
  // client_ stays open here. Step 3 with code 3, for example, gives kWrongPassword, after which
  // the module may call again with retry set.
  return OutcomeOfRefusal(auth->step, auth->code);
}

Outcome AgentSignIn::Lookup(std::string_view username, std::string& detail) {
  if (!client_) return Outcome::kUnavailable;
  signin::AuthOptions first_step_only;
  first_step_only.stop_after_step1 = true;
  Result<signin::AuthOutcome> auth = client_->Auth(username, "", first_step_only);
  // The handshake stops after its first step, so the connection is dropped whatever the answer
  // was.
  client_.reset();
  if (!auth.ok()) {
    detail = fmt::format("sign-in exchange failed ({})", auth.error());
    return Outcome::kUnavailable;
  }
  if (auth->ok) return Outcome::kSuccess;
  detail = fmt::format("step {}: code {}, {}", auth->step, auth->code, auth->reason);
  return OutcomeOfRefusal(auth->step, auth->code);
}

Result<SecretString> AgentSignIn::TotpKey() {
  if (!client_ || !client_->authenticated()) return Error::New("not signed in");
  Result<std::string> text = client_->Call("get_totp_key");
  if (!text.ok()) return text.error();
  // The raw answer may hold the key, so it moves into a SecretString before it is parsed.
  SecretString owned = SecretString::Take(*text);
  Result<json::Value> answer = json::Parse(owned.view());
  if (!answer.ok()) return Error::New("the agent's answer is not JSON");
  // Stays empty when a successful answer carries no string under "key", which the caller reads as
  // a user without a key.
  SecretString key;
  auto data = answer->find("data");
  if (Succeeded(*answer) && data != answer->end() && data->is_object()) {
    auto k = data->find("key");
    if (k != data->end() && k->is_string()) key = SecretString(k->get_ref<const std::string&>());
  }
  bool ok = Succeeded(*answer);
  // Taken before the wipe, which clears the strings it is built from.
  std::string reason = ok ? std::string() : Reason(*answer);
  json::WipeStrings(*answer);
  if (!ok) return Errorf("the agent refused the one-time-password key ({})", reason);
  return key;
}

Error AgentSignIn::Record(std::string_view username, bool succeeded) {
  Restart();
  if (!client_) TRY(Dial());
  const std::string user(username);
  // Wall-clock milliseconds since the epoch, unlike the deadlines, which run on the steady clock.
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  json::Value data = {{"level", succeeded ? kLevelInfo : kLevelWarning},
                      {"log_time", now.count()},
                      {"actor", user},
                      {"event", succeeded ? "user_login_succeeded" : "user_login_failed"},
                      {"display_args", json::Value::array({user, HostName()})}};
  Result<json::Value> answer = Answer(client_->Call("add_activity", data.dump()));
  if (!answer.ok()) return answer.error();
  if (!Succeeded(*answer)) return Error::New("the agent did not store the event");
  return {};
}

}  // namespace q9::pam
