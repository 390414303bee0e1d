#include "ipc/handle_request.h"

#include "ipc/encrypted_channel.h"
#include "ipc/handshake.h"
#include "ipc/log.h"

namespace q9::ipc {

namespace {

constexpr std::string_view kAuthAction = "auth";

Result<Request> decodeRequest(std::string_view frame) noexcept {
  try {
    return json::FromJson<Request>(frame);
  } catch (const std::exception& e) {
    return Error::New(e.what());
  }
}

// The user name an "auth" request asks for (the handshake has already decoded it successfully).
std::string requestedName(std::string_view data) noexcept {
  try {
    Result<authRequest> request = json::FromJson<authRequest>(data);
    return request.ok() ? request->username : std::string();
  } catch (const std::exception&) {
    return {};
  }
}

// Adds the encryption stage keyed with the session key and marks the connection authenticated for
// the user the request named.
void authenticate(const Handshake& handshake, Session& session, std::string_view data, ChannelPipe& channel) {
  Result<SecretString> key = handshake(data, channel);
  if (!key.ok()) {
    LOG_WARNING(log, "SRP failed");
    return;
  }
  auto stage = NewEncryptedChannel(key->view());
  if (!stage.ok()) {
    LOG_ERROR(log, "NewEncryptedChannel ({})", stage.error());
    return;
  }
  channel.AddPipe(std::move(*stage));
  session.authenticated = true;
  session.username = requestedName(data);
}

}  // namespace

void responseError(IChannel& channel, int code, std::string reason) {
  Response response;
  response.SetData(false, json::Value());
  json::Encode(response.data, ErrorResult{code, std::move(reason)});
  Result<std::string> text = encodeJson(response);
  if (!text.ok()) {
    LOG_ERROR(log, "Encode response failed ({})", text.error());
    return;
  }
  if (Error err = channel.Write(*text)) LOG_ERROR(log, "Send response failed ({})", err);
}

void handleRequest(const Router& router, const Handshake& handshake, bool& authenticated, std::string_view frame,
                   ChannelPipe& channel) {
  Session session{authenticated, {}};
  handleRequest(router, handshake, session, frame, channel);
  authenticated = session.authenticated;
}

void handleRequest(const Router& router, const Handshake& handshake, Session& session, std::string_view frame,
                   ChannelPipe& channel) {
  const bool authenticated = session.authenticated;
  Result<Request> request = decodeRequest(frame);
  if (!request.ok()) {
    if (authenticated) {
      // Decrypted text stays out of the log, the decoder's quotation of it too: only its length.
      LOG_ERROR(log, "Fail to parse request ({})", json::UndecodedText(frame, "a request"));
    } else {
      LOG_ERROR(log, "Fail to parse request ({}, {})", request.error(), frame);
    }
    responseError(channel, kCodeInvalidRequest, "invalid request");
    return;
  }
  if (request->action == kAuthAction) {
    authenticate(handshake, session, request->data.text, channel);
    return;
  }

  // From here on the closing step below runs on every way out.
  IHandler* handled = nullptr;
  Response response;
  int error_code = kCodeOK;
  std::string error_reason;
  auto route = router.find(request->action);
  if (route == router.end() || route->second.Handler == nullptr) {
    LOG_ERROR(log, "Request of unknown action ({})", request->action);
    error_code = kCodeInvalidRequest;
    error_reason = "invalid request";
  } else {
    if (route->second.NeedAuthenticated && !authenticated) {
      response.SetData(false, json::Value());
      json::Encode(response.data, ErrorResult{kCodeActionRequires, "action requires"});
    } else {
      handled = route->second.Handler.get();
      response = handled->HandleFor(session, request->data.text);
    }
    // An answer may carry a secret (the random key): its text is built and dropped wiped.
    Result<SecretString> text = encodeSecretJson(response);
    if (!text.ok()) {
      LOG_ERROR(log, "Encode response failed ({})", text.error());
      error_code = kCodeOther;
      error_reason = "encode response failed";
    } else {
      Error err = channel.Write(text->view());
      if (err) {
        LOG_ERROR(log, "Send response failed ({})", err);
        error_code = kCodeOther;
        error_reason = "write response failed";
      }
    }
  }
  if (handled != nullptr) handled->AfterHandle(response);
  if (error_code != kCodeOK) responseError(channel, error_code, std::move(error_reason));
}

}  // namespace q9::ipc
