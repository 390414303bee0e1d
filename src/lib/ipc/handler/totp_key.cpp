/*
 * Answers with the stored one-time-password key of the session's user. HandleFor takes the name
 * from the session and fetches the record through the lookup, which is getUserInfo unless the
 * constructor was given another; Handle has no session and refuses.
 */
#include "ipc/handler/totp_key.h"

#include "ipc/handler/handlers.h"
#include "ipc/handler/log.h"
#include "ipc/handshake.h"

namespace q9::ipc::handler {

namespace {

Response refusal(int code, std::string reason) {
  Response r;
  setResponse(r, false, json::Value(), ErrorResult{code, std::move(reason)});
  return r;
}

}  // namespace

GetTotpKeyHandler::GetTotpKeyHandler(Lookup lookup) : lookup_(std::move(lookup)) {
  if (!lookup_) lookup_ = getUserInfo;
}

Response GetTotpKeyHandler::Handle(std::string_view /*data*/) { return refusal(kCodeActionRequires, "action requires"); }

Response GetTotpKeyHandler::HandleFor(const Session& session, std::string_view /*data*/) {
  // Repeats the route table's check, and also refuses an authenticated session without a name,
  // which requestedName can leave behind.
  if (!session.authenticated || session.username.empty()) return refusal(kCodeActionRequires, "action requires");
  Result<user::context::UserCtx> record = lookup_(session.username);
  if (!record.ok()) {
    LOG_ERROR(log, "get_totp_key ({})", record.error());
    return refusal(kCodeOther, "db access error");
  }
  json::Value data;
  json::Encode(data, GetTotpKeyResult{SecretString(record->TOTPKey.view())});
  Response r;
  r.SetData(true, std::move(data));
  return r;
}

}  // namespace q9::ipc::handler
