// The envelope of every websocket message, {"channel": ..., "data": ...}, and the helpers that
// move payload records in and out of it.
//
// Inbound, the envelope is decoded first and "data" stays undecoded (json::Raw) until the
// handler of the channel decodes it with DecodePayload. A missing "data" leaves the raw text
// empty, which fails to decode; "data": null decodes to an empty record.
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_codec.h"
#include "base/result.h"

namespace q9::protocol {

// Channel names, the same in both directions where a question and its answer share one.
inline constexpr std::string_view kChannelDeviceMetaKey = "deviceMetaKey";
inline constexpr std::string_view kChannelDeviceStatus = "deviceStatus";
inline constexpr std::string_view kChannelSystemInfo = "systemInfo";
inline constexpr std::string_view kChannelSystemStatus = "systemStatus";
inline constexpr std::string_view kChannelUser = "user";
inline constexpr std::string_view kChannelLog = "log";
inline constexpr std::string_view kChannelDeviceLog = "deviceLog";
inline constexpr std::string_view kChannelNotifyDevice = "notifyDevice";
inline constexpr std::string_view kChannelUserChangedEvent = "userChangedEvent";
inline constexpr std::string_view kChannelGroupChangedEvent = "groupChangedEvent";
inline constexpr std::string_view kChannelCommand = "command";
inline constexpr std::string_view kChannelError = "error";
inline constexpr std::string_view kChannelDeviceUpgrade = "deviceUpgrade";

struct Message {
  std::string channel;
  json::Raw data;  // the payload as JSON text; empty when the key was absent
  bool operator==(const Message&) const = default;
};
Q9_JSON_FIELDS(Message, Q9_FIELD("channel", channel), Q9_FIELD("data", data))

// JSON nested deeper than this is refused before it is parsed.
inline constexpr int kMaxJsonDepth = 512;

// Checks that `text` nests arrays and objects at most kMaxJsonDepth deep.
Error CheckJsonDepth(std::string_view text);

// Decodes one inbound envelope; "data" is kept as JSON text.
Result<Message> DecodeMessage(std::string_view text);

// Encodes an envelope around `data_json`, which is embedded unchanged. The caller guarantees that
// `data_json` is one JSON value (as EncodePayload makes it); empty text is written as null.
std::string EncodeMessage(std::string_view channel, std::string_view data_json);

// Encodes a payload record (or any value the codec knows) as compact JSON.
template <class T>
Result<std::string> EncodePayload(const T& payload) {
  try {
    return json::ToJson(payload);
  } catch (const std::exception& e) {
    return Error::New(e.what());
  }
}

// Decodes the raw "data" of an envelope into `out`. Empty data (the key was absent) fails;
// JSON null leaves `out` as it was; a value of the wrong JSON type fails.
template <class T>
Error DecodePayload(const json::Raw& data, T& out) {
  if (data.text.empty()) return Error::New("unexpected end of JSON input");
  if (Error err = CheckJsonDepth(data.text)) return err;
  try {
    return json::FromJson(data.text, out);
  } catch (const std::exception& e) {
    return Error::New(e.what());
  }
}

template <class T>
Result<T> DecodePayload(const json::Raw& data) {
  T out{};
  if (Error err = DecodePayload(data, out)) return err;
  return out;
}

}  // namespace q9::protocol
