// Opening the signed websocket to the management server.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "websocket/connection_interface.h"

namespace q9::websocket {

// The whole opening handshake (name resolution, TCP, proxy tunnel, TLS, websocket upgrade) must
// finish within this time.
inline constexpr std::chrono::seconds kHandshakeTimeout{45};

// The largest inbound message a connection takes: 32 MiB. A "user" answer of some 25,000 user
// records fits; a larger message is read to its end and dropped (ErrMessageTooLarge), so one
// oversized answer neither ends the connection nor makes the agent ask again in a loop. It bounds
// the memory one message can take (the text, then its decoded form).
inline constexpr uint64_t kMaxInboundMessage = uint64_t{32} << 20;

struct DialRequest {
  std::string url;  // "wss://host[:port]/path"
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds timeout = kHandshakeTimeout;
};

// Opens a websocket over TLS: the system's trusted roots (OpenSSL's default verify paths, so
// SSL_CERT_FILE and SSL_CERT_DIR apply), server name indication, host-name verification, and the
// proxy that the environment names for the URL (HTTP CONNECT; an "https" proxy is reached over
// TLS checked the same way). Text and binary messages are read and written whole, inbound ones up
// to kMaxInboundMessage; Close ends the TCP connection at once, without a closing handshake.
Result<std::shared_ptr<ConnectionInterface>> Dial(const DialRequest& request);

// Opens "wss://" + domain + "/ws/v1/websocket" with the request's signature ("X-Q9-Signature",
// made with the device's private key) and the client-info header ("X-Q9-User-Info"). A "domain"
// may carry a port.
Result<std::shared_ptr<ConnectionInterface>> GetConnection(const std::string& device_id, const std::string& tenant,
                                                           const std::string& domain, const std::string& private_key);

}  // namespace q9::websocket
