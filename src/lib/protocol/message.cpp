/*
 * Guards, decodes and builds message envelopes. Inbound text passes the depth check before the
 * parser sees it, and parser exceptions become Error values; outbound text is assembled by hand
 * around a payload that is already encoded.
 */
#include "protocol/message.h"

namespace q9::protocol {

Error CheckJsonDepth(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    // Brackets inside strings do not nest. Tracking escapes keeps the quote in "a\"[" from ending
    // the string early.
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > kMaxJsonDepth) return Errorf("json: nesting deeper than {} levels", kMaxJsonDepth);
        break;
      case ']':
      case '}':
        --depth;
        break;
      default:
        break;
    }
  }
  return {};
}

Result<Message> DecodeMessage(std::string_view text) {
  if (Error err = CheckJsonDepth(text)) return err;
  try {
    return json::FromJson<Message>(text);
  } catch (const std::exception& e) {
    return Error::New(e.what());
  }
}

std::string EncodeMessage(std::string_view channel, std::string_view data_json) {
  // Invalid UTF-8 in the channel is replaced, where the default handler would throw.
  std::string channel_json =
      json::Value(std::string(channel)).dump(-1, ' ', false, json::Value::error_handler_t::replace);
  std::string out;
  // The 24 covers 20 characters of fixed text plus "null".
  out.reserve(channel_json.size() + data_json.size() + 24);
  out.append(R"({"channel":)").append(channel_json).append(R"(,"data":)");
  out.append(data_json.empty() ? std::string_view("null") : data_json);
  out.push_back('}');
  return out;
}

}  // namespace q9::protocol
