/*
 * Carries out the actions called on the pipe: a handler decodes its JSON request where it needs
 * one, does the work and returns a Response that holds either a result or a code and reason.
 * NewRouteTable creates one object per action, so that object serves every request routed through
 * the table. Most handlers keep no state between requests. GetRandomKeyHandler does: it caches the
 * opened key under a mutex and relies on each Handle being followed by one AfterHandle.
 */
#include "ipc/handler/handlers.h"

#include <ctime>
#include <mutex>

#include "activity/activity.h"
#include "crypto/master_key.h"
#include "db/random_db.h"
#include "ipc/handler/log.h"
#include "ipc/handler/totp_key.h"
#include "logger/error_report.h"
#include "platform/local_time.h"
#include "utils/flag_watcher.h"
#include "utils/service_context.h"
#include "websocket/conversation.h"

namespace q9::ipc::handler {

namespace {

// The codec reports bad input by throwing; turning that into an error lets a handler answer the
// request instead of unwinding through the pipe code.
template <class T>
Result<T> decode(std::string_view data) noexcept {
  try {
    return json::FromJson<T>(data);
  } catch (const std::exception& e) {
    return Error::New(e.what());
  }
}

template <class T>
json::Value toValue(const T& record) {
  json::Value v;
  json::Encode(v, record);
  return v;
}

Response success(json::Value data) {
  Response r;
  r.SetData(true, std::move(data));
  return r;
}

Response failure(int code, std::string reason) {
  Response r;
  setResponse(r, false, json::Value(), ErrorResult{code, std::move(reason)});
  return r;
}

}  // namespace

// A nonzero code wins: `ok` and `data` are then ignored, even if `ok` is true.
void setResponse(Response& response, bool ok, json::Value data, const ErrorResult& error) {
  if (error.code != kCodeOK) {
    response.SetData(false, toValue(error));
    return;
  }
  response.SetData(ok, std::move(data));
}

// The instant keeps its milliseconds; only the offset lookup uses whole seconds. Negative values
// round down, not towards zero: -1 gives -((1 + 999) / 1000) = -1, -1000 also gives -1, and -1001
// gives -2.
db::ZonedTime LocalTimeFromMillis(int64_t millis) {
  db::ZonedTime t;
  t.time = std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::milliseconds(millis));
  // The offset in force at that instant (floor to whole seconds for the calendar lookup).
  std::time_t secs = static_cast<std::time_t>(millis >= 0 ? millis / 1000 : -((-millis + 999) / 1000));
  t.offset_seconds = platform::LocalTimeAt(secs).offset_seconds;
  return t;
}

Response CheckMasterKeyHandler::Handle(std::string_view /*data*/) {
  bool ready = !crypto::MasterKey()->IsEmpty();
  return success(toValue(CheckMasterKeyResult{ready}));
}

Response CheckWebsocketConnectedHandler::Handle(std::string_view /*data*/) {
  return success(toValue(CheckWebsocketConnectedResult{utils::AgentFlags().Get(utils::WebsocketConnected)}));
}

// Blocks the caller while it waits. Connecting waits once and disconnecting twice, so with the
// default of 30 seconds a disconnect can take up to about a minute.
Response SetConnectedHandler::Handle(std::string_view data) {
  Result<SetConnectedRequest> request = decode<SetConnectedRequest>(data);
  if (!request.ok()) {
    LOG_ERROR(log, "Fail to parse request ({})", request.error());
    return failure(kCodeInvalidRequest, "request error");
  }
  bool connected = request->connected;
  LOG_INFO(log, "===== setconnected!!!! {}", connected);
  utils::FlagWatcher& flags = utils::AgentFlags();
  // Every wait is bounded and also ends when the service stops.
  auto wait = [&](bool expected) {
    if (flags.Wait(utils::WebsocketConnected, expected, utils::ServiceToken(), wait_)) return true;
    LOG_WARNING(log, "===== setconnected!!!! {} timed out waiting for the link to be {}", connected,
                expected ? "up" : "down");
    return false;
  };
  if (connected) {
    flags.set(false, {utils::DisconnectedMock});
    if (!wait(true)) return failure(kCodeOther, "set connected timeout");
  } else {
    // A disconnect starts from a link that is up, so that the last wait sees a real drop and not a
    // link that was never there. A timeout here returns before the flag or the connection has been
    // touched.
    if (!wait(true)) return failure(kCodeOther, "set connected timeout");
    flags.set(true, {utils::DisconnectedMock});
    // A failed close is only logged, because the wait below decides whether the link really went
    // down.
    if (Error err = websocket::GetConversation().CloseConnection()) {
      LOG_WARNING(log, "close websocket connection failed ({})", err);
    }
    if (!wait(false)) return failure(kCodeOther, "set connected timeout");
  }
  LOG_INFO(log, "===== setconnected!!!! {} done", connected);
  return success(json::Value::object());
}

Response CheckLoginHandler::Handle(std::string_view data) {
  Result<CheckLoginRequest> request = decode<CheckLoginRequest>(data);
  if (!request.ok()) {
    LOG_ERROR(log, "Fail to parse request ({})", request.error());
    return failure(kCodeInvalidRequest, "request error");
  }
  LOG_INFO(log, "ProcessId={}", request->process_id);
  logger::NotifyErrorFired();
  return success(json::Value::object());
}

AddActivityHandler::AddActivityHandler(Sink sink) : sink_(std::move(sink)) {
  // Filling in the default here lets Handle call `sink_` without testing it.
  if (!sink_) {
    sink_ = [](const db::ActivityCtx& e) {
      activity::AddToCache(e.ID, e.Level, e.LogTime, e.Actor, e.Event, e.DisplayArgs);
    };
  }
}

Response AddActivityHandler::Handle(std::string_view data) {
  Result<AddActivityRequest> request = decode<AddActivityRequest>(data);
  if (!request.ok()) {
    LOG_ERROR(log, "Fail to parse request ({})", request.error());
    // Unlike the other handlers, this one answers an unreadable request with an empty object,
    // without code or reason.
    Response r;
    r.SetData(false, json::Value::object());
    return r;
  }
  db::ActivityCtx event;
  event.ID = 0;
  event.Level = request->level;
  event.LogTime = LocalTimeFromMillis(request->log_time);
  event.Actor = request->actor;
  event.Event = request->event;
  event.DisplayArgs = request->display_args;
  sink_(event);
  return success(json::Value::object());
}

Result<std::shared_ptr<crypto::Protector>> getMasterEncryptedKey() {
  std::string sealed = TRY(db::GetRandomDb().RandomKeyByMaster());
  return crypto::MasterDecrypt(sealed);
}

GetRandomKeyHandler::GetRandomKeyHandler(Loader loader) : loader_(std::move(loader)) {
  if (!loader_) loader_ = getMasterEncryptedKey;
}

// The use is counted before anything can fail, because handleRequest calls AfterHandle after
// failed answers too; counting later would let a failed request take away the count of another
// one. With two overlapping requests the count goes 1, 2, then 1 after the first answer, which
// keeps the key, and 0 after the second, which drops it.
Response GetRandomKeyHandler::Handle(std::string_view data) {
  std::unique_lock lock(mux);
  ++refCnt;
  Result<GetRandomKeyRequest> request = decode<GetRandomKeyRequest>(data);
  if (!request.ok()) {
    LOG_ERROR(log, "Fail to parse request ({})", request.error());
    return failure(kCodeInvalidRequest, "request error");
  }
  // The lock is held while loading, so overlapping requests open the key once. A failed load
  // leaves the cache empty and the next request tries again.
  if (randomKey == nullptr) {
    Result<std::shared_ptr<crypto::Protector>> loaded = loader_();
    if (!loaded.ok() || *loaded == nullptr) {
      LOG_ERROR(log, "getMasterEncryptedKey ({})", loaded.ok() ? Error::New("no key") : loaded.error());
      return failure(kCodeOther, "db access error");
    }
    randomKey = std::move(*loaded);
  }
  Result<std::string_view> text = randomKey->NewBase64String();
  if (!text.ok()) {
    LOG_ERROR(log, "getMasterEncryptedKey ({})", text.error());
    return failure(kCodeOther, "internal error");
  }
  // The text is copied while the lock is still held, so AfterHandle cannot destroy the key in the
  // middle of the copy.
  return success(toValue(GetRandomKeyResult{SecretString(*text)}));
}

void GetRandomKeyHandler::AfterHandle(const Response& /*response*/) {
  std::unique_lock lock(mux);
  // The count is unsigned: decrementing it at zero would wrap to 4294967295, and the key would
  // then stay cached.
  if (refCnt > 0) --refCnt;
  if (refCnt == 0 && randomKey != nullptr) {
    if (Error err = randomKey->Destroy()) LOG_ERROR(log, "{}", err);
    // The key is dropped even if Destroy failed, so the next request loads a new one.
    randomKey.reset();
  }
}

// Where the first field is true, handleRequest answers "action requires" on an unauthenticated
// connection without calling the handler. An action that is not listed here is answered with
// "invalid request".
Router NewRouteTable() {
  Router router;
  router["get_random_key"] = Config{true, std::make_shared<GetRandomKeyHandler>()};
  router["check_websocket_connected"] = Config{false, std::make_shared<CheckWebsocketConnectedHandler>()};
  router["check_master_key"] = Config{false, std::make_shared<CheckMasterKeyHandler>()};
  router["set_connected"] = Config{false, std::make_shared<SetConnectedHandler>()};
  router["check_login"] = Config{false, std::make_shared<CheckLoginHandler>()};
  router["add_activity"] = Config{false, std::make_shared<AddActivityHandler>()};
  router["get_totp_key"] = Config{true, std::make_shared<GetTotpKeyHandler>()};
  return router;
}

uint32_t GetRandomKeyHandler::Uses() {
  std::unique_lock lock(mux);
  return refCnt;
}

bool GetRandomKeyHandler::Cached() {
  std::unique_lock lock(mux);
  return randomKey != nullptr;
}

}  // namespace q9::ipc::handler
