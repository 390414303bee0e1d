// The connection as the conversation engine sees it: whole websocket messages in and out.
#pragma once

#include <string>

#include "base/error.h"
#include "base/result.h"

namespace q9::websocket {

// Websocket frame types, numbered as on the wire.
enum class MessageType : int { Text = 1, Binary = 2, Close = 8, Ping = 9, Pong = 10 };

// ReadMessage met a message larger than the connection's limit. The whole message was read and
// dropped, so the connection stays usable and the next read returns the message after it.
inline const Sentinel ErrMessageTooLarge{"inbound message too large"};

struct ReceivedMessage {
  MessageType type = MessageType::Text;
  std::string bytes;
};

class ConnectionInterface {
 public:
  virtual ~ConnectionInterface() = default;
  // Closes the network connection at once; a blocked ReadMessage then returns an error.
  virtual Error Close() = 0;
  // Blocks until one whole message has arrived. A message over the connection's size limit fails
  // with ErrMessageTooLarge, whose text names the size, and leaves the connection usable.
  virtual Result<ReceivedMessage> ReadMessage() = 0;
  // Sends one whole message.
  virtual Error WriteMessage(MessageType type, const std::string& bytes) = 0;
};

}  // namespace q9::websocket
