// The JSON forms spoken on the pipe, the error codes, and the action table.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_codec.h"
#include "base/secret_json.h"

namespace q9::ipc {

// Error codes of ErrorResult.code and handleError.code.
enum Code : int {
  kCodeOK = 0,
  kCodeOther = 1,
  kCodeInvalidRequest = 2,
  kCodeChallengeFailed = 3,
  kCodeActionRequires = 4,
  kCodeUserForbidden = 5,
  kCodeRequestTimeout = 6,
  kCodeUnknownStatus = 7,
  kCodeUserDisabled = 8,
  kCodeUserStaged = 9,
  kCodePasswordPending = 10,
  kCodePasswordExpired = 11,
};

// {"action": text, "data": any}; "data" stays undecoded (empty text when absent).
struct Request {
  std::string action;
  json::Raw data;
};
Q9_JSON_FIELDS(Request, Q9_FIELD("action", action), Q9_FIELD("data", data))

// {"success": bool, "data": any}: the answer to every routed action and every router error.
// An answer may carry a secret (the random key), so the strings of `data` are zeroed before
// they are freed.
struct Response {
  bool success = false;
  json::Value data;

  Response() = default;
  Response(const Response&) = default;
  Response(Response&&) noexcept = default;
  Response& operator=(const Response& other) {
    if (this != &other) {
      json::WipeStrings(data);
      success = other.success;
      data = other.data;
    }
    return *this;
  }
  Response& operator=(Response&& other) noexcept {
    if (this != &other) {
      json::WipeStrings(data);
      success = other.success;
      data = std::move(other.data);
    }
    return *this;
  }
  ~Response() { json::WipeStrings(data); }

  void SetData(bool ok, json::Value value) {
    success = ok;
    json::WipeStrings(data);
    data = std::move(value);
  }
};
Q9_JSON_FIELDS(Response, Q9_FIELD("success", success), Q9_FIELD("data", data))

// {"code": int, "reason": text}: the "data" of a failing Response.
struct ErrorResult {
  int code = 0;
  std::string reason;
};
Q9_JSON_FIELDS(ErrorResult, Q9_FIELD("code", code), Q9_FIELD("reason", reason))

// The error object of the handshake responses.
struct handleError {
  int code = 0;
  std::string reason;
};
Q9_JSON_FIELDS(handleError, Q9_FIELD("code", code), Q9_FIELD("reason", reason))

// {"success": bool, "error": {"code", "reason"}}: the head of every handshake response.
struct ResponseWithError {
  bool success = false;
  handleError error;

  void SetErrorCode(int code, std::string reason) {
    success = false;
    error.code = code;
    error.reason = std::move(reason);
  }
  // The code follows the error: 0 none, 5 user forbidden, 6 login timeout, 1 anything else.
  void SetError(const Error& err, std::string reason);
};
Q9_JSON_FIELDS(ResponseWithError, Q9_FIELD("success", success), Q9_FIELD("error", error))

// The code SetError gives to `err`.
int CodeOf(const Error& err);

// What a connection has proved so far: whether a handshake succeeded, and for which user name
// (the name the successful "auth" asked for; the last one when there were several).
struct Session {
  bool authenticated = false;
  std::string username;
};

// An action's implementation. Handle answers one request; AfterHandle runs once that answer has
// been written (or could not be).
class IHandler {
 public:
  virtual ~IHandler() = default;
  virtual void AfterHandle(const Response& response) = 0;
  // `data` is the request's raw JSON "data" value, empty when the request had none.
  virtual Response Handle(std::string_view data) = 0;
  // The same for an action that answers differently per user: the router hands over what the
  // connection has proved. Actions that do not care keep the default.
  virtual Response HandleFor(const Session& /*session*/, std::string_view data) { return Handle(data); }
};

struct Config {
  bool NeedAuthenticated = false;
  std::shared_ptr<IHandler> Handler;
};

// Action name (exact, case-sensitive) to its handler. Never changed once a server uses it.
using Router = std::map<std::string, Config, std::less<>>;

}  // namespace q9::ipc
