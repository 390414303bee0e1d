// One HTTP GET over the websocket's network path: the environment's proxy, TLS with the system's
// trusted roots and host-name verification, the same limit on opening a connection. The body is
// handed on piece by piece as it arrives, never held whole.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "websocket/connection.h"

namespace q9::websocket {

struct HttpGetOptions {
  // Per connection: name resolution, TCP, proxy and TLS set-up.
  std::chrono::milliseconds connect_timeout = kHandshakeTimeout;
  // Once connected, every wait for the next bytes (the answer's header, each piece of the body)
  // fails after this long.
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(60);
  // Redirections followed; one more fails the request.
  int max_redirects = 10;
};

// Receives the final answer (the first that is not a redirection).
class IBodyWriter {
 public:
  virtual ~IBodyWriter() = default;
  // The answer's header has arrived with this status; its body follows. Called once.
  virtual Error Start(int status) = 0;
  virtual Error Write(std::string_view piece) = 0;
};

// GET of an "http" or "https" URL. Redirections (301, 302, 303, 307 and 308 with a Location) are
// followed to "http" and "https" URLs only, and from an "https" URL to "https" URLs only, up to
// options.max_redirects; the final answer goes to
// `body` whatever its status, which is returned. A failure of `body` ends the request with that
// error. Nothing reaches `body` when the request fails before the final answer.
Result<int> HttpGet(const std::string& url, IBodyWriter& body, const HttpGetOptions& options = {});

}  // namespace q9::websocket
