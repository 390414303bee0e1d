/*
 * Runs the client side of a sign-in over one agent connection. Requests go out as JSON text closed
 * by a delimiter, and answers are cut from a receive buffer that outlives single calls, so bytes
 * past one frame are kept for the next. Auth walks four steps through Exchange and, once the
 * agent's proof matches and step 4 succeeds, stores the session key. From then on Exchange adds
 * one AES-GCM layer per stored key and strips the same layers from answers.
 */
#include "signin/client.h"

#include <openssl/crypto.h>

#include <ranges>

#include "base/aes_gcm.h"
#include "signin/srp_client.h"

namespace q9::signin {

namespace {

constexpr std::string_view kDelimiter = "^^2552*1814^^";

std::string Text(const json::Value& v, std::string_view key) {
  auto it = v.find(std::string(key));
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A missing or null field gives empty bytes, while another non-string type is an error; Text turns
// both cases into an empty string.
Result<std::string> Bytes(const json::Value& v, std::string_view key) {
  auto it = v.find(std::string(key));
  if (it == v.end() || it->is_null()) return std::string();
  if (!it->is_string()) return Errorf("{} is not a string", key);
  return json::Base64Decode(it->get<std::string>());
}

// Reads "success" and "error" of a handshake answer into `out`.
Result<json::Value> Step(AuthOutcome& out, int step, const Result<std::string>& answer) {
  out.step = step;
  if (!answer.ok()) return answer.error();
  out.responses.push_back(*answer);
  Result<json::Value> v = json::Parse(*answer);
  if (!v.ok()) return Errorf("step {} answer is not JSON ({})", step, v.error());
  if (!v->is_object()) return Errorf("step {} answer is not an object", step);
  auto err = v->find("error");
  if (err != v->end() && err->is_object()) {
    out.code = err->value("code", 0);
    out.reason = err->value("reason", std::string());
  }
  auto success = v->find("success");
  // Only the JSON boolean true counts as success: a missing field, 1 or "true" leaves ok false.
  out.ok = success != v->end() && success->is_boolean() && success->get<bool>();
  return v;
}

std::string Dump(const json::Value& v) { return v.dump(-1, ' ', false, json::Value::error_handler_t::replace); }

}  // namespace

Result<std::unique_ptr<Client>> Client::Dial(std::string_view name_or_path, std::chrono::milliseconds timeout,
                                             TrustedServer trust) {
  auto conn = TRY(DialAgent(name_or_path, timeout, trust));
  return std::make_unique<Client>(std::move(conn), timeout);
}

Client::Client(std::unique_ptr<AgentSocket> conn, std::chrono::milliseconds timeout)
    : conn_(std::move(conn)), timeout_(timeout) {}

// The session keys wipe themselves; the buffer may hold an unread frame.
Client::~Client() { WipeString(buffer_); }

Error Client::SendRaw(std::string_view bytes) { return SendRaw(bytes, Clock::now() + timeout_); }
Error Client::SendRaw(std::string_view bytes, Clock::time_point deadline) { return conn_->Write(bytes, deadline); }

Result<std::optional<std::string>> Client::ReadFrame() { return ReadFrame(Clock::now() + timeout_); }

// Buffered frames are served before the end of the stream is considered. If the agent sends "ab",
// a delimiter and "cd" and then closes, three calls return "ab", "cd" and no value.
Result<std::optional<std::string>> Client::ReadFrame(Clock::time_point deadline) {
  for (;;) {
    size_t at = buffer_.find(kDelimiter);
    if (at != std::string::npos) {
      std::string frame = buffer_.substr(0, at);
      buffer_.erase(0, at + kDelimiter.size());
      return std::optional<std::string>(std::move(frame));
    }
    if (eof_) {
      if (buffer_.empty()) return std::optional<std::string>();
      return std::optional<std::string>(std::exchange(buffer_, {}));
    }
    // Checked before each read, so the buffer can reach at most 65535 + 16384 = 81919 bytes.
    if (buffer_.size() >= kMaxFrameSize) {
      WipeString(buffer_);
      buffer_.clear();
      return Errorf("the agent's answer is too long (more than {} bytes)", kMaxFrameSize);
    }
    char chunk[16384];
    size_t got = TRY(conn_->Read(chunk, sizeof chunk, deadline));
    if (got == 0) eof_ = true;
    buffer_.append(chunk, got);
  }
}

Result<std::string> Client::Exchange(std::string_view payload) {
  const Clock::time_point deadline = Clock::now() + timeout_;
  std::string frame(payload);
  // The newest key is applied first and the oldest last: with keys k1 and k2 the agent gets E(k1,
  // E(k2, payload)). The loop over the answer therefore peels off k1 first.
  for (const SecretString& key : std::views::reverse(keys_)) frame = TRY(aes_gcm::Encrypt(frame, key.view()));
  TRY(SendRaw(frame + std::string(kDelimiter), deadline));
  std::optional<std::string> answer = TRY(ReadFrame(deadline));
  if (!answer) return Error::New("the agent closed the connection");
  std::string plain = std::move(*answer);
  for (const SecretString& key : keys_) plain = TRY(aes_gcm::Decrypt(plain, key.view()));
  return plain;
}

Result<std::string> Client::Call(std::string_view action, std::string_view data_json) {
  json::Value request = json::Value::object();
  request["action"] = std::string(action);
  if (!data_json.empty()) {
    // Parsed before anything is sent, so malformed data fails without touching the connection.
    json::Value data = TRY(json::Parse(data_json));
    request["data"] = std::move(data);
  }
  return Exchange(Dump(request));
}

Result<AuthOutcome> Client::Auth(std::string_view username, std::string_view password, const AuthOptions& options,
                                 MethodSet allowed) {
  AuthOutcome out;
  user_known_ = false;
  json::Value request = {{"action", "auth"}, {"data", {{"username", std::string(username)}}}};
  json::Value s1 = TRY(Step(out, 1, Exchange(Dump(request))));
  if (!out.ok || options.stop_after_step1) return out;
  user_known_ = true;
  std::string salt = TRY(Bytes(s1, "s_base64"));
  std::string user_id = Text(s1, "user_id");
  std::string hash_type = options.hash_type_override.empty() ? Text(s1, "hash_type") : options.hash_type_override;
  std::string hash_meta = Text(s1, "hash_meta");
  // A method this caller does not take, or parameters out of bounds, end the sign-in before
  // anything is derived or sent.
  TRY(CheckRecord(hash_type, hash_meta, allowed));

  SrpClient srp;
  TRY(srp.Start());
  json::Value s2 = TRY(Step(out, 2, Exchange(Dump(json::Value{{"A_base64", json::Base64Encode(srp.A())}}))));
  if (!out.ok) return out;
  std::string B = TRY(Bytes(s2, "B_base64"));

  std::string x = TRY(DeriveX(hash_type, hash_meta, salt, user_id, password, allowed));
  // The error is held rather than returned at once, so that x is wiped on both paths and the
  // handshake can go on.
  Error finished = srp.Finish(x, B, salt, user_id);
  WipeString(x);
  // When Finish failed, 32 zero bytes stand in for the proof, and check below is then false
  // whatever the agent answers.
  std::string proof = finished ? std::string(32, '\0') : srp.Proof();
  if (options.wrong_proof) proof[0] = static_cast<char>(proof[0] ^ 1);
  json::Value s3 = TRY(Step(out, 3, Exchange(Dump(json::Value{{"M_base64", json::Base64Encode(proof)}}))));
  if (!out.ok) return out;
  std::string server_m = TRY(Bytes(s3, "server_M_base64"));

  // Sizes are compared first because CRYPTO_memcmp reads the given length from both buffers; its
  // run time does not reveal where they differ.
  bool check = !finished && !options.refuse_server && server_m.size() == srp.M().size() &&
               CRYPTO_memcmp(server_m.data(), srp.M().data(), server_m.size()) == 0;
  TRY(Step(out, 4, Exchange(Dump(json::Value{{"check", check}}))));
  // Whatever the other end answers: an agent that could not prove the password is not trusted.
  if (out.ok && !check) {
    out.ok = false;
    out.code = 1;
    out.reason = "the agent's proof did not match";
  }
  if (!out.ok) return out;
  out.key = srp.Key();
  // Added only after the step 4 answer was read, so the handshake travels under the keys held
  // before it and the next Exchange is the first to use this one.
  keys_.emplace_back(srp.Key());
  return out;
}

}  // namespace q9::signin
