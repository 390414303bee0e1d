// The SRP-6a handshake that authenticates a pipe connection: find the user (fresh from the server,
// or from the local stores when the server does not answer in time), check the user's status,
// run the server side of SRP against the stored verifier and exchange proofs. Every step answers
// with exactly one frame, also when it fails.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/json_codec.h"
#include "base/result.h"
#include "base/secret.h"
#include "ipc/channel.h"
#include "ipc/protocol.h"
#include "user/context/user_ctx.h"

namespace q9::login_manager {
class ILoginManager;
}
namespace q9::srp {
class SRP;
}

namespace q9::ipc {

using user::context::UserCtx;

// How long a handshake waits for each of the client's frames. A sign-in screen answers within
// seconds; a client that stays silent this long loses its connection, so that silent clients
// cannot hold the agent's workers.
inline constexpr std::chrono::minutes kHandshakeFrameTimeout{2};

struct authRequest {
  std::string username;
};
Q9_JSON_FIELDS(authRequest, Q9_FIELD("username", username))

struct authResponse : ResponseWithError {
  json::Bytes s_base64;
  std::string user_id;
  std::string hash_type;
  std::string hash_meta;
};
Q9_JSON_FIELDS(authResponse, Q9_FIELD("success", success), Q9_FIELD("error", error), Q9_FIELD("s_base64", s_base64),
               Q9_FIELD("user_id", user_id), Q9_FIELD("hash_type", hash_type), Q9_FIELD("hash_meta", hash_meta))

struct exchangePartialKeyRequest {
  json::Bytes A_base64;
};
Q9_JSON_FIELDS(exchangePartialKeyRequest, Q9_FIELD("A_base64", A_base64))

struct exchangePartialKeyResponse : ResponseWithError {
  json::Bytes B_base64;
};
Q9_JSON_FIELDS(exchangePartialKeyResponse, Q9_FIELD("success", success), Q9_FIELD("error", error),
               Q9_FIELD("B_base64", B_base64))

struct challengeKeyRequest {
  json::Bytes M_base64;
};
Q9_JSON_FIELDS(challengeKeyRequest, Q9_FIELD("M_base64", M_base64))

struct challengeKeyResponse : ResponseWithError {
  json::Bytes server_M_base64;
};
Q9_JSON_FIELDS(challengeKeyResponse, Q9_FIELD("success", success), Q9_FIELD("error", error),
               Q9_FIELD("server_M_base64", server_M_base64))

struct doubleCheckRequest {
  bool check = false;
};
Q9_JSON_FIELDS(doubleCheckRequest, Q9_FIELD("check", check))

struct doubleCheckResponse : ResponseWithError {};
Q9_JSON_FIELDS(doubleCheckResponse, Q9_FIELD("success", success), Q9_FIELD("error", error))

// Where a handshake gets its user records; the defaults are the agent's own.
struct HandshakeDeps {
  login_manager::ILoginManager* loginManager = nullptr;                 // null: GetLoginManager()
  std::function<Result<UserCtx>(const std::string& name)> localLookup;  // empty: getUserInfo
  std::chrono::milliseconds frameTimeout = kHandshakeFrameTimeout;
};

// The whole exchange on `channel`; `data` is the raw "data" of the "auth" request. Yields the
// 32-byte session key.
Result<SecretString> srpHandshake(std::string_view data, IChannel& channel);
Result<SecretString> srpHandshakeWith(const HandshakeDeps& deps, std::string_view data, IChannel& channel);

// Step 1: the user's record, fresh or local, answered with salt, identifier and password method.
Result<UserCtx> syncData(const HandshakeDeps& deps, std::string_view data, IChannel& channel);
// The local record of `name`: its row in the random-key store, then its full record in the
// verifier store.
Result<UserCtx> getUserInfo(const std::string& name);
// Fills the step 1 error for a status other than "Active".
void setUserStatusError(ResponseWithError& response, const std::string& status);
// Step 2: A in, B out.
Error exchangePartialKey(const HandshakeDeps& deps, srp::SRP& srp, IChannel& channel);
// Step 3: the client's proof in, the server's M out.
Error challengeKey(const HandshakeDeps& deps, srp::SRP& srp, const std::string& identity, const std::string& salt,
                   IChannel& channel);
// Step 4: the client's verdict on the server's M.
Error doubleCheck(const HandshakeDeps& deps, srp::SRP& srp, IChannel& channel);

// Whether `name` may never sign in through the pipe ("guest", the agent's own account).
bool IsReservedName(std::string_view name);

}  // namespace q9::ipc
