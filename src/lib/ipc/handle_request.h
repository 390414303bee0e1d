// Routing of one incoming frame and the helpers that write answers.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <string_view>

#include "base/json_codec.h"
#include "base/result.h"
#include "base/secret.h"
#include "base/secret_json.h"
#include "ipc/channel.h"
#include "ipc/log.h"
#include "ipc/protocol.h"

namespace q9::ipc {

// Authenticates a connection from the "data" of an "auth" request, answering on the channel
// itself; yields the session key.
using Handshake = std::function<Result<SecretString>(std::string_view data, IChannel& channel)>;

// Writes a failing Response whose "data" is {"code", "reason"}.
void responseError(IChannel& channel, int code, std::string reason);

// Encodes a value as JSON text; the codec's exceptions become errors.
template <class T>
Result<std::string> encodeJson(const T& value) noexcept {
  try {
    return json::ToJson(value);
  } catch (const std::exception& e) {
    return Error::New(e.what());
  }
}

// encodeJson for an answer that may carry a secret: the text and every intermediate copy are
// wiped when released.
template <class T>
Result<SecretString> encodeSecretJson(const T& value) noexcept {
  try {
    return json::ToSecretJson(value);
  } catch (const std::exception& e) {
    return Error::New(e.what());
  }
}

// Writes any value as one JSON frame.
template <class T>
void responseClient(const T& value, IChannel& channel) {
  Result<std::string> text = encodeJson(value);
  if (!text.ok()) {
    LOG_ERROR(log, "Fail to encode response ({})", text.error());
    return;
  }
  if (Error err = channel.Write(*text)) LOG_ERROR(log, "Response failed ({})", err);
}

// Handles one frame: "auth" runs the handshake and, on success, adds the encryption stage and
// sets `authenticated`; any other action is looked up in `router` and answered.
void handleRequest(const Router& router, const Handshake& handshake, bool& authenticated, std::string_view frame,
                   ChannelPipe& channel);
// The same, keeping the name of the user that authenticated the connection in `session`.
void handleRequest(const Router& router, const Handshake& handshake, Session& session, std::string_view frame,
                   ChannelPipe& channel);

}  // namespace q9::ipc
