// The actions the sign-in component calls on the pipe. Each is an IHandler; the route table that
// binds them to action names (only "get_random_key" needs an authenticated connection) is built
// by the pipe worker.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/json_codec.h"
#include "base/result.h"
#include "base/secret.h"
#include "base/secret_json.h"
#include "crypto/protector.h"
#include "db/records.h"
#include "ipc/protocol.h"

namespace q9::ipc::handler {

struct CheckMasterKeyResult {
  bool ready = false;
};
Q9_JSON_FIELDS(CheckMasterKeyResult, Q9_FIELD("ready", ready))

struct CheckWebsocketConnectedResult {
  bool ready = false;
};
Q9_JSON_FIELDS(CheckWebsocketConnectedResult, Q9_FIELD("ready", ready))

struct SetConnectedRequest {
  bool connected = false;
};
Q9_JSON_FIELDS(SetConnectedRequest, Q9_FIELD("connected", connected))

struct CheckLoginRequest {
  uint64_t process_id = 0;
};
Q9_JSON_FIELDS(CheckLoginRequest, Q9_FIELD("process_id", process_id))

struct AddActivityRequest {
  int64_t level = 0;
  int64_t log_time = 0;  // milliseconds since 1970-01-01 00:00 UTC
  std::string actor;
  std::string event;
  std::optional<std::vector<std::string>> display_args;
};
Q9_JSON_FIELDS(AddActivityRequest, Q9_FIELD("level", level), Q9_FIELD("log_time", log_time), Q9_FIELD("actor", actor),
               Q9_FIELD("event", event), Q9_FIELD("display_args", display_args))

struct GetRandomKeyRequest {
  std::string username;
};
Q9_JSON_FIELDS(GetRandomKeyRequest, Q9_FIELD("username", username))

// The key's Base64 text is a secret: it is wiped wherever it is copied.
struct GetRandomKeyResult {
  SecretString key;
};
Q9_JSON_FIELDS(GetRandomKeyResult, Q9_FIELD("key", key))

// Answers whether the master key has arrived.
class CheckMasterKeyHandler final : public IHandler {
 public:
  Response Handle(std::string_view data) override;
  void AfterHandle(const Response&) override {}
};

// Answers whether the link to the server is up.
class CheckWebsocketConnectedHandler final : public IHandler {
 public:
  Response Handle(std::string_view data) override;
  void AfterHandle(const Response&) override {}
};

// Forces the server link down ({"connected":false}) or lets it up again ({"connected":true}) and
// waits until the link has followed. Each wait is bounded: when the link does not follow in time
// the answer is code 1, "set connected timeout".
class SetConnectedHandler final : public IHandler {
 public:
  static constexpr std::chrono::seconds kDefaultWait{30};
  explicit SetConnectedHandler(std::chrono::milliseconds wait = kDefaultWait) : wait_(wait) {}
  Response Handle(std::string_view data) override;
  void AfterHandle(const Response&) override {}

 private:
  std::chrono::milliseconds wait_;
};

// Logs the component's process identifier and arranges a log report.
class CheckLoginHandler final : public IHandler {
 public:
  Response Handle(std::string_view data) override;
  void AfterHandle(const Response&) override {}
};

// Stores an event of the component in the activity cache.
class AddActivityHandler final : public IHandler {
 public:
  using Sink = std::function<void(const db::ActivityCtx&)>;
  // `sink` stores one event; empty: the activity cache of the agent.
  explicit AddActivityHandler(Sink sink = {});
  Response Handle(std::string_view data) override;
  void AfterHandle(const Response&) override {}

 private:
  Sink sink_;
};

// Hands out the device's random key. The key is opened on first use and shared by all requests
// that overlap; its Base64 copy is destroyed once the last of them has been answered.
class GetRandomKeyHandler final : public IHandler {
 public:
  using Loader = std::function<Result<std::shared_ptr<crypto::Protector>>()>;
  // `loader` opens the key; empty: getMasterEncryptedKey.
  explicit GetRandomKeyHandler(Loader loader = {});
  Response Handle(std::string_view data) override;
  void AfterHandle(const Response& response) override;

  // Requests between their Handle and AfterHandle (tests).
  uint32_t Uses();
  bool Cached();

 private:
  Loader loader_;
  std::shared_ptr<crypto::Protector> randomKey;
  std::shared_mutex mux;  // always taken exclusively
  uint32_t refCnt = 0;
};

// The action table of the pipe server: one handler object per action, with "get_random_key" and
// "get_totp_key" requiring an authenticated connection.
Router NewRouteTable();

// The device's random key, read sealed from the random-key store and opened with the master key.
Result<std::shared_ptr<crypto::Protector>> getMasterEncryptedKey();

// The answer of a failed action: "success" false with {"code","reason"} as "data"; with code 0,
// "success" as given with `data`.
void setResponse(Response& response, bool success, json::Value data, const ErrorResult& error);

// The instant `millis` after 1970-01-01 00:00 UTC, in the machine's local time zone.
db::ZonedTime LocalTimeFromMillis(int64_t millis);

}  // namespace q9::ipc::handler
