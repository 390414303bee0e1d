// "get_totp_key": hands the one-time-password key of the user who authenticated the connection to
// the sign-in component, which checks the person's code itself (also while the server is out of
// reach). The key never leaves the agent for any other user, and never in the clear: the action
// needs an authenticated connection, whose frames are encrypted.
#pragma once

#include <functional>
#include <string>

#include "base/json_codec.h"
#include "base/result.h"
#include "base/secret.h"
#include "base/secret_json.h"
#include "ipc/protocol.h"
#include "user/context/user_ctx.h"

namespace q9::ipc::handler {

// {"key": text}: the key as the server delivered it; empty when the user has none.
struct GetTotpKeyResult {
  SecretString key;
};
Q9_JSON_FIELDS(GetTotpKeyResult, Q9_FIELD("key", key))

class GetTotpKeyHandler final : public IHandler {
 public:
  using Lookup = std::function<Result<user::context::UserCtx>(const std::string& username)>;
  // `lookup` reads a user's stored record by name; empty: the agent's stores.
  explicit GetTotpKeyHandler(Lookup lookup = {});
  // Without a session there is no user to answer for: code 4, "action requires".
  Response Handle(std::string_view data) override;
  // The key of the session's user; the request's "data" is not read, so no name in it can ask
  // for another user's key. A user without a stored record: code 1, "db access error".
  Response HandleFor(const Session& session, std::string_view data) override;
  void AfterHandle(const Response&) override {}

 private:
  Lookup lookup_;
};

}  // namespace q9::ipc::handler
