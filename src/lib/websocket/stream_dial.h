// Opening a TCP or TLS stream to a server, through the environment's proxy when one applies: the
// one network path of the websocket and of the HTTP client. Only the few sources that speak the
// network library include this header; it is slow to compile.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "base/error.h"
#include "websocket/connection_target.h"

namespace q9::websocket::dial {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Deadline = std::chrono::steady_clock::time_point;

// The first hop of a connection: TCP itself (no proxy, or an "http" proxy), or TLS to an "https"
// proxy. Whatever runs over the hop (a tunnel's TLS, a forwarded request) is the caller's.
using PlainHop = beast::tcp_stream;
using TlsHop = ssl::stream<beast::tcp_stream>;

// Where a stream ends: the server itself.
struct Peer {
  std::string host;  // without brackets for an IPv6 literal
  std::string port;
  bool host_is_ip = false;
};
Peer PeerOf(const ServerUrl& url);

// A request through a proxy either asks it for a CONNECT tunnel to the peer (for TLS to the peer)
// or is sent to the proxy itself in absolute form (plain HTTP).
enum class ProxyUse { kTunnel, kForward };

// Verifies peers against the system's trusted roots (OpenSSL's default verify paths, so
// SSL_CERT_FILE and SSL_CERT_DIR apply).
Error TrustSystemRoots(ssl::context& tls);

// Opens `hop`: resolves and connects to the proxy when one is given (else to `peer`), runs TLS
// to an "https" proxy (checked like any server), and for kTunnel asks the proxy for a tunnel to
// `peer`, sending its credentials. Every step ends by `deadline`: name resolution is abandoned
// then, and the hop's TCP stream expires then, which also bounds what the caller does next on it
// until the caller calls expires_never() or sets another limit. A PlainHop takes no "https"
// proxy and a TlsHop requires one.
template <class Hop>
asio::awaitable<Error> OpenHop(Hop& hop, const Peer& peer,
                               const std::optional<ProxySetting>& proxy, ProxyUse use, Deadline deadline);

// TLS to `peer` over an open stream: server name indication and host-name (or IP address)
// verification against the context's trusted roots.
template <class Next>
asio::awaitable<Error> StartTls(ssl::stream<Next>& stream, const Peer& peer);

// Whether the failure of a step came from its deadline.
bool Expired(Deadline deadline);

}  // namespace q9::websocket::dial
