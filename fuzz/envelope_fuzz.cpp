// Arbitrary bytes through envelope decoding and every inbound payload decoder, as if a server
// had sent them. Decoded records are encoded again, which must never fail.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "protocol/message.h"
#include "protocol/payloads.h"

namespace {

using namespace q9::protocol;

template <class T>
void DecodeAs(const q9::json::Raw& data) {
  q9::Result<T> record = DecodePayload<T>(data);
  if (!record.ok()) return;
  q9::Result<std::string> encoded = EncodePayload(*record);
  if (!encoded.ok()) std::abort();
  // A decoded record survives its own encoding unchanged.
  q9::Result<T> again = DecodePayload<T>(q9::json::Raw{*encoded});
  if (!again.ok() || !(*again == *record)) std::abort();
}

void DecodeEveryPayload(const q9::json::Raw& data) {
  DecodeAs<DeviceStatusMessage>(data);
  DecodeAs<DeviceMetaKeyMessage>(data);
  DecodeAs<NotifyDeviceMessage>(data);
  DecodeAs<UserInfos>(data);
  DecodeAs<UserChangeMessage>(data);
  DecodeAs<GroupChangeMessage>(data);
  DecodeAs<CommandMessage>(data);
  DecodeAs<ErrorMessage>(data);
  DecodeAs<DeviceUpgrade>(data);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(bytes), size);
  q9::Result<Message> message = DecodeMessage(text);
  if (message.ok()) {
    DecodeEveryPayload(message->data);
    // The envelope is written again around its raw data.
    std::string envelope = EncodeMessage(message->channel, message->data.text);
    if (!DecodeMessage(envelope).ok()) std::abort();
  }
  // The same bytes as a payload of their own.
  DecodeEveryPayload(q9::json::Raw{std::string(text)});
  return 0;
}
