#include "websocket/stream_dial.h"

#include <openssl/x509v3.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <memory>
#include <mutex>
#include <type_traits>

#include "platform/detached_thread.h"
#include "platform/process.h"
#include "platform/trusted_roots.h"
#include "websocket/server_chain.h"

namespace q9::websocket::dial {
namespace {

namespace http = beast::http;

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// Server name indication and certificate name checks for a TLS client talking to `peer`.
Error ExpectPeer(SSL* native, const Peer& peer) {
  if (peer.host_is_ip) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(native), peer.host.c_str()) != 1) {
      return Errorf("tls: bad IP address {}", peer.host);
    }
    return {};
  }
  if (SSL_set_tlsext_host_name(native, peer.host.c_str()) != 1) return Error::New("tls: cannot set server name");
  SSL_set_hostflags(native, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (SSL_set1_host(native, peer.host.c_str()) != 1) return Error::New("tls: cannot set host name");
  return {};
}

// One name lookup on a task of its own that ends with it. The network library's own resolver
// keeps a thread for as long as the connection lives, which an idle agent has no use for. The
// lookup outlives an abandoned wait harmlessly: it shares nothing but this record.
struct Lookup {
  std::mutex mutex;
  bool done = false;
  boost::system::error_code ec;
  tcp::resolver::results_type endpoints;
};

// Name resolution that is abandoned at the deadline. The waiting side polls the lookup, at first
// often (a lookup usually takes a millisecond or less), then every 50 ms.
asio::awaitable<Result<tcp::resolver::results_type>> Resolve(const std::string& host, const std::string& port,
                                                             Deadline deadline) {
  auto lookup = std::make_shared<Lookup>();
  Error started = platform::StartDetachedThread([lookup, host, port] {
    asio::io_context own;
    tcp::resolver resolver(own);
    boost::system::error_code ec;
    tcp::resolver::results_type endpoints = resolver.resolve(host, port, ec);
    std::lock_guard lock(lookup->mutex);
    lookup->ec = ec;
    lookup->endpoints = std::move(endpoints);
    lookup->done = true;
  });
  if (started) co_return Errorf("dial tcp: lookup {}: {}", host, started);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    {
      std::lock_guard lock(lookup->mutex);
      if (lookup->done) {
        if (lookup->ec) co_return Errorf("dial tcp: lookup {}: {}", host, lookup->ec.message());
        co_return std::move(lookup->endpoints);
      }
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      co_return Errorf("dial tcp: lookup {}: {}", host, make_error_code(asio::error::operation_aborted).message());
    }
    timer.expires_at(std::min<Deadline>(now + pause, deadline));
    (void)co_await timer.async_wait(kAwait);
    pause = std::min<std::chrono::milliseconds>(pause * 2, std::chrono::milliseconds(50));
  }
}

// Asks the proxy for a tunnel to `peer`; the answer's header must be "200" with nothing after it.
template <class Hop>
asio::awaitable<Error> Tunnel(Hop& hop, const Peer& peer, const ProxySetting& proxy) {
  const std::string authority =
      (peer.host.find(':') != std::string::npos ? "[" + peer.host + "]" : peer.host) + ":" + peer.port;
  http::request<http::empty_body> req{http::verb::connect, authority, 11};
  req.set(http::field::host, authority);
  if (!proxy.authorization.empty()) req.set(http::field::proxy_authorization, proxy.authorization);
  auto [wec, written] = co_await http::async_write(hop, req, kAwait);
  if (wec) co_return Errorf("proxy {}:{}: {}", proxy.host, proxy.port, wec.message());
  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // the answer to CONNECT has no body
  auto [pec, read] = co_await http::async_read_header(hop, buffer, parser, kAwait);
  if (pec) co_return Errorf("proxy {}:{}: {}", proxy.host, proxy.port, pec.message());
  if (parser.get().result() != http::status::ok) {
    co_return Errorf("proxy {}:{} refused the tunnel: {} {}", proxy.host, proxy.port, parser.get().result_int(),
                     std::string(parser.get().reason()));
  }
  if (buffer.size() != 0) co_return Errorf("proxy {}:{}: unexpected data after the answer", proxy.host, proxy.port);
  co_return Error{};
}

}  // namespace

Peer PeerOf(const ServerUrl& url) { return Peer{url.host, url.port, url.host_is_ip}; }

Error TrustSystemRoots(ssl::context& tls) {
  tls.set_verify_mode(ssl::verify_peer);
  SSL_CTX_set_cert_verify_callback(tls.native_handle(), CheckServerChain, nullptr);
  return platform::LoadTrustedRoots(SSL_CTX_get_cert_store(tls.native_handle()));
}

bool Expired(Deadline deadline) { return std::chrono::steady_clock::now() >= deadline; }

template <class Hop>
asio::awaitable<Error> OpenHop(Hop& hop, const Peer& peer, const std::optional<ProxySetting>& proxy, ProxyUse use,
                               Deadline deadline) {
  constexpr bool kTlsHop = std::is_same_v<Hop, TlsHop>;
  if (kTlsHop != (proxy && proxy->tls)) co_return Error::New("dial: the hop does not fit the proxy");
  const std::string& dial_host = proxy ? proxy->host : peer.host;
  const std::string& dial_port = proxy ? proxy->port : peer.port;
  auto endpoints = co_await Resolve(dial_host, dial_port, deadline);
  if (!endpoints.ok()) co_return endpoints.error();

  beast::tcp_stream& tcp_stream = beast::get_lowest_layer(hop);
  tcp_stream.expires_at(deadline);
  auto [cec, endpoint] = co_await tcp_stream.async_connect(*endpoints, kAwait);
  if (cec) co_return Errorf("dial tcp {}:{}: {}", dial_host, dial_port, cec.message());
  // The network library opens its sockets inheritable: no program the agent starts gets this one.
  if (Error err = platform::KeepFromChildren(static_cast<intptr_t>(tcp_stream.socket().native_handle()))) {
    co_return Errorf("dial tcp {}:{}: {}", dial_host, dial_port, err);
  }

  if constexpr (kTlsHop) {
    if (Error err = ExpectPeer(hop.native_handle(), Peer{proxy->host, proxy->port, proxy->host_is_ip})) co_return err;
    auto [hec] = co_await hop.async_handshake(ssl::stream_base::client, kAwait);
    if (hec) co_return Errorf("tls handshake with proxy {}:{}: {}", proxy->host, proxy->port, hec.message());
  }
  if (proxy && use == ProxyUse::kTunnel) co_return co_await Tunnel(hop, peer, *proxy);
  co_return Error{};
}

template <class Next>
asio::awaitable<Error> StartTls(ssl::stream<Next>& stream, const Peer& peer) {
  if (Error err = ExpectPeer(stream.native_handle(), peer)) co_return err;
  auto [ec] = co_await stream.async_handshake(ssl::stream_base::client, kAwait);
  // OpenSSL's own words, e.g. "certificate verify failed".
  if (ec) co_return Errorf("tls handshake with {}:{}: {}", peer.host, peer.port, ec.message());
  co_return Error{};
}

template asio::awaitable<Error> OpenHop<PlainHop>(PlainHop&, const Peer&, const std::optional<ProxySetting>&, ProxyUse,
                                                  Deadline);
template asio::awaitable<Error> OpenHop<TlsHop>(TlsHop&, const Peer&, const std::optional<ProxySetting>&, ProxyUse,
                                                Deadline);
template asio::awaitable<Error> StartTls<PlainHop>(ssl::stream<PlainHop>&, const Peer&);
template asio::awaitable<Error> StartTls<TlsHop>(ssl::stream<TlsHop>&, const Peer&);

}  // namespace q9::websocket::dial
