// A TLS front (on 127.0.0.1 unless told) for a plain TCP service on loopback: it ends TLS with the given
// certificate and relays the bytes both ways, which turns an HTTP proxy into an "https" one.
#pragma once

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <memory>
#include <string>
#include <thread>

namespace q9::testing {

class TlsFront {
 public:
  // Serves TLS with `cert_pem` and `key_pem` (files) on `bind_address` and relays to
  // 127.0.0.1:`target_port`.
  TlsFront(const std::string& cert_pem, const std::string& key_pem, uint16_t target_port,
           const std::string& bind_address = "127.0.0.1")
      : tls_(boost::asio::ssl::context::tls_server), acceptor_(ioc_), target_port_(target_port) {
    tls_.use_certificate_chain_file(cert_pem);
    tls_.use_private_key_file(key_pem, boost::asio::ssl::context::pem);
    tcp::endpoint here(boost::asio::ip::make_address(bind_address), 0);
    acceptor_.open(here.protocol());
    acceptor_.bind(here);
    acceptor_.listen();
    boost::asio::co_spawn(ioc_, Accept(), boost::asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~TlsFront() {
    ioc_.stop();
    thread_.join();
  }
  TlsFront(const TlsFront&) = delete;
  TlsFront& operator=(const TlsFront&) = delete;

  [[nodiscard]] uint16_t port() const { return acceptor_.local_endpoint().port(); }
  // Connections whose TLS handshake succeeded.
  [[nodiscard]] int Handshakes() const { return handshakes_.load(); }

 private:
  using tcp = boost::asio::ip::tcp;
  using TlsSocket = boost::asio::ssl::stream<tcp::socket>;
  static constexpr auto kAwait = boost::asio::as_tuple(boost::asio::use_awaitable);

  boost::asio::awaitable<void> Accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(kAwait);
      if (ec) co_return;
      boost::asio::co_spawn(ioc_, Serve(std::make_shared<TlsSocket>(std::move(socket), tls_)), boost::asio::detached);
    }
  }

  boost::asio::awaitable<void> Serve(std::shared_ptr<TlsSocket> outside) {
    auto [hec] = co_await outside->async_handshake(boost::asio::ssl::stream_base::server, kAwait);
    if (hec) co_return;
    ++handshakes_;
    auto inside = std::make_shared<tcp::socket>(ioc_);
    auto [cec] =
        co_await inside->async_connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), target_port_), kAwait);
    if (cec) co_return;
    boost::asio::co_spawn(ioc_, Relay(outside, inside, outside, inside), boost::asio::detached);
    co_await Relay(inside, outside, outside, inside);
  }

  // Copies `from` to `to` until either side ends, then closes both.
  template <class From, class To>
  static boost::asio::awaitable<void> Relay(std::shared_ptr<From> from, std::shared_ptr<To> to,
                                            std::shared_ptr<TlsSocket> outside, std::shared_ptr<tcp::socket> inside) {
    char data[16384];
    for (;;) {
      auto [rec, n] = co_await from->async_read_some(boost::asio::buffer(data), kAwait);
      if (rec) break;
      auto [wec, written] = co_await boost::asio::async_write(*to, boost::asio::buffer(data, n), kAwait);
      if (wec) break;
    }
    boost::system::error_code ignored;
    outside->lowest_layer().close(ignored);
    inside->close(ignored);
  }

  boost::asio::io_context ioc_;
  boost::asio::ssl::context tls_;
  tcp::acceptor acceptor_;
  uint16_t target_port_;
  std::atomic<int> handshakes_{0};
  std::thread thread_;
};

}  // namespace q9::testing
