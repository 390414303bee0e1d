// The websocket client over TLS. The network library stays inside this file: every operation
// runs on one I/O thread per connection, and the public calls wait for their results there.
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <exception>
#include <future>
#include <mutex>
#include <thread>
#include <type_traits>

#include "base/go_format.h"
#include "websocket/connection.h"
#include "websocket/connection_target.h"
#include "websocket/stream_dial.h"

namespace q9::websocket {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
namespace ws = beast::websocket;
using tcp = asio::ip::tcp;

// What the server's TLS runs over: TCP itself (no proxy, or an "http" proxy's tunnel), or TLS to
// an "https" proxy whose tunnel carries the server's TLS inside.
using dial::PlainHop;
using dial::TlsHop;

// Inbound messages are read in pieces of this size, so that one over the limit is dropped while
// it arrives instead of being held whole.
constexpr size_t kReadPiece = 64 * 1024;

// Errors come back as values in a tuple, so the coroutines below can test an error code instead of
// catching exceptions.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// Open, ReadMessage and WriteMessage hand their work to the I/O thread and block until it is done,
// so calling one of them on that thread would deadlock. Once built, the stream is touched on that
// thread only, because Beast streams are not thread-safe.
template <class Hop>
class BeastConnection final : public ConnectionInterface {
  static constexpr bool kTlsHop = std::is_same_v<Hop, TlsHop>;
  using Stream = ws::stream<ssl::stream<Hop>>;

 public:
  explicit BeastConnection(uint64_t max_message)
      : ssl_(ssl::context::tls_client),
        guard_(asio::make_work_guard(ioc_)),
        max_message_(max_message) {
    // Started in the body, when every member is constructed. The work guard keeps run() from
    // returning while no operation is pending.
    thread_ = std::thread([this] { ioc_.run(); });
  }

  ~BeastConnection() override {
    (void)Close();
    // Dropping the guard is not enough while operations are pending, so stop() ends run() as well.
    // The join must come before the members are destroyed, since the thread uses them.
    guard_.reset();
    ioc_.stop();
    if (thread_.joinable()) thread_.join();
  }

  BeastConnection(const BeastConnection&) = delete;
  BeastConnection& operator=(const BeastConnection&) = delete;

  // Blocks until the opening has succeeded or failed. It must finish before any read or write, as
  // it creates the stream they use.
  Error Open(const WebsocketUrl& url, const std::optional<ProxySetting>& proxy,
             const std::vector<std::pair<std::string, std::string>>& headers, std::chrono::milliseconds timeout) {
    // The trust settings go into the context first, because the TLS streams below are created from
    // it.
    if (Error err = dial::TrustSystemRoots(ssl_)) return err;
    if constexpr (kTlsHop) {
      ws_.emplace(TlsHop(ioc_, ssl_), ssl_);
    } else {
      ws_.emplace(ioc_, ssl_);
    }

    std::promise<Error> done;
    auto result = done.get_future();
    // The handler may refer to the local promise because this call does not return before the
    // promise is set.
    asio::co_spawn(ioc_, Handshake(url, proxy, headers, timeout), [&done](const std::exception_ptr& e, Error err) {
      if (e) {
        // Rethrowing is the way to get at the text of an exception that escaped the coroutine; the
        // caller then sees an ordinary error.
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          err = Errorf("{}", ex.what());
        } catch (...) {
          err = Error::New("unknown failure");
        }
      }
      done.set_value(std::move(err));
    });
    return result.get();
  }

  // Only the first call does anything; later ones return success. It does not wait: the socket is
  // closed on the I/O thread, where pending reads and writes then end with an error and release
  // their blocked callers.
  Error Close() override {
    if (closed_.exchange(true)) return {};
    asio::post(ioc_, [this] {
      // Without a stream, as when Open failed early, there is nothing to close.
      if (!ws_) return;
      auto& socket = beast::get_lowest_layer(*ws_).socket();
      boost::system::error_code ignored;
      socket.shutdown(tcp::socket::shutdown_both, ignored);
      socket.close(ignored);
    });
    return {};
  }

  Result<ReceivedMessage> ReadMessage() override {
    // Readers take turns, because they share one buffer and Beast allows a single read at a time.
    // Writers have a mutex of their own, so a blocked read does not hold up a write.
    std::lock_guard lock(read_mutex_);
    if (closed_) return Error::New("read: use of closed network connection");
    ReceivedMessage msg;
    std::promise<Error> done;
    auto result = done.get_future();
    asio::co_spawn(ioc_, ReadWhole(msg), [&done](const std::exception_ptr& e, Error err) {
      done.set_value(e ? Error::New("read: unexpected failure") : std::move(err));
    });
    if (Error err = result.get()) return err;
    return msg;
  }

  Error WriteMessage(MessageType type, const std::string& bytes) override {
    if (type != MessageType::Text && type != MessageType::Binary) {
      return Errorf("write: unsupported message type {}", static_cast<int>(type));
    }
    std::lock_guard lock(write_mutex_);
    if (closed_) return Error::New("write: use of closed network connection");
    std::promise<Error> done;
    auto result = done.get_future();
    // The text is sent without a copy: `bytes` stays valid because the caller waits below until
    // the write has completed.
    asio::post(ioc_, [this, &done, &bytes, type] {
      // The text or binary mark is a setting of the stream, so it is set right before the write it
      // belongs to, under the write mutex.
      ws_->text(type == MessageType::Text);
      ws_->async_write(asio::buffer(bytes), [&done](beast::error_code ec, size_t) {
        done.set_value(ec ? Errorf("write: {}", ec.message()) : Error{});
      });
    });
    return result.get();
  }

 private:
  // One whole message; one over the limit is read to its end and dropped.
  asio::awaitable<Error> ReadWhole(ReceivedMessage& msg) {
    read_buffer_.clear();
    uint64_t size = 0;
    do {
      auto [ec, n] = co_await ws_->async_read_some(read_buffer_, kReadPiece, kAwait);
      if (ec) co_return Errorf("read: {}", ec.message());
      // The size counts all pieces, including dropped ones, so once it passes the limit every
      // later piece is dropped too. A message of exactly the limit is kept. Stopping early instead
      // would leave the rest of the message for the next read.
      size += n;
      if (size > max_message_) read_buffer_.clear();
    } while (!ws_->is_message_done());
    if (size > max_message_) {
      co_return Wrap(
          fmt::format("inbound message of {} bytes is larger than the limit of {} bytes", size, max_message_),
          ErrMessageTooLarge);
    }
    // The message type is known only after its data has begun to arrive, so it is asked for after
    // the loop.
    msg.type = ws_->got_text() ? MessageType::Text : MessageType::Binary;
    msg.bytes = beast::buffers_to_string(read_buffer_.data());
    co_return Error{};
  }

  asio::awaitable<Error> Handshake(WebsocketUrl url, std::optional<ProxySetting> proxy,
                                   std::vector<std::pair<std::string, std::string>> headers,
                                   std::chrono::milliseconds timeout) {
    // One fixed point in time is shared by all steps, so a slow step leaves less time for those
    // after it.
    const dial::Deadline deadline = std::chrono::steady_clock::now() + timeout;
    Error err = co_await Steps(url, proxy, headers, deadline);
    // Once the deadline has passed, whatever error the interrupted step gave is replaced by a
    // plain timeout message. A success is not turned into a failure.
    if (err && dial::Expired(deadline)) {
      co_return Errorf("opening handshake timed out after {}", FormatDuration(timeout));
    }
    co_return err;
  }

  asio::awaitable<Error> Steps(const WebsocketUrl& url, const std::optional<ProxySetting>& proxy,
                               const std::vector<std::pair<std::string, std::string>>& headers,
                               dial::Deadline deadline) {
    const dial::Peer peer = dial::PeerOf(url);
    // The layers from the outside in are websocket, the server's TLS and the hop. The hop must be
    // connected before TLS can start on top of it.
    Hop& hop = ws_->next_layer().next_layer();
    if (Error err = co_await dial::OpenHop(hop, peer, proxy, dial::ProxyUse::kTunnel, deadline)) {
      co_return err;
    }
    // Close may have run while the hop was being opened, so the flag is checked before going on.
    if (closed_) co_return Error::New("dial: connection closed");
    if (Error err = co_await dial::StartTls(ws_->next_layer(), peer)) co_return err;

    // Beast's own websocket timers stay off: the opening has its deadline already, and an open
    // connection may be idle for any length of time.
    ws::stream_base::timeout no_timeouts{};
    no_timeouts.handshake_timeout = ws::stream_base::none();
    no_timeouts.idle_timeout = ws::stream_base::none();
    no_timeouts.keep_alive_pings = false;
    ws_->set_option(no_timeouts);
    ws_->read_message_max(0);  // the limit is enforced by ReadWhole, which drops instead of failing
    // The headers are captured by value, because the stream keeps the decorator. set() replaces a
    // field of the same name instead of adding a second one.
    ws_->set_option(ws::stream_base::decorator([headers](ws::request_type& req) {
      for (const auto& [name, value] : headers) req.set(name, value);
    }));
    ws::response_type response;
    auto [hec] = co_await ws_->async_handshake(response, url.authority, url.target, kAwait);
    if (hec) {
      // The server answered over HTTP but refused the upgrade, so its status code is the useful
      // part of the error.
      if (hec == ws::error::upgrade_declined) {
        co_return Errorf("websocket: bad handshake (status {})", response.result_int());
      }
      co_return Errorf("websocket handshake: {}", hec.message());
    }
    // The deadline bounded the opening only; an open connection waits as long as it must.
    beast::get_lowest_layer(*ws_).expires_never();
    co_return Error{};
  }

  // Declared before the stream, and so destroyed after it, as the stream needs its context to the
  // end.
  asio::io_context ioc_;
  ssl::context ssl_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::optional<Stream> ws_;
  beast::flat_buffer read_buffer_;
  std::thread thread_;
  std::mutex read_mutex_;
  std::mutex write_mutex_;
  const uint64_t max_message_;
  // Set by the caller's thread and read by the I/O thread, hence atomic.
  std::atomic<bool> closed_{false};
};

template <class Hop>
Result<std::shared_ptr<ConnectionInterface>> Open(const WebsocketUrl& url, const std::optional<ProxySetting>& proxy,
                                                  const DialRequest& request) {
  auto conn = std::make_shared<BeastConnection<Hop>>(kMaxInboundMessage);
  // On failure the last reference goes away here, and the destructor stops and joins the I/O
  // thread.
  if (Error err = conn->Open(url, proxy, request.headers, request.timeout)) return err;
  return std::shared_ptr<ConnectionInterface>(std::move(conn));
}

}  // namespace

Result<std::shared_ptr<ConnectionInterface>> Dial(const DialRequest& request) {
  auto url = ParseWebsocketUrl(request.url);
  if (!url.ok()) return url.error();
  auto proxy = ProxyFor(url->host, url->port);
  if (!proxy.ok()) return proxy.error();
  // Building the connection can throw, for example when no thread can be started; callers get an
  // error value instead.
  try {
    // The hop type is fixed at compile time, so the choice between TLS and plain TCP to the first
    // peer is made here, once.
    if (*proxy && (*proxy)->tls) return Open<TlsHop>(*url, *proxy, request);
    return Open<PlainHop>(*url, *proxy, request);
  } catch (const std::exception& e) {
    return Errorf("dial {}: {}", request.url, e.what());
  }
}

}  // namespace q9::websocket
