/*
 * Speaks the agent's framed JSON protocol from the client's side. Call builds a request and passes
 * it to Exchange, which seals it under the keys held, sends it, waits for one frame through
 * ReadFrame and opens that. Auth runs its four steps over the same Exchange and adds the session
 * key to keys_ only at the end, which is what switches later frames to encryption. Bytes read
 * beyond one frame stay in buffer_ for the next, so requests and answers must be paired strictly
 * in turn.
 */
#include "signin_client.h"

#include <openssl/crypto.h>

#include <ranges>

#include "crypto/cipher.h"
#include "srp_client.h"

namespace q9::signin {

namespace {

// Ends a frame in both directions, and must match the agent's byte for byte.
constexpr std::string_view kDelimiter = "^^2552*1814^^";

// A missing field and one of another type both read as an empty string; Bytes below is stricter
// and fails on a wrong type.
std::string Text(const json::Value& v, std::string_view key) {
  auto it = v.find(std::string(key));
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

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
  // A refusal is not an Error: the answer is returned with out.ok false, so Auth has to test
  // out.ok after each step.
  out.ok = success != v->end() && success->is_boolean() && success->get<bool>();
  return v;
}

std::string Dump(const json::Value& v) { return v.dump(-1, ' ', false, json::Value::error_handler_t::replace); }

}  // namespace

Result<std::unique_ptr<Client>> Client::Dial(std::string_view name_or_path) {
  auto conn = TRY(platform::DialLocalPipe(name_or_path));
  return std::make_unique<Client>(std::move(conn));
}

Client::Client(std::unique_ptr<platform::PipeConnection> conn) : conn_(std::move(conn)) {}

Client::~Client() {
  // Overwrites the session keys before their memory is released; a plain clear could leave them
  // readable.
  for (auto& k : keys_) OPENSSL_cleanse(k.data(), k.size());
  if (conn_) (void)conn_->Close();
}

// Adds no delimiter; the caller has to supply it, as Exchange does.
Error Client::SendRaw(std::string_view bytes) { return conn_->Write(bytes); }

Result<std::optional<std::string>> Client::ReadFrame() {
  // One deadline covers the whole frame, so an agent that trickles bytes cannot extend the wait
  // with each read.
  auto deadline = platform::PipeClock::now() + timeout_;
  for (;;) {
    // The buffer is searched before reading, so a second frame that came with the first is served
    // without waiting. If it holds "ab", the 13-byte delimiter and "cd", the frame is "ab", 15
    // bytes are erased and "cd" stays.
    size_t at = buffer_.find(kDelimiter);
    if (at != std::string::npos) {
      std::string frame = buffer_.substr(0, at);
      buffer_.erase(0, at + kDelimiter.size());
      return std::optional<std::string>(std::move(frame));
    }
    if (eof_) {
      if (buffer_.empty()) return std::optional<std::string>();
      // Bytes left without a delimiter at the end of the stream count as a last frame. The
      // exchange empties the buffer, so the next call returns no frame.
      return std::optional<std::string>(std::exchange(buffer_, {}));
    }
    char chunk[16384];
    size_t got = TRY(conn_->Read(chunk, sizeof chunk, deadline));
    if (got == 0) eof_ = true;
    buffer_.append(chunk, got);
  }
}

Result<std::string> Client::Exchange(std::string_view payload) {
  std::string frame(payload);
  // Seals with the newest key first and the oldest last; opening below runs the other way. With
  // keys k1 and k2, k1 is the outer layer and comes off first. Without keys the payload travels as
  // it is.
  for (const std::string& key : std::views::reverse(keys_)) frame = TRY(crypto::Encrypt(frame, key));
  TRY(SendRaw(frame + std::string(kDelimiter)));
  std::optional<std::string> answer = TRY(ReadFrame());
  if (!answer) return Error::New("the agent closed the connection");
  std::string plain = std::move(*answer);
  for (const auto& key : keys_) plain = TRY(crypto::Decrypt(plain, key));
  return plain;
}

Result<std::string> Client::Call(std::string_view action, std::string_view data_json) {
  json::Value request = json::Value::object();
  request["action"] = std::string(action);
  if (!data_json.empty()) {
    // Data that is not valid JSON fails here, before anything is sent.
    json::Value data = TRY(json::Parse(data_json));
    request["data"] = std::move(data);
  }
  return Exchange(Dump(request));
}

Result<AuthOutcome> Client::Auth(std::string_view username, std::string_view password, const AuthOptions& options) {
  AuthOutcome out;
  json::Value request = {{"action", "auth"}, {"data", {{"username", std::string(username)}}}};
  json::Value s1 = TRY(Step(out, 1, Exchange(Dump(request))));
  // Stopping early returns with ok true but with no key, and the client stays unauthenticated.
  if (!out.ok || options.stop_after_step1) return out;
  std::string salt = TRY(Bytes(s1, "s_base64"));
  std::string user_id = Text(s1, "user_id");
  std::string hash_type = options.hash_type_override.empty() ? Text(s1, "hash_type") : options.hash_type_override;

  SrpClient srp;
  TRY(srp.Start());
  json::Value s2 = TRY(Step(out, 2, Exchange(Dump(json::Value{{"A_base64", json::Base64Encode(srp.A())}}))));
  if (!out.ok) return out;
  std::string B = TRY(Bytes(s2, "B_base64"));

  // Derived with the user id the agent named in step 1, not with the username typed in.
  std::string x = TRY(DeriveX(hash_type, Text(s1, "hash_meta"), salt, user_id, password));
  Error finished = srp.Finish(x, B, salt, user_id);
  OPENSSL_cleanse(x.data(), x.size());
  // If Finish failed, 32 zero bytes stand in for the proof, so step 3 is still sent and the agent
  // gives its answer; check below is then false in any case.
  std::string proof = finished ? std::string(32, '\0') : srp.Proof();
  if (options.wrong_proof) proof[0] = static_cast<char>(proof[0] ^ 1);
  json::Value s3 = TRY(Step(out, 3, Exchange(Dump(json::Value{{"M_base64", json::Base64Encode(proof)}}))));
  if (!out.ok) return out;
  std::string server_m = TRY(Bytes(s3, "server_M_base64"));

  // True only if our own computation succeeded and the agent's proof equals the expected one.
  bool check = !finished && !options.refuse_server && server_m == srp.M();
  TRY(Step(out, 4, Exchange(Dump(json::Value{{"check", check}}))));
  if (!out.ok) return out;
  out.key = srp.Key();
  // Added only after the answer to step 4 is read, since all four steps travel under the keys held
  // before. A further Auth on this connection adds another layer.
  keys_.push_back(srp.Key());
  return out;
}

}  // namespace q9::signin
