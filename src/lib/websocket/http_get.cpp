// The network library stays inside this file: each request runs its own I/O context on the
// calling thread, one connection per request and per redirection.
#include "websocket/http_get.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <type_traits>
#include <vector>

#include "base/go_format.h"
#include "websocket/connection_target.h"
#include "websocket/stream_dial.h"

namespace q9::websocket {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// The body is handed on in pieces of at most this size.
constexpr size_t kPiece = 64 * 1024;

// What one request brought: a redirection's target, or a body that has gone to the writer.
struct Answer {
  int status = 0;
  std::optional<std::string> location;
};

bool IsRedirection(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

Error ReadError(const beast::error_code& ec, std::chrono::milliseconds idle) {
  if (ec == beast::error::timeout) return Errorf("no data received for {}", FormatDuration(idle));
  return Errorf("read answer: {}", ec.message());
}

// Sends the request on an open stream and reads the answer: a redirection's Location, or the
// body, piece by piece, into `body`. Every wait for bytes ends after `idle`.
template <class Stream>
asio::awaitable<Result<Answer>> Exchange(Stream& stream, const http::request<http::empty_body>& req, IBodyWriter& body,
                                         std::chrono::milliseconds idle) {
  beast::tcp_stream& tcp_stream = beast::get_lowest_layer(stream);
  tcp_stream.expires_after(idle);
  auto [wec, written] = co_await http::async_write(stream, req, kAwait);
  if (wec) co_return wec == beast::error::timeout ? ReadError(wec, idle) : Errorf("send request: {}", wec.message());

  beast::flat_buffer buffer;
  http::response_parser<http::buffer_body> parser;
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());  // a package may be large; it goes to a file
  tcp_stream.expires_after(idle);
  auto [hec, header_bytes] = co_await http::async_read_header(stream, buffer, parser, kAwait);
  if (hec) co_return ReadError(hec, idle);
  const int status = static_cast<int>(parser.get().result_int());
  if (IsRedirection(status)) {
    auto location = parser.get().find(http::field::location);
    if (location != parser.get().end()) co_return Answer{status, std::string(location->value())};
  }

  if (Error err = body.Start(status)) co_return err;
  std::vector<char> piece(kPiece);
  while (!parser.is_done()) {
    parser.get().body().data = piece.data();
    parser.get().body().size = piece.size();
    tcp_stream.expires_after(idle);
    auto [rec, read] = co_await http::async_read_some(stream, buffer, parser, kAwait);
    if (rec && rec != http::error::need_buffer) co_return ReadError(rec, idle);
    const size_t got = piece.size() - parser.get().body().size;
    if (got == 0) continue;
    if (Error err = body.Write(std::string_view(piece.data(), got))) co_return err;
  }
  co_return Answer{status, std::nullopt};
}

// Opens the connection for one request (`hop`, then TLS on `stream` when it is a TLS stream over
// the hop) and runs the exchange.
template <class Hop, class Stream>
asio::awaitable<Result<Answer>> Run(Hop& hop, Stream& stream, const dial::Peer& peer,
                                    const std::optional<ProxySetting>& proxy, dial::ProxyUse use,
                                    const http::request<http::empty_body>& req, IBodyWriter& body,
                                    const HttpGetOptions& options) {
  const dial::Deadline deadline = std::chrono::steady_clock::now() + options.connect_timeout;
  Error err = co_await dial::OpenHop(hop, peer, proxy, use, deadline);
  if constexpr (!std::is_same_v<Hop, Stream>) {
    if (!err) err = co_await dial::StartTls(stream, peer);
  }
  if (err) {
    if (dial::Expired(deadline))
      co_return Errorf("connection not open after {}", FormatDuration(options.connect_timeout));
    co_return err;
  }
  co_return co_await Exchange(stream, req, body, options.idle_timeout);
}

// One request to `url`, directly or through `proxy`.
asio::awaitable<Result<Answer>> Fetch(const ServerUrl& url, const std::optional<ProxySetting>& proxy, IBodyWriter& body,
                                      const HttpGetOptions& options) {
  auto executor = co_await asio::this_coro::executor;
  ssl::context tls(ssl::context::tls_client);
  if (Error err = dial::TrustSystemRoots(tls)) co_return err;
  const dial::Peer peer = dial::PeerOf(url);

  http::request<http::empty_body> req{http::verb::get, url.target, 11};
  req.set(http::field::host, url.authority);
  req.set(http::field::connection, "close");
  if (!url.tls) {
    // Plain HTTP goes to the proxy itself, in absolute form.
    if (proxy) {
      req.target(url.scheme + "://" + url.authority + url.target);
      if (!proxy->authorization.empty()) req.set(http::field::proxy_authorization, proxy->authorization);
    }
    if (proxy && proxy->tls) {
      dial::TlsHop hop(executor, tls);
      co_return co_await Run(hop, hop, peer, proxy, dial::ProxyUse::kForward, req, body, options);
    }
    dial::PlainHop hop(executor);
    co_return co_await Run(hop, hop, peer, proxy, dial::ProxyUse::kForward, req, body, options);
  }
  if (proxy && proxy->tls) {
    ssl::stream<dial::TlsHop> stream(dial::TlsHop(executor, tls), tls);
    co_return co_await Run(stream.next_layer(), stream, peer, proxy, dial::ProxyUse::kTunnel, req, body, options);
  }
  ssl::stream<dial::PlainHop> stream(executor, tls);
  co_return co_await Run(stream.next_layer(), stream, peer, proxy, dial::ProxyUse::kTunnel, req, body, options);
}

// Fetch, with its outcome kept where the caller waits for it.
asio::awaitable<void> FetchInto(std::optional<Result<Answer>>& outcome, const ServerUrl& url,
                                const std::optional<ProxySetting>& proxy, IBodyWriter& body,
                                const HttpGetOptions& options) {
  outcome.emplace(co_await Fetch(url, proxy, body, options));
}

// Runs one request to completion on the calling thread.
Result<Answer> FetchNow(const ServerUrl& url, const std::optional<ProxySetting>& proxy, IBodyWriter& body,
                        const HttpGetOptions& options) {
  asio::io_context ioc;
  std::optional<Result<Answer>> outcome;
  asio::co_spawn(ioc, FetchInto(outcome, url, proxy, body, options), [&outcome](const std::exception_ptr& e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      outcome.emplace(Errorf("{}", ex.what()));
    } catch (...) {
      outcome.emplace(Error::New("unknown failure"));
    }
  });
  ioc.run();
  if (!outcome) return Error::New("request abandoned");
  return std::move(*outcome);
}

}  // namespace

Result<int> HttpGet(const std::string& url, IBodyWriter& body, const HttpGetOptions& options) {
  auto first = ParseHttpUrl(url);
  if (!first.ok()) return Errorf("Get {}: {}", Quote(url), first.error());
  ServerUrl current = std::move(*first);
  std::string current_text = url;
  for (int redirections = 0;; ++redirections) {
    auto proxy = ProxyForUrl(current);
    if (!proxy.ok()) return Errorf("Get {}: {}", Quote(current_text), proxy.error());
    Result<Answer> answer = [&]() -> Result<Answer> {
      try {
        return FetchNow(current, *proxy, body, options);
      } catch (const std::exception& e) {
        return Errorf("{}", e.what());
      }
    }();
    if (!answer.ok()) return Errorf("Get {}: {}", Quote(current_text), answer.error());
    if (!answer->location) return answer->status;
    if (redirections == options.max_redirects) {
      return Errorf("Get {}: stopped after {} redirects", Quote(current_text), options.max_redirects);
    }
    std::string next_text = ResolveLocation(current, *answer->location);
    auto next = ParseHttpUrl(next_text);
    if (!next.ok()) {
      return Errorf("Get {}: redirection to {} refused: {}", Quote(current_text), Quote(next_text), next.error());
    }
    // What was asked for over TLS is never fetched in the clear.
    if (current.tls && !next->tls) {
      return Errorf("Get {}: redirection to {} refused: from https to http", Quote(current_text), Quote(next_text));
    }
    current = std::move(*next);
    current_text = std::move(next_text);
  }
}

}  // namespace q9::websocket
